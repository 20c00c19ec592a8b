// The timed frame every demuxer and protocol session produces, its queue, and the codec kinds.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

// Internal codec enumeration stamped on frames, tracks and assemblers.
enum class CodecKind : uint8_t {
    H264 = 0,
    H265 = 1,
    Aac = 2,
    Mp2 = 3,
    Mp3 = 4,
    Ac3 = 5,
    Eac3 = 6,
    Pcm = 7,
    AacLatm = 8,
    Mpeg2 = 9,
    AvsPlus = 10,
    Avs2 = 11,
    None = 12,
};

// One timed output frame. Times are 90 kHz ticks, -1 when absent.
struct EsFrame {
    std::vector<uint8_t> data;   // video: access unit of 4-byte length-prefixed NAL units; audio: one codec frame
    std::vector<uint8_t> extra;  // codec configuration travelling with the frame (AAC AudioSpecificConfig)
    int64_t pts = -1;
    int64_t dts = -1;
    uint32_t format_version = 0;  // video: id of the parameter-set group; audio: 0
    uint32_t sample_rate = 0;
    uint32_t channels = 0;
    uint32_t samples = 0;
    uint8_t kind = 0;  // 0 audio, 1 video
    uint8_t keyframe = 0;
    CodecKind codec = CodecKind::None;
};

// First-in first-out; unbounded because the caller drains it after each feed.
using FrameQueue = std::deque<EsFrame>;
