// Video decoding on libavcodec: VAAPI where the device decodes the format, software otherwise.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/media/VideoFormat.h"

struct AVCodecContext;
struct AVBufferRef;

namespace ob::plat {

namespace decode {
// Platform statuses the engine's messages carry.
constexpr int32_t kNoDecoder = -12906;
constexpr int32_t kUnsupportedFormat = -12910;
constexpr int32_t kMalfunction = -12911;
}  // namespace decode

enum class DecodePath { hardware, software };

struct HardwareProbe {
    enum Kind { hardware, unsupported, failed } kind = unsupported;
    int32_t status = decode::kNoDecoder;
};

// Whether a VAAPI device on this machine decodes the format: a render node, a matching
// profile reported by libva, and a trial decoder open. No cache here; callers keep one.
HardwareProbe probeHardware(const VideoFormat&);

class VideoDecoder {
public:
    static std::unique_ptr<VideoDecoder> make(const VideoFormat&, DecodePath, int threads, bool lowDelay,
                                              MediaError* error = nullptr);
    ~VideoDecoder();
    VideoDecoder(const VideoDecoder&) = delete;
    VideoDecoder& operator=(const VideoDecoder&) = delete;

    // One access unit; pictures come out of receive() in presentation order.
    MediaStatus send(const VideoSample&);
    // Signals the end of input so the held-back pictures come out.
    void sendEnd();
    // The next picture in system memory (VAAPI surfaces are copied to NV12 or P010).
    std::optional<VideoFrame> receive();
    void flush();
    DecodePath path() const { return path_; }
    const VideoFormat& format() const { return format_; }

private:
    VideoDecoder() = default;
    AVCodecContext* context_ = nullptr;
    AVBufferRef* device_ = nullptr;
    DecodePath path_ = DecodePath::software;
    VideoFormat format_;
    Bytes scratch_;
};

}  // namespace ob::plat
