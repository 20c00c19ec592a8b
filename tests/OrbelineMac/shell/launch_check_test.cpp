// The launch's source check on a fake clock: the whole application opens on a real X server
// over a main queue run by hand, and the check of the sources comes three seconds after the
// launch, not before, and reaches the list's server.
#include <QApplication>
#include <QSignalSpy>
#include <QWindow>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "OutputPeers.h"
#include "library/SourceLoader.h"
#include "loader_fixture.h"
#include "platform/exec/FakeClock.h"
#include "platform/exec/ManualMainQueue.h"
#include "shell/MacApp.h"
#include "shell/MainWindowController.h"

using namespace ob;

namespace {

class LaunchCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!display.start()) GTEST_SKIP() << "no X server";
        display.drawHere();
        windowManager.start("openbox --sm-disable");
        static int argc = 1;
        static char name[] = "launch_check_test";
        static char* argv[] = {name, nullptr};
        QApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
        application = std::make_unique<QApplication>(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
    }

    void TearDown() override { application.reset(); }

    // Runs the hand-run queue and Qt's events until the condition holds; network and parse
    // work runs on real threads meanwhile, so the wait is bounded in real time.
    bool pumpUntil(plat::ManualMainQueue& queue, const std::function<bool()>& done, double seconds = 20) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            queue.runPending();
            QApplication::processEvents();
            if (done()) return true;
            queue.waitForWork(0.01);
        }
        return false;
    }

    static int listRequests() {
        return ob::testing::ListPeer::shared().seen("/files/launch.m3u")["count"].get<int>();
    }

    obtest::VirtualDisplay display;
    obtest::PipedChild windowManager;
    std::unique_ptr<QApplication> application;
};

}  // namespace

TEST_F(LaunchCheckTest, SourcesAreCheckedThreeSecondsAfterLaunch) {
    auto& peer = ob::testing::ListPeer::shared();
    std::ofstream(peer.www() / "launch.m3u", std::ios::binary)
        << "#EXTM3U\n#EXTINF:-1 group-title=\"News\",News One\n" << peer.url("/files/news.ts") << "\n";

    // The wall clock reads a day on, so the list fetched "now" is due for its update.
    plat::FakeClock clock(std::chrono::system_clock::now() + std::chrono::hours(24));
    plat::ManualMainQueue queue(clock);
    // An earlier run added the subscription, updated on its own.
    {
        MacApp earlier;
        Profile profile;
        profile.id = Profile::newID();
        profile.name = "Home";
        profile.kind = Profile::Kind::subscription;
        profile.address = peer.url("/files/launch.m3u");
        profile.autoUpdate = true;
        std::optional<std::optional<CoreError>> added;
        earlier.library().add(profile, std::nullopt, [&](std::optional<CoreError> error) { added = error; });
        ASSERT_TRUE(pumpUntil(queue, [&] { return added.has_value() && earlier.library().pendingParseJobs() == 0; }));
        ASSERT_FALSE(added->has_value());
    }

    MacApp app(MacApp::Config{&clock});
    QSignalSpy opened(&app, &MacApp::mainWindowOpened);
    app.applicationDidFinishLaunching();
    ASSERT_TRUE(pumpUntil(queue, [&] {
        return opened.count() == 1 && app.library().loaded() && app.library().pendingParseJobs() == 0 &&
               app.main()->window()->windowHandle() && app.main()->window()->windowHandle()->isExposed();
    }));
    const int before = listRequests();
    EXPECT_TRUE(app.loader().foreground());
    EXPECT_TRUE(app.loader().checkPending());

    // Just short of three seconds: nothing asked of the server yet.
    queue.advance(2.9);
    ASSERT_TRUE(pumpUntil(queue, [] { return true; }));
    EXPECT_TRUE(app.library().updating().empty());
    EXPECT_EQ(listRequests(), before);

    // At three seconds the check finds the list due and updates it from the server.
    queue.advance(0.1);
    ASSERT_TRUE(pumpUntil(queue, [&] { return listRequests() > before; }));
    ASSERT_TRUE(pumpUntil(queue, [&] { return app.library().updating().empty() && app.library().pendingParseJobs() == 0; }));
    // The next check is the regular one, half a day on.
    EXPECT_TRUE(app.loader().checkPending());
    const int after = listRequests();
    queue.advance(60);
    ASSERT_TRUE(pumpUntil(queue, [] { return true; }));
    EXPECT_EQ(listRequests(), after);
}
