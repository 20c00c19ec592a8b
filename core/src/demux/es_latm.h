// LATM AudioMuxElement unwrapping (AAC carried in LOAS in transport streams, and in RTP).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "demux/es_bitcursor.h"

namespace es {

// Reads one AudioMuxElement with an in-band StreamMuxConfig (muxConfigPresent = 1), starting
// at the first bit of `element`. A new StreamMuxConfig replaces `storedConfig` (the
// AudioSpecificConfig bytes). Answers the payload of the element, or none when it is dropped.
std::optional<std::vector<uint8_t>> read_audio_mux_element(std::span<const uint8_t> element,
                                                           std::vector<uint8_t>& storedConfig);

// Reads PayloadLengthInfo and the payload bits that follow it.
std::optional<std::vector<uint8_t>> read_latm_payload(BitCursor& bits);

}  // namespace es
