// The real Orbeline program on a private X server with a window manager, driven as a user
// would with xdotool: the window keeps its geometry over a restart, closing it leaves the
// program running, a second start brings the window back and ends, and a killed instance's
// socket does not block the next start.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>

#include "AppTestSupport.h"
#include "OutputPeers.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// Runs a shell command and answers its output.
std::string output(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[4096];
    while (pipe && fgets(buffer, sizeof buffer, pipe)) out += buffer;
    if (pipe) pclose(pipe);
    return out;
}

// The default limit is for what either comes or never does (a window, an exit): the tests check
// what happens, not how fast. The sanitizer build of the program, started beside the other
// tests' instances and X servers on a loaded two-core machine, may take more than 20 s to map
// its window.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return condition();
}

class LifeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        display_ = new obtest::VirtualDisplay;
        ready_ = display_->start();
        if (!ready_) return;
        displayName_ = display_->name();
        // Keys reach the program through the window manager's activation: without a manager
        // that has taken the screen, xdotool's activation fails and the keys are never sent.
        windowManager_ = new obtest::WindowManager;
        managed_ = windowManager_->start(displayName_);
        // A session bus of the suite's own, as a desktop session has. Without one, the toolkit's
        // accessibility bridge asks libdbus to launch a bus for the display, and that launch
        // could block the program's start for good.
        bus_ = new obtest::PipedChild;
        busAddress_ = "disabled:";
        if (bus_->start("dbus-daemon --session --nofork --print-address=1"))
            if (std::string address = bus_->readLine(); !address.empty()) busAddress_ = address;
    }

    static void TearDownTestSuite() {
        delete bus_;
        delete windowManager_;
        delete display_;
        bus_ = nullptr;
        windowManager_ = nullptr;
        display_ = nullptr;
    }

    void SetUp() override {
        if (!ready_) GTEST_SKIP() << "no X server";
        ASSERT_TRUE(managed_) << "openbox did not start";
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        home_ = ob::test::scratch(std::string("life_") + info->name());
        std::filesystem::remove_all(home_);
        for (const char* folder : {"config", "data", "cache", "state"}) std::filesystem::create_directories(home_ / folder);
        // A runtime folder as short as a session's (/run/user/N): socket paths hold 107 bytes.
        char pattern[] = "/tmp/ob-life-XXXXXX";
        runtime_ = mkdtemp(pattern);
    }
    void TearDown() override {
        for (pid_t pid : started_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (!runtime_.empty()) std::filesystem::remove_all(runtime_);
    }

    std::string env() const {
        return "env DISPLAY=" + displayName_ + " QT_QPA_PLATFORM=xcb LIBGL_ALWAYS_SOFTWARE=1 ASAN_OPTIONS=detect_leaks=0 " +
               "XDG_CONFIG_HOME=" + testsupport::shell_quote(home_ / "config") +
               " XDG_DATA_HOME=" + testsupport::shell_quote(home_ / "data") +
               " XDG_CACHE_HOME=" + testsupport::shell_quote(home_ / "cache") +
               " XDG_STATE_HOME=" + testsupport::shell_quote(home_ / "state") +
               " XDG_RUNTIME_DIR=" + testsupport::shell_quote(runtime_) +
               " DBUS_SESSION_BUS_ADDRESS=" + testsupport::shell_quote(busAddress_) + " ";
    }
    pid_t start() {
        const std::filesystem::path log = home_ / ("start-" + std::to_string(++starts_) + ".log");
        const std::string command =
            "exec " + env() + testsupport::shell_quote(ORBELINE_PROGRAM) + " >" + testsupport::shell_quote(log) + " 2>&1";
        const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
        pid_t pid = 0;
        if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
        started_.push_back(pid);
        return pid;
    }
    // The exit status once the program ended, or -1 when it is still running after the limit.
    int exitStatus(pid_t pid, std::chrono::milliseconds limit = 60s) {
        int status = 0;
        const bool ended = waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
        if (!ended) return -1;
        std::erase(started_, pid);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    bool alive(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == 0; }
    std::string xdotool(const std::string& arguments) {
        return output("env DISPLAY=" + displayName_ + " xdotool " + arguments + " 2>/dev/null");
    }
    // Sends the keys to the window until done() holds. On a loaded machine a key that comes while
    // the window is still being set up can be lost, and a user would simply press it again.
    template <class Done>
    bool pressUntil(const std::string& window, const std::string& keys, Done done) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            xdotool("windowactivate --sync " + window + " key --clearmodifiers " + keys);
            if (done()) return true;
        }
        return false;
    }
    // Ctrl+Q until the program ends; its exit status, or -1 when it never ended.
    int quit(pid_t pid, const std::string& window) {
        int status = -1;
        pressUntil(window, "ctrl+q", [&] { return (status = exitStatus(pid, 4s)) != -1; });
        return status;
    }
    // The mapped main window's id, empty when none is mapped.
    std::string visibleWindow() {
        const std::string ids = xdotool("search --onlyvisible --class '^Orbeline$'");
        return ids.substr(0, ids.find('\n'));
    }
    // Width and height as xwininfo reads them.
    std::string geometry(const std::string& id) {
        const std::string info = output("env DISPLAY=" + displayName_ + " xwininfo -id " + id);
        auto field = [&](const std::string& name) {
            const size_t at = info.find(name);
            return at == std::string::npos ? std::string() : info.substr(at + name.size(), info.find('\n', at) - at - name.size());
        };
        return field("Width: ") + "x" + field("Height: ");
    }

    static inline obtest::VirtualDisplay* display_ = nullptr;
    static inline obtest::WindowManager* windowManager_ = nullptr;
    static inline bool managed_ = false;
    static inline obtest::PipedChild* bus_ = nullptr;
    static inline std::string busAddress_;
    static inline bool ready_ = false;
    static inline std::string displayName_;
    std::filesystem::path home_;
    std::filesystem::path runtime_;
    std::vector<pid_t> started_;
    int starts_ = 0;
};

}  // namespace

