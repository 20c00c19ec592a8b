// Audio frame headers (MPEG audio, ADTS, AC-3/E-AC-3) and the AAC AudioSpecificConfig.
// Shared by the transport-stream splitter and the FLV, RTP and packed-audio readers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "demux/es_bitcursor.h"
#include "demux/frame.h"

namespace es {

struct AudioFrameHeader {
    std::array<uint8_t, 2> config{};  // AudioSpecificConfig built from an ADTS header
    uint8_t configSize = 0;           // 2 for ADTS, 0 for the other codecs
    uint64_t frameLength = 0;         // whole frame, header included
    uint64_t headerLength = 0;        // transport header to strip (ADTS 7 or 9)
    uint32_t sampleRate = 0;
    uint32_t channels = 0;
    uint32_t samples = 0;
    CodecKind codec = CodecKind::None;

    std::span<const uint8_t> config_bytes() const { return {config.data(), configSize}; }
};

struct AudioSpecificConfigInfo {
    bool ok = false;
    uint32_t sampleRate = 0;
    uint32_t channels = 0;
};

// The AAC sampling-frequency table, index 0 to 12.
inline constexpr std::array<uint32_t, 13> kAacSampleRates = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                             22050, 16000, 12000, 11025, 8000,  7350};

// The header family follows `streamKind`: MPEG audio for MP2/MP3, ADTS for AAC, AC-3 family for AC-3/E-AC-3.
// Answers none when the bytes do not start a valid header (a header cut short included).
std::optional<AudioFrameHeader> parse_audio_frame_header(CodecKind streamKind, std::span<const uint8_t> bytes);

// The output frame of one whole audio frame: `bytes` starts at its header and holds at least
// `header.frameLength` bytes; the transport header is stripped and the AAC config travels along.
EsFrame audio_frame(const AudioFrameHeader& header, std::span<const uint8_t> bytes, int64_t pts);

// Bytes a header of this family needs before it can be judged; 0 for kinds without headers.
size_t audio_header_min_bytes(CodecKind streamKind);

// True when the two bytes at `bytes` are the sync pattern of the stream kind.
bool audio_sync_at(CodecKind streamKind, uint8_t first, uint8_t second);

AudioSpecificConfigInfo parse_audio_specific_config(std::span<const uint8_t> bytes);

// Channel count of a program_config_element; none when it runs out of bits.
std::optional<uint32_t> pce_channel_count(BitCursor& bits);

// Pieces of an AudioSpecificConfig inside a LATM StreamMuxConfig; each moves the cursor on success.
bool read_object_type(BitCursor& bits, uint32_t& objectType);
bool read_sampling_index(BitCursor& bits, uint32_t& samplingIndex);
bool skip_latm_audio_config(BitCursor& bits);

}  // namespace es
