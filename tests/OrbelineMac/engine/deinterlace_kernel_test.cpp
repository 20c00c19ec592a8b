// The deinterlacing kernels: the GPU passes against the CPU reference kernel, within one step
// of a sample, on ffmpeg's decode of interlaced streams and on small synthetic planes that show
// each rule of the kernel.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "InterlacedStreams.h"
#include "engine/DeinterlaceKernel.h"
#include "engine/GPU.h"
#include "GpuRequired.h"
#include "platform/gl/FramePool.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace {

using ob::plat::VideoFrame;

// An NV12 picture of the given size filled from `bytes` (Y rows, then interleaved CbCr rows).
VideoFrame nv12(int width, int height, const std::vector<uint8_t>& bytes) {
    static std::map<std::pair<int, int>, std::unique_ptr<ob::plat::FramePool>> pools;
    auto& pool = pools[{width, height}];
    if (!pool) pool = std::make_unique<ob::plat::FramePool>(width, height, AV_PIX_FMT_NV12, 1000);
    auto frame = pool->get();
    EXPECT_TRUE(frame);
    const AVFrame& f = *frame->frame;
    const int cw = 2 * ((width + 1) / 2), ch = (height + 1) / 2;
    size_t at = 0;
    for (int y = 0; y < height; ++y, at += size_t(width)) std::memcpy(f.data[0] + y * f.linesize[0], &bytes[at], size_t(width));
    for (int y = 0; y < ch; ++y, at += size_t(cw)) std::memcpy(f.data[1] + y * f.linesize[1], &bytes[at], size_t(cw));
    return *frame;
}

VideoFrame blank(int width, int height) {
    const size_t size = size_t(width) * size_t(height) + size_t(2 * ((width + 1) / 2)) * size_t((height + 1) / 2);
    VideoFrame frame = nv12(width, height, std::vector<uint8_t>(size, 0xEE));
    const AVFrame& f = *frame.frame;
    std::memset(f.data[0], 0xEE, size_t(f.linesize[0]) * size_t(height));
    std::memset(f.data[1], 0xEE, size_t(f.linesize[1]) * size_t((height + 1) / 2));
    return frame;
}

ob::plat::ConstPlane planeOf(const VideoFrame& frame, int index) {
    const AVFrame& f = *frame.frame;
    return index == 0 ? ob::plat::ConstPlane{f.data[0], f.linesize[0], f.width, f.height, 1}
                      : ob::plat::ConstPlane{f.data[1], f.linesize[1], (f.width + 1) / 2, (f.height + 1) / 2, 2};
}

ob::plat::MutablePlane mutableOf(const VideoFrame& frame, int index) {
    const auto p = planeOf(frame, index);
    return {frame.frame->data[index], p.stride, p.width, p.height, p.channels};
}

// The reference kernel's frame pair, as the GPU step makes it.
std::pair<VideoFrame, VideoFrame> referencePair(const VideoFrame& prev, const VideoFrame& cur, const VideoFrame& next,
                                                bool spatialOnly, bool bottomFirst) {
    const int w = cur.frame->width, h = cur.frame->height;
    VideoFrame out[2] = {blank(w, h), blank(w, h)};
    for (int output = 0; output < 2; ++output)
        for (int plane = 0; plane < 2; ++plane)
            ob::DeinterlaceKernel::run(planeOf(cur, plane), planeOf(prev, plane), planeOf(next, plane),
                                       planeOf(output == 0 ? prev : cur, plane), planeOf(output == 0 ? cur : next, plane),
                                       mutableOf(out[output], plane),
                                       ob::DeinterlaceKernel::pairMode(output, bottomFirst, spatialOnly));
    return {out[0], out[1]};
}

// Largest difference of two pictures over the visible samples; -1 when a sample beyond the
// plane's width (in the row padding) was written.
int largestDifference(const VideoFrame& a, const VideoFrame& b) {
    int largest = 0;
    for (int plane = 0; plane < 2; ++plane) {
        const auto pa = planeOf(a, plane), pb = planeOf(b, plane);
        for (int y = 0; y < pa.height; ++y) {
            const uint8_t* ra = pa.data + y * pa.stride;
            const uint8_t* rb = pb.data + y * pb.stride;
            for (int x = 0; x < pa.width * pa.channels; ++x) largest = std::max(largest, std::abs(ra[x] - rb[x]));
            for (int x = pa.width * pa.channels; x < pa.stride; ++x)
                if (rb[x] != 0xEE) return -1;
        }
    }
    return largest;
}

