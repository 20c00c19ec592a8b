// Channel cards' texts and logos at scale: the now/next memo over 100,000 channels with a full
// guide (the first lookup of a minute and repeats within it), and the first logo job's trim of a
// 20,000-file folder against find | sort | xargs rm deleting the same files.
#include "bridge/Core.h"
#include "previews/LogoStore.h"
#include "previews/NowPlayingCache.h"
#include "XmltvTime.h"

#include <orbeline/ffi.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>

using namespace ob;

namespace {

namespace fs = std::filesystem;

using ob::test::xmltvTime;

// Built once: a 100,000-channel list and a guide of hourly programmes, parsed into channels, then
// imported into slot 0 and loaded.
struct Guide {
    std::vector<Channel> channels;
    int64_t hour = 0;

    Guide() {
        const fs::path root = fs::path(ORBELINE_BENCH_WORK_DIR) / "previews-memo";
        fs::create_directories(root);
        const int64_t now = unixSeconds(std::chrono::system_clock::now());
        // Rounds down to the start of the hour. For example, now = 1,000,000,000 gives a remainder
        // of 2,800, so hour = 999,997,200.
        hour = now - now % 3600;
        std::ofstream list(root / "list.m3u");
        std::ofstream guide(root / "guide.xml");
        list << "#EXTM3U\n";
        guide << "<?xml version=\"1.0\"?><tv>";
        for (int i = 0; i < 100000; ++i) {
            list << "#EXTINF:-1 tvg-id=\"c" << i << "\",C" << i << "\nhttp://c.test/" << i << "\n";
            // p runs from -2 to 21, giving 24 programmes that start two hours before this hour, so
            // any minute of the current hour has a now and a next. That is 2.4 million programmes
            // in all.
            for (int p = -2; p < 22; ++p)
                guide << "<programme channel=\"c" << i << "\" start=\"" << xmltvTime(hour + p * 3600) << "\" stop=\""
                      << xmltvTime(hour + (p + 1) * 3600) << "\"><title>P" << p << "</title></programme>";
        }
        guide << "</tv>";
        // Closing flushes both files before parsePlaylist and the import read them.
        list.close();
        guide.close();
        auto parsed = Core::parsePlaylist(root / "list.m3u", 0);
        // If parsing fails, channels stays empty and the cases below run over zero channels, as
        // the channels counter shows.
        if (parsed.ok()) channels = parsed->channels;
        const fs::path cache = root / "guide.bin";
        (void)Core::decodeStats(ffi_epg_import(0, (root / "guide.xml").c_str(), cache.c_str(), now, 3));
        (void)Core::loadEpg(0, {cache});
    }
};

Guide& guide() {
    // A function-local static, so the guide is built on the first call only and all three lookup
    // cases share it.
    static Guide made;
    return made;
}

void BM_MemoFirstLookupOfAMinute(benchmark::State& state) {
    auto& g = guide();
    int64_t minute = 0;
    for (auto _ : state) {
        // A fresh cache each iteration makes every lookup a first one. minute moves the time on 60
        // s each iteration, cycling over the hour.
        NowPlayingCache cache;
        const auto& items = cache.lookup(g.channels, fromUnixSeconds(g.hour + 60 * (minute++ % 60)), 1);
        benchmark::DoNotOptimize(items.size());
    }
    state.counters["channels"] = double(g.channels.size());
}
BENCHMARK(BM_MemoFirstLookupOfAMinute)->Unit(benchmark::kMillisecond)->Iterations(5);

// The core's guide query and its decoding alone, for comparison with the memo's first lookup.
void BM_CoreNowNextAlone(benchmark::State& state) {
    auto& g = guide();
    std::vector<int64_t> ids;
    for (const Channel& channel : g.channels) ids.push_back(channel.id);
    // hour + 600 is the same instant the repeat case uses.
    for (auto _ : state) benchmark::DoNotOptimize(Core::nowNext(ids, fromUnixSeconds(g.hour + 600)).size());
}
BENCHMARK(BM_CoreNowNextAlone)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_MemoRepeatWithinTheMinute(benchmark::State& state) {
    auto& g = guide();
    NowPlayingCache cache;
    const TimePoint at = fromUnixSeconds(g.hour + 600);
    (void)cache.lookup(g.channels, at, 1);
    for (auto _ : state) benchmark::DoNotOptimize(cache.lookup(g.channels, at + std::chrono::seconds(1), 1).size());
}
BENCHMARK(BM_MemoRepeatWithinTheMinute)->Unit(benchmark::kMillisecond);

// 20,000 files of 3 KiB (about 60 MiB) with spread dates.
void fillLogoFolder(const fs::path& dir) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    // 3,122 bytes times 20,000 files is 62,440,000 bytes, about 59.5 MiB.
    const std::string body(3 * 1024 + 50, 'x');
    const auto now = fs::file_time_type::clock::now();
    for (int i = 0; i < 20000; ++i) {
        const fs::path file = dir / ("logo" + std::to_string(i));
        std::ofstream(file) << body;
        // 7919 shares no factor with 20,000, so the files get 20,000 different ages between 0 and
        // 19,999 minutes.
        fs::last_write_time(file, now - std::chrono::minutes((i * 7919) % 20000));
    }
}

void BM_LogoTrim(benchmark::State& state) {
    const fs::path dir = fs::path(ORBELINE_BENCH_WORK_DIR) / "previews-logos";
    for (auto _ : state) {
        // Refilling is untimed, so each timed trim starts from the same full folder.
        state.PauseTiming();
        fillLogoFolder(dir);
        state.ResumeTiming();
        trimLogoFolder(dir);
    }
}
BENCHMARK(BM_LogoTrim)->Unit(benchmark::kMillisecond)->Iterations(3);

// The shell's way: list with dates and sizes, sort oldest first, delete until 40 MiB remain.
void BM_LogoTrimWithFindSortRm(benchmark::State& state) {
    const fs::path dir = fs::path(ORBELINE_BENCH_WORK_DIR) / "previews-logos";
    // find prints the modification time, size and name; sort -n puts the oldest first. awk totals
    // the sizes, then prints names, oldest first, while the total exceeds 41,943,040 bytes (40
    // MiB). xargs -r runs no rm when nothing is printed.
    const std::string command = "cd '" + dir.string() +
                                "' && find . -maxdepth 1 -type f -printf '%T@ %s %p\\n' | sort -n | "
                                "awk 'BEGIN{t=0} {s[NR]=$2; p[NR]=$3; t+=$2} END{for(i=1;i<=NR&&t>41943040;i++){print p[i]; t-=s[i]}}' | "
                                "xargs -r rm -f";
    for (auto _ : state) {
        state.PauseTiming();
        fillLogoFolder(dir);
        state.ResumeTiming();
        // A nonzero exit from the pipeline marks the case as failed instead of reporting a time.
        if (std::system(command.c_str()) != 0) state.SkipWithError("the shell pipeline failed");
    }
}
BENCHMARK(BM_LogoTrimWithFindSortRm)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

// Uses the library's default main, not the interleaved runner that png_bench uses.
BENCHMARK_MAIN();
