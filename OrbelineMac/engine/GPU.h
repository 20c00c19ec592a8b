// The process-wide GPU state of the deinterlacer: the compute runner with the two kernels
// (luma on r8, chroma on rg8) compiled once, and the frame-pair step.
#pragma once

#include <mutex>
#include <optional>

#include "platform/media/VideoFormat.h"

namespace ob::plat {
class ComputeRunner;
}

namespace ob {

class GPU {
public:
    // Made once per process, by the warm-up or the first frame that needs it; null for the rest
    // of the process when no 4.3 context exists or the kernels do not compile.
    static GPU* shared();
    // Starts making the shared state on the utility work pool.
    static void prewarm();

    // Serialises the GPU work of every deinterlacer.
    std::mutex& lock();

    // Two progressive pictures from NV12 frames of one size: output 0 keeps the earlier field's
    // lines and output 1 the later field's (even lines first unless `bottomFirst`). Outputs are
    // NV12 buffers of the same size, written in place. False when the GPU step failed.
    bool run(const plat::VideoFrame& prev, const plat::VideoFrame& cur, const plat::VideoFrame& next,
             const plat::VideoFrame& output0, const plat::VideoFrame& output1, bool spatialOnly, bool bottomFirst);

    // The GLSL of the kernel for one plane kind (1 channel luma, 2 channels chroma).
    static std::string kernelSource(int channels);

private:
    GPU(plat::ComputeRunner& runner, uint32_t luma, uint32_t chroma) : runner_(runner), luma_(luma), chroma_(chroma) {}
    static std::optional<GPU> make();
    plat::ComputeRunner& runner_;
    uint32_t luma_, chroma_;
};

}  // namespace ob
