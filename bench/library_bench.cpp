// The library with a 100,000-channel list (20 % with two lines, 2,000 groups, 10,000
// favourites): launch to list published with the longest main-thread stall, sidebar counts of
// 2,000 groups, and favourite toggles.
#include "big_library.h"
#include "library/Library.h"
#include "platform/exec/FakeClock.h"
#include "platform/exec/ManualMainQueue.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <thread>

using namespace ob;

namespace {

struct Fixture {
    std::filesystem::path root = std::filesystem::path(ORBELINE_BENCH_WORK_DIR) / "library";
    plat::SerialQueue flush{"orbeline.work", plat::Priority::utility};
    std::unique_ptr<plat::Defaults> defaults;
    std::unique_ptr<Prefs> prefs;
    plat::FakeClock clock;
    plat::ManualMainQueue main{clock};
    std::unique_ptr<Library> library;
    double longestStallMs = 0;

    Fixture() {
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root / "support" / "profiles");
        defaults = std::make_unique<plat::Defaults>(root / "defaults.json", &flush);
        prefs = std::make_unique<Prefs>(*defaults);
        Profile p;
        std::ofstream list(biglibrary::addSource(*defaults, root / "support", &p));
        list << "#EXTM3U\n";
        plat::Array favorites;
        for (int i = 0; i < 100000; ++i) {
            const std::string group = "G" + std::to_string(i % 2000);
            const std::string name = "C" + std::to_string(i - (i % 5 == 4 ? 1 : 0));
            list << "#EXTINF:-1 group-title=\"" << group << "\"," << name << "\nhttp://c.test/" << i << "\n";
            if (i % 10 == 0) favorites.emplace_back(Channel::key(group, name));
        }
        defaults->set("favorites.v2." + p.id, std::move(favorites));
    }

    void launch() {
        library = std::make_unique<Library>(Library::Config{defaults.get(), root / "support", root / "cache", nullptr, {}, prefs.get()});
        bool done = false;
        library->loadActive([&] { done = true; });
        while (!done) {
            const auto start = std::chrono::steady_clock::now();
            main.runPending();
            longestStallMs = std::max(
                longestStallMs, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            std::this_thread::yield();
        }
    }
};

void BM_LaunchToPublished(benchmark::State& state) {
    Fixture fixture;
    for (auto _ : state) {
        fixture.library.reset();
        fixture.launch();
    }
    state.counters["longest_main_stall_ms"] = fixture.longestStallMs;
    state.counters["channels"] = double(fixture.library->playlist().channels.size());
}
BENCHMARK(BM_LaunchToPublished)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SidebarCounts(benchmark::State& state) {
    Fixture fixture;
    fixture.launch();
    for (auto _ : state) {
        int64_t total = 0;
        for (const auto& group : fixture.library->sidebarGroups()) total += *fixture.library->scopeCount(group);
        benchmark::DoNotOptimize(total);
    }
}
BENCHMARK(BM_SidebarCounts)->Unit(benchmark::kMillisecond);

void BM_FavoriteToggle(benchmark::State& state) {
    Fixture fixture;
    fixture.launch();
    const auto channels = fixture.library->playlist().channels;
    size_t next = 0;
    for (auto _ : state) fixture.library->toggleFavorite(channels[(next++ * 7919) % channels.size()]);
}
BENCHMARK(BM_FavoriteToggle)->Unit(benchmark::kMicrosecond)->Iterations(100);

}  // namespace

BENCHMARK_MAIN();
