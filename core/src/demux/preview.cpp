/*
 * Sniffs the first downloaded bytes to choose a transport-stream or FLV demuxer, sends later bytes
 * to that demuxer, and takes frames off its queue until one keyframe decodes with no earlier
 * picture. In every accessor the Download's flv pointer decides the route: set means FLV, null
 * means the transport stream. So detect_container has to run before demux_sniffed, because it is
 * what creates the FLV demuxer. A captured keyframe keeps its group's parameter sets and its
 * length-prefixed sample, and annexb_access_unit rewrites both with start codes.
 */
#include "demux/preview.h"

#include "demux/es_nal.h"

namespace preview {
namespace {

// Placed before each parameter set and each picture unit in the Annex B output.
constexpr uint8_t kStartCode[] = {0, 0, 0, 1};

// The NAL units of a length-prefixed sample; none when a length is zero or overruns the end.
std::optional<std::vector<Bytes>> split_sample(Bytes sample) {
    std::vector<Bytes> units;
    size_t at = 0;
    // A tail of 1 to 3 bytes is too short for a length and is dropped without failing. For
    // example, the sample 00 00 00 02 65 88 yields one 2-byte unit.
    while (sample.size() - at >= 4) {
        const size_t length = size_t(sample[at]) << 24 | size_t(sample[at + 1]) << 16 | size_t(sample[at + 2]) << 8 |
                              sample[at + 3];
        at += 4;
        // The length is compared against the bytes that remain, not against at + length, so the
        // sum cannot overflow. Because zero lengths are refused, every unit has a header byte at
        // unit[0] for the callers to read.
        if (length == 0 || length > sample.size() - at) return std::nullopt;
        units.push_back(sample.subspan(at, length));
        at += length;
    }
    return units;
}

// An H.264 picture that needs no earlier picture: an IDR, or intra slices only, where with a
// known SPS the second field of an intra first field may be predicted from that field.
bool intra_h264(std::span<const Bytes> units, const es::H264SpsInfo* sps) {
    std::vector<Bytes> slices;
    for (const Bytes unit : units) {
        // The H.264 type is the low five bits: 1 is a non-IDR slice and 5 an IDR slice. Only these
        // go to the access-unit check.
        const uint8_t type = unit[0] & 0x1F;
        if (type == 1 || type == 5) slices.push_back(unit);
    }
    return es::h264_access_unit_info(slices, sps);
}

// The sample is moved out, so frame.data is left moved-from. The parameter sets are copied from
// the group.
Capture capture_of(EsFrame& frame, const video::ParamSetGroup& group) {
    Capture c;
    c.parameterSets = group.units;
    c.sarWidth = group.sarWidth;
    c.sarHeight = group.sarHeight;
    c.groupId = group.id;
    c.width = group.width;
    c.height = group.height;
    c.formatFingerprint = group.formatFingerprint;
    c.fieldMode = group.fieldMode;
    c.frameRate = group.frameRate;
    c.interlace = group.interlace;
    c.codec = group.codec;
    c.sample = std::move(frame.data);
    c.pts = frame.pts;
    return c;
}

}  // namespace

bool detect_container(Download& d) {
    const ts::ContainerKind kind = ts::sniff_container(d.sniff);
    // The kind is stored for every result, including kinds that are not accepted.
    d.inputState = static_cast<uint8_t>(kind);
    if (kind == ts::ContainerKind::TransportStream) return true;
    if (kind == ts::ContainerKind::Flv) {
        d.flv = std::make_unique<flv::Demuxer>();
        return true;
    }
    return false;
}

void demux_sniffed(Download& d) {
    // The local vector keeps the bytes alive while demux reads them through a span, and the clear
    // leaves sniff empty in a known state.
    const std::vector<uint8_t> sniffed = std::move(d.sniff);
    d.sniff.clear();
    demux(d, sniffed);
}

void demux(Download& d, Bytes bytes) {
    if (d.flv) {
        flv::feed(*d.flv, bytes);
    } else {
        ts::feed(d.ts, bytes);
    }
}

void release_held_video(Download& d) {
    // FLV never holds a PES, and with nothing held there is nothing to release.
    if (d.flv || !d.ts.heldVideo) return;
    // The slot is emptied before the push, so the parser sees no held PES while it works.
    ts::HeldVideoPes held = std::move(*d.ts.heldVideo);
    d.ts.heldVideo.reset();
    ts::push_video_es(d.ts, held.pts, held.dts, held.data, held.damaged);
}

uint8_t unplayable_codec(const Download& d) { return d.flv ? 0 : d.ts.summary.unplayableVideoStreamType; }

FrameQueue& frames_of(Download& d) { return d.flv ? d.flv->frames : d.ts.frames; }

const video::AccessUnitBuilder& builder_of(const Download& d) { return d.flv ? d.flv->builder : d.ts.videoBuilder; }

bool usable_keyframe(const EsFrame& frame, const video::ParamSetGroup& group) {
    const auto units = split_sample(frame.data);
    if (!units) return false;
    if (frame.codec == CodecKind::H265) {
        for (const Bytes unit : *units) {
            // The H.265 type is the six bits after the forbidden bit. For example, header byte
            // 0x26 gives (0x26 >> 1) & 0x3F = 19.
            const uint8_t type = (unit[0] >> 1) & 0x3F;
            if (type >= 16 && type <= 21) return true;  // random-access pictures: BLA, IDR, CRA
        }
        return false;
    }
    if (frame.codec != CodecKind::H264) return false;
    // The group's first unit is taken as the SPS. With no units, or an SPS that fails to parse,
    // the check runs without one.
    if (!group.units.empty()) {
        const es::H264SpsInfo sps = es::parse_h264_sps(group.units.front());
        if (sps.ok()) return intra_h264(*units, &sps);
    }
    return intra_h264(*units, nullptr);
}

std::optional<Capture> capture_keyframe(FrameQueue& frames, const video::AccessUnitBuilder& builder) {
    while (!frames.empty()) {
        EsFrame frame = std::move(frames.front());
        frames.pop_front();
        // Frames that are not video keyframes are popped and lost, so the queue is consumed as it
        // is searched.
        if (frame.kind != 1 || frame.keyframe != 1) continue;
        // The group is looked up by the frame's format_version. A keyframe whose group is missing
        // or unusable is dropped too.
        const video::ParamSetGroup* group = video::find_group(builder, frame.format_version);
        if (group && usable_keyframe(frame, *group)) return capture_of(frame, *group);
    }
    return std::nullopt;
}

AccessUnit annexb_access_unit(const Capture& capture) {
    AccessUnit au;
    for (const auto& unit : capture.parameterSets) {
        au.bytes.insert(au.bytes.end(), std::begin(kStartCode), std::end(kStartCode));
        au.bytes.insert(au.bytes.end(), unit.begin(), unit.end());
    }
    // Marks where the picture's own units begin in bytes.
    au.parameterSetLength = au.bytes.size();
    // A captured sample always splits whole.
    for (const Bytes unit : split_sample(capture.sample).value_or(std::vector<Bytes>{})) {
        au.bytes.insert(au.bytes.end(), std::begin(kStartCode), std::end(kStartCode));
        au.bytes.insert(au.bytes.end(), unit.begin(), unit.end());
    }
    return au;
}

}  // namespace preview