TEST_F(LifeTest, TheWindowKeepsItsGeometryOverAQuitAndRestart) {
    const pid_t first = start();
    ASSERT_TRUE(waitUntil([&] { return !visibleWindow().empty(); })) << "no window";
    const std::string id = visibleWindow();
    EXPECT_EQ(geometry(id), "1180x760");  // the first start
    xdotool("windowsize " + id + " 1000 640");
    ASSERT_TRUE(waitUntil([&] { return geometry(id) == "1000x640"; }));
    EXPECT_EQ(quit(first, id), 0);

    const pid_t second = start();
    ASSERT_TRUE(waitUntil([&] { return !visibleWindow().empty(); })) << "no window";
    EXPECT_EQ(geometry(visibleWindow()), "1000x640");
    EXPECT_EQ(quit(second, visibleWindow()), 0);
}

TEST_F(LifeTest, ClosingKeepsTheProgramAndASecondStartBringsTheWindowBack) {
    const pid_t first = start();
    ASSERT_TRUE(waitUntil([&] { return !visibleWindow().empty(); }));
    ASSERT_TRUE(pressUntil(visibleWindow(), "ctrl+w",
                           [&] { return waitUntil([&] { return visibleWindow().empty(); }, 4s); }));
    EXPECT_TRUE(alive(first));

    const pid_t second = start();
    EXPECT_EQ(exitStatus(second), 0);
    EXPECT_TRUE(waitUntil([&] { return !visibleWindow().empty(); }));
    EXPECT_TRUE(alive(first));
}

TEST_F(LifeTest, AKilledInstancesSocketDoesNotBlockTheNextStart) {
    const pid_t first = start();
    ASSERT_TRUE(waitUntil([&] { return !visibleWindow().empty(); }));
    kill(first, SIGKILL);
    exitStatus(first);
    ASSERT_TRUE(waitUntil([&] { return visibleWindow().empty(); }));
    const pid_t next = start();
    EXPECT_TRUE(waitUntil([&] { return !visibleWindow().empty(); }));
    EXPECT_TRUE(alive(next));
}
