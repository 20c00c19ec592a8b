// MPEG-2 and AVS video: whole PES payloads become one picture each; new sequence headers
// become new parameter-set groups of the builder.
#include <algorithm>
#include <numeric>

#include "demux/video.h"

namespace video {

namespace {

// Window for leading pictures in 90 kHz ticks: one second plus one tick.
constexpr int64_t kLeadingPictureWindow = 90001;

struct RateCode {
    uint32_t numerator;
    uint32_t denominator;
};
// Indexed by frame-rate code; entry 0 is never used, since frame_rate rejects code 0.
constexpr RateCode kRateCodes[14] = {
    {0, 1},         {24000000, 1001}, {24000, 1},  {25000, 1},  {30000000, 1001}, {30000, 1},  {50000, 1},
    {60000000, 1001}, {60000, 1},     {100000, 1}, {120000, 1}, {200000, 1},      {240000, 1}, {300000, 1},
};

// Start-code units up to (not including) the first slice, as the scan of each format needs them.
std::vector<Bytes> start_code_units(Bytes payload, uint8_t firstSlice, uint8_t lastSlice) {
    const es::NalRangeList split = es::split_start_codes(payload);
    std::vector<Bytes> units;
    for (size_t i = 0; i < split.offsets.size(); ++i) {
        const size_t begin = size_t(split.offsets[i]);
        const size_t end = i + 1 < split.offsets.size() ? size_t(split.offsets[i + 1]) - 3 : payload.size();
        if (begin >= end) continue;
        Bytes unit = payload.subspan(begin, end - begin);
        // Scanning stops at the first slice, whose start-code byte falls in [firstSlice,
        // lastSlice]; headers after it are not collected.
        if (unit[0] >= firstSlice && unit[0] <= lastSlice) break;
        size_t length = unit.size();
        while (length > 0 && unit[length - 1] == 0) --length;
        if (length == 0) continue;
        units.push_back(unit.first(length));
    }
    return units;
}

// The first n bytes of a unit, missing ones as 0.
std::vector<uint8_t> padded(Bytes unit, size_t n) {
    // Keeps the fixed-offset header reads below in bounds for short units.
    std::vector<uint8_t> out(n, 0);
    std::copy_n(unit.begin(), std::min(n, unit.size()), out.begin());
    return out;
}

void set_aspect(ParamSetGroup& group, uint32_t code) {
    uint32_t w = group.width, h = group.height;
    // Aspect codes become a sample aspect ratio from the reduced picture size, e.g. 720x576
    // reduces to 5:4, and code 2 gives 4*4 : 3*5 = 16:15. Unknown codes give 0:0.
    const uint32_t divisor = std::gcd(w, h);
    if (divisor != 0) w /= divisor, h /= divisor;
    switch (code) {
        case 1: group.sarWidth = 1, group.sarHeight = 1; break;
        case 2: group.sarWidth = 4 * h, group.sarHeight = 3 * w; break;
        case 3: group.sarWidth = 16 * h, group.sarHeight = 9 * w; break;
        case 4: group.sarWidth = 221 * h, group.sarHeight = 100 * w; break;
        default: group.sarWidth = 0, group.sarHeight = 0; break;
    }
}

uint32_t frame_rate(uint32_t code, uint32_t maxCode, uint64_t extensionN = 1, uint64_t extensionD = 1) {
    if (code < 1 || code > maxCode) return 0;
    // Rate in thousandths, scaled by the extension ratio, e.g. code 3 with no extension gives
    // 25000 * 1 / (1 * 1) = 25000. Code 0 or above maxCode gives 0.
    return uint32_t(extensionN * kRateCodes[code].numerator / (extensionD * kRateCodes[code].denominator));
}

void start_group(AccessUnitBuilder& builder, ParamSetGroup group) {
    take_param_group(builder);
    // The new group takes the next id and started is cleared, so nothing is emitted for it until a
    // keyframe.
    group.id = ++builder.groupCounter;
    builder.pending = std::move(group);
    builder.started = false;
}

// The shared start gate and recovery anchor. Answers whether the picture may be emitted.
bool pass_gate(AccessUnitBuilder& builder, bool keyframe, int64_t pts) {
    if (keyframe) {
        // There is no IDR exception here: any keyframe that starts output with a pts sets the
        // anchor. Whether output has started is checked by the callers.
        if (pts >= 0 && !builder.started) {
            builder.anchorSet = true;
            builder.anchorPts = pts;
        } else {
            builder.anchorSet = false;
        }
        builder.started = true;
        return true;
    }
    if (builder.anchorSet && pts >= 0 && pts < builder.anchorPts) {
        if (builder.anchorPts - pts < kLeadingPictureWindow) return false;
        builder.anchorSet = false;
    }
    return true;
}

void emit(AccessUnitBuilder& builder, CodecKind codec, int64_t pts, int64_t dts, Bytes payload, bool keyframe,
          FrameQueue& queue) {
    EsFrame frame;
    frame.data.assign(payload.begin(), payload.end());
    frame.pts = pts;
    frame.dts = dts;
    // Callers return before this when no group is pending, so the dereference always has a group.
    frame.format_version = builder.pending->id;
    frame.kind = 1;
    frame.keyframe = keyframe ? 1 : 0;
    frame.codec = codec;
    queue.push_back(std::move(frame));
}

bool same_bytes(const std::vector<uint8_t>& slot, Bytes unit) {
    return slot.size() == unit.size() && std::equal(slot.begin(), slot.end(), unit.begin());
}

}  // namespace

void mpeg2_frames(AccessUnitBuilder& builder, int64_t pts, int64_t dts, Bytes payload, bool damaged, FrameQueue& queue) {
    // Damaged payloads are dropped until output has started. Afterwards they never update the
    // sequence or count as keyframes.
    if (damaged && !builder.started) return;
    std::optional<Bytes> picture, sequence, extension;
    // Keeps the first picture header, the last sequence header and the first extension after a
    // sequence header whose top nibble is 1.
    for (const Bytes unit : start_code_units(payload, 0x01, 0xAF)) {
        if (unit[0] == 0x00) {
            if (!picture) picture = unit;
        } else if (unit[0] == 0xB3) {
            sequence = unit;
        } else if (unit[0] == 0xB5) {
            if (sequence && !extension && unit.size() >= 2 && (unit[1] >> 4) == 1) extension = unit;
        }
    }

    if (!damaged && sequence) {
        // A new group starts only when the sequence header or its extension differs byte for byte
        // from the stored ones; an absent extension matches only an empty slot.
        const bool sameExtension = extension ? same_bytes(builder.vpsSlot, *extension) : builder.vpsSlot.empty();
        if (!same_bytes(builder.spsSlot, *sequence) || !sameExtension) {
            const std::vector<uint8_t> h = padded(*sequence, 8);
            // Width is the 12 bits from byte 1 and height the next 12 bits, e.g. bytes 2D 02 40
            // give 720 and 576.
            uint32_t width = uint32_t(h[1]) * 16 + (h[2] >> 4);
            uint32_t height = uint32_t(h[2] & 0x0F) * 256 + h[3];
            const uint32_t aspectCode = h[4] >> 4;
            const uint32_t rateCode = h[4] & 0x0F;
            uint32_t profileLevel = 0, chromaFormat = 1, rateN = 0, rateD = 0;
            int progressive = -1;
            if (extension) {
                const std::vector<uint8_t> e = padded(*extension, 7);
                profileLevel = (e[1] & 0x0F) * 16u + (e[2] >> 4);
                progressive = (e[2] >> 3) & 1;
                // From bit 21: two bits of chroma format, the two high bits of width and of height
                // placed above bit 12, then a skip to the 2-bit and 5-bit rate extension values.
                bits::BitReader reader(e, 21);
                chromaFormat = *bits::read_bits(reader, 2);
                width |= *bits::read_bits(reader, 2) << 12;
                height |= *bits::read_bits(reader, 2) << 12;
                bits::skip_bits(reader, 12 + 1 + 8 + 1);
                rateN = *bits::read_bits(reader, 2);
                rateD = *bits::read_bits(reader, 5);
            }
            // A header with zero width or height is ignored and leaves the stored slots untouched.
            if (width != 0 && height != 0) {
                builder.spsSlot.assign(sequence->begin(), sequence->end());
                if (extension) builder.vpsSlot.assign(extension->begin(), extension->end());
                else builder.vpsSlot.clear();
                ParamSetGroup group;
                group.units.push_back(builder.spsSlot);
                if (extension) group.units.push_back(builder.vpsSlot);
                group.width = width;
                group.height = height;
                set_aspect(group, aspectCode);
                const uint32_t values[] = {2, width, height, profileLevel, chromaFormat};
                group.formatFingerprint = es::config_hash(values);
                // Without an extension the field mode is -1 and interlace stays unspecified (2).
                group.fieldMode = progressive < 0 ? -1 : (progressive ? 0 : 1);
                group.interlace = uint8_t(progressive < 0 ? 2 : (progressive ? 0 : 1));
                // The rate is scaled by (rateN+1)/(rateD+1), which is 1/1 without an extension;
                // only codes 1 to 8 are accepted.
                group.frameRate = frame_rate(rateCode, 8, uint64_t(rateN) + 1, uint64_t(rateD) + 1);
                group.codec = uint8_t(CodecKind::Mpeg2);
                start_group(builder, std::move(group));
            }
        }
    }
    if (!builder.pending) return;
    // A keyframe is an undamaged picture whose 3-bit coding type in byte 2 is 1.
    const bool keyframe = !damaged && picture && picture->size() >= 3 && ((*picture)[2] >> 3 & 7) == 1;
    // The gate also runs for payloads without a picture, so such a payload can clear the anchor
    // but yields no frame.
    if (!pass_gate(builder, keyframe, pts)) return;
    if (!picture || !builder.started) return;
    emit(builder, CodecKind::Mpeg2, pts, dts, payload, keyframe, queue);
}

void avs_frames(AccessUnitBuilder& builder, CodecKind codec, int64_t pts, int64_t dts, Bytes payload, bool damaged,
                FrameQueue& queue) {
    if (damaged && !builder.started) return;
    const bool avs2 = codec == CodecKind::Avs2;
    std::optional<Bytes> sequence;
    std::optional<uint8_t> pictureType;
    // The slice range starts at 0x00 here, so scanning stops at the first slice; the first picture
    // start code of either kind is kept.
    for (const Bytes unit : start_code_units(payload, 0x00, 0xAF)) {
        if (unit[0] == 0xB0) sequence = unit;
        else if ((unit[0] == 0xB3 || unit[0] == 0xB6) && !pictureType) pictureType = unit[0];
    }

    // A group starts only for a changed sequence header of at least two bytes; the extension slot
    // is not used for AVS.
    if (!damaged && sequence && !same_bytes(builder.spsSlot, *sequence) && sequence->size() >= 2) {
        const std::vector<uint8_t> h = padded(*sequence, 11);
        const uint32_t profile = h[1];
        const uint32_t level = h[2];
        // Fields are read from bit 24 on; AVS2 skips one extra bit after the progressive flag, and
        // three more before the aspect code for profile 0x22.
        bits::BitReader reader(h, 24);
        const uint32_t progressive = *bits::read_bits(reader, 1);
        if (avs2) bits::skip_bits(reader, 1);
        const uint32_t width = *bits::read_bits(reader, 14);
        const uint32_t height = *bits::read_bits(reader, 14);
        const uint32_t chromaFormat = *bits::read_bits(reader, 2);
        const uint32_t samplePrecision = *bits::read_bits(reader, 3);
        if (avs2 && profile == 0x22) bits::skip_bits(reader, 3);
        const uint32_t aspectCode = *bits::read_bits(reader, 4);
        const uint32_t rateCode = *bits::read_bits(reader, 4);
        if (width != 0 && height != 0) {
            builder.spsSlot.assign(sequence->begin(), sequence->end());
            ParamSetGroup group;
            group.units.push_back(builder.spsSlot);
            group.width = width;
            group.height = height;
            set_aspect(group, aspectCode);
            const uint32_t values[] = {avs2 ? 162u : 161u, width, height, profile, level, chromaFormat, samplePrecision};
            group.formatFingerprint = es::config_hash(values);
            // The progressive flag is always read, so the field mode is never unspecified.
            group.fieldMode = progressive ? 0 : 1;
            group.interlace = progressive ? 0 : 1;
            // AVS2 accepts rate codes up to 13 and AVS+ up to 8, with no extension scaling.
            group.frameRate = frame_rate(rateCode, avs2 ? 13 : 8);
            group.codec = uint8_t(codec);
            start_group(builder, std::move(group));
        }
    }
    if (!builder.pending) return;
    // Only a 0xB3 picture in a payload that also carries a sequence header counts as a keyframe.
    const bool keyframe = !damaged && pictureType == 0xB3 && sequence.has_value();
    if (!pass_gate(builder, keyframe, pts)) return;
    if (!pictureType || !builder.started) return;
    emit(builder, codec, pts, dts, payload, keyframe, queue);
}

}  // namespace video
