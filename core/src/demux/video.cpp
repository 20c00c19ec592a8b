/*
 * Turns H.264 and H.265 access units into length-prefixed frames on a FrameQueue, each tagged with
 * the id of the builder's pending parameter-set group. Annex B data, length-prefixed samples and
 * ready NAL lists are each delimited into units and meet in push_units. That function learns
 * parameter-set units into the builder's slots, calling params::remember on a change. It also
 * offers SEI to the caption reader, decides keyframes and applies the start gate and
 * leading-picture window. Frames leave whole, or one per picture through emit_pictures and
 * build_sample when picture splitting is on, and queue_frame joins two field pictures by holding
 * the first. take_param_group archives groups, find_group looks them up, and reset_builder keeps
 * archive, key, caption and split settings.
 */
#include "demux/video.h"

#include <algorithm>

#include "demux/params.h"

namespace video {

namespace {

constexpr int64_t kLeadingPictureWindow = 90001;  // one second at 90 kHz, plus one tick

bool is_h264(CodecKind codec) { return codec == CodecKind::H264; }

// The H.264 NAL type is the low five bits of the header byte; every caller here skips empty units
// first.
unsigned h264_type(Bytes unit) { return unit[0] & 0x1F; }
// H.265 keeps the NAL type in bits 1 to 6 of the first header byte, e.g. a first byte of 0x40
// gives 32.
unsigned h265_type(Bytes unit) { return (unit[0] >> 1) & 0x3F; }
// Base layer means the layer-id bit of the first byte is clear and the second byte is at most 7,
// so its top five bits are zero; a unit shorter than two bytes never counts.
bool h265_base_layer(Bytes unit) { return unit.size() >= 2 && (unit[0] & 1) == 0 && unit[1] <= 7; }

void append_length_prefixed(std::vector<uint8_t>& out, Bytes unit) {
    const uint32_t length = uint32_t(unit.size());
    // Four-byte big-endian length, e.g. a 300-byte unit is preceded by 00 00 01 2C.
    const uint8_t prefix[4] = {uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length)};
    out.insert(out.end(), prefix, prefix + 4);
    out.insert(out.end(), unit.begin(), unit.end());
}

// Units that carry parameter sets or stream structure, never written into an H.264 sample.
bool h264_unit_left_out(Bytes unit) {
    const unsigned type = h264_type(unit);
    return type >= 7 && type <= 12;
}

// Whether two repetitions of a parameter set only differ in bits that may change between them.
bool same_parameter_set(Bytes stored, Bytes unit, size_t headerLength) {
    // Different sizes, or a unit no longer than its header, never match. With a one-byte header
    // the bits under 0x60 of the first byte are ignored; with a two-byte header the low three bits
    // of the second byte are ignored.
    if (stored.size() != unit.size() || unit.size() <= headerLength) return false;
    if (headerLength == 1) {
        return (stored[0] & 0x9F) == (unit[0] & 0x9F) && std::equal(stored.begin() + 1, stored.end(), unit.begin() + 1);
    }
    return stored[0] == unit[0] && (stored[1] & 0xF8) == (unit[1] & 0xF8) &&
           std::equal(stored.begin() + 2, stored.end(), unit.begin() + 2);
}

std::vector<uint8_t> normalised_copy(Bytes unit, size_t headerLength) {
    std::vector<uint8_t> copy(unit.begin(), unit.end());
    // For two-byte headers the low three bits of the second byte are stored as 001, so a stored
    // copy does not depend on those bits of the repetition it came from; one-byte-header copies
    // stay as received.
    if (headerLength == 2 && copy.size() >= 3) copy[1] = uint8_t((copy[1] & 0xF8) | 0x01);
    return copy;
}

// PPS id read straight from the unit's bytes, escapes left in place.
std::optional<uint32_t> pps_id(Bytes unit, size_t headerLength) {
    // A unit holding only its header yields no id, and store_pps then ignores it.
    if (unit.size() <= headerLength) return std::nullopt;
    bits::BitReader reader(unit.subspan(headerLength));
    return bits::read_ue(reader);
}

Bytes trim_trailing_zeros(Bytes unit) {
    size_t length = unit.size();
    while (length > 0 && unit[length - 1] == 0) --length;
    return unit.first(length);
}

// Each unit runs from its offset to three bytes before the next offset, which removes the next
// three-byte start code, or to the end of the data for the last one. A fourth leading zero of a
// longer start code falls to the zero trim. Only indices in [split.first, split.end) are taken,
// and units empty after trimming are skipped.
std::vector<Bytes> annexb_units(const es::NalRangeList& split) {
    std::vector<Bytes> units;
    units.reserve(split.end - split.first);
    for (size_t i = split.first; i < split.end && i < split.offsets.size(); ++i) {
        const uint64_t begin = split.offsets[i];
        uint64_t end = split.data.size();
        if (i + 1 < split.offsets.size()) end = split.offsets[i + 1] - 3;
        if (begin >= end) continue;
        const Bytes unit = trim_trailing_zeros(split.data.subspan(size_t(begin), size_t(end - begin)));
        if (!unit.empty()) units.push_back(unit);
    }
    return units;
}

// Captions: SEI units are probed for caption data while the budget lasts, and decoded while
// the caption track is selected. Without a decode time the caption reader orders by pts alone.
void offer_caption_sei(AccessUnitBuilder& builder, Bytes sei, size_t headerLength, int64_t pts, int64_t dts) {
    // Once the probe budget reads zero, units are offered only when captions are both selected and
    // found. A negative dts is passed as all ones.
    const bool wanted = builder.captionProbeBudget != 0 || (builder.captionsSelected && builder.captionsFound);
    if (!wanted) return;
    cc608::feed_sei(builder, sei, headerLength, pts, dts < 0 ? ~uint64_t(0) : uint64_t(dts));
}

// One access unit, already delimited into NAL units.
void push_units(AccessUnitBuilder& builder, CodecKind codec, int64_t pts, int64_t dts, std::span<const Bytes> units,
                size_t sizeHint, FrameQueue& queue) {
    const bool h264 = is_h264(codec);
    // Splitting applies to H.264 only; when on, no sample is built during the scan, and it is
    // built after gating from the whole unit list instead.
    const bool split = builder.pictureSplit && h264;
    std::vector<uint8_t> sample;
    if (!split) sample.reserve(sizeHint + 16);
    std::vector<Bytes> slices;
    // keyUnit records an IDR slice, a recovery-point SEI or an H.265 base-layer unit of type 16 to
    // 21; changed records a parameter set that differed from the stored one; content records that
    // at least one unit would be written.
    bool keyUnit = false;
    bool spsPresent = false;
    bool changed = false;
    bool content = false;
    bool idrSlice = false;

    for (const Bytes unit : units) {
        if (unit.empty()) continue;
        bool written = true;
        if (h264) {
            switch (h264_type(unit)) {
                case 1:
                    slices.push_back(unit);
                    break;
                case 5:
                    slices.push_back(unit);
                    builder.idrSeen = true;
                    idrSlice = true;
                    keyUnit = true;
                    break;
                case 6:
                    if (es::has_recovery_point_sei(unit)) keyUnit = true;
                    offer_caption_sei(builder, unit, 1, pts, dts);
                    break;
                case 7:
                    // Damaged input still marks the SPS as present but never replaces stored
                    // parameter sets, so damaged bytes are not learnt.
                    if (!builder.damagedInput) changed |= replace_parameter_set(builder.spsSlot, unit, 1);
                    spsPresent = true;
                    written = false;
                    break;
                case 8:
                    if (!builder.damagedInput) changed |= store_pps(builder.ppsList, unit, 1);
                    written = false;
                    break;
                case 9: case 10: case 11: case 12:
                    written = false;
                    break;
                default:
                    break;
            }
        } else {
            const unsigned type = h265_type(unit);
            // H.265 learning additionally needs a base-layer unit of at least three bytes.
            const bool learnable = !builder.damagedInput && unit.size() >= 3 && h265_base_layer(unit);
            if (type == 32 || type == 33) {
                if (learnable) changed |= replace_parameter_set(type == 32 ? builder.vpsSlot : builder.spsSlot, unit, 2);
                written = false;
            } else if (type == 34) {
                if (learnable) changed |= store_pps(builder.ppsList, unit, 2);
                written = false;
            } else if (type >= 35 && type <= 38) {
                written = false;
            } else if (type == 39) {
                offer_caption_sei(builder, unit, 2, pts, dts);
            } else if (type >= 16 && type <= 21) {
                // Types 16 to 21 mark a key unit only in the base layer.
                if (h265_base_layer(unit)) keyUnit = true;
            }
        }
        if (written) {
            content = true;
            if (!split) append_length_prefixed(sample, unit);
        }
    }

    // Repetitions that match under same_parameter_set leave changed false and do not reach
    // params::remember.
    if (changed) params::remember(builder, codec);

    uint32_t frameNumber = 0;
    // Parity 2 means no single field parity. That covers a frame-coded unit, slices that disagree
    // on parity or frame number, and a missing SPS context; queue_frame then queues the unit
    // without pairing.
    uint8_t parity = 2;
    if (h264 && builder.spsContext && !slices.empty()) {
        const es::SliceInfo first = es::h264_slice_info(slices[0], *builder.spsContext);
        bool same = first.fieldParity != 2;
        for (size_t i = 1; same && i < slices.size(); ++i) {
            const es::SliceInfo info = es::h264_slice_info(slices[i], *builder.spsContext);
            same = info.fieldParity == first.fieldParity && info.frameNumber == first.frameNumber;
        }
        if (same) {
            parity = first.fieldParity;
            frameNumber = first.frameNumber;
        }
    }

    bool keyframe = keyUnit;
    bool forcedKeyframe = false;
    // Before the first IDR, an H.264 unit carrying an SPS but no IDR or recovery point may still
    // become a keyframe when es::h264_access_unit_info accepts its slices. With splitting on, that
    // forced keyframe goes only to the first picture built.
    if (h264 && spsPresent && !keyUnit && !builder.idrSeen) {
        keyframe = !slices.empty() &&
                   es::h264_access_unit_info(slices, builder.spsContext ? &*builder.spsContext : nullptr);
        forcedKeyframe = keyframe;
    }

    // Nothing is emitted, and the gate does not move, until a parameter-set group is pending.
    if (!builder.pending) return;
    if (keyframe) {
        // An IDR keyframe, or any H.265 one, clears the anchor. So does any keyframe after the
        // start. Only an H.264 non-IDR keyframe that starts output with a known pts sets the
        // anchor that later leading pictures are measured against.
        if (!h264 || idrSlice) {
            builder.anchorSet = false;
        } else if (pts >= 0 && !builder.started) {
            builder.anchorSet = true;
            builder.anchorPts = pts;
        } else {
            builder.anchorSet = false;
        }
        builder.started = true;
    } else {
        // A non-keyframe earlier than the anchor by less than the window is dropped, e.g. anchor
        // 900000 and pts 850000 differ by 50000 < 90001. One earlier by 90001 or more clears the
        // anchor and passes on.
        if (builder.anchorSet && pts >= 0 && pts < builder.anchorPts) {
            if (builder.anchorPts - pts < kLeadingPictureWindow) return;
            builder.anchorSet = false;
        }
        // Non-keyframes before the first keyframe are dropped.
        if (!builder.started) return;
    }
    // A unit of only parameter sets or delimiters still moves the gate but yields no frame.
    if (!content) return;

    const uint32_t groupId = builder.pending->id;
    // With splitting on, field-coded pictures go out per picture through emit_pictures and bypass
    // queue_frame's pairing. Frame-coded ones fall through and get their sample built here, since
    // the scan left it empty.
    if (split) {
        if (builder.spsContext && !slices.empty() &&
            es::h264_slice_info(slices[0], *builder.spsContext).fieldParity != 2) {
            emit_pictures(units, pts, dts, groupId, forcedKeyframe, queue);
            return;
        }
        sample.reserve(sizeHint + 16);
        for (const Bytes unit : units)
            if (!unit.empty() && !h264_unit_left_out(unit)) append_length_prefixed(sample, unit);
    }
    EsFrame frame;
    frame.data = std::move(sample);
    frame.pts = pts;
    frame.dts = dts;
    frame.format_version = groupId;
    frame.kind = 1;
    frame.keyframe = keyframe ? 1 : 0;
    // Any codec other than H.264 is tagged H.265.
    frame.codec = h264 ? CodecKind::H264 : CodecKind::H265;
    queue_frame(builder, std::move(frame), frameNumber, parity, queue);
}

}  // namespace

