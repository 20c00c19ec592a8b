/*
 * Runs the deinterlacing kernel below as GPU compute work. One source is compiled twice: an r8
 * program for the luma plane and an rg8 program for NV12's interleaved chroma plane. A single
 * process-wide instance is built lazily, and prewarm can start that build early on a worker. run
 * checks that all five frames are NV12 of one size, queues four dispatches (two outputs times two
 * planes), and submits them under the runner's GPU lock.
 */
#include "engine/GPU.h"

#include "engine/DeinterlaceKernel.h"
#include "platform/exec/WorkerPool.h"
#include "platform/gl/ComputeRunner.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace ob {

namespace {

// The kernel computes on sample values scaled to 0...255, so that its sums, halves and ties
// are exact and match the CPU reference; only the final store rounds.
constexpr const char* kKernel = R"(
layout(local_size_x = 16, local_size_y = 16) in;
layout(FORMAT, binding = 0) readonly uniform image2D cur;
layout(FORMAT, binding = 1) readonly uniform image2D prev;
layout(FORMAT, binding = 2) readonly uniform image2D next;
layout(FORMAT, binding = 3) readonly uniform image2D fieldA;
layout(FORMAT, binding = 4) readonly uniform image2D fieldB;
layout(FORMAT, binding = 5) writeonly uniform image2D outImage;
layout(location = 0) uniform int mode;

#define LOAD(image, px, py) (round(imageLoad(image, ivec2(px, py)).rg * 255.0))
float total(vec2 v) { return v.x + v.y; }

void main() {
    ivec2 size = imageSize(outImage);
    int x = int(gl_GlobalInvocationID.x);
    int y = int(gl_GlobalInvocationID.y);
    if (x >= size.x || y >= size.y) return;
    int W = size.x;
    int H = size.y;
    if ((y & 1) == (mode & 1)) {
        imageStore(outImage, ivec2(x, y), imageLoad(cur, ivec2(x, y)));
        return;
    }
    int ym = clamp(y == 0 ? y + 1 : y - 1, 0, H - 1);
    int yp = clamp(y == H - 1 ? y - 1 : y + 1, 0, H - 1);
    int ym2 = y > 1 ? y - 2 : y;
    int yp2 = y + 2 < H ? y + 2 : y;
    // Columns x - 2 ... x + 2 of the rows above and below, each read once.
    vec2 up[5];
    vec2 down[5];
    for (int k = 0; k < 5; ++k) {
        int column = clamp(x + k - 2, 0, W - 1);
        up[k] = LOAD(cur, column, ym);
        down[k] = LOAD(cur, column, yp);
    }
    vec2 c = up[2];
    vec2 e = down[2];
    vec2 pa = LOAD(fieldA, x, y);
    vec2 pb = LOAD(fieldB, x, y);
    vec2 d = (pa + pb) * 0.5;
    float best = total(abs(up[1] - down[1]) + abs(c - e) + abs(up[3] - down[3]));
    vec2 spatial = (c + e) * 0.5;
    // j = -1 pairs columns x-2, x-1, x of the row above with x, x+1, x+2 below; j = +1 mirrors it.
    float score = total(abs(up[0] - down[2]) + abs(up[1] - down[3]) + abs(up[2] - down[4]));
    if (score < best) {
        best = score;
        spatial = (up[1] + down[3]) * 0.5;
    }
    score = total(abs(up[2] - down[0]) + abs(up[3] - down[1]) + abs(up[4] - down[2]));
    if (score < best) {
        best = score;
        spatial = (up[3] + down[1]) * 0.5;
    }
    vec2 result = spatial;
    if ((mode & 2) == 0) {
        vec2 td0 = abs(pa - pb);
        vec2 td1 = (abs(LOAD(prev, x, ym) - c) + abs(LOAD(prev, x, yp) - e)) * 0.5;
        vec2 td2 = (abs(LOAD(next, x, ym) - c) + abs(LOAD(next, x, yp) - e)) * 0.5;
        vec2 diff = max(td0 * 0.5, max(td1, td2));
        vec2 b2 = (LOAD(fieldA, x, ym2) + LOAD(fieldB, x, ym2)) * 0.5;
        vec2 f2 = (LOAD(fieldA, x, yp2) + LOAD(fieldB, x, yp2)) * 0.5;
        vec2 hi = max(max(d - e, d - c), min(b2 - c, f2 - e));
        vec2 lo = min(min(d - e, d - c), max(b2 - c, f2 - e));
        diff = max(diff, max(lo, -hi));
        result = min(max(spatial, d - diff), d + diff);
    }
    imageStore(outImage, ivec2(x, y), vec4(floor(result + 0.5) / 255.0, 0.0, 0.0));
}
)";

