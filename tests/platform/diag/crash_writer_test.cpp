// The crash writer in a real dying process: the program dies of its signal and leaves one
// private report that starts with the JSON line pickup looks for and holds neither the
// environment nor the arguments it was started with.
#include "platform/diag/CrashWriter.h"

#include "PlatTestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

constexpr const char* kPlantedValue = "planted-environment-5b1f0e";
constexpr const char* kPlantedArgument = "planted-argument-9c44d2";

// Runs the crash child with a planted environment value and argument; answers its wait status.
int runChild(const std::string& how, const fs::path& folder) {
    const pid_t pid = fork();
    if (pid == 0) {
        const std::string program = ORBELINE_CRASH_CHILD;
        const std::string env = std::string("OB_PLANTED=") + kPlantedValue;
        char* const args[] = {const_cast<char*>(program.c_str()), const_cast<char*>(how.c_str()),
                              const_cast<char*>(folder.c_str()), const_cast<char*>(kPlantedArgument), nullptr};
        // The child's sanitizer must leave the fault to the writer, as a release build would, and
        // give no thread an alternate stack of its own: only the program's may count.
        char* const environment[] = {const_cast<char*>(env.c_str()),
                                     const_cast<char*>("ASAN_OPTIONS=handle_segv=0:handle_abort=0:detect_leaks=0:use_sigaltstack=0"),
                                     const_cast<char*>("UBSAN_OPTIONS=handle_segv=0"), nullptr};
        execve(program.c_str(), args, environment);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

std::string slurp(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Case {
    const char* how;
    int signal;
    const char* name;
    const char* thread;  // the faulting thread's name in the report; null: not checked
};

class CrashWriterTest : public ::testing::TestWithParam<Case> {};

TEST_P(CrashWriterTest, TheChildDiesOfItsSignalAndLeavesAPrivateCleanReport) {
    const Case c = GetParam();
    const fs::path folder = plattest::workDir() / "crash";
    const int status = runChild(c.how, folder);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), c.signal);

    std::vector<fs::path> reports;
    for (const auto& entry : fs::directory_iterator(folder)) reports.push_back(entry.path());
    ASSERT_EQ(reports.size(), 1u);
    const fs::path report = reports[0];
    EXPECT_TRUE(report.filename().string().starts_with("Orbeline-")) << report;
    EXPECT_EQ(report.extension(), ".ips");
    struct stat info {};
    ASSERT_EQ(lstat(report.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    struct stat folderInfo {};
    ASSERT_EQ(stat(folder.c_str(), &folderInfo), 0);
    EXPECT_EQ(folderInfo.st_mode & 07777, 0700u);

    const std::string text = slurp(report);
    const std::string firstLine = text.substr(0, text.find('\n'));
    EXPECT_TRUE(firstLine.starts_with("{\"bundleID\":\"io.orbeline.mac\",\"version\":\"1.2.3\"")) << firstLine;
    EXPECT_NE(text.find(std::string("signal: ") + c.name), std::string::npos) << text;
    EXPECT_NE(text.find("backtrace:"), std::string::npos);
    if (c.thread) {
        EXPECT_NE(text.find(std::string("\nthread: ") + c.thread + "\n"), std::string::npos) << text;
    }
    EXPECT_EQ(text.find(kPlantedValue), std::string::npos);
    EXPECT_EQ(text.find(kPlantedArgument), std::string::npos);
    EXPECT_EQ(text.find("OB_PLANTED"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Signals, CrashWriterTest,
                         ::testing::Values(Case{"segv", SIGSEGV, "SIGSEGV", nullptr}, Case{"abort", SIGABRT, "SIGABRT", nullptr},
                                           // A stack overflow leaves no stack to handle it on but
                                           // the thread's alternate one, on every thread we start.
                                           Case{"overflow-main", SIGSEGV, "SIGSEGV", nullptr},
                                           Case{"overflow-queue", SIGSEGV, "SIGSEGV", "orbeline.ts"},
                                           Case{"overflow-pool", SIGSEGV, "SIGSEGV", "orbeline.work"}),
                         [](const auto& info) {
                             std::string name = info.param.how;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

TEST(CrashWriter, ATakenNameGetsTheProcessIdAndNothingIsReplaced) {
    const fs::path work = plattest::workDir();
    const fs::path folder = work / "crash";
    // Plant every name the next few seconds could give, as links to a file the writer must not touch.
    fs::create_directories(folder);
    const fs::path victim = work / "victim";
    std::ofstream(victim) << "keep";
    const time_t now = time(nullptr);
    for (time_t t = now; t < now + 5; ++t) {
        char stamp[32];
        tm parts{};
        gmtime_r(&t, &parts);
        strftime(stamp, sizeof stamp, "%Y-%m-%d-%H%M%S", &parts);
        fs::create_symlink(victim, folder / (std::string("Orbeline-") + stamp + ".ips"));
    }
    const int status = runChild("segv", folder);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(slurp(victim), "keep");
    int written = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.is_symlink()) continue;
        ++written;
        const std::string name = entry.path().filename().string();
        // Orbeline-yyyy-MM-dd-HHmmss-<pid>.ips
        EXPECT_EQ(std::count(name.begin(), name.end(), '-'), 5) << name;
    }
    EXPECT_EQ(written, 1);
}

TEST(CrashWriter, TheFolderIsUnderTheStateHome) {
    plattest::ScopedEnv state("XDG_STATE_HOME", "/somewhere/state");
    EXPECT_EQ(ob::plat::crashFolder(), fs::path("/somewhere/state/io.orbeline.mac/crash"));
}

}  // namespace