void push_annexb_data(AccessUnitBuilder& builder, CodecKind codec, int64_t pts, int64_t dts,
                      const es::NalRangeList& split, FrameQueue& queue) {
    const std::vector<Bytes> units = annexb_units(split);
    push_units(builder, codec, pts, dts, units, split.data.size(), queue);
}

void push_annexb_damaged(AccessUnitBuilder& builder, CodecKind codec, int64_t pts, int64_t dts,
                         const es::NalRangeList& split, FrameQueue& queue) {
    // Damaged data is taken only after output has started. The flag is set just for this call, so
    // push_units uses the units but learns no parameter sets from them.
    if (!builder.started) return;
    builder.damagedInput = true;
    push_annexb_data(builder, codec, pts, dts, split, queue);
    builder.damagedInput = false;
}

void push_annexb(AccessUnitBuilder& builder, CodecKind codec, int64_t pts, int64_t dts, Bytes data, FrameQueue& queue) {
    push_annexb_data(builder, codec, pts, dts, es::split_start_codes(data), queue);
}

void push_length_prefixed_sample(AccessUnitBuilder& builder, CodecKind codec, int64_t pts, int64_t dts, Bytes sample,
                                 size_t nalLengthSize, FrameQueue& queue) {
    std::vector<Bytes> units;
    // Configuration records allow 1 to 4 length bytes; any other size leaves the sample empty.
    if (nalLengthSize >= 1 && nalLengthSize <= 4) {
        size_t at = 0;
        // Stops at the first length that runs past the sample, keeping units already read;
        // zero-length units are skipped. E.g. with 4-byte lengths, 00 00 00 02 AA BB yields the
        // one unit AA BB.
        while (sample.size() - at >= nalLengthSize) {
            uint64_t length = 0;
            for (size_t i = 0; i < nalLengthSize; ++i) length = length << 8 | sample[at + i];
            if (length + nalLengthSize > sample.size() - at) break;
            at += nalLengthSize;
            if (length == 0) continue;
            units.push_back(sample.subspan(at, size_t(length)));
            at += size_t(length);
        }
    }
    push_units(builder, codec, pts, dts, units, sample.size(), queue);
}