// Points at the function-local static that call_once fills once; shared reads it afterwards.
std::once_flag madeOnce;
std::optional<GPU>* made = nullptr;

// Plane 1 of NV12 is the interleaved UV plane: half width and height rounded up, 2 channels.
// 1920x1080 gives 960x540x2.
plat::ConstPlane constPlane(const AVFrame& frame, int index) {
    const bool chroma = index == 1;
    return {frame.data[index], frame.linesize[index], chroma ? (frame.width + 1) / 2 : frame.width,
            chroma ? (frame.height + 1) / 2 : frame.height, chroma ? 2 : 1};
}

plat::MutablePlane mutablePlane(const AVFrame& frame, int index) {
    const auto plane = constPlane(frame, index);
    return {frame.data[index], plane.stride, plane.width, plane.height, plane.channels};
}

bool isNV12(const plat::VideoFrame& frame, int width, int height) {
    return frame.frame && frame.frame->format == AV_PIX_FMT_NV12 && frame.frame->width == width &&
           frame.frame->height == height;
}

}  // namespace

// FORMAT sets the image format: rg8 for chroma, r8 for luma. An r8 image loads 0 in g, so the
// kernel's two-channel sums count luma alone.
std::string GPU::kernelSource(int channels) {
    return std::string("#version 430\n#define FORMAT ") + (channels == 2 ? "rg8" : "r8") + "\n" + kKernel;
}

// Both programs are compiled under the GPU lock; if either fails there is no GPU, so a made GPU
// always has both.
std::optional<GPU> GPU::make() {
    plat::ComputeRunner* runner = plat::ComputeRunner::shared();
    if (!runner) return std::nullopt;
    std::lock_guard guard(runner->gpuLock());
    const auto luma = runner->compile(kernelSource(1));
    const auto chroma = runner->compile(kernelSource(2));
    if (!luma || !chroma) return std::nullopt;
    return GPU(*runner, *luma, *chroma);
}

// Built once per process; a failed build is not retried, and every later call returns null.
GPU* GPU::shared() {
    std::call_once(madeOnce, [] {
        // Lives until the process ends, like the context under it.
        static std::optional<GPU> state = make();
        made = &state;
    });
    return *made ? &**made : nullptr;
}

// Starts the build on a worker so the first run does not wait for compilation; later calls do
// nothing.
void GPU::prewarm() {
    static std::once_flag started;
    std::call_once(started, [] {
        plat::WorkerPool::work().async([] { shared(); });
    });
}

std::mutex& GPU::lock() { return runner_.gpuLock(); }

// Output 0 is built from the fields of prev and cur, output 1 from cur and next; pairMode turns
// the output, field order and spatial-only flag into the kernel's mode. Input order cur, prev,
// next, a, b matches bindings 0 to 4. A false return from runner_.run counts as success.
bool GPU::run(const plat::VideoFrame& prev, const plat::VideoFrame& cur, const plat::VideoFrame& next,
              const plat::VideoFrame& output0, const plat::VideoFrame& output1, bool spatialOnly, bool bottomFirst) {
    if (!cur.frame) return false;
    const int width = cur.frame->width, height = cur.frame->height;
    for (const auto* frame : {&prev, &cur, &next, &output0, &output1})
        if (!isNV12(*frame, width, height)) return false;
    std::vector<plat::Dispatch> dispatches;
    for (int output = 0; output < 2; ++output) {
        const auto& a = output == 0 ? prev : cur;
        const auto& b = output == 0 ? cur : next;
        const auto& target = output == 0 ? output0 : output1;
        const int mode = DeinterlaceKernel::pairMode(output, bottomFirst, spatialOnly);
        for (int plane = 0; plane < 2; ++plane) {
            plat::Dispatch dispatch;
            dispatch.program = plane == 0 ? luma_ : chroma_;
            for (const auto* source : {&cur, &prev, &next, &a, &b}) dispatch.inputs.push_back(constPlane(*source->frame, plane));
            dispatch.output = mutablePlane(*target.frame, plane);
            dispatch.uniforms = {mode};
            dispatches.push_back(std::move(dispatch));
        }
    }
    // Dispatches are built without the lock; it is held only while they run.
    std::lock_guard guard(runner_.gpuLock());
    return !runner_.run(dispatches);
}

}  // namespace ob
