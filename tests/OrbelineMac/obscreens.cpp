// obscreens: runs the application's launch path on the display it is given and writes one
// picture per view, in the light and the dark palette, for a person to look at:
//   obscreens OUT_DIR LIST_URL GUIDE_URL
// The library is filled through its own calls (a subscription and a guide address) as a user's
// settings are; scripts/screens.sh makes the streams, list and guide and serves them.
#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QMenu>
#include <QScrollArea>
#include <QScrollBar>
#include <QScreen>
#include <QStyle>
#include <QStyleFactory>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QWindow>

#include <cstdio>
#include <filesystem>
#include <optional>

#include "bridge/I18n.h"
#include "library/SourceLoader.h"
#include "platform/ui/QtMainQueue.h"
#include "shell/AlertSheet.h"
#include "shell/MacApp.h"
#include "shell/MainWindowController.h"
#include "shell/SettingsWindowController.h"
#include "shell/SidebarViewController.h"
#include "bridge/Core.h"
#include "views/GuideViewController.h"
#include "views/MacPlayerController.h"
#include "views/WatchPanelController.h"
#include "views/WatchViewController.h"

using namespace ob;

namespace {

// Drives the real application start-up on the given display and saves a PNG of each view, in both
// palettes, into OUT_DIR. For each language, a MacApp whose library holds no profile opens its
// first-run window, which is pictured in light and dark. A second MacApp then stores a
// subscription and a guide address through the library and loader, so every later MacApp starts on
// that list. The main pass walks the grid, guide, watch view, source menu, settings and every
// sheet, and a last loop per language pictures the empty states, the watch panel and each player
// bar state. shoot writes each file, and failures counts every picture not saved, which sets the
// exit status.
QPalette paletteOf(bool dark) {
    QPalette palette = QStyleFactory::create("Fusion")->standardPalette();
    if (!dark) return palette;
    const QColor window(0x2b, 0x2d, 0x31), base(0x1f, 0x21, 0x24), text(0xe8, 0xea, 0xed);
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, base);
    palette.setColor(QPalette::AlternateBase, window);
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, window);
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::ToolTipBase, base);
    palette.setColor(QPalette::ToolTipText, text);
    palette.setColor(QPalette::PlaceholderText, QColor(0x9a, 0xa0, 0xa6));
    palette.setColor(QPalette::Highlight, QColor(0x3b, 0x82, 0xc4));
    palette.setColor(QPalette::HighlightedText, Qt::white);
    return palette;
}

// The screen area of a window with its frame, plus whatever popup is open.
bool shoot(const std::filesystem::path& file, QWidget* window, QWidget* popup = nullptr) {
    // Pending paints and palette changes are handled first so the grab shows the state just set.
    QApplication::processEvents();
    // frameGeometry includes the title bar; the popup's frame is united in so a menu or sheet
    // reaching past the window is still inside the picture.
    QRect area = window->frameGeometry();
    if (popup) area = area.united(popup->frameGeometry());
    // The grab takes that screen rectangle, so whatever is drawn on top there ends up in the
    // picture.
    const QPixmap picture = window->screen()->grabWindow(0, area.x(), area.y(), area.width(), area.height());
    const bool saved = picture.save(QString::fromStdString(file.string()), "PNG");
    // One line per file on stdout; the result is returned so callers can add its negation to the
    // failure count.
    std::printf("%s %s\n", saved ? "wrote" : "failed", file.c_str());
    return saved;
}

// qWait keeps the event loop running while it waits, so timers, playback and repaints go on during
// the pause.
void settle(int ms) { QTest::qWait(ms); }

// Both multi-language loops run in this order, so each loop ends on "en"; the main pass resets the
// language explicitly afterwards.
constexpr const char* kLanguages[] = {"zh-Hans", "en"};

// A picture's file name: what it shows, then the language, then the palette.
std::string named(const std::string& what, const std::string& language, bool dark) {
    // For example, named("first-run", "en", true) gives "first-run-en-dark.png".
    return what + "-" + language + (dark ? "-dark.png" : "-light.png");
}

