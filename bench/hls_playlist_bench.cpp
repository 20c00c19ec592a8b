// HLS playlist reading: a 10,000-segment on-demand playlist, a 50-variant master, and the cost of one
// live reload delivered to a running session.
#include <benchmark/benchmark.h>

#include <string>

#include "adaptive/hls.h"
#include "hls_playlists.h"

namespace {

using hlsplaylists::vod_playlist;

std::string master_playlist(int variants) {
    std::string text = "#EXTM3U\n#EXT-X-VERSION:4\n"
                       "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",NAME=\"English\",LANGUAGE=\"en\",URI=\"subs/en.m3u8\"\n";
    for (int i = 0; i < variants; ++i) {
        const int height = 144 + (i % 10) * 108;
        text += "#EXT-X-STREAM-INF:BANDWIDTH=" + std::to_string(300000 + i * 97000) + ",RESOLUTION=" +
                std::to_string(height * 16 / 9) + "x" + std::to_string(height) +
                ",CODECS=\"avc1.64001f,mp4a.40.2\",FRAME-RATE=25.000,SUBTITLES=\"subs\"\nvariant_" + std::to_string(i) +
                "/index.m3u8\n";
    }
    return text;
}

std::string live_playlist(uint64_t sequence) {
    std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(sequence) + "\n";
    for (uint64_t i = 0; i < 8; ++i) {
        text += "#EXT-X-PROGRAM-DATE-TIME:2026-12-12T10:00:00.000Z\n#EXTINF:6.000,\nlive_" +
                std::to_string(sequence + i) + ".ts\n";
    }
    return text;
}

void BM_ParseVod10000(benchmark::State& state) {
    const std::string text = vod_playlist(10000);
    for (auto _ : state) benchmark::DoNotOptimize(hls::parse_playlist(text));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_ParseVod10000)->Unit(benchmark::kMillisecond);

// An on-demand session taking a 10,000-segment playlist: the playlist request, the playlist, and
// the first fetch list, as the engine drives it.
void BM_OpenVod10000(benchmark::State& state) {
    const std::string text = vod_playlist(10000);
    const std::string address = "https://cdn.example.com/video/1080p/index.m3u8";
    for (auto _ : state) {
        hls::Session session = hls::new_session(address, 0, true, 0);
        benchmark::DoNotOptimize(hls::requests_json(session, 0, 0));
        hls::on_playlist(session, session.pendingPlaylist.value_or(0), text, address, 0);
        benchmark::DoNotOptimize(hls::requests_json(session, 0, 0));
    }
}
BENCHMARK(BM_OpenVod10000)->Unit(benchmark::kMillisecond);

void BM_ParseMaster50(benchmark::State& state) {
    const std::string text = master_playlist(50);
    for (auto _ : state) {
        const hls::Playlist pl = hls::parse_playlist(text);
        benchmark::DoNotOptimize(hls::choose_variant(pl.variants, 0, ""));
    }
}
BENCHMARK(BM_ParseMaster50)->Unit(benchmark::kMicrosecond);

// One reload of a live playlist that brings one new segment, as the engine delivers it.
void BM_LiveReload(benchmark::State& state) {
    hls::Session session = hls::new_session("https://cdn.example.com/live/index.m3u8", 0, false, 0);
    int64_t now = 0;
    uint64_t sequence = 100;
    std::vector<std::string> texts;
    for (int i = 0; i < 1024; ++i) texts.push_back(live_playlist(sequence + uint64_t(i)));
    size_t next = 0;
    for (auto _ : state) {
        now += 6000;
        session.pendingPlaylist = 1;
        hls::on_playlist(session, 1, texts[next], "https://cdn.example.com/live/index.m3u8", now);
        next = (next + 1) % texts.size();
        if (next == 0) {
            state.PauseTiming();
            session = hls::new_session("https://cdn.example.com/live/index.m3u8", 0, false, 0);
            state.ResumeTiming();
        }
        session.queue.clear();
    }
}
BENCHMARK(BM_LiveReload)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
