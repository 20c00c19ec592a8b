/*
 * Builds one libavutil buffer pool in which each buffer holds every plane of a picture, with line
 * sizes aligned to 64 bytes. Buffers are handed out as frames whose plane pointers are offsets
 * into that one buffer. A Budget passed as the pool's opaque pointer caps how many buffers the
 * allocate callback makes; the pool frees it through release when it is finally torn down.
 */
#include "platform/gl/FramePool.h"

#include <atomic>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
}

namespace ob::plat {

namespace {

// Counts the buffers the pool made; lives until the pool itself is freed, which happens only
// after the last of its buffers came back.
struct Budget {
    size_t size = 0;
    int threshold = 0;
    std::atomic<int> made{0};
};

AVBufferRef* allocate(void* opaque, size_t) {
    auto* budget = static_cast<Budget*>(opaque);
    // fetch_add reserves a slot before the check, so concurrent callers cannot exceed the
    // threshold; a refused or failed allocation gives the slot back. With a threshold of 40, the
    // 41st buffer the pool would make is null.
    if (budget->made.fetch_add(1) >= budget->threshold) {
        budget->made.fetch_sub(1);
        return nullptr;
    }
    AVBufferRef* buffer = av_buffer_alloc(budget->size);
    if (!buffer) budget->made.fetch_sub(1);
    return buffer;
}

void release(void* opaque) { delete static_cast<Budget*>(opaque); }

constexpr int kAlign = 64;

}  // namespace

FramePool::FramePool(int width, int height, AVPixelFormat format, int threshold)
    : width_(width), height_(height), format_(format) {
    // Line sizes come from the width rounded up to 64, and each is rounded to 64 again. A bad size
    // or format leaves pool_ null, so valid() is false.
    if (width <= 0 || height <= 0 || av_image_fill_linesizes(linesize_, format, FFALIGN(width, kAlign)) < 0) return;
    for (int& line : linesize_) line = FFALIGN(line, kAlign);
    size_t sizes[4] = {0, 0, 0, 0};
    ptrdiff_t lines[4] = {linesize_[0], linesize_[1], linesize_[2], linesize_[3]};
    if (av_image_fill_plane_sizes(sizes, format, height, lines) < 0) return;
    size_t total = 0;
    // Planes lie back to back: each offset is the running sum of the sizes before it, and planes_
    // ends one past the last non-empty plane.
    for (int i = 0; i < 4; ++i) {
        planeOffset_[i] = total;
        total += sizes[i];
        if (sizes[i]) planes_ = i + 1;
    }
    auto* budget = new Budget{total + kAlign, threshold};
    pool_ = av_buffer_pool_init2(budget->size, budget, allocate, release);
    // When init fails, the pool never took ownership of the Budget, so it is freed here.
    if (!pool_) delete budget;
}

FramePool::~FramePool() { av_buffer_pool_uninit(&pool_); }

std::optional<VideoFrame> FramePool::get(const AVFrame* tagsFrom) {
    if (!pool_) return std::nullopt;
    AVFramePtr frame(av_frame_alloc());
    if (!frame) return std::nullopt;
    frame->buf[0] = av_buffer_pool_get(pool_);
    if (!frame->buf[0]) return std::nullopt;
    frame->format = format_;
    frame->width = width_;
    frame->height = height_;
    for (int i = 0; i < planes_; ++i) {
        frame->data[i] = frame->buf[0]->data + planeOffset_[i];
        frame->linesize[i] = linesize_[i];
    }
    if (tagsFrom) {
        frame->colorspace = tagsFrom->colorspace;
        frame->color_range = tagsFrom->color_range;
        frame->color_primaries = tagsFrom->color_primaries;
        frame->color_trc = tagsFrom->color_trc;
        frame->chroma_location = tagsFrom->chroma_location;
        frame->sample_aspect_ratio = tagsFrom->sample_aspect_ratio;
    }
    VideoFrame out;
    // The frame's deleter unreferences buf[0], which returns the buffer to the pool.
    out.frame = std::shared_ptr<const AVFrame>(frame.release(), AVFrameDeleter{});
    return out;
}

}  // namespace ob::plat
