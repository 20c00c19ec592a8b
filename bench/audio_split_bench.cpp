// Audio frame cutting throughput: ffmpeg-made elementary streams fed in PES-sized pieces.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "demux/es_split.h"

namespace {

// Makes a 60-second 440 Hz tone in the given format with the ffmpeg program and caches it under
// the temp directory by file name, so later runs reuse it. Returns empty when ffmpeg fails. An
// existing file of that name is read as it is, whatever arguments made it.
std::vector<uint8_t> make_stream(const std::string& name, const std::string& args) {
    const auto dir = std::filesystem::temp_directory_path() / "orbeline-audio-bench";
    std::filesystem::create_directories(dir);
    const auto path = dir / name;
    if (!std::filesystem::exists(path)) {
        const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi "
                                "-i sine=f=440:d=60:r=48000 " + args + " '" + path.string() + "'";
        if (std::system(cmd.c_str()) != 0) return {};
    }
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void run(benchmark::State& state, CodecKind kind, const std::string& name, const std::string& args) {
    const std::vector<uint8_t> stream = make_stream(name, args);
    if (stream.empty()) {
        state.SkipWithError("ffmpeg could not make the stream");
        return;
    }
    constexpr size_t kPes = 2944;  // 16 transport packets of payload
    size_t frames = 0;
    for (auto _ : state) {
        // A fresh splitter each iteration means every pass starts with no bytes left over from the
        // previous one.
        es::AudioSplitter splitter = es::make_audio_splitter(kind);
        FrameQueue queue;
        // The last piece is whatever remains: a 10,000-byte stream goes in as three pieces of 2944
        // bytes and one of 1168.
        for (size_t at = 0; at < stream.size(); at += kPes) {
            es::push_audio(splitter, true, int64_t(at), std::span(stream).subspan(at, std::min(kPes, stream.size() - at)),
                           queue);
            // The frames are counted and the queue is emptied after each piece, so the queue never
            // grows with the stream.
            frames += queue.size();
            queue.clear();
        }
    }
    // Throughput counts the whole stream once per iteration.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.size()));
    // frames sums over all iterations, and kIsRate divides it by the elapsed time, giving frames
    // per second.
    state.counters["frames"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}

void BM_Adts(benchmark::State& s) { run(s, CodecKind::Aac, "a.aac", "-c:a aac -b:a 128k -f adts"); }
void BM_Latm(benchmark::State& s) { run(s, CodecKind::AacLatm, "a.latm", "-c:a aac -b:a 128k -f latm"); }
void BM_Mp2(benchmark::State& s) { run(s, CodecKind::Mp2, "a.mp2", "-c:a mp2 -b:a 192k -f mp2"); }
void BM_Ac3(benchmark::State& s) { run(s, CodecKind::Ac3, "a.ac3", "-c:a ac3 -b:a 384k -f ac3"); }

}  // namespace

BENCHMARK(BM_Adts);
BENCHMARK(BM_Latm);
BENCHMARK(BM_Mp2);
BENCHMARK(BM_Ac3);
BENCHMARK_MAIN();
