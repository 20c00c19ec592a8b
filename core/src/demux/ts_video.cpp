// Hand-over of the demuxer's video elementary stream to the video parsers and the builder.
#include "demux/params.h"
#include "demux/ts.h"
#include "demux/video.h"

namespace ts {

// MPEG-2 and AVS payloads go whole to their picture scanners; every other codec is split at start
// codes and fed to the Annex B path. The damaged variant there takes nothing until the builder has
// started output. Without a selected video stream the data is dropped.
void push_video_es(TsDemuxer& demuxer, int64_t pts, int64_t dts, Bytes data, bool damaged) {
    if (!demuxer.video) return;
    video::AccessUnitBuilder& builder = demuxer.videoBuilder;
    const CodecKind codec = demuxer.video->codec;
    switch (codec) {
        case CodecKind::Mpeg2:
            video::mpeg2_frames(builder, pts, dts, data, damaged, demuxer.frames);
            return;
        case CodecKind::AvsPlus:
        case CodecKind::Avs2:
            video::avs_frames(builder, codec, pts, dts, data, damaged, demuxer.frames);
            return;
        default:
            break;
    }
    const es::NalRangeList split = es::split_start_codes(data);
    if (damaged) video::push_annexb_damaged(builder, codec, pts, dts, split, demuxer.frames);
    else video::push_annexb_data(builder, codec, pts, dts, split, demuxer.frames);
}

void reset_video_builder(TsDemuxer& demuxer) { video::reset_builder(demuxer.videoBuilder); }

// Seeds the builder's parameter sets from the source key only for H.264 and H.265, and only when
// both a video stream and a key exist; the key string's characters are passed as raw bytes.
void preload_video_params(TsDemuxer& demuxer) {
    if (!demuxer.video || !demuxer.sourceKey) return;
    const CodecKind codec = demuxer.video->codec;
    if (codec != CodecKind::H264 && codec != CodecKind::H265) return;
    const std::string& key = *demuxer.sourceKey;
    params::preload(demuxer.videoBuilder, {reinterpret_cast<const uint8_t*>(key.data()), key.size()}, codec);
}

// Emits a field picture still waiting for its partner, so a last unpaired field is not lost.
void flush_video_builder(TsDemuxer& demuxer) { video::flush_held_field(demuxer.videoBuilder, demuxer.frames); }

void set_picture_split(TsDemuxer& demuxer, bool split) { video::set_picture_split(demuxer.videoBuilder, split); }

}  // namespace ts
