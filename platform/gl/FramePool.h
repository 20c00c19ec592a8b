// Reusable picture buffers of one size and pixel format, handed out as VideoFrames. The pool
// makes at most `threshold` buffers; past that get() answers nothing until the pool is replaced.
#pragma once

#include <memory>
#include <optional>

#include "platform/media/VideoFormat.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

struct AVBufferPool;

namespace ob::plat {

class FramePool {
public:
    FramePool(int width, int height, AVPixelFormat format, int threshold = 40);
    ~FramePool();
    FramePool(const FramePool&) = delete;
    FramePool& operator=(const FramePool&) = delete;

    // A frame of the pool's size and format whose buffer returns to the pool when its last
    // reference goes; nothing when the threshold is reached or memory ran out. The colour tags
    // (space, range, primaries, transfer, chroma siting) are copied from `tagsFrom` when given.
    std::optional<VideoFrame> get(const AVFrame* tagsFrom = nullptr);
    int width() const { return width_; }
    int height() const { return height_; }
    bool valid() const { return pool_ != nullptr; }

private:
    int width_, height_;
    AVPixelFormat format_;
    int linesize_[4] = {0, 0, 0, 0};
    size_t planeOffset_[4] = {0, 0, 0, 0};
    int planes_ = 0;
    AVBufferPool* pool_ = nullptr;
};

}  // namespace ob::plat