void push_nal_list(AccessUnitBuilder& builder, CodecKind codec, int64_t pts, int64_t dts, std::span<const Bytes> units,
                   FrameQueue& queue) {
    size_t total = 0;
    // The size hint counts a 4-byte prefix per unit, matching the length-prefixed sample.
    for (const Bytes unit : units) total += unit.size() + 4;
    push_units(builder, codec, pts, dts, units, total, queue);
}

void take_param_group(AccessUnitBuilder& builder) {
    // The pending group is archived only if output started under it; otherwise it is discarded. At
    // most kMaxArchivedGroups are kept, oldest dropped first, so frames naming a dropped id find
    // no group.
    if (!builder.pending) return;
    ParamSetGroup group = std::move(*builder.pending);
    builder.pending.reset();
    if (!builder.started) return;
    if (builder.groups.size() >= kMaxArchivedGroups) builder.groups.erase(builder.groups.begin());
    builder.groups.push_back(std::move(group));
}

void reset_builder(AccessUnitBuilder& builder) {
    // The pending group is archived first; the builder is then rebuilt from defaults. Archive,
    // source key, caption choice, group counter and split setting carry over, so new group ids
    // keep rising past archived ones.
    take_param_group(builder);
    AccessUnitBuilder fresh;
    fresh.groups = std::move(builder.groups);
    fresh.sourceKey = std::move(builder.sourceKey);
    // A reset forgets the caption screen and the cues not yet collected.
    if (builder.captionsSelected) fresh.captionDecoder = cc608::new_decoder();
    // The probe budget is refilled only while no captions have been found.
    fresh.captionProbeBudget = builder.captionsFound ? 0 : kCaptionProbeUnits;
    fresh.captionsSelected = builder.captionsSelected;
    fresh.captionsFound = builder.captionsFound;
    fresh.groupCounter = builder.groupCounter;
    fresh.pictureSplit = builder.pictureSplit;
    builder = std::move(fresh);
}

