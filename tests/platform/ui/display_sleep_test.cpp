// Display sleep over a private session bus: the inhibition reaches the desktop's screen saver
// (a stand-in) with the reason, is lifted when released, and without a service it is a no-op.
#include "platform/ui/DisplaySleep.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>

#include "PlatTestSupport.h"

using namespace ob::plat;

namespace {

class DisplaySleepTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        bus_ = new plattest::Peer;
        if (bus_->start("exec dbus-daemon --session --nofork --print-address=1")) address_ = bus_->readLine();
        while (!address_.empty() && (address_.back() == '\n' || address_.back() == '\r')) address_.pop_back();
        setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
        static int argc = 1;
        static char name[] = "display_sleep_test";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    }
    static void TearDownTestSuite() {
        delete bus_;
        bus_ = nullptr;
    }
    // Runs the event loop, where the bus's answers arrive, until the condition holds.
    static bool answered(const std::function<bool()>& condition) {
        return plattest::waitFor([&] {
            QCoreApplication::processEvents();
            return condition();
        });
    }
    // The witness of a test: every call on the bus, as dbus-monitor prints it, and the desktop's
    // screen saver stood in for by Debian's own python3 (which has the D-Bus and GLib bindings).
    struct Witness {
        std::filesystem::path log;
        plattest::Peer monitor;
        plattest::Peer standIn;
        std::string read() const {
            std::ifstream in(log);
            return std::string(std::istreambuf_iterator<char>(in), {});
        }
    };
    static void startWitness(Witness& witness, const std::string& logName) {
        witness.log = plattest::workDir() / logName;
        ASSERT_TRUE(witness.monitor.start("exec dbus-monitor --address " + testsupport::shell_quote(address_) + " > " +
                                          testsupport::shell_quote(witness.log) + " 2>&1"));
        ASSERT_TRUE(witness.standIn.start("exec /usr/bin/python3 " +
                                          testsupport::shell_quote(ORBELINE_PLAT_TEST_DIR "/ui/display_sleep_test.py")));
        ASSERT_EQ(witness.standIn.readLine().substr(0, 5), "ready");
        ASSERT_TRUE(plattest::waitFor([&] { return witness.read().find("NameAcquired") != std::string::npos; }));
    }

    static inline plattest::Peer* bus_ = nullptr;
    static inline std::string address_;
};

}  // namespace

TEST_F(DisplaySleepTest, WithoutAServiceItIsANoOp) {
    ASSERT_FALSE(address_.empty()) << "no session bus";
    auto sleep = DisplaySleep::acquire("Orbeline playback");
    ASSERT_TRUE(sleep.ok());
    EXPECT_TRUE(answered([&] { return !sleep->pending(); }));
    EXPECT_FALSE(sleep->held());
}

TEST_F(DisplaySleepTest, InhibitsWithTheReasonAndLiftsItOnRelease) {
    ASSERT_FALSE(address_.empty()) << "no session bus";
    Witness witness;
    ASSERT_NO_FATAL_FAILURE(startWitness(witness, "monitor.log"));
    const auto read = [&] { return witness.read(); };
    {
        auto sleep = DisplaySleep::acquire("Orbeline playback");
        ASSERT_TRUE(sleep.ok());
        // Acquiring returns before the bus answers; the answer arrives on the event loop.
        EXPECT_TRUE(answered([&] { return sleep->held(); }));
        DisplaySleep moved = std::move(*sleep);  // ownership moves; one release only
        EXPECT_TRUE(moved.held());
        EXPECT_TRUE(plattest::waitFor([&] { return read().find("member=Inhibit") != std::string::npos; }));
        EXPECT_NE(read().find("string \"Orbeline playback\""), std::string::npos);
        EXPECT_EQ(read().find("member=UnInhibit"), std::string::npos);
    }
    EXPECT_TRUE(plattest::waitFor([&] { return read().find("member=UnInhibit") != std::string::npos; }));
    const std::string text = read();
    size_t count = 0;
    for (size_t at = text.find("member=UnInhibit"); at != std::string::npos; at = text.find("member=UnInhibit", at + 1))
        ++count;
    EXPECT_EQ(count, 1u);
    EXPECT_NE(text.find("uint32 42"), std::string::npos);
}

// A hold released before the bus answered never waits: the inhibition the answer names is lifted
// as soon as it arrives, once.
TEST_F(DisplaySleepTest, AHoldReleasedBeforeTheAnswerLiftsTheInhibitionWhenItArrives) {
    ASSERT_FALSE(address_.empty()) << "no session bus";
    Witness witness;
    ASSERT_NO_FATAL_FAILURE(startWitness(witness, "monitor-early.log"));
    const auto read = [&] { return witness.read(); };
    {
        auto sleep = DisplaySleep::acquire("Orbeline playback");
        ASSERT_TRUE(sleep.ok());
        EXPECT_TRUE(sleep->pending());
        EXPECT_FALSE(sleep->held());
    }
    EXPECT_TRUE(answered([&] { return read().find("member=UnInhibit") != std::string::npos; }));
    const std::string text = read();
    EXPECT_LT(text.find("member=Inhibit"), text.find("member=UnInhibit"));
    EXPECT_NE(text.find("uint32 42"), std::string::npos);
}
