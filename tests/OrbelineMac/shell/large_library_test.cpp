// A library of 100,000 channels in 2,000 groups opens as a small one does: the window shows
// before the list is published, answers clicks while the list parses, and then counts every
// channel.
#include <QApplication>
#include <QTest>
#include <QToolButton>
#include <QWindow>

#include <gtest/gtest.h>

#include "OutputPeers.h"
#include "bridge/I18n.h"
#include "library/SourceLoader.h"
#include "loader_fixture.h"
#include "platform/ui/QtMainQueue.h"
#include "shell/MacApp.h"
#include "shell/MainWindowController.h"
#include "widgets/SegmentedControl.h"
#include "shell/SidebarViewController.h"

using namespace ob;

TEST(LargeLibrary, OpensBeforeTheListAndAnswersWhileItParses) {
    obtest::VirtualDisplay display;
    if (!display.start()) GTEST_SKIP() << "no X server";
    setenv("DISPLAY", display.name().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    obtest::PipedChild windowManager;
    windowManager.start("openbox --sm-disable");
    int argc = 1;
    char name[] = "large_library_test";
    char* argv[] = {name, nullptr};
    auto application = std::make_unique<QApplication>(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    auto queue = std::make_unique<plat::QtMainQueue>();

    std::string text = "#EXTM3U\n";
    text.reserve(100000 * 80);
    for (int i = 0; i < 100000; ++i)
        text += "#EXTINF:-1 group-title=\"Group " + std::to_string(i % 2000) + "\",Channel " + std::to_string(i) +
                "\nhttp://127.0.0.1:9/" + std::to_string(i) + ".ts\n";
    auto& peer = ob::testing::ListPeer::shared();
    std::ofstream(peer.www() / "large.m3u", std::ios::binary) << text;
    {
        MacApp earlier;
        Profile profile;
        profile.id = Profile::newID();
        profile.name = "Large";
        profile.kind = Profile::Kind::subscription;
        profile.address = peer.url("/files/large.m3u");
        std::optional<std::optional<CoreError>> added;
        earlier.library().add(profile, std::nullopt, [&](std::optional<CoreError> error) { added = error; });
        // Reading and storing a hundred thousand channels takes a minute under AddressSanitizer on
        // a quiet machine, and over two on two cores shared with other test programs: the waits
        // bound a hang, not the time it takes.
        ASSERT_TRUE(QTest::qWaitFor([&] { return added.has_value(); }, 600000));
        ASSERT_FALSE(*added);
        ASSERT_TRUE(QTest::qWaitFor([&] { return earlier.library().pendingParseJobs() == 0; }, 300000));
    }

    auto app = std::make_unique<MacApp>();
    app->applicationDidFinishLaunching();
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->main() != nullptr; }, 10000));
    MainWindowController& main = *app->main();
    EXPECT_FALSE(app->library().loaded());
    ASSERT_TRUE(QTest::qWaitFor([&] { return main.window()->windowHandle() && main.window()->windowHandle()->isExposed(); },
                                10000));
    // While the list parses the grid/guide switch answers a click.
    EXPECT_FALSE(app->library().loaded());
    auto* mode = main.window()->findChild<SegmentedControl*>("mode");
    ASSERT_TRUE(mode);
    QTest::mouseClick(mode->button(1), Qt::LeftButton);
    EXPECT_TRUE(main.guideMode);
    const bool answeredBeforeLoaded = !app->library().loaded();
    QTest::mouseClick(mode->button(0), Qt::LeftButton);
    EXPECT_FALSE(main.guideMode);
    EXPECT_TRUE(answeredBeforeLoaded);

    ASSERT_TRUE(QTest::qWaitFor([&] { return app->library().loaded(); }, 300000));
    ASSERT_TRUE(QTest::qWaitFor([&] {
        for (const auto& row : main.sidebar->rows)
            if (row.title == ob::tr("全部频道")) return row.count == 100000;
        return false;
    }, 10000));
    EXPECT_EQ(main.sidebar->rows.size(), 2u + 1u + 2000u);

    app.reset();
    queue.reset();
    application.reset();
}