void set_captions(AccessUnitBuilder& builder, bool on) {
    builder.captionsSelected = on;
    builder.captionDecoder = on ? cc608::new_decoder() : nullptr;
}

const ParamSetGroup* find_group(const AccessUnitBuilder& builder, uint32_t version) {
    // Version 0 selects the pending group whenever one exists.
    if (builder.pending && (version == 0 || version == builder.pending->id)) return &*builder.pending;
    for (auto it = builder.groups.rbegin(); it != builder.groups.rend(); ++it)
        if (it->id == version) return &*it;
    return nullptr;
}

void drop_held_field(AccessUnitBuilder& builder) { builder.heldField.reset(); }

void flush_held_field(AccessUnitBuilder& builder, FrameQueue& queue) {
    if (!builder.heldField) return;
    queue.push_back(std::move(builder.heldField->frame));
    builder.heldField.reset();
}

void set_picture_split(AccessUnitBuilder& builder, bool on) {
    builder.pictureSplit = on;
    // A held field is dropped rather than flushed when the split mode changes.
    builder.heldField.reset();
}

bool replace_parameter_set(std::vector<uint8_t>& slot, Bytes unit, size_t headerLength) {
    // Returns whether the slot changed. A byte-identical unit also counts as unchanged, which
    // covers units that same_parameter_set rejects, such as one no longer than its header.
    if (same_parameter_set(slot, unit, headerLength)) return false;
    if (slot.size() == unit.size() && std::equal(slot.begin(), slot.end(), unit.begin())) return false;
    slot = normalised_copy(unit, headerLength);
    return true;
}

