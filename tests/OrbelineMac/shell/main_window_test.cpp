// The application opening on a real X server with a window manager: launch, sidebar rows and
// counts against an independent count of the list, toolbar sets, watch mode, the menu's
// shortcuts, scope and window memory, palettes and untrusted names. The library is filled as a
// user's settings are, from a list and a guide served on 127.0.0.1.
#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QClipboard>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QSignalSpy>
#include <QSplitter>
#include <QTest>
#include <QToolBar>
#include <QToolButton>
#include <QPlatformSurfaceEvent>
#include <QPointer>
#include <QWindow>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "OutputPeers.h"
#include "socket_folder.h"
#include "test_support.h"
#include "bridge/Core.h"
#include "ffmpeg_fixtures.h"
#include "bridge/I18n.h"
#include "bridge/Prefs.h"
#include "library/SourceLoader.h"
#include "loader_fixture.h"
#include "platform/gl/VideoView.h"
#include "platform/store/Defaults.h"
#include "platform/ui/AppVisibility.h"
#include "platform/ui/PipController.h"
#include "platform/ui/QtMainQueue.h"
#include "player/PlayerHooks.h"
#include "network/LatencyStore.h"
#include "previews/PreviewStore.h"
#include "widgets/Icons.h"
#include "widgets/MacTheme.h"
#include "shell/AlertSheet.h"
#include "shell/MacApp.h"
#include "shell/MainMenu.h"
#include "shell/MainWindowController.h"
#include "widgets/SegmentedControl.h"
#include "shell/SettingsWindowController.h"
#include "shell/SidebarViewController.h"
#include "views/GuideViewController.h"
#include "views/MacPlayerController.h"
#include "views/WatchPanelController.h"
#include "views/WatchViewController.h"
#include "XmltvTime.h"

using namespace ob;

namespace {

using ob::test::xmltvTime;

struct Entry {
    std::string name, group, url;
};

std::string listText(const std::vector<Entry>& entries) {
    std::string text = "#EXTM3U\n";
    for (const auto& e : entries) {
        text += "#EXTINF:-1 tvg-name=\"" + e.name + "\"";
        if (!e.group.empty()) text += " group-title=\"" + e.group + "\"";
        text += "," + e.name + "\n" + e.url + "\n";
    }
    return text;
}

// The count an independent reader makes of the list: distinct (group, name) pairs in all and
// per group, by python3.
std::map<std::string, int64_t> pythonCounts(const std::filesystem::path& list) {
    const std::string script =
        "import sys,re,json\n"
        "pairs=set()\n"
        "lines=open(sys.argv[1],encoding='utf-8').read().split('\\n')\n"
        "for i,l in enumerate(lines):\n"
        "  if l.startswith('#EXTINF'):\n"
        "    m=re.search(r'group-title=\"([^\"]*)\"',l)\n"
        "    pairs.add((m.group(1) if m else '', l.split(',',1)[1]))\n"
        "out={'*':len(pairs)}\n"
        "for g,n in pairs: out[g]=out.get(g,0)+1\n"
        "print(json.dumps(out))\n";
    const auto file = test::scratch("count") / "count.py";
    test::writeFile(file, script);
    std::string out;
    FILE* pipe = popen(("python3 " + testsupport::shell_quote(file) + " " + testsupport::shell_quote(list)).c_str(), "r");
    char buffer[4096];
    while (pipe && fgets(buffer, sizeof buffer, pipe)) out += buffer;
    if (pipe) pclose(pipe);
    std::map<std::string, int64_t> counts;
    const nlohmann::json parsed = nlohmann::json::parse(out);
    for (const auto& [key, value] : parsed.items()) counts[key] = value.get<int64_t>();
    return counts;
}

// The assistive journey runs this program again inside a private session bus with Qt's
// accessibility bridge always on; this tells the two runs apart.
constexpr const char* kInsideAssistive = "OB_TEST_INSIDE_ASSISTIVE";
bool insideAssistiveSession() {
    const char* inside = std::getenv(kInsideAssistive);
    return inside && std::string(inside) == "1";
}

// One X server with a window manager, the application and its library for the whole program.
struct Shell {
    std::unique_ptr<obtest::VirtualDisplay> display = std::make_unique<obtest::VirtualDisplay>();
    std::unique_ptr<obtest::WindowManager> windowManager;
    bool managed = false;  // openbox manages the display's windows
    std::unique_ptr<QApplication> application;
    std::unique_ptr<plat::QtMainQueue> queue;
    std::unique_ptr<MacApp> app;
    std::filesystem::path listFile;
    std::string listURL, guideURL, browserLog;
    std::vector<Entry> entries;

    static Shell& get() {
        static Shell* shell = new Shell;
        return *shell;
    }

