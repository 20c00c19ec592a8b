/*
 * Converts H.264 and H.265 NAL units into length-prefixed elementary-stream frames, and parses the
 * audio headers and codec configuration records around them. A caller-owned VideoBuilder carries
 * state across calls: the parameter sets seen so far, a group counter, the current group, and
 * whether a key frame has started it. push_length_prefixed_sample and push_nal_list both go
 * through push_units. push_units learns parameter sets, opens a new group when they change, and
 * queues frames only from the first key frame of a group on. The remaining functions decode
 * AudioSpecificConfig, ADTS and MPEG audio headers, and extract parameter sets and the NAL length
 * size from avcC and hvcC records.
 */
#include "pull_media.h"

#include <algorithm>

namespace pull_media {
namespace {

bool is_h264(CodecKind codec) { return codec == CodecKind::H264; }

// H.264 keeps the type in the low 5 bits of the first byte, and H.265 in bits 1–6. nal must not be
// empty, which push_units ensures by skipping empty units.
unsigned nal_type(CodecKind codec, Bytes nal) {
    return is_h264(codec) ? (nal[0] & 0x1F) : ((nal[0] >> 1) & 0x3F);
}

// Learns a parameter set; answers true when it changed what the builder knew.
bool learn(VideoBuilder& b, CodecKind codec, Bytes nal) {
    // One SPS slot (and for H.265 one VPS slot) is kept and replaced when the new unit differs.
    // Every other type reaching here goes to ppsList, which holds up to six distinct entries and
    // drops the oldest when a seventh arrives.
    const unsigned type = nal_type(codec, nal);
    auto replace = [&](std::vector<uint8_t>& slot) {
        if (std::equal(slot.begin(), slot.end(), nal.begin(), nal.end())) return false;
        slot.assign(nal.begin(), nal.end());
        return true;
    };
    if (is_h264(codec)) {
        if (type == 7) return replace(b.sps);
    } else {
        if (type == 32) return replace(b.vps);
        if (type == 33) return replace(b.sps);
    }
    for (const auto& pps : b.ppsList)
        if (std::equal(pps.begin(), pps.end(), nal.begin(), nal.end())) return false;
    b.ppsList.emplace_back(nal.begin(), nal.end());
    if (b.ppsList.size() > 6) b.ppsList.erase(b.ppsList.begin());
    return true;
}

// H.264 types 7 and 8 (SPS, PPS) and H.265 types 32–34 (VPS, SPS, PPS).
bool is_parameter_set(CodecKind codec, unsigned type) {
    return is_h264(codec) ? (type == 7 || type == 8) : (type >= 32 && type <= 34);
}

// Access unit delimiters, end of sequence, end of stream and filler data (H.264 9–12, H.265 35–38)
// are left out of frames.
bool is_dropped(CodecKind codec, unsigned type) {
    return is_h264(codec) ? (type >= 9 && type <= 12) : (type >= 35 && type <= 38);
}

// IDR (type 5) for H.264 and the IRAP range 16–21 for H.265 count as key.
bool is_key(CodecKind codec, unsigned type) {
    return is_h264(codec) ? type == 5 : (type >= 16 && type <= 21);
}

void push_units(VideoBuilder& b, CodecKind codec, int64_t pts, int64_t dts, const std::vector<Bytes>& nals,
                FrameQueue& queue) {
    bool changed = false;
    bool key = false;
    size_t total = 0;
    for (const auto& nal : nals) {
        if (nal.empty()) continue;
        // Four extra bytes per unit reserve room for the length prefix written below.
        total += nal.size() + 4;
        const unsigned type = nal_type(codec, nal);
        if (is_parameter_set(codec, type)) changed |= learn(b, codec, nal);
        key |= is_key(codec, type);
    }
    const bool complete = !b.sps.empty() && !b.ppsList.empty() && (is_h264(codec) || !b.vps.empty());
    // A new group opens only when a set changed and the full set is known: an SPS, a PPS, and for
    // H.265 a VPS. Output then pauses until a key frame, so each group starts on one.
    if (changed && complete) {
        b.pendingGroup = ++b.groupCounter;
        b.started = false;
    }
    if (b.pendingGroup == 0) return;
    // started is set before the check, so the key frame that opens a group is emitted itself. An
    // access unit carrying both new sets and an IDR opens the group and resumes output at once.
    // Frames arriving before any complete group are dropped.
    if (key) b.started = true;
    if (!b.started) return;
    EsFrame frame;
    frame.data.reserve(total);
    for (const auto& nal : nals) {
        if (nal.empty()) continue;
        const unsigned type = nal_type(codec, nal);
        if (is_parameter_set(codec, type) || is_dropped(codec, type)) continue;
        const auto n = static_cast<uint32_t>(nal.size());
        // Each unit gets a 4-byte big-endian length, so a 0x1234-byte unit is preceded by 00 00 12
        // 34.
        frame.data.insert(frame.data.end(), {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                                             static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
        frame.data.insert(frame.data.end(), nal.begin(), nal.end());
    }
    // Access units made only of parameter sets or dropped types produce no frame.
    if (frame.data.empty()) return;
    frame.pts = pts;
    frame.dts = dts;
    // format_version is the group number, which rises each time a changed and complete set of
    // parameter sets is learned.
    frame.format_version = b.pendingGroup;
    frame.kind = 1;
    frame.keyframe = key ? 1 : 0;
    frame.codec = codec;
    queue.push_back(std::move(frame));
}

// Byte reader over a span. Reads that would pass the end return nullopt without moving pos.
struct Cursor {
    Bytes bytes;
    size_t pos = 0;
    size_t left() const { return bytes.size() - pos; }
    // Big-endian value of n bytes; n must be at most 4 for the result to fit.
    std::optional<uint32_t> be(size_t n) {
        if (left() < n) return std::nullopt;
        uint32_t v = 0;
        for (size_t i = 0; i < n; ++i) v = (v << 8) | bytes[pos + i];
        pos += n;
        return v;
    }
    std::optional<Bytes> take(size_t n) {
        if (left() < n) return std::nullopt;
        Bytes out = bytes.subspan(pos, n);
        pos += n;
        return out;
    }
};

// Most-significant-bit-first reader. A read past the last bit returns nullopt and leaves bit
// unchanged.
struct BitCursor {
    Bytes bytes;
    size_t bit = 0;
    std::optional<uint32_t> read(unsigned n) {
        if (bit + n > bytes.size() * 8) return std::nullopt;
        uint32_t v = 0;
        for (unsigned i = 0; i < n; ++i, ++bit) v = (v << 1) | ((bytes[bit / 8] >> (7 - bit % 8)) & 1);
        return v;
    }
};

// Sampling-frequency table indexed by the 4-bit AAC frequency index. Indexes 13 and 14 have no
// entry, and 15 means an explicit rate.
constexpr uint32_t kAacRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                    22050, 16000, 12000, 11025, 8000,  7350};

}  // namespace

bool has_pending_group(const VideoBuilder& builder) { return builder.pendingGroup != 0; }

// Everything except groupCounter and pictureSplit is cleared. Group numbers therefore keep rising
// across resets, and output again waits for a full parameter set and a key frame.
void reset_builder(VideoBuilder& builder) {
    const uint32_t counter = builder.groupCounter;
    const bool split = builder.pictureSplit;
    builder = VideoBuilder{};
    builder.groupCounter = counter;
    builder.pictureSplit = split;
}

void push_length_prefixed_sample(VideoBuilder& builder, CodecKind codec, int64_t pts, int64_t dts,
                                 Bytes sample, size_t lengthSize, FrameQueue& queue) {
    // Length fields of 1 to 4 bytes are accepted; any other size queues nothing.
    if (lengthSize == 0 || lengthSize > 4) return;
    std::vector<Bytes> nals;
    Cursor c{sample};
    while (c.left() >= lengthSize) {
        // The loop condition leaves at least lengthSize bytes, so be() has a value here. A unit
        // longer than what remains ends the scan and keeps the units before it. Zero-length units
        // are skipped.
        const uint32_t length = *c.be(lengthSize);
        auto nal = c.take(length);
        if (!nal) break;
        if (length) nals.push_back(*nal);
    }
    push_units(builder, codec, pts, dts, nals, queue);
}

void push_nal_list(VideoBuilder& builder, CodecKind codec, int64_t pts, int64_t dts,
                   const std::vector<Bytes>& nals, FrameQueue& queue) {
    push_units(builder, codec, pts, dts, nals, queue);
}

void flush_builder(VideoBuilder&, FrameQueue&) {}

// Reads the object type (5 bits, plus 6 more when it is 31), the frequency index, an optional
// 24-bit explicit rate, and the channel configuration. Indexes 13 and 14 give rate 0 and fail like
// a short buffer. Channel configuration 7 means 8 channels, and 0 is taken as 2. Example: 0x11
// 0x90 gives object type 2, index 3 (48000 Hz) and 2 channels.
AudioConfig parse_audio_specific_config(Bytes config) {
    BitCursor r{config};
    auto objectType = r.read(5);
    if (!objectType) return {};
    if (*objectType == 31 && !r.read(6)) return {};
    auto index = r.read(4);
    if (!index) return {};
    uint32_t rate = 0;
    if (*index == 15) {
        auto explicitRate = r.read(24);
        if (!explicitRate) return {};
        rate = *explicitRate;
    } else if (*index < 13) {
        rate = kAacRates[*index];
    }
    auto channelConfig = r.read(4);
    if (!channelConfig || rate == 0) return {};
    uint32_t channels = *channelConfig == 7 ? 8 : *channelConfig;
    if (channels == 0) channels = 2;
    return {true, rate, channels};
}

std::optional<AudioFrameHeader> parse_audio_frame_header(CodecKind kind, Bytes b) {
    AudioFrameHeader h;
    if (kind == CodecKind::Aac) {
        // ADTS needs all 12 sync bits set and the layer bits zero; ID and protection_absent may
        // take either value. With protection_absent set there is no CRC and the header is 7 bytes;
        // otherwise it is 9.
        if (b.size() < 7 || b[0] != 0xFF || (b[1] & 0xF6) != 0xF0) return std::nullopt;
        const unsigned index = (b[2] >> 2) & 0x0F;
        if (index >= 13) return std::nullopt;
        h.headerLength = (b[1] & 1) ? 7 : 9;
        // The 13-bit frame length spans bytes 3–5 and includes the header, so it must be larger
        // than the header.
        h.frameLength = ((b[3] & 3u) << 11) | (b[4] << 3) | (b[5] >> 5);
        if (h.frameLength <= h.headerLength) return std::nullopt;
        const unsigned channelConfig = ((b[2] & 1u) << 2) | (b[3] >> 6);
        h.channels = channelConfig == 0 ? 2 : channelConfig == 7 ? 8 : channelConfig;
        // Each raw data block holds 1024 samples, and the low two bits of byte 6 give the block
        // count minus one.
        h.samples = ((b[6] & 3u) + 1) * 1024;
        h.sampleRate = kAacRates[index];
        const unsigned profile = b[2] >> 6;
        const unsigned channelField = channelConfig == 0 ? 2 : channelConfig;
        // Builds a two-byte AudioSpecificConfig from object type profile + 1, the frequency index
        // and the channel field. LC (profile 1) at 44100 Hz (index 4) in stereo gives 0x12 0x10.
        h.config = {static_cast<uint8_t>(((profile + 1) << 3) | (index >> 1)),
                    static_cast<uint8_t>(((index & 1) << 7) | (channelField << 3))};
        h.codec = CodecKind::Aac;
        return h;
    }
    if (kind == CodecKind::Mp2 || kind == CodecKind::Mp3) {
        // Needs 11 sync bits. Version 1 is reserved, and layer value 3 (Layer I) is rejected,
        // leaving 1 for Layer III and 2 for Layer II.
        if (b.size() < 4 || b[0] != 0xFF || b[1] < 0xE0) return std::nullopt;
        const unsigned version = (b[1] >> 3) & 3;
        const unsigned layer = (b[1] >> 1) & 3;
        if (version == 1 || (layer != 1 && layer != 2)) return std::nullopt;
        const unsigned bitrateIndex = b[2] >> 4;
        const unsigned rateIndex = (b[2] >> 2) & 3;
        if (bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3) return std::nullopt;
        static constexpr uint16_t kL2[15] = {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384};
        static constexpr uint16_t kL3[15] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
        static constexpr uint16_t kV2[15] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
        const bool mpeg1 = version == 3;
        // MPEG-1 has separate Layer II and Layer III bitrate tables, while MPEG-2 and 2.5 share
        // one. The sample rate halves for version 2 and quarters for version 0 (MPEG-2.5).
        const uint32_t kbps = !mpeg1 ? kV2[bitrateIndex] : layer == 2 ? kL2[bitrateIndex] : kL3[bitrateIndex];
        static constexpr uint32_t kRates[3] = {44100, 48000, 32000};
        h.sampleRate = kRates[rateIndex] / (mpeg1 ? 1 : version == 2 ? 2 : 4);
        const bool half = !mpeg1 && layer == 1;
        h.samples = half ? 576 : 1152;
        // Layer III outside MPEG-1 has 576 samples, so its slot factor is 72 instead of 144, and
        // the padding bit adds one byte. MPEG-1 Layer III at 128 kbps and 44100 Hz gives 144 *
        // 128000 / 44100 = 417 bytes.
        h.frameLength = (half ? 72u : 144u) * kbps * 1000 / h.sampleRate + ((b[2] >> 1) & 1);
        // Channel mode 3 is mono; every other mode counts as two channels.
        h.channels = (b[3] >> 6) == 3 ? 1 : 2;
        h.codec = layer == 2 ? CodecKind::Mp2 : CodecKind::Mp3;
        return h;
    }
    return std::nullopt;
}

// In avcC, the low bits of byte 4 give the NAL length size minus one, and byte 5 gives the SPS
// count in its low 5 bits. A PPS count byte follows the SPSs, and each set is a 16-bit length plus
// its bytes. A record shorter than 5 bytes keeps defaultLengthSize with lengthSizePresent false. A
// truncated record keeps the sets read so far, with complete false.
ConfigRecord parse_avcc(Bytes record, size_t defaultLengthSize) {
    ConfigRecord out;
    out.lengthSize = defaultLengthSize;
    if (record.size() < 5) return out;
    out.lengthSizePresent = true;
    out.lengthSize = (record[4] & 3) + 1;
    Cursor c{record, 5};
    auto readSets = [&](uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) {
            auto length = c.be(2);
            if (!length) return false;
            auto nal = c.take(*length);
            if (!nal) return false;
            out.nals.push_back(*nal);
        }
        return true;
    };
    auto spsCount = c.be(1);
    if (!spsCount || !readSets(*spsCount & 0x1F)) return out;
    auto ppsCount = c.be(1);
    if (!ppsCount) return out;
    out.complete = readSets(*ppsCount);
    return out;
}

// An hvcC record has 22 fixed bytes, with the length size in the low bits of byte 21, then an
// array count. Each array holds a type byte (skipped), a 16-bit unit count and length-prefixed
// units, and units of every type are collected. complete is set only when all arrays are read.
ConfigRecord parse_hvcc(Bytes record, size_t defaultLengthSize) {
    ConfigRecord out;
    out.lengthSize = defaultLengthSize;
    if (record.size() < 22) return out;
    out.lengthSizePresent = true;
    out.lengthSize = (record[21] & 3) + 1;
    Cursor c{record, 22};
    auto arrays = c.be(1);
    if (!arrays) return out;
    for (uint32_t a = 0; a < *arrays; ++a) {
        if (!c.be(1)) return out;
        auto count = c.be(2);
        if (!count) return out;
        for (uint32_t i = 0; i < *count; ++i) {
            auto length = c.be(2);
            if (!length) return out;
            auto nal = c.take(*length);
            if (!nal) return out;
            out.nals.push_back(*nal);
        }
    }
    out.complete = true;
    return out;
}

InnerTsPtr new_inner_ts() { return std::make_unique<InnerTs>(); }

void inner_ts_feed(InnerTs&, Bytes) {}

FrameQueue& inner_ts_frames(InnerTs& ts) { return ts.frames; }

}  // namespace pull_media