bool store_pps(std::vector<PpsEntry>& list, Bytes unit, size_t headerLength) {
    const auto id = pps_id(unit, headerLength);
    if (!id) return false;
    // The list stays sorted by id; an entry with an existing id is replaced only when its content
    // differs.
    auto it = std::lower_bound(list.begin(), list.end(), *id, [](const PpsEntry& e, uint32_t v) { return e.id < v; });
    if (it != list.end() && it->id == *id) {
        if (same_parameter_set(it->unit, unit, headerLength)) return false;
        it->unit = normalised_copy(unit, headerLength);
        return true;
    }
    // When the list is full, the entry with the highest id is evicted. The position is searched
    // again because pop_back may have removed the element the iterator pointed at.
    if (list.size() >= kMaxPpsEntries) {
        list.pop_back();
        it = std::lower_bound(list.begin(), list.end(), *id, [](const PpsEntry& e, uint32_t v) { return e.id < v; });
    }
    list.insert(it, PpsEntry{*id, normalised_copy(unit, headerLength)});
    return true;
}

void emit_pictures(std::span<const Bytes> units, int64_t pts, int64_t dts, uint32_t groupId, bool firstKeyframe,
                   FrameQueue& queue) {
    // One sample per picture. A new picture begins at an access unit delimiter after a slice, or
    // at a slice whose first header bit is set after a slice. In the second case the earlier
    // picture ends after its last slice, so units in between go with the new one.
    PictureContext context{units, pts, dts, groupId, firstKeyframe};
    size_t start = 0;
    size_t afterLastSlice = 0;
    bool hasSlice = false;
    for (size_t i = 0; i < units.size(); ++i) {
        const Bytes unit = units[i];
        if (unit.empty()) continue;
        const unsigned type = h264_type(unit);
        if (type == 9 && hasSlice) {
            build_sample(context, start, i, queue);
            start = i;
            hasSlice = false;
        } else if (type == 1 || type == 5) {
            if (hasSlice && unit.size() >= 2 && (unit[1] & 0x80)) {
                build_sample(context, start, afterLastSlice, queue);
                start = afterLastSlice;
            }
            hasSlice = true;
            afterLastSlice = i + 1;
        }
    }
    // Units after a closing delimiter with no slice following are not emitted.
    if (hasSlice && start < units.size()) build_sample(context, start, units.size(), queue);
}

