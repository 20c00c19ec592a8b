// The settings window over a 100,000-channel library in 2,000 groups: opening it to its first
// paint (goal < 100 ms), a rebuild (goal < 16 ms), the longest the main thread goes unserved
// while 20,000 host rules are saved through the editor (goal < 50 ms), and resident memory after
// opening and closing the window and its sheets 100 times (goal within 2 MiB). Runs offscreen.
#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

#include "big_library.h"
#include "library/Library.h"
#include "bridge/RuleFile.h"
#include "platform/ui/QtMainQueue.h"
#include "shell/AlertSheet.h"
#include "shell/SettingsWindowController.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <unistd.h>

using namespace ob;

namespace {

const std::filesystem::path& root() {
    // Everything the benchmark writes lives under the work folder, and the fixture wipes it before
    // the first use.
    static const std::filesystem::path folder = std::filesystem::path(ORBELINE_BENCH_WORK_DIR) / "settings";
    return folder;
}

struct Fixture {
    // This queue is handed to Defaults below, so it is declared first and outlives it.
    plat::SerialQueue flush{"orbeline.work", plat::Priority::utility};
    std::unique_ptr<plat::Defaults> defaults;
    std::unique_ptr<Prefs> prefs;
    std::unique_ptr<Library> library;

    // The grouped list must be written and its source registered in defaults before Library is
    // built. The event loop then runs until loadActive reports completion, so every benchmark
    // starts with the library loaded.
    Fixture() {
        std::filesystem::create_directories(root() / "support" / "profiles");
        defaults = std::make_unique<plat::Defaults>(root() / "defaults.json", &flush);
        prefs = std::make_unique<Prefs>(*defaults);
        biglibrary::writeGroupedList(biglibrary::addSource(*defaults, root() / "support"));
        library = std::make_unique<Library>(
            Library::Config{defaults.get(), root() / "support", root() / "cache", nullptr, {}, prefs.get()});
        bool done = false;
        library->loadActive([&] { done = true; });
        while (!done) QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
};

Fixture& fixture() {
    // These are static because QApplication keeps the argc and argv it is given for as long as it
    // exists.
    static int argc = 1;
    static char name[] = "settings_bench";
    static char* argv[] = {name, nullptr};
    // The lambda runs once, on the first call. It redirects the XDG folders and chooses the
    // platform before QApplication exists, and the objects it creates live until exit.
    static Fixture* made = [] {
        // The window's own settings and rule files live in the work folder, never the user's.
        std::filesystem::remove_all(root());
        for (const char* folder : {"config", "data", "cache", "state"}) {
            std::filesystem::create_directories(root() / "home" / folder);
            // Each folder name selects its variable; for example, "cache" sets XDG_CACHE_HOME to
            // root/home/cache.
            const std::string variable = std::string("XDG_") + (std::string(folder) == "config" ? "CONFIG"
                                                                : std::string(folder) == "data"   ? "DATA"
                                                                : std::string(folder) == "cache"  ? "CACHE"
                                                                                                  : "STATE") +
                                         "_HOME";
            setenv(variable.c_str(), (root() / "home" / folder).c_str(), 1);
        }
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        new QApplication(argc, argv);
        new plat::QtMainQueue;
        return new Fixture;
    }();
    return *made;
}

long residentKiB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    // The second field of statm is the resident page count, so with 4096-byte pages, 1000 pages
    // give 4000 KiB.
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

void BM_SettingsOpenToFirstPaint(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        auto settings = std::make_unique<SettingsWindowController>(*f.library);
        settings->showWindow();
        settings->window()->repaint();
        // Tearing the window down and running the deferred deletions happen outside the timed
        // span.
        state.PauseTiming();
        settings.reset();
        QApplication::processEvents();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_SettingsOpenToFirstPaint)->Unit(benchmark::kMillisecond);

void BM_SettingsRebuild(benchmark::State& state) {
    Fixture& f = fixture();
    SettingsWindowController settings(*f.library);
    settings.showWindow();
    bool built = false;
    QObject::connect(&settings, &SettingsWindowController::built, [&] { built = true; });
    for (auto _ : state) {
        // The flag is cleared before each request, so the wait loop ends only on the signal from
        // this rebuild.
        built = false;
        settings.scheduleRebuild();
        while (!built) QApplication::processEvents();
        settings.window()->repaint();
    }
}
BENCHMARK(BM_SettingsRebuild)->Unit(benchmark::kMillisecond);

// Saves 20,000 redirect rules through the editor; the counter is the longest gap between two
// turns of the main loop from the click to the result.
void BM_SettingsSaveManyRules(benchmark::State& state) {
    Fixture& f = fixture();
    SettingsWindowController settings(*f.library);
    settings.showWindow();
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "host" + std::to_string(i) + ".example 10.1." + std::to_string(i / 250) + "." +
                                            std::to_string(i % 250 + 1) + "\n";
    double longest = 0;
    for (auto _ : state) {
        settings.editRedirectRules();
        AlertSheet* editor = settings.window()->findChild<AlertSheet*>("redirectRuleEditor");
        editor->findChild<QPlainTextEdit*>()->setPlainText(QString::fromStdString(text));
        QElapsedTimer turn;
        turn.start();
        QTimer beat;
        // Every 1 ms tick records the time since the previous tick. A stalled main thread shows up
        // as one long interval, and longest keeps the maximum across all three iterations.
        QObject::connect(&beat, &QTimer::timeout, [&] {
            longest = std::max(longest, double(turn.restart()));
        });
        beat.start(1);
        editor->buttons().front()->click();
        AlertSheet* result = nullptr;
        while (!(result = settings.window()->findChild<AlertSheet*>("ruleSaveResult"))) QApplication::processEvents();
        beat.stop();
        result->done(AlertSheet::firstButton);
        QApplication::processEvents();
    }
    (void)RuleFile::rewrite().save("");
    state.counters["longest_main_gap_ms"] = longest;
}
BENCHMARK(BM_SettingsSaveManyRules)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SettingsOpenClose100(benchmark::State& state) {
    Fixture& f = fixture();
    long grown = 0;
    for (auto _ : state) {
        const long before = residentKiB();
        for (int i = 0; i < 100; ++i) {
            auto settings = std::make_unique<SettingsWindowController>(*f.library);
            settings->showWindow();
            settings->showRedirectHelp();
            QApplication::processEvents();
            settings.reset();
            QApplication::processEvents();
        }
        // Only the growth measured in the last iteration is reported.
        grown = residentKiB() - before;
    }
    state.counters["resident_growth_KiB"] = double(grown);
}
BENCHMARK(BM_SettingsOpenClose100)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