    Shell() {
        if (!display->start()) return;
        display->drawHere();
        // No desktop and no registered handlers: xdg-open then hands web addresses to $BROWSER.
        for (const char* name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID"})
            unsetenv(name);
        setenv("XDG_DATA_DIRS", test::scratch("no-handlers").c_str(), 1);
        windowManager = std::make_unique<obtest::WindowManager>();
        managed = windowManager->start();
        // The help command's browser: records the address it was given.
        browserLog = (test::scratch("browser") / "opened").string();
        // xdg-open splits $BROWSER into words, so it names the program, which is found on PATH: the
        // scratch folder's path may hold a space.
        const auto browser = test::scratch("browser") / "ob-test-browser";
        test::writeFile(browser, "#!/bin/sh\necho \"$1\" >> " + testsupport::shell_quote(browserLog) + "\n");
        std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
        const char* path = std::getenv("PATH");
        setenv("PATH", (browser.parent_path().string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
        setenv("BROWSER", "ob-test-browser", 1);

        test::keepGLDriverLoaded();
        // Inside the assistive tools' session the accessibility bus, started by the session bus
        // when Qt first asks for it, must know the display to send a tool's key presses to.
        if (insideAssistiveSession())
            (void)std::system(("dbus-send --session --dest=org.freedesktop.DBus --type=method_call /org/freedesktop/DBus "
                               "org.freedesktop.DBus.UpdateActivationEnvironment dict:string:string:DISPLAY," +
                               display->name())
                                  .c_str());
        static int argc = 1;
        static char name[] = "main_window_test";
        static char* argv[] = {name, nullptr};
        QApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
        application = std::make_unique<QApplication>(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        queue = std::make_unique<plat::QtMainQueue>();

        auto& peer = ob::testing::ListPeer::shared();
        const std::string port = peer.url("").substr(std::string("http://127.0.0.1:").size());
        // Two channels play for real: one picture with sound, and one with two sound tracks.
        const auto served = [&](const std::string& name, const std::string& arguments) {
            const auto made = ffmpegfixtures::make("shell_" + name, arguments);
            if (!made.empty())
                std::filesystem::copy_file(made, peer.www() / name, std::filesystem::copy_options::overwrite_existing);
        };
        served("sport-1.ts", "-f lavfi -i testsrc=size=320x180:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 "
                             "-t 30 -c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p -c:a aac -b:a 64k -f mpegts");
        served("news-2.ts", "-f lavfi -i testsrc=size=320x180:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 "
                            "-f lavfi -i sine=frequency=880:sample_rate=48000 -t 30 -map 0:v -map 1:a -map 2:a "
                            "-c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p -c:a aac -b:a 64k "
                            "-metadata:s:a:0 language=eng -metadata:s:a:1 language=fra -f mpegts");
        entries = {
            {"News One", "News", peer.url("/files/news-a.ts")},
            {"News One", "News", "http://localhost:" + port + "/files/news-b.ts"},
            {"News One", "News", "http://127.0.0.2:" + port + "/files/news-c.ts"},
            {"News Two", "News", peer.url("/files/news-2.ts")},
            {"Sport One", "Sport", peer.url("/files/sport-1.ts")},
            {"Sport Two", "Sport", peer.url("/files/sport-2.ts")},
            {"<b>Film</b> & Co", "Films", peer.url("/files/film.ts")},
            {"قناة الأخبار", "Films", peer.url("/files/rtl.ts")},
            {"Loose One", "", peer.url("/files/loose-1.ts")},
            {"Loose Two", "", peer.url("/files/loose-2.ts")},
        };
        const std::string text = listText(entries);
        listFile = test::scratch("served") / "list.m3u";
        test::writeFile(listFile, text);
        std::ofstream(peer.www() / "list.m3u", std::ios::binary) << text;
        listURL = peer.url("/files/list.m3u");
        const auto now = std::chrono::system_clock::now();
        const std::string guide = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tv>\n"
                                  "<channel id=\"Sport One\"><display-name>Sport One</display-name></channel>\n"
                                  "<programme start=\"" + xmltvTime(now - std::chrono::minutes(30)) + "\" stop=\"" +
                                  xmltvTime(now + std::chrono::minutes(30)) +
                                  "\" channel=\"Sport One\"><title>Match Day</title></programme>\n</tv>\n";
        std::ofstream(peer.www() / "guide.xml", std::ios::binary) << guide;
        guideURL = peer.url("/files/guide.xml");
    }

    bool ready() const { return application != nullptr; }

    // The application goes before its X server; the window manager and the server end with it.
    void stop() {
        app.reset();
        queue.reset();
        application.reset();
        windowManager.reset();
        display.reset();
    }
};

class StopShell : public ::testing::Environment {
public:
    void TearDown() override { Shell::get().stop(); }
};
const auto* const stopShell = ::testing::AddGlobalTestEnvironment(new StopShell);

class MainWindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Shell& shell = Shell::get();
        if (!shell.ready()) return;
        // The user added the subscription and a guide address in an earlier run.
        {
            MacApp earlier;
            Profile profile;
            profile.id = Profile::newID();
            profile.name = "Home";
            profile.kind = Profile::Kind::subscription;
            profile.address = shell.listURL;
            std::optional<std::optional<CoreError>> added;
            earlier.library().add(profile, std::nullopt, [&](std::optional<CoreError> error) { added = error; });
            (void)QTest::qWaitFor([&] { return added.has_value(); }, 20000);
            earlier.loader().setEpgURLs(shell.guideURL);
            (void)QTest::qWaitFor([&] { return earlier.library().pendingParseJobs() == 0 && !earlier.loader().epgUpdating(); },
                            20000);
        }
        shell.app = std::make_unique<MacApp>();
        QSignalSpy opened(shell.app.get(), &MacApp::mainWindowOpened);
        shell.app->applicationDidFinishLaunching();
        windowShownBeforeList = false;
        QObject::connect(shell.app.get(), &MacApp::mainWindowOpened, [&] {});
        (void)QTest::qWaitFor([&] { return opened.count() == 1; }, 10000);
        windowShownBeforeList = shell.app->main() && shell.app->main()->window()->isVisible() &&
                                !shell.app->library().loaded();
        (void)QTest::qWaitFor([&] { return shell.app->library().loaded(); }, 20000);
        homeID = shell.app->library().activeID().value_or("");
        (void)QTest::qWaitFor([&] { return shell.app->main()->window()->windowHandle()->isExposed(); }, 10000);
        launchWindow = std::make_unique<LaunchWindow>(shell.app->main()->window());
        // The guide of the earlier run is loaded from its cache.
        (void)QTest::qWaitFor([&] {
            for (const auto& c : shell.app->library().playlist().channels)
                if (c.name == "Sport One") {
                    const auto now = Core::nowNext({c.id}, std::chrono::system_clock::now());
                    return !now.empty() && now.front() && now.front()->title.has_value();
                }
            return false;
        }, 20000);
    }

    void SetUp() override {
        if (!Shell::get().ready()) GTEST_SKIP() << "no X server";
        ASSERT_TRUE(Shell::get().managed) << "openbox did not start";
        ASSERT_TRUE(Shell::get().app && app().main()) << "the application did not open its window";
        // Each test starts in library mode with the window shown, not full screen, and the
        // sidebar showing; whatever order the tests run in.
        if (main().watching) main().leaveWatch();
        // A sheet left open is window-modal: it would take the next test's keys.
        for (auto* sheet : main().window()->findChildren<QDialog*>())
            if (sheet->isVisible()) sheet->reject();
        (void)QTest::qWaitFor([&] { return main().window()->findChildren<QDialog*>().isEmpty(); }, 5000);
        if (app().settings()) app().settings()->window()->close();
        main().showWindow();
        (void)QTest::qWaitFor([&] { return main().isVisible(); }, 5000);
        if (main().window()->isFullScreen()) main().toggleFullScreen();
        (void)QTest::qWaitFor([&] { return !main().window()->isFullScreen(); }, 3000);
        if (!sidebar().view()->isVisible()) main().toggleSidebar();
        if (main().searchField) main().searchField->clear();
        startOnHome();
    }

    // The subscription "Home" alone, active and loaded, on its all-channels scope: sources and
    // scopes other tests made are gone.
    void startOnHome() {
        ASSERT_FALSE(homeID.empty());
        std::vector<std::string> others;
        for (const auto& p : library().profiles())
            if (p.id != homeID) others.push_back(p.id);
        for (const auto& id : others) library().deleteProfile(id);
        if (library().activeID() != homeID || library().loadedID() != homeID || !library().loaded()) {
            library().activate(homeID);
            library().loadActive();
        }
        library().refreshVisibleSources();
        ASSERT_TRUE(QTest::qWaitFor([&] {
            return library().loaded() && library().loadedID() == homeID && library().pendingParseJobs() == 0;
        }, 20000));
        settle();
        const int all = rowIndex(LibraryViewController::Scope{});
        ASSERT_GE(all, 0);
        if (main().libraryVC->scope != LibraryViewController::Scope{} ||
            plat::Defaults::standard().string(Library::defaultsKey("group", homeID)) != "*")
            sidebar().pickRow(all);
        settle();
        ASSERT_EQ(main().libraryVC->scope, LibraryViewController::Scope{});
    }

    Shell& shell() { return Shell::get(); }
    MacApp& app() { return *Shell::get().app; }
    Library& library() { return app().library(); }
    MainWindowController& main() { return *app().main(); }
    SidebarViewController& sidebar() { return *main().sidebar; }

    int64_t rowCount(const std::string& title) {
        for (const auto& row : sidebar().rows)
            if (row.kind == SidebarViewController::Row::Kind::scope && row.title == title) return row.count;
        return -1;
    }
    int rowIndex(const LibraryViewController::Scope& scope) {
        for (size_t i = 0; i < sidebar().rows.size(); ++i)
            if (sidebar().rows[i].kind == SidebarViewController::Row::Kind::scope && sidebar().rows[i].scope == scope)
                return int(i);
        return -1;
    }
    Channel channelNamed(const std::string& name) {
        for (const auto& c : library().playlist().channels)
            if (c.name == name) return c;
        return {};
    }
    // Runs what the main queue holds (observation re-runs, posted steps) until it is empty and
    // the library's parse queue is idle.
    void settle() {
        for (int round = 0; round < 50; ++round) {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
            if (library().pendingParseJobs() == 0 && round > 3) break;
        }
    }
    // Shortcuts reach the active window: make it the main window first, and on the screen: a
    // window brought back from the minimised state asks to be activated once it is mapped
    // again, and that request must not land after the next step's.
    void activateMain() {
        main().showWindow();
        (void)QTest::qWaitFor([&] {
            return QApplication::activeWindow() == main().window() && main().window()->windowHandle()->isExposed();
        }, 5000);
    }
    void press(QKeySequence keys) {
        // The window manager may still be handing the focus back after a closed sheet.
        if (!QApplication::activeWindow()) activateMain();
        QWidget* target = QApplication::activeWindow() ? QApplication::activeWindow() : main().window();
        QTest::keySequence(target, keys);
        QApplication::processEvents();
    }

    // The main window's native window as the launch made it, and whether its surface was
    // destroyed since: the toolkit re-creates a window (a new X window; the old one leaves the
    // screen for a moment) when the first GL view appears in one made without GL content.
    struct LaunchWindow : QObject {
        explicit LaunchWindow(QWidget* window) : id(window->winId()), handle(window->windowHandle()) {
            handle->installEventFilter(this);
        }
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::PlatformSurface &&
                static_cast<QPlatformSurfaceEvent*>(event)->surfaceEventType() ==
                    QPlatformSurfaceEvent::SurfaceAboutToBeDestroyed)
                ++surfacesDestroyed;
            return false;
        }
        WId id = 0;
        QPointer<QWindow> handle;
        int surfacesDestroyed = 0;
    };

