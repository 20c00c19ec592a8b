/*
 * Turns the first bytes of an audio frame into an AudioFrameHeader: the decoder is picked by
 * stream kind, and MPEG audio, ADTS and AC-3/E-AC-3 each read fixed bit fields. A caller first
 * finds a sync pattern with audio_sync_at, waits until audio_header_min_bytes are buffered, parses
 * the header, and then hands at least frameLength bytes to audio_frame. The AAC
 * AudioSpecificConfig helpers read a BitCursor. The LATM pieces work on a probe copy, so the
 * caller's cursor moves only when a read succeeds.
 */
#include "demux/es_audio.h"

namespace es {
namespace {

// Channel count by AC-3 audio coding mode, before the LFE channel.
constexpr std::array<uint32_t, 8> kAc3ModeChannels = {2, 1, 2, 3, 3, 4, 4, 5};

// Words per syncframe by frmsizecod, for 48, 44.1 and 32 kHz.
constexpr uint16_t kAc3FrameWords[3][38] = {
    {64,  64,  80,  80,  96,  96,  112, 112, 128, 128, 160, 160, 192,  192,  224,  224,  256,  256,  320,
     320, 384, 384, 448, 448, 512, 512, 640, 640, 768, 768, 896, 896, 1024, 1024, 1152, 1152, 1280, 1280},
    {69,  70,  87,  88,  104, 105, 121, 122, 139, 140, 174, 175, 208,  209,  243,  244,  278,  279,  348,
     349, 417, 418, 487, 488, 557, 558, 696, 697, 835, 836, 975, 976, 1114, 1115, 1253, 1254, 1393, 1394},
    {96,  96,  120, 120, 144, 144, 168, 168, 192,  192,  240,  240,  288,  288,  336,  336,  384,  384,  480,
     480, 576, 576, 672, 672, 768, 768, 960, 960, 1152, 1152, 1344, 1344, 1536, 1536, 1728, 1728, 1920, 1920},
};
// Indexed by AC-3 fscod; fscod 3 is rejected for AC-3 and means a reduced rate in E-AC-3.
constexpr uint32_t kAc3Rates[3] = {48000, 44100, 32000};
// Indexed by E-AC-3 fscod2, used only when fscod is 3.
constexpr uint32_t kEac3ReducedRates[3] = {24000, 22050, 16000};

// Indexed by bitrate_index. Indices 0 and 15 are rejected before any lookup, so their zero entries
// are never used as a bitrate.
constexpr uint16_t kMpeg1Layer2Kbps[16] = {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0};
constexpr uint16_t kMpeg1Layer3Kbps[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
// MPEG-2 and MPEG-2.5 use this one table for both Layer II and Layer III.
constexpr uint16_t kMpeg2Kbps[16] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};
// Indexed by the sampling index; MPEG-2 halves these rates and MPEG-2.5 quarters them.
constexpr uint32_t kMpegRates[3] = {44100, 48000, 32000};

std::optional<AudioFrameHeader> parse_mpeg_audio(std::span<const uint8_t> b) {
    // b[1] >= 0xE0 checks the rest of the 11-bit sync after 0xFF.
    if (b.size() < 4 || b[0] != 0xFF || b[1] < 0xE0) return std::nullopt;
    const unsigned version = (b[1] >> 3) & 3;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
    const unsigned layer = (b[1] >> 1) & 3;    // 1 Layer III, 2 Layer II
    // Version 1 is reserved; layer 3 (Layer I) and layer 0 are refused.
    if (version == 1 || (layer != 1 && layer != 2)) return std::nullopt;
    const unsigned bitrateIndex = b[2] >> 4;
    const unsigned rateIndex = (b[2] >> 2) & 3;
    if (bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3) return std::nullopt;
    const bool mpeg1 = version == 3;
    const uint32_t kbps = mpeg1 ? (layer == 2 ? kMpeg1Layer2Kbps : kMpeg1Layer3Kbps)[bitrateIndex]
                                : kMpeg2Kbps[bitrateIndex];
    uint32_t rate = kMpegRates[rateIndex];
    if (version == 2) rate /= 2;
    if (version == 0) rate /= 4;
    // Layer III outside MPEG-1 carries 576 samples, so its frame-length coefficient is halved as
    // well.
    const bool halfFrame = !mpeg1 && layer == 1;
    const uint64_t coefficient = halfFrame ? 72 : 144;
    AudioFrameHeader h;
    // The padding bit adds one byte. Example: MPEG-1 Layer III at 128 kbps and 44100 Hz gives
    // 144*128000/44100 = 417, or 418 when padded.
    h.frameLength = coefficient * kbps * 1000 / rate + ((b[2] >> 1) & 1);
    // MPEG audio frames keep their header in the payload.
    h.headerLength = 0;
    h.sampleRate = rate;
    // Channel mode 3 is single channel; every other mode is counted as two.
    h.channels = (b[3] >> 6) == 3 ? 1 : 2;
    h.samples = halfFrame ? 576 : 1152;
    h.codec = layer == 2 ? CodecKind::Mp2 : CodecKind::Mp3;
    return h;
}

std::optional<AudioFrameHeader> parse_adts(std::span<const uint8_t> b) {
    // Mask 0xF6 requires the sync nibble and layer 00, and ignores the MPEG ID bit and
    // protection_absent.
    if (b.size() < 7 || b[0] != 0xFF || (b[1] & 0xF6) != 0xF0) return std::nullopt;
    const unsigned profile = b[2] >> 6;
    const unsigned rateIndex = (b[2] >> 2) & 0xF;
    if (rateIndex >= 13) return std::nullopt;
    // Without protection_absent, a 2-byte CRC follows the 7-byte header.
    const uint64_t headerLength = (b[1] & 1) ? 7 : 9;
    // The 13-bit aac_frame_length spans the low 2 bits of b[3], all of b[4] and the top 3 bits of
    // b[5].
    const uint64_t frameLength = (uint64_t(b[3] & 3) << 11) | (uint64_t(b[4]) << 3) | (b[5] >> 5);
    if (frameLength <= headerLength) return std::nullopt;
    const unsigned channelConfig = ((b[2] & 1) << 2) | (b[3] >> 6);
    AudioFrameHeader h;
    h.frameLength = frameLength;
    h.headerLength = headerLength;
    h.sampleRate = kAacSampleRates[rateIndex];
    h.channels = channelConfig == 0 ? 2 : channelConfig == 7 ? 8 : channelConfig;
    // The low 2 bits of b[6] hold the raw data block count minus one, at 1024 samples per block.
    h.samples = ((b[6] & 3) + 1) * 1024;
    h.codec = CodecKind::Aac;
    const unsigned channelField = channelConfig == 0 ? 2 : channelConfig;
    // Packs object type (profile + 1, 5 bits), rate index (4 bits) and channel config (4 bits).
    // Example: LC profile 1, index 4, 2 channels gives 0x12 0x10.
    h.config = {static_cast<uint8_t>(((profile + 1) << 3) | (rateIndex >> 1)),
                static_cast<uint8_t>(((rateIndex & 1) << 7) | (channelField << 3))};
    h.configSize = 2;
    return h;
}

std::optional<AudioFrameHeader> parse_ac3_family(std::span<const uint8_t> b) {
    if (b.size() < 8 || b[0] != 0x0B || b[1] != 0x77) return std::nullopt;
    // bsid sits at the same place in both layouts: up to 10 is AC-3, 11 to 16 is E-AC-3.
    const unsigned bsid = b[5] >> 3;
    AudioFrameHeader h;
    if (bsid <= 10) {
        const unsigned fscod = b[4] >> 6;
        const unsigned frmsizecod = b[4] & 0x3F;
        if (fscod == 3 || frmsizecod >= 38) return std::nullopt;
        // The bit stream information starts at byte 6, after bsid and bsmod; the 8-byte minimum
        // keeps the unchecked reads in range.
        BitCursor bits(b.subspan(6));
        const uint32_t acmod = *bits.read(3);
        // Mix levels and the surround mode sit between acmod and lfeon only for some modes.
        if ((acmod & 1) && acmod != 1) bits.skip(2);
        if (acmod & 4) bits.skip(2);
        if (acmod == 2) bits.skip(2);
        const uint32_t lfeon = *bits.read(1);  // at most 10 bits of the 16 available
        // Table entries are 16-bit words. Example: 48 kHz with frmsizecod 8 is 128 words, or 256
        // bytes.
        h.frameLength = 2u * kAc3FrameWords[fscod][frmsizecod];
        h.sampleRate = kAc3Rates[fscod];
        h.channels = kAc3ModeChannels[acmod] + lfeon;
        h.samples = 1536;
        h.codec = CodecKind::Ac3;
        return h;
    }
    if (bsid > 16) return std::nullopt;
    // E-AC-3 fields start right after the sync word.
    BitCursor bits(b.subspan(2));
    uint32_t strmtyp = 0, substreamid = 0, frmsiz = 0, fscod = 0, rateOrBlocks = 0, acmod = 0, lfeon = 0;
    bits.read(2, strmtyp);
    bits.read(3, substreamid);
    bits.read(11, frmsiz);
    bits.read(2, fscod);
    bits.read(2, rateOrBlocks);  // fscod2 when fscod is 3, else numblkscod
    bits.read(3, acmod);
    bits.read(1, lfeon);  // 24 bits of the 48 available
    if (fscod == 3) {
        if (rateOrBlocks == 3) return std::nullopt;
        h.sampleRate = kEac3ReducedRates[rateOrBlocks];
        // Reduced-rate streams always carry six blocks of 256 samples.
        h.samples = 1536;
    } else {
        constexpr uint32_t kBlocks[4] = {1, 2, 3, 6};
        h.sampleRate = kAc3Rates[fscod];
        // Example: numblkscod 3 means 6 blocks, so 1536 samples.
        h.samples = 256 * kBlocks[rateOrBlocks];
    }
    // frmsiz counts 16-bit words minus one.
    h.frameLength = (uint64_t(frmsiz) + 1) * 2;
    h.channels = kAc3ModeChannels[acmod] + lfeon;
    h.codec = CodecKind::Eac3;
    return h;
}

// Consumes GASpecificConfig up to the point where a program_config_element would begin; the 14
// skipped bits are coreCoderDelay. Answers false when bits run out.
bool skip_ga_specific_config(BitCursor& bits) {
    uint32_t frameLengthFlag = 0, dependsOnCoreCoder = 0, extensionFlag = 0;
    if (!bits.read(1, frameLengthFlag) || !bits.read(1, dependsOnCoreCoder)) return false;
    if (dependsOnCoreCoder && !bits.skip(14)) return false;
    return bits.read(1, extensionFlag);
}

// Object types whose AudioSpecificConfig carries a GASpecificConfig, so a PCE may follow when the
// channel configuration is 0.
bool carries_ga_specific_config(uint32_t objectType) {
    switch (objectType) {
        case 1: case 2: case 3: case 4: case 6: case 7: case 17:
        case 19: case 20: case 21: case 22: case 23:
            return true;
        default:
            return false;
    }
}

}  // namespace

// The values match what each parser reads. ADTS needs 7 even with a CRC, because the CRC is never
// read. LATM has no header parser here.
size_t audio_header_min_bytes(CodecKind streamKind) {
    switch (streamKind) {
        case CodecKind::Mp2: case CodecKind::Mp3: return 4;
        case CodecKind::Aac: return 7;
        case CodecKind::Ac3: case CodecKind::Eac3: return 8;
        case CodecKind::AacLatm: return 3;
        default: return 0;
    }
}

// The default branch covers MPEG audio and ADTS, which share the 11 set sync bits; the parsers
// tell them apart.
bool audio_sync_at(CodecKind streamKind, uint8_t first, uint8_t second) {
    switch (streamKind) {
        case CodecKind::Ac3: case CodecKind::Eac3: return first == 0x0B && second == 0x77;
        case CodecKind::AacLatm: return first == 0x56 && (second & 0xE0) == 0xE0;
        default: return first == 0xFF && (second & 0xE0) == 0xE0;
    }
}

std::optional<AudioFrameHeader> parse_audio_frame_header(CodecKind streamKind, std::span<const uint8_t> bytes) {
    switch (streamKind) {
        case CodecKind::Mp2: case CodecKind::Mp3: return parse_mpeg_audio(bytes);
        case CodecKind::Aac: return parse_adts(bytes);
        case CodecKind::Ac3: case CodecKind::Eac3: return parse_ac3_family(bytes);
        default: return std::nullopt;
    }
}

// Escape value 31 extends the type with 6 more bits. Example: 31 followed by 3 gives 35.
bool read_object_type(BitCursor& bits, uint32_t& objectType) {
    BitCursor probe = bits;
    uint32_t value = 0;
    if (!probe.read(5, value)) return false;
    if (value == 31) {
        uint32_t escaped = 0;
        if (!probe.read(6, escaped)) return false;
        value = 32 + escaped;
    }
    bits = probe;
    objectType = value;
    return true;
}

bool read_sampling_index(BitCursor& bits, uint32_t& samplingIndex) {
    BitCursor probe = bits;
    uint32_t value = 0;
    if (!probe.read(4, value)) return false;
    // Index 15 is followed by an explicit 24-bit frequency, which is skipped; the index itself
    // stays 15.
    if (value == 15 && !probe.skip(24)) return false;
    bits = probe;
    samplingIndex = value;
    return true;
}

bool skip_latm_audio_config(BitCursor& bits) {
    BitCursor probe = bits;
    uint32_t objectType = 0, samplingIndex = 0, channelConfig = 0;
    if (!read_object_type(probe, objectType) || !read_sampling_index(probe, samplingIndex)) return false;
    if (!probe.read(4, channelConfig)) return false;
    // SBR and PS configs repeat a sampling index and an object type, and the inner type replaces
    // the outer one.
    if (objectType == 5 || objectType == 29) {
        uint32_t extensionIndex = 0;
        if (!read_sampling_index(probe, extensionIndex) || !read_object_type(probe, objectType)) return false;
    }
    // Only object types 1 to 4 with a nonzero channel configuration are accepted.
    if (channelConfig == 0 || objectType < 1 || objectType > 4) return false;
    if (!skip_ga_specific_config(probe)) return false;
    bits = probe;
    return true;
}

std::optional<uint32_t> pce_channel_count(BitCursor& bits) {
    uint32_t front = 0, side = 0, back = 0, lfe = 0, assoc = 0, cc = 0, flag = 0;
    // Skips element_instance_tag, object_type and sampling_frequency_index.
    if (!bits.skip(4 + 2 + 4)) return std::nullopt;
    if (!bits.read(4, front) || !bits.read(4, side) || !bits.read(4, back) || !bits.read(2, lfe) ||
        !bits.read(3, assoc) || !bits.read(4, cc))
        return std::nullopt;
    for (unsigned mixdownBits : {4u, 4u, 3u}) {  // mono, stereo, matrix mixdown
        if (!bits.read(1, flag)) return std::nullopt;
        if (flag && !bits.skip(mixdownBits)) return std::nullopt;
    }
    // LFE elements count one channel each; the assoc and cc counts are read but add none. Example:
    // one pair, one single and one LFE give 4.
    uint32_t channels = lfe;
    for (uint32_t i = 0; i < front + side + back; ++i) {
        uint32_t isPair = 0;
        if (!bits.read(1, isPair) || !bits.skip(4)) return std::nullopt;
        channels += isPair ? 2 : 1;
    }
    return channels;
}

// ok stays false on any failure, even when sampleRate was already filled in.
AudioSpecificConfigInfo parse_audio_specific_config(std::span<const uint8_t> bytes) {
    BitCursor bits(bytes);
    AudioSpecificConfigInfo info;
    uint32_t objectType = 0, rateIndex = 0, channelConfig = 0;
    if (!read_object_type(bits, objectType) || !bits.read(4, rateIndex)) return info;
    if (rateIndex == 15) {
        // A zero explicit frequency describes no stream at all; it would time every frame at zero.
        if (!bits.read(24, info.sampleRate) || info.sampleRate == 0) return info;
    } else if (rateIndex >= 13) {
        return info;
    } else {
        info.sampleRate = kAacSampleRates[rateIndex];
    }
    if (!bits.read(4, channelConfig)) return info;
    if (channelConfig == 7) {
        info.channels = 8;
    } else if (channelConfig != 0) {
        info.channels = channelConfig;
    } else if (carries_ga_specific_config(objectType)) {
        if (!skip_ga_specific_config(bits)) return info;
        // A missing or truncated PCE falls back to stereo.
        info.channels = pce_channel_count(bits).value_or(2);
    } else {
        info.channels = 2;
    }
    // A PCE with no elements would report 0 channels, so the count is raised to 1.
    if (info.channels == 0) info.channels = 1;
    info.ok = true;
    return info;
}

EsFrame audio_frame(const AudioFrameHeader& header, std::span<const uint8_t> bytes, int64_t pts) {
    EsFrame frame;
    const std::span<const uint8_t> payload =
        bytes.subspan(header.headerLength, header.frameLength - header.headerLength);
    frame.data.assign(payload.begin(), payload.end());
    const std::span<const uint8_t> config = header.config_bytes();
    frame.extra.assign(config.begin(), config.end());
    frame.pts = frame.dts = pts;
    frame.sample_rate = header.sampleRate;
    frame.channels = header.channels;
    frame.samples = header.samples;
    frame.kind = 0;
    // Each audio frame is a keyframe, and its DTS equals its PTS.
    frame.keyframe = 1;
    frame.codec = header.codec;
    return frame;
}

}  // namespace es
