// The elementary-stream services the pull clients and the FLV demuxer lean on: the video
// access-unit builder, audio header and configuration readers, configuration records and
// the inner transport-stream demuxer. Kept behind one small interface so the protocol
// modules do not depend on how those services are laid out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "frame.h"

namespace pull_media {

using Bytes = std::span<const uint8_t>;

// H.264/H.265 access units in, timed length-prefixed samples out, gated on a keyframe for
// the current parameter sets.
struct VideoBuilder {
    std::vector<uint8_t> vps, sps;
    std::vector<std::vector<uint8_t>> ppsList;
    uint32_t groupCounter = 0;
    uint32_t pendingGroup = 0;  // 0: no group yet
    bool started = false;
    bool pictureSplit = false;
};

bool has_pending_group(const VideoBuilder& builder);
void reset_builder(VideoBuilder& builder);
void push_length_prefixed_sample(VideoBuilder& builder, CodecKind codec, int64_t pts, int64_t dts,
                                 Bytes sample, size_t lengthSize, FrameQueue& queue);
void push_nal_list(VideoBuilder& builder, CodecKind codec, int64_t pts, int64_t dts,
                   const std::vector<Bytes>& nals, FrameQueue& queue);
// Moves a frame the builder still holds back to the end of the queue.
void flush_builder(VideoBuilder& builder, FrameQueue& queue);

struct AudioConfig {
    bool ok = false;
    uint32_t sampleRate = 0;
    uint32_t channels = 0;
};
AudioConfig parse_audio_specific_config(Bytes config);

struct AudioFrameHeader {
    std::vector<uint8_t> config;
    uint64_t frameLength = 0;
    uint64_t headerLength = 0;
    uint32_t sampleRate = 0;
    uint32_t channels = 0;
    uint32_t samples = 0;
    CodecKind codec = CodecKind::None;
};
std::optional<AudioFrameHeader> parse_audio_frame_header(CodecKind kind, Bytes bytes);

struct ConfigRecord {
    bool lengthSizePresent = false;
    size_t lengthSize = 4;
    std::vector<Bytes> nals;
    bool complete = false;
};
ConfigRecord parse_avcc(Bytes record, size_t defaultLengthSize);
ConfigRecord parse_hvcc(Bytes record, size_t defaultLengthSize);

// The demuxer of a transport stream carried inside RTP.
struct InnerTs {
    FrameQueue frames;
};
using InnerTsPtr = std::unique_ptr<InnerTs>;
InnerTsPtr new_inner_ts();
void inner_ts_feed(InnerTs& ts, Bytes bytes);
FrameQueue& inner_ts_frames(InnerTs& ts);

}  // namespace pull_media
