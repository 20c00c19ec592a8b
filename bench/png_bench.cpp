// PNG decoding into premultiplied RGBA, in memory: subtitle lines and 4K pictures (see
// png_pictures.h), then the row loops alone, each vector form against the byte loop it replaces
// on the same 4K row. Runs are repeated and interleaved; the medians are the numbers to read.
// The whole-process comparison with Pillow is the "png" row of scripts/bench.sh.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "demux/png.h"
#include "demux/png_rows.h"
#include "interleaved_main.h"
#include "png_pictures.h"

namespace {

namespace rows = png::rows;

// Folder where main has the test pictures made and where decode reads each one back by name.
const std::filesystem::path kDir = std::filesystem::path(ORBELINE_BENCH_WORK_DIR) / "png";

// The file is read once, before the loop, so only png::decode is timed. pixels holds the count
// from the last decode: the RGBA output has four bytes a pixel, so a 3840x2160 picture gives
// 33,177,600 bytes and 8,294,400 pixels.
void decode(benchmark::State& state, const std::string& name) {
    const std::vector<uint8_t> file = benchpng::read_picture(kDir / name);
    size_t pixels = 0;
    for (auto _ : state) {
        const std::optional<png::PngImage> image = png::decode(file);
        // Returns at once, so a picture that fails reports an error and no rate.
        if (!image) {
            state.SkipWithError("the picture did not decode");
            return;
        }
        pixels = image->pixels.size() / 4;
        benchmark::DoNotOptimize(image->pixels.data());
    }
    // kIsRate divides the total by the elapsed time. For example, 100 iterations of 8,294,400
    // pixels is 829.44 Mpixel; over 2 s that reads 414.72 Mpixel/s.
    state.counters["Mpixel/s"] = benchmark::Counter(double(pixels) * double(state.iterations()) / 1e6, benchmark::Counter::kIsRate);
}

// The width of a 4K row, so the row loops work on rows as long as those of the 4K pictures.
constexpr size_t kRowPixels = 3840;

// With a fixed seed, both forms and every run see the same bytes. uint8_t(rng()) keeps the low
// eight bits of each draw.
std::vector<uint8_t> random_row(size_t bytes, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> row(bytes);
    for (uint8_t& b : row) b = uint8_t(rng());
    return row;
}

// One 4K row of `distance`-byte pixels unfiltered again and again (the row is not restored: the
// work per byte is the same whatever the bytes are).
template <bool kVector>
void BM_Unfilter(benchmark::State& state) {
    // The pair comes from filter_arguments: the PNG filter type and the byte distance to the
    // previous pixel.
    const auto filter = uint8_t(state.range(0));
    const auto distance = size_t(state.range(1));
    // The row holds 3840 pixels of distance bytes each, so distance 3 gives 11,520 bytes. prev
    // uses another seed, so its bytes differ from row's.
    std::vector<uint8_t> row = random_row(kRowPixels * distance, 1);
    const std::vector<uint8_t> prev = random_row(row.size(), 2);
    for (auto _ : state) {
        if constexpr (kVector) {
            rows::unfilter(filter, row, prev, distance);
        } else {
            rows::unfilter_bytewise(filter, row, prev, distance);
        }
        benchmark::DoNotOptimize(row.data());
    }
    // Counting the row's bytes makes the rates comparable across pixel sizes.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(row.size()));
}

void filter_arguments(benchmark::internal::Benchmark* b) {
    b->ArgNames({"filter", "bytes_per_pixel"});
    // Types 1 to 4 are the PNG filters that read neighbours. With six distances, that is 24 cases
    // for each form.
    for (int64_t filter = 1; filter <= 4; ++filter) {
        for (int64_t distance : {1, 2, 3, 4, 6, 8}) b->Args({filter, distance});
    }
}
// Both forms are registered with the same 24 cases, so each vector case has a bytewise twin on
// identical input.
BENCHMARK(BM_Unfilter<true>)->Name("Unfilter/vector")->Apply(filter_arguments)->MinTime(0.02);
BENCHMARK(BM_Unfilter<false>)->Name("Unfilter/bytewise")->Apply(filter_arguments)->MinTime(0.02);

template <bool kVector>
void BM_PremultiplyRgba(benchmark::State& state) {
    // 3840 RGBA pixels make 15,360 bytes. The output is a separate buffer, so the input stays the
    // same on every iteration.
    const std::vector<uint8_t> in = random_row(kRowPixels * 4, 3);
    std::vector<uint8_t> out(in.size());
    for (auto _ : state) {
        if constexpr (kVector) {
            rows::premultiply_rgba(in, out);
        } else {
            rows::premultiply_rgba_bytewise(in, out);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}
BENCHMARK(BM_PremultiplyRgba<true>)->Name("PremultiplyRgba/vector")->MinTime(0.02);
BENCHMARK(BM_PremultiplyRgba<false>)->Name("PremultiplyRgba/bytewise")->MinTime(0.02);

template <bool kVector>
void BM_ExpandPalette(benchmark::State& state) {
    const auto depth = unsigned(state.range(0));
    // depth is the bits per palette index, so the packed row is 3840, 1920 or 480 bytes for depths
    // 8, 4 and 1.
    const std::vector<uint8_t> row = random_row(kRowPixels * depth / 8, 4);
    rows::PaletteTable table{};
    const std::vector<uint8_t> entries = random_row(table.size() * 4, 5);
    // Each palette entry gets four consecutive random bytes.
    for (size_t i = 0; i < table.size(); ++i) std::copy_n(entries.begin() + ptrdiff_t(4 * i), 4, table[i].begin());
    std::vector<uint8_t> out(kRowPixels * 4);
    for (auto _ : state) {
        if constexpr (kVector) {
            rows::expand_palette(row, depth, table, out);
        } else {
            rows::expand_palette_bytewise(row, depth, table, out);
        }
        benchmark::DoNotOptimize(out.data());
    }
    // Counts pixels rather than bytes, because the input size changes with depth while each pixel
    // always gives four output bytes.
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kRowPixels));
}
BENCHMARK(BM_ExpandPalette<true>)->Name("ExpandPalette/vector")->ArgName("depth")->Arg(8)->Arg(4)->Arg(1)->MinTime(0.02);
BENCHMARK(BM_ExpandPalette<false>)->Name("ExpandPalette/bytewise")->ArgName("depth")->Arg(8)->Arg(4)->Arg(1)->MinTime(0.02);

}  // namespace

int main(int argc, char** argv) {
    // The pictures must exist before the decode cases are registered; if they can't be made,
    // nothing runs.
    if (!benchpng::make_pictures(kDir)) {
        std::fprintf(stderr, "png_bench: ImageMagick could not make the pictures\n");
        return 1;
    }
    for (const benchpng::Picture& p : benchpng::pictures()) {
        // Registered at run time because the case names come from benchpng::pictures(). The
        // picture name is passed through to decode.
        benchmark::RegisterBenchmark(("Decode/" + p.name).c_str(), decode, p.name)->Unit(benchmark::kMicrosecond);
    }
    return benchtiming::run_interleaved(argc, argv);
}