    static inline bool windowShownBeforeList = false;
    static inline std::string homeID;
    static inline std::unique_ptr<LaunchWindow> launchWindow;
};

}  // namespace

TEST_F(MainWindowTest, LaunchShowsTheWindowBeforeTheListAndChecksSourcesLater) {
    EXPECT_TRUE(windowShownBeforeList);
    EXPECT_TRUE(app().launched());
    EXPECT_TRUE(app().loader().foreground());
    EXPECT_EQ(main().window()->windowTitle().isEmpty(), false);
    // The first start: 1180 x 760, grid mode, the panel collapsed.
    EXPECT_FALSE(main().guideMode);
    EXPECT_TRUE(main().panelCollapsed());
    EXPECT_EQ(main().toolbarItemIdentifiers(), MainWindowController::libraryItems());
}

TEST_F(MainWindowTest, SidebarRowsAndCountsMatchAnIndependentCount) {
    const auto counts = pythonCounts(shell().listFile);
    EXPECT_EQ(rowCount(tr("全部频道")), counts.at("*"));
    for (const char* group : {"News", "Sport", "Films"}) EXPECT_EQ(rowCount(group), counts.at(group)) << group;
    EXPECT_EQ(rowCount(tr("未分组")), counts.at(""));
    EXPECT_EQ(rowCount(tr("收藏")), int64_t(library().favoriteChannels().size()));
    // Order: all, favourites, the header, then the list's groups and the ungrouped last.
    std::vector<std::string> titles;
    for (const auto& row : sidebar().rows) titles.push_back(row.title);
    EXPECT_EQ(titles, (std::vector<std::string>{tr("全部频道"), tr("收藏"), tr("分组"), "News", "Sport", "Films",
                                                tr("未分组")}));
    // An unchanged rebuild leaves the table alone.
    const int reloads = sidebar().tableReloads();
    sidebar().reloadRows();
    EXPECT_EQ(sidebar().tableReloads(), reloads);
    // One line per row, whatever the names hold.
    auto* table = sidebar().table;
    const int height = table->sizeHintForRow(3);
    for (int row = 3; row < table->model()->rowCount(); ++row) EXPECT_EQ(table->sizeHintForRow(row), height);
}

TEST_F(MainWindowTest, PickingRowsSelectsScopesAndEachSourceRemembersItsOwn) {
    using Scope = LibraryViewController::Scope;
    const int sport = rowIndex(Scope{Scope::Kind::group, "Sport"});
    ASSERT_GE(sport, 0);
    sidebar().table->selectionModel()->select(sidebar().table->model()->index(sport, 0),
                                              QItemSelectionModel::ClearAndSelect);
    EXPECT_EQ(main().libraryVC->scope, (Scope{Scope::Kind::group, "Sport"}));
    const auto key = Library::defaultsKey("group", *library().loadedID());
    EXPECT_EQ(plat::Defaults::standard().string(key), "Sport");
    // Picking the row that is already selected reports nothing.
    int reported = 0;
    auto previous = sidebar().onSelect;
    sidebar().onSelect = [&](const Scope& s) {
        ++reported;
        previous(s);
    };
    sidebar().pickRow(sport);
    EXPECT_EQ(reported, 0);
    sidebar().pickRow(1);
    EXPECT_EQ(reported, 1);
    EXPECT_EQ(plat::Defaults::standard().string(key), std::string("\x01" "fav"));
    sidebar().onSelect = previous;
    sidebar().pickRow(0);
    EXPECT_EQ(plat::Defaults::standard().string(key), "*");
}

TEST_F(MainWindowTest, ToolbarSetsStayExactOverRepeatedSwitches) {
    const Channel channel = channelNamed("Sport One");
    for (int round = 0; round < 4; ++round) {
        main().libraryVC->onPlay(channel, {});
        EXPECT_EQ(main().toolbarItemIdentifiers(), MainWindowController::watchItems()) << round;
        main().leaveWatch();
        EXPECT_EQ(main().toolbarItemIdentifiers(), MainWindowController::libraryItems()) << round;
    }
    EXPECT_TRUE(main().searchField);
}

TEST_F(MainWindowTest, WatchModeTitleFavouriteAndWayBack) {
    const Channel sport = channelNamed("Sport One");
    const Channel loose = channelNamed("Loose One");
    main().libraryVC->onPlay(loose, {});
    EXPECT_TRUE(main().watching);
    EXPECT_TRUE(LatencyStore::shared().playing());
    EXPECT_EQ(main().window()->windowTitle(), QString::fromStdString("Loose One — " + tr("暂无节目单")));
    main().libraryVC->onPlay(sport, {});
    const QString title = main().window()->windowTitle();
    EXPECT_TRUE(title.startsWith("Sport One — Match Day  ")) << title.toStdString();
    EXPECT_TRUE(QRegularExpression("  \\d\\d:\\d\\d–\\d\\d:\\d\\d$").match(title).hasMatch()) << title.toStdString();

    // The heart flips and the favourites row counts it.
    const int64_t before = rowCount(tr("收藏"));
    main().favoriteItem->trigger();
    EXPECT_EQ(Icons::boundName(main().favoriteItem.data()), "heart.fill");
    (void)QTest::qWaitFor([&] { return rowCount(tr("收藏")) == before + 1; }, 2000);
    EXPECT_EQ(rowCount(tr("收藏")), before + 1);
    main().favoriteItem->trigger();
    EXPECT_EQ(Icons::boundName(main().favoriteItem.data()), "heart");

    // Esc returns to the library and stops the player.
    QTest::keyClick(main().window(), Qt::Key_Escape);
    EXPECT_FALSE(main().watching);
    EXPECT_FALSE(LatencyStore::shared().playing());
    // Esc in library mode does nothing of ours.
    QTest::keyClick(main().window(), Qt::Key_Escape);
    EXPECT_FALSE(main().watching);
    // The back item, and a sidebar pick, return too.
    main().libraryVC->onPlay(sport, {});
    for (QAction* action : main().toolbar->actions())
        if (action->text() == QString::fromStdString(tr("频道库"))) action->trigger();
    EXPECT_FALSE(main().watching);
    main().libraryVC->onPlay(sport, {});
    sidebar().pickRow(rowIndex(LibraryViewController::Scope{LibraryViewController::Scope::Kind::group, "News"}));
    EXPECT_FALSE(main().watching);
    sidebar().pickRow(0);
}

