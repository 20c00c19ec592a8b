/*
 * Unwraps LATM AudioMuxElements. read_audio_mux_element reads the useSameStreamMux bit. It then
 * either parses a new StreamMuxConfig through read_stream_mux_config or falls back to the caller's
 * stored config, and hands the cursor to read_latm_payload for the length-prefixed payload. The
 * caller's storedConfig is the only state carried between elements, and it changes only when a
 * whole StreamMuxConfig reads without error. All reads go through BitCursor, so a short or
 * unsupported field makes the element return none.
 */
#include "demux/es_latm.h"

#include "demux/es_audio.h"

namespace es {
namespace {

// Only the single-program, single-layer, fixed-framing form is accepted: it is what broadcasters send.
std::optional<std::vector<uint8_t>> read_stream_mux_config(BitCursor& bits) {
    uint32_t version = 0, value = 0;
    if (!bits.read(1, version)) return std::nullopt;
    // With audioMuxVersion 1, audioMuxVersionA must be 0, and taraBufferFullness is read only to
    // move the cursor past it.
    if (version == 1) {
        uint32_t versionA = 0, taraBufferFullness = 0;
        if (!bits.read(1, versionA) || versionA != 0) return std::nullopt;
        if (!bits.read_latm_value(taraBufferFullness)) return std::nullopt;
    }
    if (!bits.read(1, value) || value != 1) return std::nullopt;  // allStreamsSameTimeFraming
    if (!bits.read(6, value) || value != 0) return std::nullopt;  // numSubFrames
    if (!bits.read(4, value) || value != 0) return std::nullopt;  // numProgram
    if (!bits.read(3, value) || value != 0) return std::nullopt;  // numLayer

    std::optional<std::vector<uint8_t>> config;
    if (version == 1) {
        uint32_t configBits = 0;
        if (!bits.read_latm_value(configBits)) return std::nullopt;
        // Version 1 states the AudioSpecificConfig length in bits up front. The bits are copied
        // from the current position, which does not move the cursor, and then skipped.
        config = bits.copy_bits(bits.position(), configBits);
        if (!config || !bits.skip(configBits)) return std::nullopt;
    } else {
        // Version 0 gives the config no length, so skip_latm_audio_config walks it and the span it
        // walked is copied afterwards.
        const size_t start = bits.position();
        if (!skip_latm_audio_config(bits)) return std::nullopt;
        config = bits.copy_bits(start, bits.position() - start);
        if (!config) return std::nullopt;
    }

    if (!bits.read(3, value) || value != 0) return std::nullopt;  // frameLengthType
    if (!bits.skip(8)) return std::nullopt;                       // latmBufferFullness
    uint32_t otherDataPresent = 0;
    if (!bits.read(1, otherDataPresent)) return std::nullopt;
    if (otherDataPresent) {
        if (version == 1) {
            if (!bits.read_latm_value(value)) return std::nullopt;
        } else {
            // otherDataLenBits in version 0 is a chain of escape bits, each followed by an 8-bit
            // piece. The chain ends after the piece whose escape bit is 0.
            uint32_t escape = 1;
            while (escape) {
                if (!bits.read(1, escape) || !bits.skip(8)) return std::nullopt;
            }
        }
    }
    uint32_t crcPresent = 0;
    if (!bits.read(1, crcPresent)) return std::nullopt;
    if (crcPresent && !bits.skip(8)) return std::nullopt;
    return config;
}

}  // namespace

std::optional<std::vector<uint8_t>> read_latm_payload(BitCursor& bits) {
    size_t length = 0;
    uint32_t part = 255;
    // Each 255 byte adds 255 and continues, and the first byte below 255 ends the length; e.g.
    // 255, 255, 10 gives 520 bytes.
    while (part == 255) {
        if (!bits.read(8, part)) return std::nullopt;
        length += part;
    }
    auto payload = bits.copy_bits(bits.position(), length * 8);
    if (!payload || !bits.skip(length * 8)) return std::nullopt;
    return payload;
}

std::optional<std::vector<uint8_t>> read_audio_mux_element(std::span<const uint8_t> element,
                                                           std::vector<uint8_t>& storedConfig) {
    BitCursor bits(element);
    uint32_t useSameStreamMux = 0;
    if (!bits.read(1, useSameStreamMux)) return std::nullopt;
    if (!useSameStreamMux) {
        auto config = read_stream_mux_config(bits);
        if (!config) return std::nullopt;
        // The config is replaced only after the whole StreamMuxConfig parsed, so a failed element
        // leaves the previous config in place.
        storedConfig = std::move(*config);
    } else if (storedConfig.empty()) {
        return std::nullopt;
    }
    return read_latm_payload(bits);
}

}  // namespace es
