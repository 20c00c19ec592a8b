// The display-sleep assertion as the desktop sees it: a stand-in screen saver on a private
// session bus logs every Inhibit and UnInhibit while the controller plays, zaps, reconnects,
// pauses, shows messages and stops.
#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "AppTestSupport.h"
#include "PlayerTestEngine.h"
#include "peer_process.h"
#include "socket_folder.h"
#include "test_support.h"

namespace ob::test {
namespace {

namespace fs = std::filesystem;
using Kind = EngineEvent::Kind;

class DisplaySleepTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new fs::path(scratch("display-sleep"));
        // The bus's socket in a short private folder: a socket path holds 107 bytes.
        sockets_ = new testsupport::SocketFolder("ob-bus");
        ASSERT_TRUE(sockets_->ok()) << sockets_->error();
        const fs::path socket = sockets_->path() / "bus";
        // For example, a socket at "/tmp/a b/bus" gives "unix:path=/tmp/a%20b/bus".
        const std::string address = "unix:path=" + dbusEscaped(socket.string());
        bus_ = new testsupport::ChildProcess();
        bus_->start("dbus-daemon --session --nofork --nopidfile --address=" + testsupport::shell_quote(address),
                    (*folder_ / "bus.log").string());
        // The daemon is up once its socket file exists, waited for up to 10 s.
        ASSERT_TRUE(waitFor([&] { return fs::exists(socket); }));
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        standin_ = new testsupport::ChildProcess();
        standin_->start("/usr/bin/python3 " +
                            testsupport::shell_quote(ORBELINE_SOURCE_DIR "/tests/OrbelineMac/player/screensaver_standin.py") + " " +
                            testsupport::shell_quote(log()),
                        (*folder_ / "standin.log").string());
        ASSERT_TRUE(waitFor([&] { return calls() == std::vector<std::string>{"ready"}; }));
        application();
    }
    static void TearDownTestSuite() {
        delete standin_;
        delete bus_;
        delete sockets_;
        delete folder_;
    }
    void SetUp() override {
        installTestEngines(engines);
        controller = std::make_unique<PlayerController>(clock);
        controller->view()->show();
    }
    void TearDown() override {
        controller->stop();
        // The bus hears the last release after stop() returned: the next test starts after it.
        waitFor([] {
            auto all = calls();
            return std::count(all.begin(), all.end(), "Inhibit") == std::count(all.begin(), all.end(), "UnInhibit");
        });
        controller.reset();
        // Later suites in the same program build real engines again.
        PlayerController::engineBuilder = &PlayerController::buildRealEngine;
    }

    // A value in a D-Bus address: bytes other than [-0-9A-Za-z_/.\*] are written %XX.
    static std::string dbusEscaped(const std::string& text) {
        std::string out;
        for (unsigned char c : text) {
            if (std::isalnum(c) || std::strchr("-_/.\\*", c)) {
                out += char(c);
            } else {
                char hex[4];
                // Lower-case hex with a leading percent sign, e.g. a space (0x20) becomes "%20".
                std::snprintf(hex, sizeof hex, "%%%02x", c);
                out += hex;
            }
        }
        return out;
    }
    static fs::path log() { return *folder_ / "calls.log"; }
    static std::vector<std::string> calls() {
        std::vector<std::string> lines;
        std::ifstream in(log());
        // Only the first word of each line is kept, so "Inhibit" followed by arguments reads as
        // just "Inhibit"; a missing log gives an empty list.
        for (std::string line; std::getline(in, line);) lines.push_back(line.substr(0, line.find(' ')));
        return lines;
    }
    // Calls after the stand-in came up.
    static std::vector<std::string> since(size_t start) {
        auto all = calls();
        // start is clamped to the log size, so a shorter log gives an empty list instead of
        // running past the end.
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(start, all.size())), all.end()};
    }
    static bool waitFor(const std::function<bool()>& condition, int limitMs = 10000) {
        QElapsedTimer timer;
        timer.start();
        while (!condition()) {
            // Returns false after limitMs; until then events are pumped in 20 ms slices so D-Bus
            // replies and timers are handled.
            if (timer.elapsed() > limitMs) return false;
            if (QCoreApplication::instance()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return true;
    }
    // The calls since start once there are this many.
    static std::vector<std::string> settle(size_t start, size_t count) {
        // Waits up to 10 s for at least count new calls, then pumps once more and returns
        // everything since start, which may be more than count; on timeout the shorter list makes
        // the test's comparison fail.
        waitFor([&] { return since(start).size() >= count; });
        QCoreApplication::processEvents();
        return since(start);
    }

    static inline fs::path* folder_ = nullptr;
    static inline testsupport::SocketFolder* sockets_ = nullptr;
    static inline testsupport::ChildProcess* bus_ = nullptr;
    static inline testsupport::ChildProcess* standin_ = nullptr;
    plat::FakeClock clock;
    // Posted work runs only when a test advances this queue on the fake clock.
    plat::ManualMainQueue queue{clock};
    std::shared_ptr<EngineLog> engines = std::make_shared<EngineLog>();
    std::unique_ptr<PlayerController> controller;
};

TEST_F(DisplaySleepTest, OneInhibitWhilePlayingAndZappingAndOneUnInhibitAfterStop) {
    size_t start = calls().size();
    controller->play(channelAt("http://127.0.0.1/a.ts"));
    EXPECT_EQ(settle(start, 1), std::vector<std::string>{"Inhibit"});
    controller->play(channelAt("http://127.0.0.1/b.ts", "CCTV-2"));
    engines->last()->report(EngineEvent::withText(Kind::disconnected, "断了"));
    // Advancing 1 ms runs what the disconnect queued; neither the zap nor the reconnect may add a
    // second Inhibit.
    queue.advance(1);
    EXPECT_EQ(since(start), std::vector<std::string>{"Inhibit"});
    controller->stop();
    EXPECT_EQ(settle(start, 2), (std::vector<std::string>{"Inhibit", "UnInhibit"}));
    // A second stop adds nothing: the next call the stand-in hears is the next play's Inhibit.
    controller->stop();
    controller->play(channelAt("http://127.0.0.1/c.ts", "CCTV-3"));
    EXPECT_EQ(settle(start, 3), (std::vector<std::string>{"Inhibit", "UnInhibit", "Inhibit"}));
}

TEST_F(DisplaySleepTest, AFailureMessageReleasesTheAssertion) {
    size_t start = calls().size();
    controller->play(channelAt("http://127.0.0.1/a.ts"));
    // A failure event must release the assertion with no stop() call.
    engines->last()->report(EngineEvent::withText(Kind::failed, "坏了"));
    EXPECT_EQ(settle(start, 2), (std::vector<std::string>{"Inhibit", "UnInhibit"}));
}

TEST_F(DisplaySleepTest, PausingAReplayReleasesTheAssertion) {
    size_t start = calls().size();
    controller->play(channelAt("http://127.0.0.1/movie.mp4"));
    // A duration of 60 makes the stream finite, so togglePause pauses it and the assertion is
    // released.
    EngineEvent finite = EngineEvent::of(Kind::onDemand);
    finite.duration = 60;
    engines->last()->report(finite);
    controller->togglePause();
    EXPECT_EQ(settle(start, 2), (std::vector<std::string>{"Inhibit", "UnInhibit"}));
}

}  // namespace
}  // namespace ob::test