// The sheet open on a window, if any.
AlertSheet* openSheet(QWidget* window) {
    // The first visible AlertSheet among all descendants wins; hidden sheets that stay as children
    // are skipped, and nullptr means none is showing.
    for (auto* sheet : window->findChildren<AlertSheet*>())
        if (sheet->isVisible()) return sheet;
    return nullptr;
}

// Opens a sheet on the window, pictures it over the window, and cancels it.
bool shootSheet(const std::filesystem::path& file, QWidget* window, const std::function<void()>& open) {
    // open may do its own waiting before the sheet is looked for, as the failed-add case does.
    open();
    AlertSheet* sheet = nullptr;
    // Waits up to 5 s for a visible sheet whose native window is exposed; the lambda stores the
    // sheet it found. On timeout nothing is pictured and false counts as a failure.
    if (!QTest::qWaitFor([&] { return (sheet = openSheet(window)) && sheet->windowHandle() &&
                                      sheet->windowHandle()->isExposed(); },
                         5000)) {
        std::printf("failed %s: no sheet\n", file.c_str());
        return false;
    }
    // Gives the exposed sheet time to paint before the grab.
    settle(400);
    const bool saved = shoot(file, window, sheet);
    // Rejecting closes the sheet as a cancel, so no sheet changes the library; the cast needs
    // AlertSheet to derive from QDialog.
    static_cast<QDialog*>(sheet)->reject();
    (void)QTest::qWaitFor([&] { return openSheet(window) == nullptr; }, 5000);
    // Short pause after the sheet is gone so the next sheet opens on a settled window.
    settle(200);
    return saved;
}

}  // namespace

