// obscreens: runs the application's launch path on the display it is given and writes one
// picture per view, in the light and the dark palette, for a person to look at:
//   obscreens OUT_DIR LIST_URL GUIDE_URL
// The library is filled through its own calls (a subscription and a guide address) as a user's
// settings are; scripts/screens.sh makes the streams, list and guide and serves them.
#include <QApplication>
#include <QMenu>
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

#include "library/SourceLoader.h"
#include "platform/ui/QtMainQueue.h"
#include "shell/MacApp.h"
#include "shell/MainWindowController.h"
#include "shell/SettingsWindowController.h"
#include "shell/SidebarViewController.h"
#include "views/GuideViewController.h"

using namespace ob;

namespace {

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
    QApplication::processEvents();
    QRect area = window->frameGeometry();
    if (popup) area = area.united(popup->frameGeometry());
    const QPixmap picture = window->screen()->grabWindow(0, area.x(), area.y(), area.width(), area.height());
    const bool saved = picture.save(QString::fromStdString(file.string()), "PNG");
    std::printf("%s %s\n", saved ? "wrote" : "failed", file.c_str());
    return saved;
}

void settle(int ms) { QTest::qWait(ms); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: obscreens OUT_DIR LIST_URL GUIDE_URL\n");
        return 2;
    }
    const std::filesystem::path out = argv[1];
    std::filesystem::create_directories(out);
    QApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication application(argc, argv);
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    QApplication::setPalette(paletteOf(false));
    QApplication::setQuitOnLastWindowClosed(false);
    plat::QtMainQueue queue;

    {
        // The user's earlier run: one subscription and a guide address.
        MacApp earlier;
        if (earlier.library().profiles().empty()) {
            Profile profile;
            profile.id = Profile::newID();
            profile.name = "Local channels";
            profile.kind = Profile::Kind::subscription;
            profile.address = argv[2];
            std::optional<std::optional<CoreError>> added;
            earlier.library().add(profile, std::nullopt, [&](std::optional<CoreError> error) { added = error; });
            if (!QTest::qWaitFor([&] { return added.has_value(); }, 30000) || *added) {
                std::fprintf(stderr, "obscreens: the list was not added: %s\n",
                             added && *added ? (*added)->message.c_str() : "no answer");
                return 1;
            }
            earlier.loader().setEpgURLs(argv[3]);
            (void)QTest::qWaitFor([&] { return !earlier.loader().epgUpdating() && earlier.library().pendingParseJobs() == 0; },
                                  30000);
        }
    }

    MacApp app;
    app.applicationDidFinishLaunching();
    if (!QTest::qWaitFor([&] { return app.main() && app.library().loaded(); }, 30000)) {
        std::fprintf(stderr, "obscreens: the window did not open on the list\n");
        return 1;
    }
    MainWindowController& main = *app.main();
    QWidget* window = main.window();
    (void)QTest::qWaitFor([&] { return window->windowHandle() && window->windowHandle()->isExposed(); }, 10000);
    settle(1500);

    int failures = 0;
    for (const bool dark : {false, true}) {
        const std::string suffix = dark ? "-dark.png" : "-light.png";
        QApplication::setPalette(paletteOf(dark));
        main.showWindow();
        settle(800);
        failures += !shoot(out / ("grid" + suffix), window);

        main.modeChanged(1);
        settle(1200);
        failures += !shoot(out / ("guide" + suffix), window);
        main.modeChanged(0);

        const auto channels = app.library().playlist().channels;
        if (!channels.empty()) {
            main.libraryVC->onPlay(channels.front(), LibraryViewController::Scope{});
            settle(5000);
            failures += !shoot(out / ("watch" + suffix), window);
            main.leaveWatch();
            settle(500);
        }

        // The source menu, open as a click leaves it.
        QToolButton* button = main.sidebar->profileButton;
        QTimer::singleShot(800, [&] {
            QMenu* menu = button->menu();
            failures += !shoot(out / ("source-menu" + suffix), window, menu);
            menu->close();
        });
        button->showMenu();

        app.showSettings();
        QWidget* settings = app.settings()->window();
        (void)QTest::qWaitFor([&] { return settings->windowHandle() && settings->windowHandle()->isExposed(); }, 5000);
        settle(800);
        failures += !shoot(out / ("settings" + suffix), settings);
        settings->close();
        settle(300);
    }
    return failures == 0 ? 0 : 1;
}
