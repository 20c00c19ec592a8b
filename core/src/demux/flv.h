// Live FLV demuxer: file framing with resynchronisation, and the audio and video tag-body
// parsers that the RTMP client shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "demux/frame.h"
#include "demux/video.h"

namespace flv {

struct Demuxer {
    video::AccessUnitBuilder builder;
    std::vector<uint8_t> input;
    FrameQueue frames;
    std::vector<uint8_t> aacConfig;
    uint64_t nalLengthSize = 4;
    int64_t lastTagTimestampMs = 0;
    uint64_t tags = 0;
    uint64_t continuityGaps = 0;
    uint64_t resyncs = 0;
    uint32_t audioTracks = 0;
    uint16_t videoId = 0;
    uint16_t audioId = 0;
    uint8_t unplayableVideoType = 0;
    bool headerSeen = false;
    bool resynchronising = false;
    CodecKind videoCodec = CodecKind::None;
    uint64_t skipBytes = 0;  // header padding not yet received
};

void feed(Demuxer& demuxer, std::span<const uint8_t> bytes);
void audio_tag(Demuxer& demuxer, int64_t timestampMs, std::span<const uint8_t> body);
void video_tag(Demuxer& demuxer, int64_t timestampMs, std::span<const uint8_t> body);
void raw_audio_frames(Demuxer& demuxer, CodecKind kind, int64_t pts, std::span<const uint8_t> bytes);
// Ends the input: a frame the builder still holds goes to the queue.
void finish(Demuxer& demuxer);

}  // namespace flv
