// GPU compute on an OpenGL 4.3 core context of its own, made through EGL so that no window
// system or GUI thread is needed: kernels compiled from GLSL text, 8-bit planes uploaded as
// r8/rg8 images, a batch of dispatches followed by one fence wait and the outputs read back.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/media/MediaTypes.h"

namespace ob::plat {

// One plane of a picture in memory: 8-bit samples, one (r8) or two (rg8) per texel.
struct ConstPlane {
    const uint8_t* data = nullptr;
    int stride = 0;  // bytes per row
    int width = 0, height = 0;
    int channels = 1;
};
struct MutablePlane {
    uint8_t* data = nullptr;
    int stride = 0;
    int width = 0, height = 0;
    int channels = 1;
};

using ProgramId = uint32_t;

// One kernel run over the output plane: inputs bound read-only to image units 0..n-1, the
// output write-only to unit n, uniforms at locations 0..k-1. Work groups are 16 x 16.
struct Dispatch {
    ProgramId program = 0;
    std::vector<ConstPlane> inputs;
    MutablePlane output;
    std::vector<int32_t> uniforms;
};

class ComputeRunner {
public:
    // The process's runner, made once and kept until the process ends; null when no 4.3 core
    // context can be had.
    static ComputeRunner* shared();
    // Why shared() is null: the EGL or GL step that failed, with its error; empty when it is not.
    static const std::string& unavailableReason();
    ~ComputeRunner();
    ComputeRunner(const ComputeRunner&) = delete;
    ComputeRunner& operator=(const ComputeRunner&) = delete;

    // Serialises all GPU work, the runner's making included; compile() and run() must be called
    // with it held. One for the process: at exit it is taken for good (see shared()).
    static std::mutex& gpuLock();

    // The compiler's log on failure.
    std::optional<ProgramId> compile(std::string_view glsl, std::string* log = nullptr);
    // Uploads each distinct input once, runs the dispatches in order, waits on one fence, then
    // reads every output back. Planes with a size or channel count the GL cannot take fail.
    MediaStatus run(std::span<const Dispatch> dispatches);
    std::string renderer() const { return renderer_; }

private:
    struct Context;
    ComputeRunner() = default;
    static std::unique_ptr<ComputeRunner> make(std::string& why);

    std::unique_ptr<Context> context_;
    std::string renderer_;
};

}  // namespace ob::plat
