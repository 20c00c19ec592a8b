#include "api/session_kinds.h"

namespace session {
namespace {

// A demuxer's images are those of its running subtitle decoder.
std::deque<pgs::SubtitleImage>* decoder_images(ts::TsDemuxer* demuxer) {
    if (!demuxer || !demuxer->subtitleDecoder) return nullptr;
    return &ts::subtitle_images(*demuxer->subtitleDecoder);
}

// A demuxer serves tracks, subtitles and captions alike.
KindMedia demuxer_media(ts::TsDemuxer* demuxer) {
    if (!demuxer) return {};
    return {.audioTracks = demuxer,
            .subtitleTracks = demuxer,
            .images = decoder_images(demuxer),
            .captions = &demuxer->videoBuilder};
}

KindMedia transport_stream_media(SessionHandle& handle) { return demuxer_media(handle.tsDemuxer.get()); }

// FLV and RTMP list no tracks, but their video carries captions.
KindMedia flv_media(SessionHandle& handle) {
    if (!handle.flvDemuxer) return {};
    return {.captions = &handle.flvDemuxer->builder};
}

KindMedia rtmp_media(SessionHandle& handle) {
    if (!handle.rtmpSession) return {};
    return {.captions = &handle.rtmpSession->media.builder};
}

// A transport stream inside RTP is served by its inner demuxer; elementary streams carry only
// the captions of their own builder.
KindMedia rtsp_media(SessionHandle& handle) {
    if (!handle.rtspSession) return {};
    rtsp::Session& s = *handle.rtspSession;
    if (s.innerTs) return demuxer_media(s.innerTs.get());
    return {.captions = &s.builder};
}

// An adaptive session keeps its own audio list. Of its lanes only a transport-stream main lane
// of HLS with renditions has subtitle tracks and captions; a DASH session's pictures come from
// its subtitle lane. The fragmented-MP4 readers find captions too, but the kind does not offer
// them.
KindMedia adaptive_media(SessionHandle& handle) {
    if (!handle.adaptive) return {};
    dash::Session& s = *handle.adaptive;
    if (!s.hlsx) return {.adaptiveAudio = &s, .images = &s.subtitle_output.images};
    KindMedia media{.adaptiveAudio = &s, .timeBase = s.hlsx->time_base.value_or(0)};
    if (ts::TsDemuxer* lane = hlsx::main_demuxer(*s.hlsx)) {
        media.subtitleTracks = lane;
        media.images = decoder_images(lane);
        media.captions = &lane->videoBuilder;
    }
    return media;
}

}  // namespace

KindMedia media_of(SessionHandle& handle) {
    switch (handle.kind) {
        case SessionKind::RtmpPull:
            return rtmp_media(handle);
        case SessionKind::RtspPull:
            return rtsp_media(handle);
        case SessionKind::TransportStream:
            return transport_stream_media(handle);
        case SessionKind::Flv:
            return flv_media(handle);
        case SessionKind::Adaptive:
            return adaptive_media(handle);
    }
    return {};
}

}  // namespace session
