// When ORBELINE_TEST_SKIPS names a folder, each case the program skips is noted there with its
// reason, one line "<program>\t<Suite.Case>\t<reason>" in <program>-<pid>.txt: a file per process,
// so the shards of one program and the programs run side by side never write to the same file.
// The test command lists them at its end (scripts/skipped.sh), so a skip on the CI machine is seen.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

class SkipNotes : public testing::EmptyTestEventListener {
public:
    explicit SkipNotes(std::string file) : file_(std::move(file)) {}

private:
    std::string file_, reason_;
    bool inTest_ = false;

    void OnTestStart(const testing::TestInfo&) override {
        inTest_ = true;
        reason_.clear();
    }
    void OnTestPartResult(const testing::TestPartResult& result) override {
        if (!result.skipped()) return;
        if (inTest_) {
            if (reason_.empty()) reason_ = result.message();
            return;
        }
        // A skip in a suite's or the program's set-up.
        const testing::TestSuite* suite = testing::UnitTest::GetInstance()->current_test_suite();
        note(suite ? std::string(suite->name()) + ".*" : std::string("*"), result.message());
    }
    void OnTestEnd(const testing::TestInfo& info) override {
        inTest_ = false;
        if (info.result()->Skipped()) note(std::string(info.test_suite_name()) + "." + info.name(), reason_);
    }

    void note(const std::string& name, std::string reason) {
        for (char& c : reason)
            if (c == '\n' || c == '\t') c = ' ';
        while (!reason.empty() && reason.back() == ' ') reason.pop_back();
        const std::string line = std::string(program_invocation_short_name) + "\t" + name + "\t" +
                                 (reason.empty() ? "(no reason given)" : reason) + "\n";
        const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) return;
        [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
        ::close(fd);
    }
};

const bool installed = [] {
    const char* folder = std::getenv("ORBELINE_TEST_SKIPS");
    if (!folder || !*folder) return false;
    const std::string file = std::string(folder) + "/" + program_invocation_short_name + "-" + std::to_string(::getpid()) + ".txt";
    testing::UnitTest::GetInstance()->listeners().Append(new SkipNotes(file));  // owned by gtest
    return true;
}();

}  // namespace
