// Throughput of the deinterlacer's GPU step (upload of three frames, four dispatches, one wait,
// both outputs read back) at 1080 and 576 lines, beside the CPU reference kernel and beside the
// ffmpeg program's yadif=1 and bwdif=1 on the same machine. Counters are fields per second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>

#include "engine/DeinterlaceKernel.h"
#include "engine/GPU.h"
#include "platform/gl/FramePool.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace {

// Three NV12 frames of noise over a gradient, so that every branch of the kernel is taken.
struct Frames {
    Frames(int width, int height) : pool(width, height, AV_PIX_FMT_NV12, 8) {
        std::mt19937 random(1);
        for (auto* frame : {&prev, &cur, &next, &out0, &out1}) {
            *frame = *pool.get();
            const AVFrame& f = *frame->frame;
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x) f.data[0][y * f.linesize[0] + x] = uint8_t((x + y) / 8 + random() % 32);
            for (int y = 0; y < (height + 1) / 2; ++y)
                for (int x = 0; x < 2 * ((width + 1) / 2); ++x) f.data[1][y * f.linesize[1] + x] = uint8_t(96 + random() % 64);
        }
    }
    ob::plat::FramePool pool;
    ob::plat::VideoFrame prev, cur, next, out0, out1;
};

void GPUFramePair(benchmark::State& state) {
    ob::GPU* gpu = ob::GPU::shared();
    if (!gpu) {
        state.SkipWithError("no OpenGL 4.3 core context");
        return;
    }
    Frames frames(int(state.range(0)), int(state.range(1)));
    for (auto _ : state)
        if (!gpu->run(frames.prev, frames.cur, frames.next, frames.out0, frames.out1, false, false))
            state.SkipWithError("GPU step failed");
    state.counters["fields/s"] = benchmark::Counter(double(state.iterations()) * 2, benchmark::Counter::kIsRate);
}
BENCHMARK(GPUFramePair)->Args({1920, 1080})->Args({720, 576})->Unit(benchmark::kMillisecond)->UseRealTime();

void ReferenceFramePair(benchmark::State& state) {
    Frames frames(int(state.range(0)), int(state.range(1)));
    auto plane = [](const ob::plat::VideoFrame& f, int i) {
        const AVFrame& a = *f.frame;
        return i == 0 ? ob::plat::ConstPlane{a.data[0], a.linesize[0], a.width, a.height, 1}
                      : ob::plat::ConstPlane{a.data[1], a.linesize[1], (a.width + 1) / 2, (a.height + 1) / 2, 2};
    };
    for (auto _ : state)
        for (int output = 0; output < 2; ++output)
            for (int i = 0; i < 2; ++i) {
                const auto out = plane(output == 0 ? frames.out0 : frames.out1, i);
                ob::DeinterlaceKernel::run(plane(frames.cur, i), plane(frames.prev, i), plane(frames.next, i),
                                           plane(output == 0 ? frames.prev : frames.cur, i),
                                           plane(output == 0 ? frames.cur : frames.next, i),
                                           {const_cast<uint8_t*>(out.data), out.stride, out.width, out.height, out.channels},
                                           ob::DeinterlaceKernel::pairMode(output, false, false));
            }
    state.counters["fields/s"] = benchmark::Counter(double(state.iterations()) * 2, benchmark::Counter::kIsRate);
}
BENCHMARK(ReferenceFramePair)->Args({720, 576})->Unit(benchmark::kMillisecond)->UseRealTime();

// ffmpeg's own filters on 50 frames of 1080i made by lavfi: the time of a run without the filter
// is taken off, so what remains is the filter's.
double ffmpegSeconds(const std::string& filter) {
    const std::string command = "ffmpeg -nostdin -v error -f lavfi -i testsrc2=s=1920x1080:r=25 -frames:v 50 " +
                                (filter.empty() ? std::string() : "-vf " + filter + " ") + "-f null - >/dev/null 2>&1";
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void FfmpegFilter(benchmark::State& state, std::string filter) {
    for (auto _ : state) {
        const double base = ffmpegSeconds(""), with = ffmpegSeconds(filter);
        if (base < 0 || with < 0) {
            state.SkipWithError("the ffmpeg program did not run");
            return;
        }
        state.counters["fields/s"] = 100.0 / std::max(with - base, 1e-3);
    }
}
BENCHMARK_CAPTURE(FfmpegFilter, yadif_1080, std::string("yadif=1"))->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(FfmpegFilter, bwdif_1080, std::string("bwdif=1"))->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
