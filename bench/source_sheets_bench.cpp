// Adding a 100,000-channel list in 2,000 groups from a local server through the add-source
// sheet, from the click on "添加" to the sidebar showing the source's count, against the
// library's own add without the sheet (goal: within 10 %); the counter is the longest the main
// thread went unserved meanwhile (goal < 50 ms). Runs the application offscreen.
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include "bridge/I18n.h"
#include "peer_process.h"
#include "platform/ui/QtMainQueue.h"
#include "shell/AlertSheet.h"
#include "shell/MacApp.h"
#include "shell/MainWindowController.h"
#include "shell/SidebarViewController.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>

using namespace ob;

namespace {

// Built on first call and kept for the process's life.
const std::filesystem::path& root() {
    static const std::filesystem::path folder = std::filesystem::path(ORBELINE_BENCH_WORK_DIR) / "source_sheets";
    return folder;
}

// Writes a 100,000-channel list, serves it from Python's http.server on a free loopback port, then
// starts the application and waits until its window controller exists.
struct Fixture {
    testsupport::ChildProcess server;
    uint16_t port = 0;
    std::unique_ptr<MacApp> app;

    Fixture() {
        std::filesystem::create_directories(root() / "www");
        std::ofstream list(root() / "www" / "big.m3u");
        list << "#EXTM3U\n";
        // Group names come from i % 2000, giving G0 to G1999 with 50 channels each.
        for (int i = 0; i < 100000; ++i)
            list << "#EXTINF:-1 group-title=\"G" << i % 2000 << "\",C" << i << "\nhttp://c.test/" << i << "\n";
        list.close();
        port = testsupport::free_tcp_port();
        server.start("exec python3 -m http.server --bind 127.0.0.1 --directory " + testsupport::shell_quote(root() / "www") + " " +
                         std::to_string(port),
                     (root() / "server.log").string());
        // The application is started only after the server accepts connections on the port.
        testsupport::wait_for_port(port, 10000);
        app = std::make_unique<MacApp>();
        // main() is polled with Qt events pumped in 10 ms slices until the window controller
        // exists.
        app->applicationDidFinishLaunching();
        while (!app->main()) QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/big.m3u"; }

    // Removes every source and waits for the library to settle.
    void clear() {
        // Iterates over a copy, so deleting profiles does not touch the vector being walked.
        for (const auto& profile : std::vector<Profile>(app->library().profiles())) app->library().deleteProfile(profile.id);
        // Settled means no parse job pending and no profile updating.
        while (app->library().pendingParseJobs() > 0 || !app->library().updating().empty())
            QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
};

// A plain pointer rather than a local static, so main can stop the server after the benchmarks; it
// stays null when no benchmark ran.
Fixture* made = nullptr;

Fixture& fixture() {
    static int argc = 1;
    static char name[] = "source_sheets_bench";
    static char* argv[] = {name, nullptr};
    if (made) return *made;
    // The XDG variables point into root before QApplication and the application exist, so the
    // application's config, data, cache and state live in the bench folder and start empty after
    // remove_all. The QApplication, QtMainQueue and fixture are never deleted.
    made = [] {
        std::filesystem::remove_all(root());
        for (const auto& [folder, variable] : std::initializer_list<std::pair<const char*, const char*>>{
                 {"config", "XDG_CONFIG_HOME"}, {"data", "XDG_DATA_HOME"}, {"cache", "XDG_CACHE_HOME"}, {"state", "XDG_STATE_HOME"}}) {
            std::filesystem::create_directories(root() / "home" / folder);
            setenv(variable, (root() / "home" / folder).c_str(), 1);
        }
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        new QApplication(argc, argv);
        new plat::QtMainQueue;
        return new Fixture;
    }();
    return *made;
}

// Whether the sidebar shows the whole list's count.
bool sidebarCounted(MainWindowController& main) {
    // Only a scope row counting exactly 100,000 ends the wait, so a partial count shown earlier
    // does not.
    for (const auto& row : main.sidebar->rows)
        if (row.kind == SidebarViewController::Row::Kind::scope && row.count == 100000) return true;
    return false;
}

void BM_AddThroughTheSheet(benchmark::State& state) {
    Fixture& f = fixture();
    MainWindowController& main = *f.app->main();
    main.showWindow();
    double longest = 0;
    for (auto _ : state) {
        state.PauseTiming();
        f.clear();
        main.addProfile();
        // The sheet is found by its object name.
        AlertSheet* sheet = main.window()->findChild<AlertSheet*>("addProfileSheet");
        sheet->findChild<QLineEdit*>()->setText(QString::fromStdString(f.url()));
        QElapsedTimer turn;
        QTimer beat;
        // The timer fires every millisecond while events are served; each timeout records the time
        // since the previous one, so the largest value is the longest the main thread went without
        // running it. longest is never reset, so the counter is the maximum over all iterations.
        QObject::connect(&beat, &QTimer::timeout, [&] { longest = std::max(longest, double(turn.restart())); });
        state.ResumeTiming();
        turn.start();
        beat.start(1);
        // Clicking the sheet's first button starts the add; the timed part ends once the sidebar
        // shows the full count.
        sheet->buttons().front()->click();
        while (!sidebarCounted(main)) QApplication::processEvents();
        beat.stop();
    }
    state.counters["longest_main_gap_ms"] = longest;
}
// Fixed at three iterations, each adding the whole list.
BENCHMARK(BM_AddThroughTheSheet)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LibraryAddAlone(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        state.PauseTiming();
        f.clear();
        Profile profile;
        profile.id = Profile::newID();
        profile.name = "127.0.0.1";
        profile.address = f.url();
        profile.autoUpdate = true;
        bool done = false;
        state.ResumeTiming();
        // The wait ends only when the callback has run and the playlist holds all 100,000
        // channels; the callback alone is not enough.
        f.app->library().add(profile, std::nullopt, [&](std::optional<CoreError>) { done = true; });
        while (!done || f.app->library().playlist().channels.size() != 100000) QApplication::processEvents();
    }
}
BENCHMARK(BM_LibraryAddAlone)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The list server goes with the program; the application is left to the process's end.
    if (made) made->server.stop();
    return 0;
}