// The launch path says how pictures are drawn: a played channel's frames have a view inside
// the watch screen, not a headless output.
TEST_F(MainWindowTest, PlayingPutsTheEnginesVideoViewInTheWatchScreen) {
    main().libraryVC->onPlay(channelNamed("Sport One"), {});
    ASSERT_TRUE(main().watching);
    const auto views = main().window()->findChildren<plat::VideoView*>();
    ASSERT_EQ(views.size(), 1);
    EXPECT_TRUE(main().watch->view()->isAncestorOf(views.front()));
    EXPECT_TRUE(QTest::qWaitFor([&] { return views.front()->isVisible(); }, 5000));
    main().leaveWatch();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The window stays on screen from launch to quit: the first channel's pictures come into the
// window the launch made.
TEST_F(MainWindowTest, TheWindowKeepsItsNativeWindowFromLaunchThroughTheFirstPictures) {
    main().libraryVC->onPlay(channelNamed("Sport One"), {});
    ASSERT_TRUE(main().watching);
    const auto views = main().window()->findChildren<plat::VideoView*>();
    ASSERT_EQ(views.size(), 1);
    plat::VideoView* view = views.front();
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->lastShownPts() >= 0; }, 20000));
    const auto first = view->lastShownPts();
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->lastShownPts() > first; }, 10000));
    ASSERT_TRUE(launchWindow);
    EXPECT_EQ(launchWindow->surfacesDestroyed, 0);
    EXPECT_EQ(main().window()->windowHandle(), launchWindow->handle.data());
    EXPECT_EQ(main().window()->winId(), launchWindow->id);
    main().leaveWatch();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST_F(MainWindowTest, PanesBehaveAsTabsThatAlsoClose) {
    plat::Defaults::standard().remove("macPanelOpen");
    plat::Defaults::standard().remove("macPanelPage");
    main().libraryVC->onPlay(channelNamed("Sport One"), {});
    // No stored state: the panel opens on the channels page.
    EXPECT_FALSE(main().panelCollapsed());
    EXPECT_EQ(main().panel->page, WatchPanelController::Page::channels);
    ASSERT_TRUE(main().panesControl);
    EXPECT_EQ(main().panesControl->selectedSegment(), 0);
    main().panesControl->button(2)->click();
    EXPECT_EQ(main().panel->page, WatchPanelController::Page::info);
    EXPECT_EQ(plat::Defaults::standard().integer("macPanelPage"), 2);
    main().panesControl->button(2)->click();  // the current tab again closes the panel
    EXPECT_TRUE(main().panelCollapsed());
    EXPECT_EQ(main().panesControl->selectedSegment(), -1);
    EXPECT_EQ(plat::Defaults::standard().storedBool("macPanelOpen"), false);
    main().panesControl->button(2)->click();
    EXPECT_FALSE(main().panelCollapsed());
    EXPECT_EQ(main().panel->page, WatchPanelController::Page::info);
    // Leaving collapses the panel but keeps "macPanelOpen" for next time.
    main().leaveWatch();
    EXPECT_TRUE(main().panelCollapsed());
    EXPECT_EQ(plat::Defaults::standard().storedBool("macPanelOpen"), true);
    main().libraryVC->onPlay(channelNamed("Sport One"), {});
    EXPECT_FALSE(main().panelCollapsed());
    EXPECT_EQ(main().panesControl->selectedSegment(), 2);
}

TEST_F(MainWindowTest, MoreMenuListsLinesWithHostsAndCopiesTheLink) {
    const Channel news = channelNamed("News One");
    main().libraryVC->onPlay(news, {});
    QMenu* menu = main().moreMenuWidget();
    ASSERT_TRUE(menu);
    emit menu->aboutToShow();
    QStringList titles;
    for (QAction* action : menu->actions())
        if (!action->isSeparator()) titles << action->text();
    const QString em(QChar(0x2003));
    ASSERT_GE(titles.size(), 5);
    EXPECT_EQ(titles[0], QString::fromStdString(tr("线路")));
    EXPECT_EQ(titles[1], em + QString::fromStdString(tr("线路 {0}", {1})) + "  127.0.0.1");
    EXPECT_EQ(titles[2], em + QString::fromStdString(tr("线路 {0}", {2})) + "  localhost");
    EXPECT_EQ(titles[3], em + QString::fromStdString(tr("线路 {0}", {3})) + "  127.0.0.2");
    EXPECT_TRUE(menu->actions()[1]->isChecked());
    EXPECT_EQ(titles.back(), QString::fromStdString(tr("拷贝播放链接")));
    menu->actions().back()->trigger();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QString::fromStdString(news.url));
    // A channel with a single line has no line section.
    main().libraryVC->onPlay(channelNamed("Sport Two"), {});
    emit menu->aboutToShow();
    EXPECT_EQ(menu->actions().size(), 1);
}

// The "more" menu's track items follow the real player: two sound tracks give the header and
// one item each, the playing one marked; choosing the other switches the player's track.
TEST_F(MainWindowTest, MoreMenuTrackItemsFollowTheRealPlayer) {
    main().libraryVC->onPlay(channelNamed("News Two"), {});
    MacPlayerController& player = *main().watch->player;
    ASSERT_TRUE(QTest::qWaitFor([&] { return player.audioTracks().labels.size() == 2; }, 15000))
        << player.messageText();
    QMenu* menu = main().moreMenuWidget();
    ASSERT_TRUE(menu);
    auto items = [&] {
        emit menu->aboutToShow();
        std::vector<QAction*> found;
        for (QAction* action : menu->actions())
            if (!action->isSeparator()) found.push_back(action);
        return found;
    };
    auto shown = items();
    const auto header = std::find_if(shown.begin(), shown.end(),
                                     [](QAction* a) { return a->text() == QString::fromStdString(tr("音轨")); });
    ASSERT_NE(header, shown.end());
    ASSERT_GE(shown.end() - header, 3);
    EXPECT_FALSE((*header)->isEnabled());
    EXPECT_TRUE(header[1]->isChecked());
    EXPECT_FALSE(header[2]->isChecked());
    header[2]->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return player.audioTracks().selected == 1; }, 10000));
    shown = items();
    const auto again = std::find_if(shown.begin(), shown.end(),
                                    [](QAction* a) { return a->text() == QString::fromStdString(tr("音轨")); });
    ASSERT_GE(shown.end() - again, 3);
    EXPECT_FALSE(again[1]->isChecked());
    EXPECT_TRUE(again[2]->isChecked());
    main().leaveWatch();
}

// Picture in picture with the real player: playing another channel while it runs ends it and plays
// in the main window; closing the window while it runs changes nothing; its end while the window is
// closed stops playback and sends the library to the background.
TEST_F(MainWindowTest, PictureInPictureWithTheRealPlayer) {
    if (!plat::PipController::isSupported()) GTEST_SKIP() << "picture in picture needs X11";
    MacPlayerController& player = *main().watch->player;
    main().libraryVC->onPlay(channelNamed("Sport One"), {});
    ASSERT_TRUE(QTest::qWaitFor([&] { return player.playingSince() > 0; }, 15000)) << player.messageText();
    ASSERT_TRUE(player.pip());
    player.pip()->start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return player.pipActive(); }, 5000));
    // Another channel: picture in picture ends and the new channel plays in the main window.
    main().libraryVC->onPlay(channelNamed("News Two"), {});
    EXPECT_FALSE(player.pipActive());
    EXPECT_TRUE(main().watching);
    ASSERT_TRUE(QTest::qWaitFor([&] { return player.playingSince() > 0; }, 15000)) << player.messageText();
    EXPECT_EQ(player.channel()->name, "News Two");

    // Closing the window while it runs: playback goes on in its window.
    player.pip()->start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return player.pipActive(); }, 5000));
    auto engine = player.engine();
    main().window()->close();
    EXPECT_FALSE(main().window()->isVisible());
    EXPECT_TRUE(player.pipActive());
    EXPECT_EQ(player.engine(), engine);
    EXPECT_TRUE(app().loader().foreground());
    // Its end with the window closed: playback stops and the library leaves the foreground.
    player.pip()->stop();
    EXPECT_FALSE(player.pipActive());
    EXPECT_FALSE(player.engine());
    EXPECT_FALSE(main().watching);
    EXPECT_FALSE(app().loader().foreground());
    EXPECT_TRUE(app().applicationShouldHandleReopen(false));
    (void)QTest::qWaitFor([&] { return main().isVisible(); }, 5000);
}

