// Channel previews, the media steps: recognising downloaded bytes, demuxing them, and picking
// out the first keyframe that decodes on its own, with the parameter sets it needs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "demux/flv.h"
#include "demux/frame.h"
#include "demux/ts.h"
#include "demux/video.h"

namespace preview {

using Bytes = std::span<const uint8_t>;

// Input state while the container is still unknown.
inline constexpr uint8_t kSniffing = 7;
// Bytes gathered before the container is recognised.
inline constexpr size_t kSniffBytes = 4096;

// The captured keyframe with what a decoder needs to show it.
struct Capture {
    std::vector<std::vector<uint8_t>> parameterSets;
    uint32_t sarWidth = 0;
    uint32_t sarHeight = 0;
    uint32_t groupId = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t formatFingerprint = 0;
    int32_t fieldMode = -1;
    uint32_t frameRate = 0;
    uint8_t interlace = 2;
    uint8_t codec = 0;            // CodecKind value
    std::vector<uint8_t> sample;  // NAL units with 4-byte big-endian lengths
    int64_t pts = -1;
    uint64_t bytesFed = 0;  // filled by the caller
};

// The keyframe as Annex B: parameter sets first, then the picture's NAL units.
struct AccessUnit {
    std::vector<uint8_t> bytes;
    size_t parameterSetLength = 0;
};

// Downloaded bytes: sniffed first, then demuxed as a transport stream or as FLV.
struct Download {
    ts::TsDemuxer ts = ts::new_demuxer();
    std::unique_ptr<flv::Demuxer> flv;
    std::vector<uint8_t> sniff;
    uint8_t inputState = kSniffing;  // the sniffed ContainerKind once known
};

// Recognises the sniffed bytes: true for a transport stream or FLV, which can then be demuxed
// (a fresh FLV demuxer is made); false for anything else, whose bytes stay in the sniff buffer.
bool detect_container(Download& download);
// Hands the whole sniff buffer to the chosen demuxer.
void demux_sniffed(Download& download);
void demux(Download& download, Bytes bytes);
// A held video PES waits only for a continuation; at the end of input it goes to the parser.
void release_held_video(Download& download);
// The unplayable video stream type of the transport stream, 0 when none (and for FLV).
uint8_t unplayable_codec(const Download& download);
FrameQueue& frames_of(Download& download);
const video::AccessUnitBuilder& builder_of(const Download& download);

// Whether the keyframe decodes on its own with its group's parameter sets.
bool usable_keyframe(const EsFrame& frame, const video::ParamSetGroup& group);
// Takes frames from the queue until a usable keyframe, whose groups the builder holds, is
// captured; none when the queue ran empty first.
std::optional<Capture> capture_keyframe(FrameQueue& frames, const video::AccessUnitBuilder& builder);
AccessUnit annexb_access_unit(const Capture& capture);

}  // namespace preview