std::vector<uint8_t> randomPicture(int width, int height, uint32_t seed, int range = 256) {
    std::mt19937 random(seed);
    const size_t size = size_t(width) * size_t(height) + size_t(2 * ((width + 1) / 2)) * size_t((height + 1) / 2);
    std::vector<uint8_t> bytes(size);
    for (auto& byte : bytes) byte = uint8_t(random() % uint32_t(range));
    return bytes;
}

class DeinterlaceKernel : public testing::Test {
protected:
    void SetUp() override {
        ORBELINE_REQUIRE_GPU("the GPU passes cannot run");
        gpu_ = ob::GPU::shared();
    }
    // Runs the GPU step and checks both outputs against the reference; answers the reference.
    std::pair<VideoFrame, VideoFrame> checkGPU(const VideoFrame& prev, const VideoFrame& cur, const VideoFrame& next,
                                               bool spatialOnly, bool bottomFirst, const std::string& what) {
        const int w = cur.frame->width, h = cur.frame->height;
        const VideoFrame out0 = blank(w, h), out1 = blank(w, h);
        EXPECT_TRUE(gpu_->run(prev, cur, next, out0, out1, spatialOnly, bottomFirst)) << what;
        auto reference = referencePair(prev, cur, next, spatialOnly, bottomFirst);
        const int d0 = largestDifference(reference.first, out0), d1 = largestDifference(reference.second, out1);
        EXPECT_GE(d0, 0) << what << ": output 0 written past the plane";
        EXPECT_GE(d1, 0) << what << ": output 1 written past the plane";
        EXPECT_LE(d0, 1) << what << ": output 0";
        EXPECT_LE(d1, 1) << what << ": output 1";
        return reference;
    }
    ob::GPU* gpu_ = nullptr;
};

uint8_t lumaAt(const VideoFrame& frame, int x, int y) { return frame.frame->data[0][y * frame.frame->linesize[0] + x]; }

TEST_F(DeinterlaceKernel, DecodedFramesOfBothFieldOrdersMatchTheReference) {
    for (const auto order : {obtest::FieldOrder::top, obtest::FieldOrder::bottom}) {
        const bool bottom = order == obtest::FieldOrder::bottom;
        const std::string suffix = bottom ? "_bff" : "_tff";
        for (const auto& [name, source] : {std::pair{"kernel_testsrc" + suffix, obtest::testPicture("352x288")},
                                           std::pair{"kernel_bars" + suffix, obtest::scrollingBars("352x288")}}) {
            const auto file = obtest::interlacedStream(name + ".ts", source, order, 0.4);
            ASSERT_FALSE(file.empty());
            ASSERT_EQ(obtest::probedFieldOrder(file), bottom ? "bb" : "tt");
            const auto pictures = obtest::ffmpegNV12(file, 352, 288);
            ASSERT_GE(pictures.size(), 5u);
            for (size_t i = 1; i + 1 < 5; ++i) {
                const auto prev = nv12(352, 288, pictures[i - 1]), cur = nv12(352, 288, pictures[i]),
                           next = nv12(352, 288, pictures[i + 1]);
                checkGPU(prev, cur, next, false, bottom, name + " frame " + std::to_string(i));
                checkGPU(cur, cur, cur, true, bottom, name + " spatial-only frame " + std::to_string(i));
            }
        }
    }
}

// Rows of a 5-wide plane for one missing sample at x = 2: the row above (ym) and below (yp).
struct EdgeCase {
    std::string name;
    std::array<uint8_t, 5> above, below;
    int expected;  // the spatial value the kernel must pick for (2, 1)
};