// Exits with 2 on a wrong argument count, 1 when a window or the list never comes up, otherwise 1
// if any picture failed and 0 if all were saved.
int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: obscreens OUT_DIR LIST_URL GUIDE_URL\n");
        return 2;
    }
    const std::filesystem::path out = argv[1];
    // Creates OUT_DIR and any missing parents; an existing folder is fine.
    std::filesystem::create_directories(out);
    // Application attributes such as this one must be set before the QApplication is constructed.
    QApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    // Qt's own file dialog: a desktop's portal dialog would not be part of the picture.
    QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    QApplication application(argc, argv);
    // The Fusion style and its palette make the pictures look alike on every desktop style.
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    QApplication::setPalette(paletteOf(false));
    // Windows are closed between passes; without this the closing of the last one would quit the
    // application.
    QApplication::setQuitOnLastWindowClosed(false);
    plat::QtMainQueue queue;

    // Counts pictures that were not written, including sheets that never opened and a missing file
    // picker.
    int failures = 0;
    // The first run: no source yet, in both languages and palettes.
    for (const char* language : kLanguages) {
        // Stored as a user's choice: the application applies the stored language when it starts.
        I18n::setLanguage(language);
        // A MacApp per language, built after the language is stored, so it starts in that
        // language.
        MacApp fresh;
        // A first-run picture needs an empty library; when profiles are already stored the whole
        // first-run loop is skipped.
        if (!fresh.library().profiles().empty()) break;
        fresh.applicationDidFinishLaunching();
        // Waits up to 30 s for the main window and the loaded library; without them nothing else
        // can be pictured.
        if (!QTest::qWaitFor([&] { return fresh.main() && fresh.library().loaded(); }, 30000)) {
            std::fprintf(stderr, "obscreens: the first-run window did not open\n");
            return 1;
        }
        QWidget* window = fresh.main()->window();
        (void)QTest::qWaitFor([&] { return window->windowHandle() && window->windowHandle()->isExposed(); }, 10000);
        for (const bool dark : {false, true}) {
            QApplication::setPalette(paletteOf(dark));
            // 800 ms for every widget to repaint with the new palette.
            settle(800);
            failures += !shoot(out / named("first-run", language, dark), window);
        }
        // Back to light so the next language starts from the same palette.
        QApplication::setPalette(paletteOf(false));
        // The window is closed before this MacApp is destroyed at the end of the iteration.
        fresh.main()->window()->close();
        settle(300);
    }
    // The main pass runs in this language.
    I18n::setLanguage("zh-Hans");

    {
        // The user's earlier run: one subscription and a guide address.
        MacApp earlier;
        // Profiles are added only to an empty library, so a run against a library kept from before
        // reuses what is stored.
        if (earlier.library().profiles().empty()) {
            Profile profile;
            profile.id = Profile::newID();
            profile.name = "Local channels";
            profile.kind = Profile::Kind::subscription;
            profile.address = argv[2];
            // The outer optional is set once the callback answers; the inner one holds the error,
            // if any. An answer without error leaves added holding nullopt, so *added is false and
            // the run goes on.
            std::optional<std::optional<CoreError>> added;
            earlier.library().add(profile, std::nullopt, [&](std::optional<CoreError> error) { added = error; });
            // No answer within 30 s or an error both end the run with 1, printing the error's
            // message when there is one.
            if (!QTest::qWaitFor([&] { return added.has_value(); }, 30000) || *added) {
                std::fprintf(stderr, "obscreens: the list was not added: %s\n",
                             added && *added ? (*added)->message.c_str() : "no answer");
                return 1;
            }
            // Waits for the guide download and all parse jobs so everything is stored before this
            // MacApp goes out of scope.
            earlier.loader().setEpgURLs(argv[3]);
            (void)QTest::qWaitFor([&] { return !earlier.loader().epgUpdating() && earlier.library().pendingParseJobs() == 0; },
                                  30000);
        }
    }

    // Starts on the profile stored by the previous block.
    MacApp app;
    app.applicationDidFinishLaunching();
    if (!QTest::qWaitFor([&] { return app.main() && app.library().loaded(); }, 30000)) {
        std::fprintf(stderr, "obscreens: the window did not open on the list\n");
        return 1;
    }
    MainWindowController& main = *app.main();
    QWidget* window = main.window();
    (void)QTest::qWaitFor([&] { return window->windowHandle() && window->windowHandle()->isExposed(); }, 10000);
    // 1.5 s for the list to fill before the first picture.
    settle(1500);

    for (const bool dark : {false, true}) {
        const std::string suffix = dark ? "-dark.png" : "-light.png";
        QApplication::setPalette(paletteOf(dark));
        // Shows the main window again; the previous palette's pass ends with the settings window
        // closed.
        main.showWindow();
        settle(800);
        failures += !shoot(out / ("grid" + suffix), window);

        // Mode 1 is the one pictured as the guide; mode 0 returns to the grid for the next steps.
        main.modeChanged(1);
        settle(1200);
        failures += !shoot(out / ("guide" + suffix), window);
        main.modeChanged(0);

        // A copy of the channels; the watch picture is taken only when the list has one, after 5 s
        // for playback to start.
        const auto channels = app.library().playlist().channels;
        if (!channels.empty()) {
            main.libraryVC->onPlay(channels.front(), LibraryViewController::Scope{});
            settle(5000);
            failures += !shoot(out / ("watch" + suffix), window);
            // Leaves the watch view so the later pictures start from the list.
            main.leaveWatch();
            settle(500);
        }

        // The source menu, open as a click leaves it.
        QToolButton* button = main.sidebar->profileButton;
        // The menu is shown with showMenu, which does not return until the menu closes, so the
        // picture is taken from a timer set before it; the timer also closes the menu, which lets
        // showMenu return.
        QTimer::singleShot(800, [&] {
            QMenu* menu = button->menu();
            failures += !shoot(out / ("source-menu" + suffix), window, menu);
            menu->close();
        });
        button->showMenu();

        // Opens the settings window and waits up to 5 s for it to be exposed.
        app.showSettings();
        QWidget* settings = app.settings()->window();
        (void)QTest::qWaitFor([&] { return settings->windowHandle() && settings->windowHandle()->isExposed(); }, 5000);
        settle(800);
        failures += !shoot(out / ("settings" + suffix), settings);
        // Only when the settings hold a scroll area: scrolled to the bottom for a second picture
        // of the last rows.
        if (auto* scroll = settings->findChild<QScrollArea*>()) {
            scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
            settle(300);
            failures += !shoot(out / ("settings-end" + suffix), settings);
        }
        SettingsWindowController& controller = *app.settings();
        // Each rule editor and the help are opened on the settings window as sheets, pictured over
        // it and cancelled.
        failures += !shootSheet(out / ("settings-redirect-rules" + suffix), settings,
                                [&] { controller.editRedirectRules(); });
        failures += !shootSheet(out / ("settings-header-rules" + suffix), settings,
                                [&] { controller.editHeaderRules(); });
        failures += !shootSheet(out / ("settings-redirect-help" + suffix), settings,
                                [&] { controller.showRedirectHelp(); });
        settings->close();
        settle(300);

        // The source sheets, as first opened and as reopened with a reason.
        const Profile source = app.library().profiles().front();
        // Each source sheet is pictured as first opened, and most again as reopened with fields
        // filled and a reason shown.
        failures += !shootSheet(out / ("sheet-add-source" + suffix), window, [&] { main.addProfile(); });
        // An ftp address is entered and confirmed with the first button; after waiting for a child
        // named failureAlert, shootSheet pictures whichever AlertSheet is then visible.
        failures += !shootSheet(out / ("sheet-add-failed" + suffix), window, [&] {
            main.addProfile();
            AlertSheet* sheet = openSheet(window);
            if (!sheet) return;
            sheet->findChild<QLineEdit*>()->setText("ftp://127.0.0.1/list.m3u");
            sheet->buttons().front()->click();
            (void)QTest::qWaitFor([&] { return window->findChild<AlertSheet*>("failureAlert") != nullptr; }, 10000);
        });
        failures += !shootSheet(out / ("sheet-new-blank" + suffix), window, [&] { main.showNewBlankSheet(); });
        {
            // The list-file picker, as a sheet.
            main.openListFile();
            // The picker is found by its object name and must be visible; when it is missing, the
            // short-circuit counts a failure without grabbing and nothing is rejected.
            QFileDialog* picker = nullptr;
            (void)QTest::qWaitFor([&] { return (picker = window->findChild<QFileDialog*>("listFilePicker")) && picker->isVisible(); }, 5000);
            settle(500);
            failures += !picker || !shoot(out / ("sheet-file-picker" + suffix), window, picker);
            if (picker) picker->reject();
            settle(300);
        }
        // All fields empty and no reason: the sheet as first opened.
        failures += !shootSheet(out / ("sheet-xtream" + suffix), window,
                                [&] { main.showXtreamSheet("", "", "", "", std::nullopt); });
        failures += !shootSheet(out / ("sheet-xtream-again" + suffix), window, [&] {
            main.showXtreamSheet("xtream.example:8080", "viewer", "secret", "", tr("服务器地址要以 http:// 或 https:// 开头"));
        });
        failures += !shootSheet(out / ("sheet-editor" + suffix), window,
                                [&] { main.showProfileEditor(source, std::nullopt, std::nullopt, std::nullopt); });
        failures += !shootSheet(out / ("sheet-editor-again" + suffix), window, [&] {
            main.showProfileEditor(source, std::nullopt, std::nullopt, tr("订阅地址须以 http(s):// 开头"));
        });
        // The confirmation is cancelled by shootSheet, so the source is kept.
        failures += !shootSheet(out / ("sheet-delete-source" + suffix), window, [&] { main.confirmDeleteProfile(source); });

        // A blank configuration for the channel sheets, then back to the list.
        bool made = false;
        // A blank manual profile makes the channel sheets available; the callback sets made, and
        // the wait also needs the manual profile to be active.
        app.library().newBlankProfile("My channels", [&] { made = true; });
        (void)QTest::qWaitFor([&] { return made && app.library().isManualActive(); }, 10000);
        settle(300);
        // Channel sheet as first opened, with no fields filled.
        failures += !shootSheet(out / ("sheet-channel" + suffix), window,
                                [&] { main.showChannelSheet(std::nullopt, "", "", "", std::nullopt); });
        std::optional<Outcome<ManualChannel>> channelAdded;
        // One channel with two addresses, one per line; the wait needs the callback and a
        // non-empty list.
        app.library().addChannels("Harbour News", "News", "http://127.0.0.1:9/news.ts\nhttp://127.0.0.1:9/news-2.ts",
                                  [&](Outcome<ManualChannel> outcome) { channelAdded = std::move(outcome); });
        (void)QTest::qWaitFor([&] { return channelAdded.has_value() && !app.library().playlist().channels.empty(); }, 10000);
        settle(300);
        // The delete confirmation needs a channel to name, so it is pictured only when the add
        // filled the list.
        if (!app.library().playlist().channels.empty()) {
            const Channel first = app.library().playlist().channels.front();
            failures += !shootSheet(out / ("sheet-delete-channel" + suffix), window, [&] { main.confirmDeleteChannel(first); });
        }
        // The channel as already added, shown again with a reason text.
        const ManualChannel edited{"Harbour News", "News", "http://127.0.0.1:9/news.ts", std::nullopt};
        failures += !shootSheet(out / ("sheet-channel-again" + suffix), window, [&] {
            main.showChannelSheet(edited, std::nullopt, std::nullopt, std::nullopt, tr("这个频道已经添加过了"));
        });
        // Every manual profile is deleted and the subscription made active and reloaded, so the
        // next palette's pass starts on the same list.
        for (const auto& profile : app.library().profiles())
            if (profile.kind == Profile::Kind::manual) app.library().deleteProfile(profile.id);
        app.library().activate(source.id);
        app.library().loadActive();
        (void)QTest::qWaitFor([&] { return app.library().loaded() && !app.library().playlist().channels.empty(); }, 10000);
        settle(500);
    }
    // The library's empty states, the panel's guide page and the player bar in each state, in both
    // languages and palettes.
    const std::string brokenGuide = std::string(argv[3]).substr(0, std::string(argv[3]).rfind('/')) + "/broken.xml";
    // Folder under OUT_DIR for the list file whose stored copy is later removed.
    const std::string listFolder = (out / "list-copy").string();
    for (const char* language : kLanguages) {
        // Stored as a user's choice: the application applies the stored language when it starts.
        I18n::setLanguage(language);
        // A fresh MacApp per language, started after the language is stored.
        MacApp shown;
        shown.applicationDidFinishLaunching();
        // Ends the run with 1 and no message when the window or list never loads.
        if (!QTest::qWaitFor([&] { return shown.main() && shown.library().loaded(); }, 30000)) return 1;
        MainWindowController& m = *shown.main();
        Library& library = shown.library();
        QWidget* w = m.window();
        (void)QTest::qWaitFor([&] { return w->windowHandle() && w->windowHandle()->isExposed(); }, 10000);
        (void)QTest::qWaitFor([&] { return shown.loader().epgStats().has_value(); }, 30000);
        // The profile to return to after the empty states; empty when none is active.
        const std::string home = library.activeID().value_or("");
        // Pictures one view in light and dark under the current language's name and ends on the
        // light palette.
        auto both = [&](const std::string& what, QWidget* window) {
            for (const bool dark : {false, true}) {
                QApplication::setPalette(paletteOf(dark));
                settle(600);
                failures += !shoot(out / named(what, language, dark), window);
            }
            QApplication::setPalette(paletteOf(false));
        };
        m.showWindow();
        settle(1000);

        // The favourites scope, which has no entries, is pictured empty; the default scope is then
        // restored.
        m.libraryVC->select(LibraryViewController::Scope{LibraryViewController::Scope::Kind::favorites, ""});
        both("empty-favourites", w);
        m.libraryVC->select(LibraryViewController::Scope{});
        // Only when a search field exists: a query expected to match no channel, cleared after its
        // pictures.
        if (m.searchField) {
            m.searchField->setText("zzqx");
            both("search-none", w);
            m.searchField->clear();
        }
        bool made = false;
        // A blank manual profile, waited for until it is active and loaded, gives the empty manual
        // list.
        library.newBlankProfile("My channels", [&] { made = true; });
        (void)QTest::qWaitFor([&] { return made && library.isManualActive() && library.loaded(); }, 10000);
        both("empty-manual", w);
        // A list file whose stored copy is gone.
        {
            std::filesystem::create_directories(listFolder);
            const auto copy = std::filesystem::path(listFolder) / "lost.m3u";
            // Writes a one-channel M3U; if it cannot be opened, the add below still runs.
            if (FILE* f = std::fopen(copy.c_str(), "w")) {
                std::fputs("#EXTM3U\n#EXTINF:-1,Lost\nhttp://127.0.0.1:9/lost.ts\n", f);
                std::fclose(f);
            }
            Profile lost;
            lost.id = Profile::newID();
            lost.name = "Lost list";
            lost.kind = Profile::Kind::file;
            lost.address = "lost.m3u";
            std::optional<std::optional<CoreError>> added;
            // Added from the written file; the library keeps its own copy, found by listFile.
            library.add(lost, copy, [&](std::optional<CoreError> e) { added = e; });
            (void)QTest::qWaitFor([&] { return added.has_value(); }, 10000);
            std::error_code ignored;
            // Removes the library's stored copy, ignoring errors, so loading the profile must
            // fail.
            std::filesystem::remove(library.listFile(lost.id), ignored);
            library.activate(lost.id);
            library.loadActive();
            (void)QTest::qWaitFor([&] {
                const Profile* active = library.activeProfile();
                return library.loaded() && active && active->error.has_value();
            }, 10000);
            both("source-error", w);
        }
        // Iterates over a copy because deleteProfile changes the library's list; every profile
        // except home is deleted.
        for (const auto& profile : std::vector<Profile>(library.profiles()))
            if (profile.id != home) library.deleteProfile(profile.id);
        library.activate(home);
        library.loadActive();
        (void)QTest::qWaitFor([&] { return library.loaded() && !library.playlist().channels.empty(); }, 10000);
        settle(500);

        // Watching: the panel's guide page, then the bar in each state.
        const Channel first = library.playlist().channels.front();
        // Plays the first channel of the restored list, with 3 s for playback to start.
        m.libraryVC->onPlay(first, LibraryViewController::Scope{});
        settle(3000);
        // The panel's state is kept from the last language's run: a click on the open page would
        // close it.
        auto openGuidePage = [&] {
            // The panel state carries over between languages, so pane 1 is clicked only when the
            // panel is collapsed or shows another page; a click on the open guide page would close
            // it.
            if (m.panelCollapsed() || m.panel->page != WatchPanelController::Page::guide) m.panesClicked(1);
        };
        openGuidePage();
        settle(500);
        both("panel-guide", w);
        // The player of the watch view, driven directly for the bar states.
        MacPlayerController& player = *m.watch->player;
        auto bar = [&](const std::string& what) {
            // The bar is forced visible before every bar picture.
            player.setBarVisible(true);
            settle(400);
            both(what, w);
        };
        bar("bar-live");
        // The first toggle gives the stopped bar; the second returns to live for the replay.
        player.togglePlay();
        bar("bar-stopped");
        player.togglePlay();
        settle(1000);
        // The guide's programmes from the last six hours, walked from the end; the first one
        // already over starts a replay. With none over, no replay starts and the bar shows the
        // live state.
        const auto now = std::chrono::system_clock::now();
        const auto programmes = Core::programmes(first.id, now - std::chrono::hours(6), now);
        for (auto it = programmes.rbegin(); it != programmes.rend(); ++it)
            if (it->stop < now) {
                player.startReplay(*it, first, std::nullopt);
                break;
            }
        settle(1500);
        bar("bar-replay");
        // On demand is reached from live: a catch-up's own length is no on-demand.
        player.play(first);
        settle(1500);
        player.beginOnDemand(first, 15 * 60);
        settle(1500);
        bar("bar-on-demand");
        // A guide address that no longer loads: the guide loaded before stays in use, so the
        // page keeps its rows.
        shown.loader().setEpgURLs(brokenGuide);
        (void)QTest::qWaitFor([&] { return !shown.loader().epgStats().has_value() && !shown.loader().epgUpdating(); },
                              30000);
        // Back to live after the broken guide address has been set.
        player.play(first);
        settle(500);
        // The bar pictures leave the panel closed: its guide page is opened again for the note.
        openGuidePage();
        // Reloads the panel so its page reflects the missing guide statistics.
        m.panel->reload();
        settle(500);
        both("panel-no-guide", w);
        // The working guide address is set again and waited for, so the next language starts with
        // a loaded guide.
        shown.loader().setEpgURLs(argv[3]);
        (void)QTest::qWaitFor([&] { return shown.loader().epgStats().has_value() && !shown.loader().epgUpdating(); },
                              30000);
        // Leaves the watch view and closes the window before this MacApp is destroyed.
        m.leaveWatch();
        w->close();
        settle(300);
    }
    // Nonzero if any picture in any pass failed.
    return failures == 0 ? 0 : 1;
}