TEST_F(MainWindowTest, ShortcutsWorkAsTheMenuSays) {
    QSignalSpy sheets(&main(), &MainWindowController::sheetRequested);
    // Each sheet is closed before the next shortcut, which its window-modal sheet would hold.
    const auto closeSheets = [&] {
        for (auto* sheet : main().window()->findChildren<QDialog*>())
            if (sheet->isVisible()) sheet->reject();
        // Closed sheets delete themselves; the window is active again once they have gone.
        (void)QTest::qWaitFor([&] { return main().window()->findChildren<QDialog*>().isEmpty(); }, 5000);
        activateMain();
    };
    press(QKeySequence("Ctrl+N"));
    closeSheets();
    press(QKeySequence("Ctrl+O"));
    closeSheets();
    press(QKeySequence("Ctrl+Shift+N"));  // a subscription is active: nothing
    ASSERT_EQ(sheets.count(), 2);
    EXPECT_EQ(sheets[0][0].toString(), "addProfile");
    EXPECT_EQ(sheets[1][0].toString(), "openListFile");

    // Ctrl+F leaves watch mode and focuses the search field.
    main().libraryVC->onPlay(channelNamed("Sport One"), {});
    press(QKeySequence("Ctrl+F"));
    EXPECT_FALSE(main().watching);
    ASSERT_TRUE(main().searchField);
    (void)QTest::qWaitFor([&] { return main().searchField->hasFocus(); }, 2000);
    EXPECT_TRUE(main().searchField->hasFocus());
    // Every edit searches; the grid keeps the trimmed text.
    QTest::keyClicks(main().searchField, "  sport ");
    EXPECT_EQ(main().libraryVC->query, "sport");
    main().searchField->clear();
    EXPECT_EQ(main().libraryVC->query, "");

    // Ctrl+Alt+S toggles the sidebar.
    press(QKeySequence("Ctrl+Alt+S"));
    EXPECT_FALSE(sidebar().view()->isVisible());
    press(QKeySequence("Ctrl+Alt+S"));
    EXPECT_TRUE(sidebar().view()->isVisible());

    // F11: full screen, with the player's full-screen look; again: back.
    press(QKeySequence(Qt::Key_F11));
    (void)QTest::qWaitFor([&] { return main().window()->isFullScreen(); }, 3000);
    EXPECT_TRUE(main().window()->isFullScreen());
    EXPECT_TRUE(main().watch->fullScreen);
    EXPECT_EQ(main().watch->view()->color(), ThemeColor::fixed(0x000000));
    press(QKeySequence(Qt::Key_F11));
    (void)QTest::qWaitFor([&] { return !main().window()->isFullScreen(); }, 3000);
    EXPECT_FALSE(main().watch->fullScreen);
    EXPECT_EQ(main().watch->view()->color(), MacTheme::canvas());

    // Ctrl+, shows one settings window, twice the same one; Ctrl+W closes it. The first is
    // watched by a QPointer: a second one made in its place could take its freed address.
    press(QKeySequence("Ctrl+,"));
    ASSERT_TRUE(app().settings());
    QPointer<SettingsWindowController> first = app().settings();
    (void)QTest::qWaitFor([&] { return first->window()->isVisible(); }, 2000);
    press(QKeySequence("Ctrl+,"));
    ASSERT_TRUE(first) << "the second Ctrl+, made another settings window";
    EXPECT_EQ(app().settings(), first.data());
    first->window()->activateWindow();
    (void)QTest::qWaitFor([&] { return QApplication::activeWindow() == first->window(); }, 3000);
    QTest::keySequence(first->window(), QKeySequence("Ctrl+W"));
    (void)QTest::qWaitFor([&] { return app().settings() == nullptr; }, 3000);
    EXPECT_EQ(app().settings(), nullptr);
    EXPECT_TRUE(main().window()->isVisible());

    // F1 opens the help page in the browser.
    std::filesystem::remove(shell().browserLog);
    activateMain();
    press(QKeySequence(Qt::Key_F1));
    (void)QTest::qWaitFor([&] { return test::readFile(shell().browserLog).find('\n') != std::string::npos; }, 10000);
    EXPECT_EQ(test::readFile(shell().browserLog), helpURL().toString().toStdString() + "\n");

    // Ctrl+M minimises; Ctrl+H minimises every window and moves the library to the background.
    main().showWindow();
    activateMain();
    press(QKeySequence("Ctrl+M"));
    // Minimised once the window manager has taken the window off the screen: the window's own
    // state says so at once, and the manager's answer would come after the next request.
    auto minimised = [&] { return main().window()->isMinimized() && !main().window()->windowHandle()->isExposed(); };
    (void)QTest::qWaitFor(minimised, 3000);
    EXPECT_TRUE(minimised());
    activateMain();
    // Inside a text field Ctrl+H is the field's backspace: the keys go to the grid.
    main().libraryVC->view()->setFocusPolicy(Qt::StrongFocus);
    main().libraryVC->view()->setFocus();
    press(QKeySequence("Ctrl+H"));
    (void)QTest::qWaitFor([&] { return !app().loader().foreground() && minimised(); }, 3000);
    EXPECT_TRUE(minimised());
    EXPECT_FALSE(app().loader().foreground());
    // Showing it again is an unhide: the check comes 3 s later.
    main().showWindow();
    (void)QTest::qWaitFor([&] { return app().loader().foreground(); }, 3000);
    EXPECT_TRUE(app().loader().checkPending());
}

TEST_F(MainWindowTest, FullScreenFromTheWindowManagerRunsTheStepsOnce) {
    // The window's own state changes at once, and the window manager's answer comes later (on a
    // loaded machine after the next request): each step waits until the manager has sized the
    // window, so a late answer to the first request cannot land after the second.
    const QRect screen = main().window()->screen()->geometry();
    main().window()->setWindowState(main().window()->windowState() | Qt::WindowFullScreen);
    (void)QTest::qWaitFor([&] { return main().window()->isFullScreen() && main().window()->geometry() == screen; }, 5000);
    EXPECT_TRUE(main().watch->fullScreen);
    EXPECT_EQ(main().watch->view()->color(), ThemeColor::fixed(0x000000));
    main().window()->setWindowState(main().window()->windowState() & ~Qt::WindowFullScreen);
    (void)QTest::qWaitFor([&] { return !main().window()->isFullScreen() && main().window()->geometry() != screen; }, 5000);
    EXPECT_FALSE(main().watch->fullScreen);
    EXPECT_EQ(main().watch->view()->color(), MacTheme::canvas());
}

TEST_F(MainWindowTest, MenuTitlesInEnglishAndTraditionalChinese) {
    struct Case {
        const char* language;
        std::vector<std::string> titles;
    };
    const Case cases[] = {
        {"en", {"Orbeline", "File", "Edit", "View", "Window", "Help"}},
        {"zh-Hant", {"Orbeline", "檔案", "編輯", "顯示", "視窗", "說明"}},
    };
    for (const auto& c : cases) {
        I18n::install(c.language, I18n::tableText(c.language));
        MainMenu menu(app());
        std::vector<std::string> titles;
        for (QMenu* m : menu.menus()) titles.push_back(m->title().toStdString());
        EXPECT_EQ(titles, c.titles) << c.language;
        EXPECT_TRUE(menu.action(QString::fromStdString(tr("关于 {0}", {"Orbeline"}))));
    }
    I18n::apply();
}

TEST_F(MainWindowTest, TheWindowMenuListsTheOpenWindowsAndBringsTheChosenOneForward) {
    app().showSettings();
    QWidget* settings = app().settings()->window();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(settings, 5000));
    // The window manager makes the new window the active one after showing it, later on a busy
    // machine: the menu marks the active window.
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == settings; }, 5000));
    QMenu* windows = nullptr;
    for (QMenu* m : app().menu()->menus())
        if (m->title().toStdString() == tr("窗口")) windows = m;
    ASSERT_NE(windows, nullptr);
    // The entries as the menu shows them when it opens: title to item.
    auto listed = [&] {
        emit windows->aboutToShow();
        std::map<QString, QAction*> items;
        for (QAction* action : windows->actions())
            if (!action->isSeparator() && action->shortcut().isEmpty() && action->text() != QString::fromStdString(tr("缩放")))
                items[action->text()] = action;
        emit windows->aboutToHide();
        return items;
    };
    const QString mainTitle = main().window()->windowHandle()->title();
    const QString settingsTitle = settings->windowHandle()->title();
    auto items = listed();
    ASSERT_EQ(items.size(), 2u);
    ASSERT_TRUE(items.count(mainTitle)) << mainTitle.toStdString();
    ASSERT_TRUE(items.count(settingsTitle)) << settingsTitle.toStdString();
    EXPECT_TRUE(items[settingsTitle]->isChecked());
    EXPECT_FALSE(items[mainTitle]->isChecked());
    // Choosing the main window brings it forward; opened again, the menu lists the same windows
    // once each.
    items[mainTitle]->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == main().window(); }, 5000));
    items = listed();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_TRUE(items[mainTitle]->isChecked());
    // An iconified window comes back.
    settings->showMinimized();
    ASSERT_TRUE(QTest::qWaitFor([&] { return settings->isMinimized(); }, 5000));
    listed()[settingsTitle]->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !settings->isMinimized() && QApplication::activeWindow() == settings; }, 5000));
    // A closed window is not listed.
    settings->close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !settings->isVisible(); }, 5000));
    items = listed();
    EXPECT_EQ(items.size(), 1u);
    EXPECT_TRUE(items.count(mainTitle));
}

