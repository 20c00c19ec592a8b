// The application shell with a 100,000-channel, 2,000-group library on a private X server:
//   - cold launch: process start to the first painted main window, interleaved with a minimal
//     Qt program that paints an empty QMainWindow (bench/tools/empty_window.cpp), and process
//     start to the sidebar showing its counts, with the longest main-thread stall on the way;
//   - search as you type: QTest types and erases a 6-letter query in the toolbar's field, the
//     main-thread time from each key to the end of the window's next paint;
//   - switching the content to the guide (all channels handed to it) and back;
//   - resident memory of the idle window over the library alone, and its drift while idle.
// Prints one line per measurement. Arguments: [rounds (5)] [idle seconds (60)].
#include "OutputPeers.h"
#include "window_bench.h"
#include "library/Library.h"
#include "library/SourceLoader.h"
#include "platform/ui/QtMainQueue.h"
#include "shell/MacApp.h"
#include "shell/MainWindowController.h"
#include "shell/SidebarViewController.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using namespace ob;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using windowbench::percentile;
using windowbench::rssKiB;
using windowbench::until;

void useRoot(const fs::path& root) {
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
}

bool allRowCounted(MacApp& app) {
    if (!app.main() || !app.main()->sidebar) return false;
    for (const auto& row : app.main()->sidebar->rows)
        if (row.kind == SidebarViewController::Row::Kind::scope && row.count > 0) return true;
    return false;
}

// The launched program's side: the program's own start sequence, telling the parent when the
// main window has painted and when the sidebar shows its counts.
int child(int argc, char** argv) {
    QApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication application(argc, argv);
    QApplication::setApplicationName("Orbeline");
    plat::QtMainQueue mainQueue;
    MacApp delegate;
    QApplication::setQuitOnLastWindowClosed(false);
    // The longest gap between 4 ms ticks of the main loop.
    const auto began = Clock::now();
    auto last = began;
    double stall = 0, stallEnd = 0;
    // The same once the window has painted: what the list's arrival and the counts cost, apart
    // from making the window itself.
    double stallShown = 0;
    bool shown = false;
    auto shownAt = began;
    QTimer ticks;
    QObject::connect(&ticks, &QTimer::timeout, [&] {
        const auto now = Clock::now();
        const double gap = std::chrono::duration<double, std::milli>(now - last).count();
        if (gap > stall) {
            stall = gap;
            stallEnd = std::chrono::duration<double, std::milli>(now - began).count();
        }
        if (shown)
            stallShown = std::max(stallShown, std::chrono::duration<double, std::milli>(now - std::max(last, shownAt)).count());
        last = now;
    });
    ticks.start(4);
    bool painted = false;
    struct PaintWatch : QObject {
        std::function<void()> onPaint;
        bool eventFilter(QObject* watched, QEvent* event) override {
            if (event->type() == QEvent::Paint && onPaint) onPaint();
            return QObject::eventFilter(watched, event);
        }
    } watch;
    watch.onPaint = [&] {
        if (painted || !delegate.main()) return;
        painted = true;
        // Told once the paint under way has finished and gone to the screen.
        QTimer::singleShot(0, [&shown, &shownAt] {
            shown = true;
            shownAt = Clock::now();
            std::printf("painted\n");
            std::fflush(stdout);
        });
    };
    application.installEventFilter(&watch);
    QTimer::singleShot(0, &delegate, [&delegate] { delegate.applicationDidFinishLaunching(); });
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!painted || !allRowCounted(delegate)) return;
        if (std::getenv("SHELL_BENCH_TRACE"))
            std::fprintf(stderr, "longest stall %.1f ms ending %.1f ms after the application was made\n", stall, stallEnd);
        std::printf("counts %.1f %.1f\n", stall, stallShown);
        std::fflush(stdout);
        std::_Exit(0);
    });
    poll.start(1);
    return QApplication::exec();
}

struct Launch {
    double painted = -1, counts = -1, stall = -1, stallShown = -1;
};

