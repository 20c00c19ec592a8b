// A suite whose SetUpTestSuite fails makes gtest mark each of its tests "[  SKIPPED ]", and
// ctest counts a test whose output says so as skipped, exit code aside: a broken fixture would
// pass unnoticed. A failure outside any test (suite set-up or tear-down, an environment) ends
// the program at once with its report, before any test is marked. The private socket folders
// that are live then (tests/support/socket_folder.h), whose owners' destructors do not run, are
// removed first.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace {

std::mutex foldersLock;
std::set<std::string>& liveFolders() {
    static auto* folders = new std::set<std::string>;  // never destroyed: owners may end after it
    return *folders;
}

void removeLiveFolders() {
    std::lock_guard hold(foldersLock);
    for (const std::string& folder : liveFolders()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    liveFolders().clear();
}

}  // namespace

extern "C" void orbeline_test_guard_note_folder(const char* path, int live) {
    std::lock_guard hold(foldersLock);
    if (live) liveFolders().insert(path);
    else liveFolders().erase(path);
}

namespace {

// gtest holds its own lock while it reports a result, so the listener keeps its own note of
// whether a test is running.
class SuiteFailureGuard : public testing::EmptyTestEventListener {
    bool inTest_ = false;
    void OnTestStart(const testing::TestInfo&) override { inTest_ = true; }
    void OnTestEnd(const testing::TestInfo&) override { inTest_ = false; }
    void OnTestPartResult(const testing::TestPartResult& result) override {
        if (!result.failed() || inTest_) return;
        std::printf("[  FAILED  ] a failure outside any test (suite set-up or tear-down): the program stops here\n");
        std::fflush(stdout);
        std::fflush(stderr);
        removeLiveFolders();
        std::_Exit(1);
    }
};

// Appended after gtest's own printer, so the failure is printed before the program ends.
const bool installed = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new SuiteFailureGuard);  // owned by gtest
    return true;
}();

}  // namespace