// The panel's guide page says where to enter a guide while none is loaded, also after a guide
// failed to load, and only that there is no guide for the channel while one is loaded. The note
// shows when the page has no rows; a channel the loaded guide does not list still has rows (its
// hours without programmes), so with a guide loaded the text is checked while hidden.
TEST_F(MainWindowTest, ThePanelsGuideNoteFollowsWhetherAGuideIsLoaded) {
    const std::string hint = tr("暂无节目单") + "\n" + tr("可在设置中填写节目单地址");
    // The panel opens on its channels page, whatever an earlier test left stored.
    plat::Defaults::standard().remove("macPanelOpen");
    plat::Defaults::standard().remove("macPanelPage");
    main().libraryVC->onPlay(channelNamed("Loose One"), {});
    main().panesControl->button(1)->click();
    ASSERT_EQ(main().panel->page, WatchPanelController::Page::guide);
    QLabel* note = main().panel->emptyNote();
    ASSERT_TRUE(app().loader().epgStats().has_value());
    ASSERT_TRUE(QTest::qWaitFor([&] { return note->text().toStdString() == tr("本频道暂无节目单"); }, 5000))
        << note->text().toStdString();
    // A guide address whose answer is no guide: the loaded guide is dropped.
    auto& peer = ob::testing::ListPeer::shared();
    std::ofstream(peer.www() / "broken-guide.xml", std::ios::binary) << "this is no guide\n";
    app().loader().setEpgURLs(peer.url("/files/broken-guide.xml"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !app().loader().epgStats().has_value() && !app().loader().epgUpdating(); },
                                20000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return note->text().toStdString() == hint; }, 5000)) << note->text().toStdString();
    if (note->isVisible()) EXPECT_GE(note->height(), note->heightForWidth(note->width())) << "the note shows whole";
    // The working guide's address entered again: it loads again at once (its cache went with
    // the change), and the page gives the channel's own note again.
    app().loader().setEpgURLs(shell().guideURL);
    ASSERT_TRUE(QTest::qWaitFor([&] { return app().loader().epgStats().has_value() && !app().loader().epgUpdating(); },
                                20000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return note->text().toStdString() == tr("本频道暂无节目单"); }, 5000));
    main().leaveWatch();
}

TEST_F(MainWindowTest, HelpAddressFollowsTheLanguage) {
    I18n::install("zh-Hans", "");
    EXPECT_TRUE(helpURL().toString().endsWith("zh-hans/help/?p=mac")) << helpURL().toString().toStdString();
    I18n::apply();
}

TEST_F(MainWindowTest, PlayerHookSourceIdentity) {
    Channel channel;
    struct Case {
        int64_t id;
        std::optional<std::string> answer;
    };
    const auto& slot1 = library().bySlot()[1];
    const Case cases[] = {
        {16777221, slot1 ? std::optional<std::string>(slot1->id) : std::nullopt},
        {5, library().loadedID()},
        {-1, std::nullopt},
    };
    for (const auto& c : cases) {
        channel.id = c.id;
        EXPECT_EQ(PlayerHooks::sourceID(channel), c.answer) << c.id;
    }
    EXPECT_EQ(PlayerHooks::engineChoice(channelNamed("Sport One")), Prefs::shared().engine());
}

TEST_F(MainWindowTest, PreviewWhilePlayingIsPushedIntoThePreviewStore) {
    auto& store = PreviewStore::shared();
    for (const bool value : {false, true, true, false}) {
        Prefs::shared().setPreviewWhilePlaying(value);
        settle();
        EXPECT_EQ(store.whilePlaying, value);
    }
}

TEST_F(MainWindowTest, ClosingLeavesTheApplicationRunningAndReopenBringsTheWindowBack) {
    main().libraryVC->onPlay(channelNamed("Sport One"), {});
    main().window()->close();
    EXPECT_FALSE(main().window()->isVisible());
    EXPECT_FALSE(main().watching);
    EXPECT_FALSE(app().loader().foreground());
    EXPECT_FALSE(LatencyStore::shared().playing());
    // Watched by a QPointer: a window made anew could take the freed one's address.
    QPointer<MainWindowController> same = app().main();
    EXPECT_TRUE(app().applicationShouldHandleReopen(false));
    ASSERT_TRUE(same) << "the reopen made another main window";
    EXPECT_EQ(app().main(), same.data());
    (void)QTest::qWaitFor([&] { return main().isVisible(); }, 3000);
    EXPECT_TRUE(app().loader().foreground());
    EXPECT_TRUE(app().loader().checkPending());
    // A reopen while visible changes nothing.
    EXPECT_TRUE(app().applicationShouldHandleReopen(true));
    EXPECT_EQ(main().toolbarItemIdentifiers(), MainWindowController::libraryItems());
}

TEST_F(MainWindowTest, RestartInProcessRestoresFrameModeScopeAndPanel) {
    using Scope = LibraryViewController::Scope;
    main().window()->resize(1000, 640);
    (void)QTest::qWaitFor([&] { return main().window()->width() == 1000; }, 3000);
    main().modeChanged(1);
    sidebar().pickRow(rowIndex(Scope{Scope::Kind::group, "Films"}));
    plat::Defaults::standard().set("macPanelPage", 1);
    plat::Defaults::standard().set("macPanelOpen", true);
    const QRect frame = main().window()->geometry();

    MainWindowController again(library());
    EXPECT_TRUE(again.guideMode);
    EXPECT_EQ(again.window()->size(), frame.size());
    EXPECT_EQ(again.libraryVC->scope, (Scope{Scope::Kind::group, "Films"}));
    EXPECT_EQ(again.sidebar->selected, (Scope{Scope::Kind::group, "Films"}));
    again.libraryVC->onPlay(channelNamed("Sport One"), {});
    EXPECT_EQ(again.panel->page, WatchPanelController::Page::guide);
    EXPECT_FALSE(again.panelCollapsed());
    again.leaveWatch();
    main().modeChanged(0);
    sidebar().pickRow(0);
}

TEST_F(MainWindowTest, TheGuideHasTheGridsSearchResultWhenShownAndWhileTyping) {
    main().modeChanged(0);
    sidebar().pickRow(0);
    ASSERT_TRUE(main().searchField);
    main().searchField->clear();
    // The grid again and no search, whatever the checks below found.
    const std::shared_ptr<void> restore(nullptr, [this](void*) {
        main().searchField->clear();
        main().modeChanged(0);
    });
    QTest::keyClicks(main().searchField, "sport");
    const std::vector<Channel> found = main().libraryVC->channels();
    ASSERT_FALSE(found.empty());
    for (const Channel& channel : found) EXPECT_NE(QString::fromStdString(channel.name).indexOf("sport", 0, Qt::CaseInsensitive), -1);
    // Shown, the guide rows are the grid's result; typing on while it shows keeps them so.
    main().modeChanged(1);
    EXPECT_EQ(main().guide->channels, found);
    main().searchField->clear();
    EXPECT_EQ(main().guide->channels, main().libraryVC->channels());
    EXPECT_GT(main().guide->channels.size(), found.size());
    // Both show the library's own channels of the all scope: nothing was copied for either view.
    ASSERT_FALSE(main().guide->channels.empty());
    EXPECT_EQ(main().guide->channels.scope(), library().allScope());
    const Channel* shown = main().libraryVC->channel(main().libraryVC->itemKeys().front());
    EXPECT_EQ(&main().guide->channels.front(), shown);
    EXPECT_EQ(shown, &library().playlist().channels.front());
    // Played from the grid, the same rows become the player's zapping list.
    main().modeChanged(0);
    main().libraryVC->onPlay(*shown, {});
    ASSERT_TRUE(main().watching);
    EXPECT_EQ(main().watch->list.scope(), library().allScope());
    EXPECT_EQ(main().watch->list, main().libraryVC->channels());
    main().leaveWatch();
}

