// Compressed video: the format built from a stream's parameter sets, samples and decoded frames.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/media/MediaTypes.h"

struct AVFrame;

namespace ob::plat {

enum class VideoCodec { h264, hevc };
enum class Transfer { unspecified, hlg };

struct VideoFormat {
    VideoCodec codec = VideoCodec::h264;
    std::vector<Bytes> parameterSets;  // NAL units without start codes, at most 8
    int width = 0, height = 0;
    bool interlaced = false;
    Transfer transfer = Transfer::unspecified;

    bool operator==(const VideoFormat&) const = default;
    // The parameter sets as an Annex B block, which libavcodec's parsers take as extradata.
    Bytes extradata() const;
    // Refuses an empty or oversized set list and empty sets.
    static std::optional<VideoFormat> fromParameterSets(VideoCodec, std::span<const Bytes>);
};

struct VideoSample {
    std::shared_ptr<const VideoFormat> format;
    SharedBytes data;  // NAL units with 4-byte big-endian lengths
    Ticks pts = -1, dts = -1;
    bool sync = false;
};

struct AVFrameDeleter {
    void operator()(AVFrame*) const;
};
using AVFramePtr = std::unique_ptr<AVFrame, AVFrameDeleter>;

// A decoded picture in any pixel format; copies share the frame's buffers.
struct VideoFrame {
    std::shared_ptr<const AVFrame> frame;
    Ticks pts = -1, duration = 0;
};

// Length-prefixed NAL units rewritten with 4-byte start codes (same size); answers false
// when a length runs past the end.
bool lengthPrefixedToAnnexB(std::span<const uint8_t> in, Bytes& out);

}  // namespace ob::plat
