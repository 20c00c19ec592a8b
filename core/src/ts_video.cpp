// Hand-over of the demuxer's video elementary stream to the video parsers.
// Until the access-unit builder is in place, each video payload becomes one frame as it stands.
#include "ts.h"

namespace ts {

void push_video_es(TsDemuxer& demuxer, int64_t pts, int64_t dts, Bytes data, bool) {
    if (!demuxer.video) return;
    EsFrame frame;
    frame.data.assign(data.begin(), data.end());
    frame.pts = pts;
    frame.dts = dts;
    frame.kind = 1;
    frame.codec = demuxer.video->codec;
    demuxer.frames.push_back(std::move(frame));
}

void reset_video_builder(TsDemuxer&) {}

void preload_video_params(TsDemuxer&) {}

void flush_video_builder(TsDemuxer&) {}

void set_picture_split(TsDemuxer&, bool) {}

}  // namespace ts