TEST_F(MainWindowTest, BrokenStoredStateStillOpensTheWindow) {
    using Scope = LibraryViewController::Scope;
    auto& defaults = plat::Defaults::standard();
    const auto key = Library::defaultsKey("group", *library().loadedID());
    struct Case {
        const char* what;
        std::function<void()> apply;
        std::function<void(MainWindowController&)> check;
    };
    const Case cases[] = {
        {"garbage frame",
         [&] { defaults.set("NSWindow Frame main", plat::Bytes{1, 2, 3, 4, 5}); },
         [](MainWindowController& w) { EXPECT_EQ(w.window()->size(), QSize(1180, 760)); }},
        {"panel page 7",
         [&] { defaults.set("macPanelPage", 7); },
         [this](MainWindowController& w) {
             w.libraryVC->onPlay(channelNamed("Sport One"), {});
             EXPECT_EQ(w.panel->page, WatchPanelController::Page::channels);
             w.leaveWatch();
         }},
        {"vanished group",
         [&] { defaults.set(key, "Gone"); },
         [](MainWindowController& w) { EXPECT_EQ(w.libraryVC->scope, Scope{}); }},
        {"empty group without ungrouped channels",
         [&] { defaults.set(key, "Sport"); },
         [](MainWindowController& w) { EXPECT_EQ(w.libraryVC->scope, (Scope{Scope::Kind::group, "Sport"})); }},
    };
    for (const auto& c : cases) {
        c.apply();
        MainWindowController fresh(library());
        fresh.showWindow();
        c.check(fresh);
        SCOPED_TRACE(c.what);
    }
    defaults.set(key, "*");
}

TEST_F(MainWindowTest, SourceMenuRefreshReachesTheServer) {
    QMenu* menu = sidebar().profileButton->menu();
    ASSERT_TRUE(menu);
    QAction* update = nullptr;
    QStringList titles;
    for (QAction* action : menu->actions()) {
        titles << action->text();
        if (action->text() == QString::fromStdString(tr("立即更新"))) update = action;
    }
    EXPECT_EQ(titles.first(), "Home");
    EXPECT_TRUE(menu->actions().first()->isChecked());
    EXPECT_TRUE(titles.contains(QString::fromStdString(tr("编辑配置")) + QString::fromUtf8("…")));
    EXPECT_FALSE(titles.contains(QString::fromStdString(tr("添加频道…"))));
    ASSERT_TRUE(update);
    const int before = ob::testing::ListPeer::shared().seen("/files/list.m3u")["count"].get<int>();
    update->trigger();
    (void)QTest::qWaitFor([&] { return ob::testing::ListPeer::shared().seen("/files/list.m3u")["count"].get<int>() > before; },
                    10000);
    EXPECT_GT(ob::testing::ListPeer::shared().seen("/files/list.m3u")["count"].get<int>(), before);
    // Menus stay narrower than the screen whatever the names.
    EXPECT_LT(menu->sizeHint().width(), QGuiApplication::primaryScreen()->geometry().width());
}

// The guide time chosen in the source editor moves the open guide's programmes as soon as the
// editor is saved: nothing else about the source changed, so no list or guide load follows.
TEST_F(MainWindowTest, AGuideTimeSavedInTheEditorMovesTheOpenGuidesRows) {
    const Profile home = *library().profile(homeID);
    const std::shared_ptr<void> restore(nullptr, [this, home](void*) {
        library().updateProfile(homeID, [&](Profile& p) { p.epgShift = home.epgShift; });
        main().modeChanged(0);
    });
    main().modeChanged(1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return main().guide->grid() && main().guide->grid()->isVisible(); }, 5000));
    const Channel sport = channelNamed("Sport One");
    const auto matchDay = [&]() -> std::optional<Programme> {
        for (const Programme& p : main().guide->programmes(sport))
            if (p.title == "Match Day") return p;
        return std::nullopt;
    };
    const std::optional<Programme> before = matchDay();
    ASSERT_TRUE(before) << "the guide shows the served programme";

    QAction* edit = nullptr;
    for (QAction* action : sidebar().profileButton->menu()->actions())
        if (action->text() == QString::fromStdString(tr("编辑配置")) + QString::fromUtf8("…")) edit = action;
    ASSERT_TRUE(edit);
    edit->trigger();
    AlertSheet* sheet = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        for (auto* open : main().window()->findChildren<AlertSheet*>("profileEditor"))
            if (open->isVisible()) sheet = open;
        return sheet != nullptr;
    }, 10000));
    auto* guideTime = sheet->findChild<QComboBox*>("epgShift");
    ASSERT_TRUE(guideTime);
    guideTime->setCurrentIndex(guideTime->findText(QString::fromStdString(tr("{0} 小时", {"+2"}))));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet, 5000));
    QPointer<AlertSheet> open(sheet);
    QTest::mouseClick(sheet->buttons().front(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !open || !open->isVisible(); }, 5000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return library().profile(homeID)->epgShift == std::optional<int64_t>(2); }, 10000));

    const auto moved = [&] {
        const auto now = matchDay();
        return now && now->start == before->start + std::chrono::hours(2) && now->stop == before->stop + std::chrono::hours(2);
    };
    EXPECT_TRUE(QTest::qWaitFor(moved, 10000)) << "the guide still shows the programme at its old time";
}

TEST_F(MainWindowTest, PaletteSwitchRecoloursTheWindow) {
    QPalette dark(QColor("#202124"));
    dark.setColor(QPalette::Window, QColor("#202124"));
    QApplication::setPalette(dark);
    QApplication::processEvents();
    QWidget* canvas = main().libraryVC->view();
    EXPECT_EQ(canvas->grab().toImage().pixelColor(10, 10).name(), "#171b21");
    EXPECT_EQ(Icons::symbolColor().name(), "#e9eef4");
    QPalette light(QColor("#f6f6f6"));
    light.setColor(QPalette::Window, QColor("#f6f6f6"));
    QApplication::setPalette(light);
    QApplication::processEvents();
    EXPECT_EQ(canvas->grab().toImage().pixelColor(10, 10).name(), "#fafbfc");
    EXPECT_EQ(Icons::symbolColor().name(), "#354150");
}

TEST_F(MainWindowTest, UntrustedNamesStayPlainInTitles) {
    main().libraryVC->onTitle("<b>x</b> [*] & y", "");
    EXPECT_EQ(main().window()->windowTitle(), "<b>x</b> [*][*] & y");
    main().libraryVC->onTitle(std::string(10000, 'N'), "");
    EXPECT_LE(main().window()->windowTitle().size(), 300);
    main().libraryVC->onTitle("", "");
}

