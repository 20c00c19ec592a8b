// The sidebar over a 100,000-channel library in 2,000 groups: a rebuild whose rows are unchanged
// (goal < 2 ms), one whose counts change (goal < 16 ms, reloading the table), and painting the
// visible rows while scrolling the whole list (each frame goal < 16 ms). Runs offscreen.
#include <QApplication>
#include <QListView>
#include <QScrollBar>

#include "big_library.h"
#include "library/Library.h"
#include "platform/exec/FakeClock.h"
#include "platform/exec/ManualMainQueue.h"
#include "shell/SidebarViewController.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <thread>

using namespace ob;

namespace {

// One library with the generated grouped list loaded and the sidebar shown, built once and shared
// by all three benchmarks; favourites toggled by the changing rebuild stay toggled for the scroll
// benchmark.
struct Fixture {
    std::filesystem::path root = std::filesystem::path(ORBELINE_BENCH_WORK_DIR) / "sidebar";
    plat::SerialQueue flush{"orbeline.work", plat::Priority::utility};
    std::unique_ptr<plat::Defaults> defaults;
    std::unique_ptr<Prefs> prefs;
    plat::FakeClock clock;
    plat::ManualMainQueue main{clock};
    std::unique_ptr<Library> library;
    std::unique_ptr<SidebarViewController> sidebar;

    Fixture() {
        // Starting from an emptied folder keeps a previous run's defaults and list from changing
        // what is loaded.
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root / "support" / "profiles");
        defaults = std::make_unique<plat::Defaults>(root / "defaults.json", &flush);
        prefs = std::make_unique<Prefs>(*defaults);
        biglibrary::writeGroupedList(biglibrary::addSource(*defaults, root / "support"));
        library = std::make_unique<Library>(
            Library::Config{defaults.get(), root / "support", root / "cache", nullptr, {}, prefs.get()});
        bool done = false;
        // The loop pumps the manual main queue until the completion callback sets done, so loading
        // finishes before the sidebar is built.
        library->loadActive([&] { done = true; });
        while (!done) {
            main.runPending();
            std::this_thread::yield();
        }
        sidebar = std::make_unique<SidebarViewController>(*library);
        sidebar->view()->resize(220, 800);
        sidebar->view()->show();
        // Runs whatever showing the sidebar put on the main queue, so timing starts from a settled
        // view.
        main.runPending();
    }
};

// Creates the one QApplication lazily, before any widget exists, and picks the offscreen platform
// only when the environment names none. argc and argv are static because QApplication keeps
// referring to them after construction. The application is never deleted, so it outlives every
// benchmark.
QApplication& app() {
    static int argc = 1;
    static char name[] = "sidebar_bench";
    static char* argv[] = {name, nullptr};
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication* application = new QApplication(argc, argv);
    return *application;
}

Fixture& fixture() {
    // The QApplication must exist before the fixture creates widgets.
    app();
    static Fixture* made = new Fixture;
    return *made;
}

void BM_SidebarUnchangedRebuild(benchmark::State& state) {
    Fixture& f = fixture();
    // Nothing changes between iterations, so every reload takes the unchanged-rows path.
    for (auto _ : state) f.sidebar->reloadRows();
    state.counters["rows"] = double(f.sidebar->rows.size());
}
BENCHMARK(BM_SidebarUnchangedRebuild)->Unit(benchmark::kMillisecond);

void BM_SidebarChangingRebuild(benchmark::State& state) {
    Fixture& f = fixture();
    const auto channels = f.library->playlist().channels;
    size_t next = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Stepping by 7919 modulo the channel count spreads the toggles over the list: with
        // 100,000 channels the indices run 0, 7919, 15838, and so on. The toggle itself is
        // untimed; only the reload it forces is measured.
        f.library->toggleFavorite(channels[(next++ * 7919) % channels.size()]);
        state.ResumeTiming();
        f.sidebar->reloadRows();
    }
}
BENCHMARK(BM_SidebarChangingRebuild)->Unit(benchmark::kMillisecond);

void BM_SidebarScrollFrame(benchmark::State& state) {
    Fixture& f = fixture();
    QScrollBar* bar = f.sidebar->table->verticalScrollBar();
    int value = 0;
    for (auto _ : state) {
        // Moves 280 pixels a frame and wraps to the top once the maximum is reached, so successive
        // frames sweep the whole list again and again.
        value = value >= bar->maximum() ? 0 : value + 28 * 10;
        bar->setValue(value);
        // repaint paints at once rather than scheduling a paint, so each frame's cost falls inside
        // the timed iteration.
        f.sidebar->table->viewport()->repaint();
    }
}
BENCHMARK(BM_SidebarScrollFrame)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