TEST_F(DeinterlaceKernel, EdgeDirectionsFollowTheScores) {
    // Scores at x = 2: vertical |a1-b1|+|a2-b2|+|a3-b3|; j=-1 |a0-b2|+|a1-b3|+|a2-b4| giving
    // (a1+b3)/2; j=+1 |a2-b0|+|a3-b1|+|a4-b2| giving (a3+b1)/2.
    const EdgeCase cases[] = {
        {"strictly better j=-1", {40, 40, 80, 120, 0}, {0, 120, 80, 40, 40}, 40},    // 160, 80, 160
        {"strictly better j=+1", {0, 80, 0, 80, 120}, {120, 120, 120, 120, 40}, 100},  // 200, 200, 160
        {"tie keeps vertical", {40, 0, 120, 80, 80}, {40, 0, 80, 0, 40}, 100},        // 120, 120, 160
        {"equal diagonals keep j=-1", {120, 120, 120, 0, 40}, {40, 80, 0, 120, 40}, 120},  // 280, 200, 200
    };
    for (const auto& edge : cases) {
        // Spatial-only, 5 x 3, the middle row missing; chroma is flat.
        std::vector<uint8_t> bytes(5 * 3 + 6 * 2, 128);
        std::copy(edge.above.begin(), edge.above.end(), bytes.begin());
        std::copy(edge.below.begin(), edge.below.end(), bytes.begin() + 10);
        const auto cur = nv12(5, 3, bytes);
        const auto reference = checkGPU(cur, cur, cur, true, false, edge.name);
        EXPECT_EQ(lumaAt(reference.first, 2, 1), edge.expected) << edge.name;
    }
}

TEST_F(DeinterlaceKernel, PlaneRulesHoldOnSyntheticPictures) {
    // First and last rows: the one neighbour row counts twice, so spatial-only output copies it.
    {
        const auto cur = nv12(16, 8, randomPicture(16, 8, 1));
        const auto out = checkGPU(cur, cur, cur, true, true, "edge rows");  // bottom first: output 0 rebuilds row 0
        for (int x = 0; x < 16; ++x) EXPECT_EQ(lumaAt(out.first, x, 0), lumaAt(cur, x, 1)) << "row 0, x " << x;
        for (int x = 0; x < 16; ++x) EXPECT_EQ(lumaAt(out.second, x, 7), lumaAt(cur, x, 6)) << "last row, x " << x;
    }
    // A still picture whose missing lines lie between their neighbours comes back unchanged.
    {
        std::vector<uint8_t> bytes(32 * 16 + 32 * 8);
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 32; ++x) bytes[size_t(y * 32 + x)] = uint8_t(20 + 9 * y + x);
        for (size_t i = 32 * 16; i < bytes.size(); ++i) bytes[i] = uint8_t(60 + (i % 64));
        const auto still = nv12(32, 16, bytes);
        const auto out = checkGPU(still, still, still, false, false, "still picture");
        for (int y = 2; y < 14; ++y)
            for (int x = 0; x < 32; ++x) {
                ASSERT_EQ(lumaAt(out.first, x, y), lumaAt(still, x, y)) << "output 0 at " << x << "," << y;
                ASSERT_EQ(lumaAt(out.second, x, y), lumaAt(still, x, y)) << "output 1 at " << x << "," << y;
            }
    }
    // Spatial-only output depends on `cur` alone.
    {
        const auto cur = nv12(24, 12, randomPicture(24, 12, 7));
        const auto one = referencePair(nv12(24, 12, randomPicture(24, 12, 8)), cur, nv12(24, 12, randomPicture(24, 12, 9)),
                                       true, false);
        const auto two = checkGPU(nv12(24, 12, randomPicture(24, 12, 10)), cur, nv12(24, 12, randomPicture(24, 12, 11)),
                                  true, false, "spatial-only");
        EXPECT_EQ(largestDifference(one.first, two.first), 0);
        EXPECT_EQ(largestDifference(one.second, two.second), 0);
    }
    // Odd sizes: every sample of the plane is written, nothing past it.
    for (const auto& [w, h] : {std::pair{17, 9}, std::pair{1, 3}, std::pair{33, 17}}) {
        const auto what = std::to_string(w) + "x" + std::to_string(h);
        checkGPU(nv12(w, h, randomPicture(w, h, 21)), nv12(w, h, randomPicture(w, h, 22)),
                 nv12(w, h, randomPicture(w, h, 23)), false, false, what);
        checkGPU(nv12(w, h, randomPicture(w, h, 24)), nv12(w, h, randomPicture(w, h, 25)),
                 nv12(w, h, randomPicture(w, h, 26)), false, true, what + " bottom first");
    }
}

}  // namespace
