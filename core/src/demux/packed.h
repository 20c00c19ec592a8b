// Packed audio segments of HLS renditions: an ID3 tag whose PRIV frame carries the segment's
// 90 kHz start time, followed by raw ADTS AAC, AC-3/E-AC-3 or MPEG audio frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "demux/frame.h"

namespace packed {

inline constexpr size_t kMaxId3TagBytes = 262144;  // a larger tag is not a timestamp tag: drop it all
inline constexpr size_t kMaxBacklogBytes = 524288;  // unparsed bytes beyond this are garbage

struct PackedAudioState {
    std::vector<uint8_t> buffer;  // received and not yet parsed
    FrameQueue frames;
    int64_t last_timestamp = 0;  // 90 kHz, unwrapped
    int64_t wrap_offset = 0;     // a multiple of 2^33
    bool has_timestamp = false;
    int64_t next_pts = -1;
    uint64_t feed_count = 0;
    uint16_t frames_seen = 0;
    bool expect_id3 = true;  // the segment's leading tag sets the time base; later tags do not
    CodecKind codec = CodecKind::None;
};

// The first bytes of a segment (at least 10) are packed audio: an ID3 tag or a recognised
// ADTS, AC-3 or MPEG audio frame header. Transport streams (0x47) are not.
bool looks_packed(std::span<const uint8_t> first);

// One piece of a segment, in order; newSegment for the first piece of each segment. Finished
// frames are appended to the state's frame queue.
void read(PackedAudioState& state, std::span<const uint8_t> bytes, bool newSegment);

// The 33-bit transport-stream timestamp of an ID3v2.3/2.4 tag's PRIV frame, or none.
std::optional<int64_t> id3_timestamp(std::span<const uint8_t> tag);

}  // namespace packed