// It makes a blank configuration, which the next test's set-up removes.
TEST_F(MainWindowTest, AddChannelShortcutOnlyForABlankConfiguration) {
    QSignalSpy sheets(&main(), &MainWindowController::sheetRequested);
    press(QKeySequence("Ctrl+Shift+N"));
    EXPECT_EQ(sheets.count(), 0);
    const std::string home = *library().activeID();
    bool made = false;
    library().newBlankProfile("Mine", [&] { made = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return made && library().isManualActive(); }, 10000));
    settle();
    activateMain();
    press(QKeySequence("Ctrl+Shift+N"));
    ASSERT_EQ(sheets.count(), 1);
    EXPECT_EQ(sheets[0][0].toString(), "showChannelSheet");
    // The source menu offers "添加频道…" and no "立即更新" for it.
    QStringList titles;
    for (QAction* action : sidebar().profileButton->menu()->actions()) titles << action->text();
    EXPECT_TRUE(titles.contains(QString::fromStdString(tr("添加频道…"))));
    EXPECT_FALSE(titles.contains(QString::fromStdString(tr("立即更新"))));
    library().activate(home);
    library().loadActive();
    (void)QTest::qWaitFor([&] { return !library().isManualActive() && library().loaded(); }, 10000);
}

namespace {

// An assistive tool's road from a fresh start to watching, through the accessibility tree over
// the session bus, as a screen reader drives the application: the first-run button, the named
// fields of the source sheets, the source editor read field by field and its guide time changed
// with the arrow key and saved, the toolbar's views and the panel's tabs toggled, the search
// field's named clear button, a card played from the keyboard, the settings window found as a
// window and one of its check boxes toggled, a blank configuration's channel sheet. Every sheet
// and the settings window are checked on the way for controls without a name. The driver
// (assistive_journey.py) sees only the tree; this side records what the application did meanwhile.
TEST(AssistiveJourney, FromLaunchToWatchingThroughTheAccessibilityTree) {
    if (!insideAssistiveSession()) {
        char self[4096] = {};
        ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
        ASSERT_EQ(std::system("/usr/bin/python3 -c 'import pyatspi' 2>/dev/null"), 0)
            << "python3-pyatspi is missing (scripts/packages/app.txt)";
        ASSERT_EQ(std::system("command -v dbus-run-session >/dev/null && test -x /usr/libexec/at-spi-bus-launcher"), 0)
            << "dbus-run-session or at-spi2-core is missing";
        // The buses' sockets live in the runtime folder: a short path keeps them under the limit.
        const testsupport::SocketFolder runtime("ob-a11y");
        ASSERT_TRUE(runtime.ok()) << runtime.error();
        // The bus's accessibility launcher reads its settings schemas from the system's data
        // folders, which the window tests of this program empty for xdg-open: without them it
        // stops with SIGTRAP and the driver never connects.
        const std::string command = std::string("env -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX -u XDG_DATA_DIRS ") +
                                    kInsideAssistive +
                                    "=1 QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 "
                                    "XDG_RUNTIME_DIR=" + testsupport::shell_quote(runtime.string()) +
                                    " dbus-run-session -- " + testsupport::shell_quote(self) +
                                    " --gtest_filter=AssistiveJourney.* 2>&1 </dev/null";
        std::string output;
        FILE* pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        char buffer[4096];
        while (fgets(buffer, sizeof buffer, pipe)) output += buffer;
        const int status = pclose(pipe);
        EXPECT_EQ(status, 0) << output;
        EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
        return;
    }
    Shell& shell = Shell::get();
    ASSERT_TRUE(shell.ready()) << "no X server";
    ASSERT_TRUE(shell.managed) << "openbox did not start";
    // A fresh start: no source yet.
    MacApp app;
    // What the program's event loop does as it starts: the accessibility bridge serves the
    // application (the test drives the loop itself).
    QAccessible::setRootObject(qApp);
    app.applicationDidFinishLaunching();
    ASSERT_TRUE(QTest::qWaitFor([&] { return app.main() && app.library().loaded(); }, 20000));
    MainWindowController& main = *app.main();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return main.window()->windowHandle() && main.window()->windowHandle()->isExposed(); }, 10000));
    ASSERT_TRUE(app.library().profiles().empty());
    // The user's window is the active one, as on a desktop where the program was just started.
    main.window()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(main.window(), 10000));
    const bool logosBefore = Prefs::shared().showLogos();

    // The driver runs beside the event loop; its output goes to a file read at the end.
    const auto log = test::scratch("assistive") / "driver.log";
    const std::string driverCommand =
        "exec /usr/bin/python3 " + testsupport::shell_quote(ORBELINE_APP_SHELL_TEST_DIR "/assistive_journey.py") + " " +
        testsupport::shell_quote(shell.listURL) + " >" + testsupport::shell_quote(log) + " 2>&1";
    const pid_t driver = fork();
    ASSERT_GE(driver, 0);
    if (driver == 0) {
        execl("/bin/sh", "sh", "-c", driverCommand.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // What the application did while the driver worked, each change once.
    std::vector<std::string> seen;
    auto note = [&](const std::string& what) {
        if (std::find(seen.begin(), seen.end(), what) == seen.end()) seen.push_back(what);
    };
    // The panel hides in the event that unchecks its tab, and on a loaded machine the driver's
    // next key may be handled in the same turn of the loop below: its hiding is noted as it
    // happens. Leaving watch mode clears `watching` before it hides the panel.
    struct HideWatch : QObject {
        std::function<void()> onHide;
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::Hide) onHide();
            return false;
        }
    } panelHides;
    panelHides.onHide = [&] {
        if (main.watching && main.panesControl && main.panesControl->selectedSegment() < 0) note("watching, panel closed");
    };
    main.panel->view()->installEventFilter(&panelHides);
    int status = -1;
    QElapsedTimer clock;
    clock.start();
    while (true) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (main.guideMode) note("guide");
        if (main.watching)
            note(main.panelCollapsed()                                      ? "watching, panel closed"
                 : main.panel->page == WatchPanelController::Page::guide ? "watching, guide tab"
                                                                         : "watching");
        if (::waitpid(driver, &status, WNOHANG) == driver) break;
        // A bound on a hung driver: the journey took seven minutes on two loaded cores.
        if (clock.elapsed() > 600000) {
            ::kill(driver, SIGKILL);
            ::waitpid(driver, &status, 0);
            ADD_FAILURE() << "the driver did not finish";
            break;
        }
    }
    const std::string driverLog = test::readFile(log);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << driverLog;
    auto saw = [&](const std::string& what) { return std::find(seen.begin(), seen.end(), what) != seen.end(); };
    EXPECT_TRUE(saw("guide")) << "the guide segment's toggle showed the guide";
    EXPECT_TRUE(saw("watching")) << "Return on a card played it";
    EXPECT_TRUE(saw("watching, guide tab")) << "the panel's guide tab opened its page";
    EXPECT_TRUE(saw("watching, panel closed")) << "toggling the current tab closed the panel";
    EXPECT_FALSE(main.guideMode);
    EXPECT_FALSE(main.watching);
    ASSERT_FALSE(app.library().profiles().empty());
    // The editor's save stored the guide time chosen from the keyboard, and left the catch-up time.
    const auto& profiles = app.library().profiles();
    const auto list = std::find_if(profiles.begin(), profiles.end(),
                                   [](const Profile& p) { return p.kind == Profile::Kind::subscription; });
    ASSERT_NE(list, profiles.end());
    EXPECT_EQ(list->epgShift, std::optional<int64_t>(1)) << driverLog;
    EXPECT_EQ(list->catchupShift.value_or(0), 0) << driverLog;
    // The settings' check box applied its setting, and shows it when the settings open again.
    EXPECT_NE(Prefs::shared().showLogos(), logosBefore) << driverLog;
    EXPECT_NE(driverLog.find(std::string("logos: ") + (logosBefore ? "off" : "on")), std::string::npos) << driverLog;
    ASSERT_NE(app.settings(), nullptr);
    app.settings()->window()->close();
    app.showSettings();
    bool found = false;
    for (auto* box : app.settings()->window()->findChildren<QCheckBox*>())
        if (box->text().toStdString() == tr("显示台标")) {
            found = true;
            EXPECT_EQ(box->isChecked(), !logosBefore);
        }
    EXPECT_TRUE(found);
    app.settings()->window()->close();
    Prefs::shared().setShowLogos(logosBefore);
}

}  // namespace
