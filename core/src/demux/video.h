// The access-unit builder: H.264/H.265 elementary-stream data in, timed video frames out,
// with parameter-set groups, keyframe gating, recovery points and field pairing. MPEG-2
// and AVS pictures share its group and start state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "demux/cc608.h"
#include "demux/es_nal.h"
#include "demux/frame.h"

namespace video {

using Bytes = std::span<const uint8_t>;

// What a decoder needs to be configured for the frames that name this group's id.
struct ParamSetGroup {
    std::vector<std::vector<uint8_t>> units;  // H.265: VPS, SPS, PPS...; H.264: SPS, PPS...; MPEG-2/AVS: headers
    uint32_t sarWidth = 0;
    uint32_t sarHeight = 0;
    uint32_t id = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t formatFingerprint = 0;
    int32_t fieldMode = -1;
    uint32_t frameRate = 0;  // frames per second times 1000
    uint8_t interlace = 2;   // 0 progressive, 1 interlaced, 2 unspecified
    uint8_t codec = 0;       // CodecKind value
};

struct PpsEntry {
    uint32_t id = 0;
    std::vector<uint8_t> unit;
};

struct HeldField {
    EsFrame frame;
    uint32_t frameNumber = 0;
    uint8_t parity = 0;
};

constexpr size_t kMaxArchivedGroups = 8;
constexpr size_t kMaxPpsEntries = 6;
constexpr uint16_t kCaptionProbeUnits = 100;

struct AccessUnitBuilder {
    bool anchorSet = false;
    int64_t anchorPts = 0;
    std::vector<ParamSetGroup> groups;  // archived groups frames may still name, oldest first
    std::vector<uint8_t> vpsSlot;
    std::vector<uint8_t> spsSlot;
    std::vector<PpsEntry> ppsList;  // ascending ids
    std::optional<ParamSetGroup> pending;
    std::optional<HeldField> heldField;
    std::optional<std::vector<uint8_t>> sourceKey;
    std::unique_ptr<cc608::Cea608Decoder> captionDecoder;  // present only while captions are selected
    uint16_t captionProbeBudget = kCaptionProbeUnits;
    bool captionsSelected = false;
    bool captionsFound = false;
    std::optional<es::H264SpsInfo> spsContext;
    uint32_t groupCounter = 0;
    bool started = false;
    bool idrSeen = false;
    bool pictureSplit = false;
    bool damagedInput = false;
};

// codec: CodecKind::H264 or H265 (anything but H264 is treated as H.265).
void push_annexb_data(AccessUnitBuilder& builder, CodecKind codec, int64_t pts, int64_t dts,
                      const es::NalRangeList& split, FrameQueue& queue);
void push_annexb_damaged(AccessUnitBuilder& builder, CodecKind codec, int64_t pts, int64_t dts,
                         const es::NalRangeList& split, FrameQueue& queue);
void push_length_prefixed_sample(AccessUnitBuilder& builder, CodecKind codec, int64_t pts, int64_t dts, Bytes sample,
                                 size_t nalLengthSize, FrameQueue& queue);
void push_nal_list(AccessUnitBuilder& builder, CodecKind codec, int64_t pts, int64_t dts, std::span<const Bytes> units,
                   FrameQueue& queue);

// Convenience for callers holding a whole Annex B buffer.
void push_annexb(AccessUnitBuilder& builder, CodecKind codec, int64_t pts, int64_t dts, Bytes data, FrameQueue& queue);

void reset_builder(AccessUnitBuilder& builder);
// Closed captions on (with a fresh caption decoder) or off (the decoder and its cues go).
void set_captions(AccessUnitBuilder& builder, bool on);
void take_param_group(AccessUnitBuilder& builder);
// The group a frame names: the pending one for 0 or its id, else an archived one, newest first.
const ParamSetGroup* find_group(const AccessUnitBuilder& builder, uint32_t version);
// Drops a held field picture (option change, new group).
void drop_held_field(AccessUnitBuilder& builder);
// Appends a held field unchanged (end of input).
void flush_held_field(AccessUnitBuilder& builder, FrameQueue& queue);
void set_picture_split(AccessUnitBuilder& builder, bool on);

bool replace_parameter_set(std::vector<uint8_t>& slot, Bytes unit, size_t headerLength);
bool store_pps(std::vector<PpsEntry>& list, Bytes unit, size_t headerLength);

struct PictureContext {
    std::span<const Bytes> units;
    int64_t pts = -1;
    int64_t dts = -1;
    uint32_t groupId = 0;
    bool forcedKeyframe = false;
};
void emit_pictures(std::span<const Bytes> units, int64_t pts, int64_t dts, uint32_t groupId, bool firstKeyframe,
                   FrameQueue& queue);
void build_sample(PictureContext& context, size_t first, size_t end, FrameQueue& queue);
void queue_frame(AccessUnitBuilder& builder, EsFrame frame, uint32_t frameNumber, uint8_t parity, FrameQueue& queue);

// MPEG-2 and AVS: one PES payload, one picture.
void mpeg2_frames(AccessUnitBuilder& builder, int64_t pts, int64_t dts, Bytes payload, bool damaged, FrameQueue& queue);
void avs_frames(AccessUnitBuilder& builder, CodecKind codec, int64_t pts, int64_t dts, Bytes payload, bool damaged,
                FrameQueue& queue);

}  // namespace video