void build_sample(PictureContext& context, size_t first, size_t end, FrameQueue& queue) {
    EsFrame frame;
    bool keyframe = false;
    // Only the first sample built from a context inherits the forced keyframe; the flag is cleared
    // after use.
    if (context.forcedKeyframe) {
        keyframe = true;
        context.forcedKeyframe = false;
    }
    size_t total = 0;
    for (size_t i = first; i < end; ++i) {
        const Bytes unit = context.units[i];
        if (unit.empty()) continue;
        const unsigned type = h264_type(unit);
        // An IDR slice or recovery-point SEI inside the range also makes the sample a keyframe.
        if (type == 5 || (type == 6 && es::has_recovery_point_sei(unit))) keyframe = true;
        // Parameter sets and structure units are left out of both the size count and the data.
        if (!h264_unit_left_out(unit)) total += unit.size() + 4;
    }
    frame.data.reserve(total);
    for (size_t i = first; i < end; ++i) {
        const Bytes unit = context.units[i];
        if (!unit.empty() && !h264_unit_left_out(unit)) append_length_prefixed(frame.data, unit);
    }
    frame.pts = context.pts;
    frame.dts = context.dts;
    frame.format_version = context.groupId;
    frame.kind = 1;
    frame.keyframe = keyframe ? 1 : 0;
    frame.codec = CodecKind::H264;
    queue.push_back(std::move(frame));
}

void queue_frame(AccessUnitBuilder& builder, EsFrame frame, uint32_t frameNumber, uint8_t parity, FrameQueue& queue) {
    // The held field is taken out first, so every path leaves at most the new field held.
    std::optional<HeldField> held = std::move(builder.heldField);
    builder.heldField.reset();
    // A frame (parity 2) flushes any held field ahead of itself, keeping output order.
    if (parity == 2) {
        if (held) queue.push_back(std::move(held->frame));
        queue.push_back(std::move(frame));
        return;
    }
    // A second field is appended to the held first one when frame number and group match and
    // parities differ. The pair goes out as one frame with the first field's times and keyframe
    // flag.
    if (held && held->frameNumber == frameNumber && held->parity != parity &&
        held->frame.format_version == frame.format_version) {
        held->frame.data.insert(held->frame.data.end(), frame.data.begin(), frame.data.end());
        queue.push_back(std::move(held->frame));
        return;
    }
    // An unmatched held field goes out alone, and the new field is held to wait for its partner.
    if (held) queue.push_back(std::move(held->frame));
    builder.heldField = HeldField{std::move(frame), frameNumber, parity};
}

}  // namespace video