// Starts a program and times the lines it prints from the moment before it was started.
Launch launch(std::vector<std::string> args) {
    int out[2];
    if (pipe(out) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const auto start = Clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    Launch result;
    if (spawned != 0) {
        close(out[0]);
        return result;
    }
    FILE* lines = fdopen(out[0], "r");
    char line[256];
    while (std::fgets(line, sizeof line, lines)) {
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        const std::string text = line;
        if (text.rfind("painted", 0) == 0) {
            result.painted = ms;
            if (args[0].ends_with("empty_window")) break;  // the empty window stops at its paint
        } else if (text.rfind("counts", 0) == 0) {
            result.counts = ms;
            char* rest = nullptr;
            result.stall = std::strtod(text.c_str() + 6, &rest);
            result.stallShown = std::strtod(rest, nullptr);
            break;
        }
    }
    fclose(lines);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return result;
}

void writeLibrary(const fs::path& root, const fs::path& list) {
    std::ofstream out(list);
    out << "#EXTM3U\n";
    for (int i = 0; i < 100000; ++i)
        out << "#EXTINF:-1 tvg-id=\"c" << i << "\" group-title=\"Group " << i % 2000 << "\",Channel " << i
            << " HD\nhttp://127.0.0.1:9/" << i << "\n";
    out.close();
    // The user opened the list file in an earlier run.
    MacApp earlier;
    Profile profile;
    profile.id = Profile::newID();
    profile.name = "Bench";
    profile.kind = Profile::Kind::file;
    std::optional<std::optional<CoreError>> added;
    earlier.library().add(profile, list, [&](std::optional<CoreError> error) { added = error; });
    until([&] { return added.has_value() && earlier.library().pendingParseJobs() == 0; });
    (void)root;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "--child") return child(argc, argv);
    const int rounds = argc >= 2 ? std::max(1, std::atoi(argv[1])) : 5;
    const int idleSeconds = argc >= 3 ? std::max(1, std::atoi(argv[2])) : 60;
    obtest::VirtualDisplay display;
    if (!display.start()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    display.drawHere();
    const fs::path root = fs::temp_directory_path() / ("shell_bench_" + std::to_string(getpid()));
    fs::create_directories(root);
    useRoot(root);
    QApplication application(argc, argv);
    QApplication::setApplicationName("Orbeline");
    plat::QtMainQueue queue;
    writeLibrary(root, root / "list.m3u");

    // Cold launches, interleaved with the empty window.
    const fs::path self = fs::canonical("/proc/self/exe");
    const std::string empty = (self.parent_path() / "empty_window").string();
    std::vector<double> app, counts, stalls, stallsShown, bare, probed, glReady;
    for (int round = 0; round < rounds; ++round) {
        const Launch launched = launch({self.string(), "--child"});
        const Launch baseline = launch({empty});
        probed.push_back(launch({empty, "--probe"}).painted);
        glReady.push_back(launch({empty, "--probe", "--gl-ready"}).painted);
        app.push_back(launched.painted);
        counts.push_back(launched.counts);
        stalls.push_back(launched.stall);
        stallsShown.push_back(launched.stallShown);
        bare.push_back(baseline.painted);
    }
    std::printf("%-46s median %7.1f ms  (empty QMainWindow %7.1f ms, %d rounds)\n", "cold launch to first painted window",
                percentile(app, 0.5), percentile(bare, 0.5), rounds);
    std::printf("%-46s median %7.1f ms  (renderer asked, window not made ready: %.1f ms)\n",
                "  empty QMainWindow, renderer asked, GL-ready",
                percentile(glReady, 0.5), percentile(probed, 0.5));
    std::printf("%-46s median %7.1f ms\n", "cold launch to the sidebar's counts", percentile(counts, 0.5));
    std::printf("%-46s max    %7.1f ms  (median %.1f ms; each:", "longest main-thread stall during launch",
                percentile(stalls, 1.0), percentile(stalls, 0.5));
    for (double stall : stalls) std::printf(" %.1f", stall);
    std::printf(")\n");
    std::printf("%-46s max    %7.1f ms  (median %.1f ms; each:", "  of which once the window has painted",
                percentile(stallsShown, 1.0), percentile(stallsShown, 0.5));
    for (double stall : stallsShown) std::printf(" %.1f", stall);
    std::printf(")\n");

    // The library alone, then the window over it.
    MacApp shell;
    bool loaded = false;
    shell.library().loadActive([&] { loaded = true; });
    until([&] { return loaded && shell.library().pendingParseJobs() == 0; });
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    const long libraryOnly = rssKiB();
    shell.applicationDidFinishLaunching();
    until([&] { return shell.main() && shell.main()->window()->windowHandle() &&
                       shell.main()->window()->windowHandle()->isExposed() && allRowCounted(shell); });
    QWidget* window = shell.main()->window();
    QLineEdit* field = shell.main()->searchField;
    {
        std::vector<double> ms;
        field->setFocus();
        const std::string query = "nnel 1";
        const auto key = [&](auto press) {
            QElapsedTimer timer;
            timer.start();
            press();
            window->repaint();
            ms.push_back(double(timer.nsecsElapsed()) / 1e6);
        };
        for (char c : query) key([&] { QTest::keyClick(field, c); });
        for (size_t i = 0; i < query.size(); ++i) key([&] { QTest::keyClick(field, Qt::Key_Backspace); });
        std::printf("%-46s p50 %6.2f ms  p99 %6.2f ms  max %6.2f ms  (%zu)\n", "search keystroke to paint (type, erase)",
                    percentile(ms, 0.5), percentile(ms, 0.99), percentile(ms, 1.0), ms.size());
        std::printf("  each keystroke:");
        for (double one : ms) std::printf(" %.1f", one);
        std::printf(" ms\n");
    }
    for (int i = 0; i < 40; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    const long idle = rssKiB();
    long low = idle, high = idle, last = idle;
    const auto end = Clock::now() + std::chrono::seconds(idleSeconds);
    while (Clock::now() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 200);
        const long now = rssKiB();
        low = std::min(low, now);
        high = std::max(high, now);
        if (std::getenv("SHELL_BENCH_TRACE") && now != last)
            std::fprintf(stderr, "idle rss %ld KiB at %.1f s\n", now,
                         std::chrono::duration<double>(Clock::now() - end).count() + idleSeconds);
        last = now;
    }
    std::printf("%-46s %6.1f MiB over the library alone (%ld MiB, window %ld MiB)\n", "resident memory of the idle window",
                double(idle - libraryOnly) / 1024, libraryOnly / 1024, idle / 1024);
    std::printf("%-46s %6.1f MiB range over %d s idle\n", "resident memory drift", double(high - low) / 1024, idleSeconds);
    // The guide shown with all 100,000 channels handed to it, and the grid again (the setting
    // is put back, so the next launch opens the grid).
    {
        QElapsedTimer timer;
        timer.start();
        shell.main()->modeChanged(1);
        window->repaint();
        const double toGuide = double(timer.nsecsElapsed()) / 1e6;
        timer.restart();
        shell.main()->modeChanged(0);
        window->repaint();
        std::printf("%-46s %7.1f ms  (back to the grid %.1f ms)\n", "switch to the guide, to first paint", toGuide,
                    double(timer.nsecsElapsed()) / 1e6);
    }
    std::fflush(stdout);
    fs::remove_all(root);
    std::_Exit(0);
}
