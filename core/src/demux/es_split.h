// Cuts an audio elementary stream into codec frames with interpolated timestamps.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "demux/frame.h"

namespace es {

// Per-stream state of the audio splitter: the bytes not yet cut and the timestamp bookkeeping.
struct AudioSplitter {
    std::vector<uint8_t> accumulation;  // elementary-stream bytes not yet cut into frames
    bool ptsPending = false;
    uint64_t pendingPtsPosition = 0;    // offset in `accumulation` from which the pending PTS applies
    int64_t pendingPts = -1;
    int64_t nextFramePts = -1;          // 90 kHz, -1 while none is known
    // Ticks are whole; the fraction of a tick (in 1/ptsRemainderRate units) is carried so
    // interpolated timestamps do not drift between PES timestamps.
    uint64_t ptsRemainder = 0;
    uint32_t ptsRemainderRate = 0;
    std::vector<uint8_t> latmConfig;    // AudioSpecificConfig of the last StreamMuxConfig
    CodecKind codec = CodecKind::None;  // follows the frame headers (MP2 and MP3 switch freely)
};

// Starts a splitter for a stream of the given kind, as after an audio track switch.
inline AudioSplitter make_audio_splitter(CodecKind codec) {
    AudioSplitter splitter;
    splitter.codec = codec;
    return splitter;
}

// Appends one PES payload and emits every whole frame to `out`.
void push_audio(AudioSplitter& splitter, bool hasPts, int64_t pts, std::span<const uint8_t> payload,
                FrameQueue& out);

struct AudioProbe {
    uint32_t channels = 0;
    bool dualChannel = false;  // MPEG audio in dual-channel (bilingual) mode
};

// Looks for the first valid frame header of the kind in a PES payload.
std::optional<AudioProbe> probe_audio_payload(CodecKind codec, std::span<const uint8_t> payload);

// Ticks of the frame's duration, 0 when unknown; used to skip frames already played.
int64_t frame_end_pts(const EsFrame& frame);

}  // namespace es
