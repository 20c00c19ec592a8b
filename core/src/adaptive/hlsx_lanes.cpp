// Segment data of a rendition lane: the first bytes choose its demuxer (transport stream or
// packed audio), then every piece goes to that demuxer and its frames move to the lane.
#include "adaptive/hlsx.h"

namespace hlsx {
namespace {

constexpr size_t kSniffBytes = 10;

// A video lane keeps video frames (and audio when its variant carries its own); others keep audio.
void take_frames(Lane& lane, FrameQueue& from) {
    const bool keepAudio = !lane.is_main || lane.carries_audio;
    while (!from.empty()) {
        EsFrame& frame = from.front();
        const bool keep = frame.kind == 1 ? lane.is_main : keepAudio;
        if (keep) lane.frames.push_back(std::move(frame));
        from.pop_front();
    }
}

}  // namespace

void feed_segment(Lane& lane, uint32_t id, std::span<const uint8_t> bytes) {
    if (!lane.sniff) {
        parse_segment(lane, id, bytes);
        return;
    }
    lane.sniff->insert(lane.sniff->end(), bytes.begin(), bytes.end());
    if (lane.sniff->size() < kSniffBytes) return;
    std::vector<uint8_t> first = std::move(*lane.sniff);
    lane.sniff.reset();
    if (packed::looks_packed(first)) {
        lane.kind = DemuxKind::Packed;
        lane.packed = std::make_unique<packed::PackedAudioState>();
    }
    parse_segment(lane, id, first);
}

void parse_segment(Lane& lane, uint32_t id, std::span<const uint8_t> bytes) {
    const bool newSegment = !lane.fed_segment_id || *lane.fed_segment_id != id;
    lane.fed_segment_id = id;
    switch (lane.kind) {
        case DemuxKind::TransportStream:
            if (!lane.ts) return;
            // A PES split across two segments survives the boundary unless the last segment failed.
            if (newSegment) ts::reset_segment(*lane.ts, lane.last_segment_ok);
            ts::feed(*lane.ts, ts::Bytes(bytes.data(), bytes.size()));
            take_frames(lane, lane.ts->frames);
            return;
        case DemuxKind::Mp4:
            for (mp4::Reader* reader : {lane.mp4_main.get(), lane.mp4_audio.get()}) {
                if (!reader) continue;
                if (newSegment) mp4::reset(*reader);
                mp4::parse(*reader, bytes);
                take_frames(lane, reader->frames);
            }
            return;
        case DemuxKind::Packed:
            if (!lane.packed) return;
            packed::read(*lane.packed, bytes, newSegment);
            take_frames(lane, lane.packed->frames);
            return;
    }
}

void finish_input(Lane& lane) {
    if (lane.kind != DemuxKind::TransportStream || !lane.ts) return;
    ts::finish_input(*lane.ts);
    take_frames(lane, lane.ts->frames);
}

}  // namespace hlsx
