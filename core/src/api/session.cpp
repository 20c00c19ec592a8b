/*
 * Builds and drives sessions held in a SessionHandle, whose kind selects one engine: a TS demuxer,
 * an FLV demuxer, an RTMP or RTSP pull client, or an adaptive dash::Session that may carry an hlsx
 * session. Every entry dispatches on kind and checks the engine pointer, so a call that does not
 * fit the kind does nothing. Settings kept on the handle, such as picture split, the MPEG-2 and
 * AVS options, audio preferences and the source key, are pushed into the engine when set. reset
 * pushes them again after replacing the engine with a fresh one, carrying over the audio choice
 * and caption selection.
 */
#include "api/session.h"

#include "api/session_kinds.h"
#include "pull/pull.h"

namespace session {
namespace {

// These bits of the decodable-codec mask mark E-AC-3 and AC-3 as decodable, and they steer which
// audio track is the default.
constexpr uint32_t kEac3Bit = 1u << 14;
constexpr uint32_t kAc3Bit = 1u << 13;

// E-AC-3 wins over AC-3 when both bits are set. With no match or neither bit set, position 0 is
// answered, so callers must ensure tracks is not empty. Example: tracks [AAC, AC-3, E-AC-3] with
// both bits set give position 2.
size_t default_audio_position(const std::vector<ts::TsAudioTrack>& tracks, uint32_t mask) {
    auto first_of = [&](CodecKind codec) -> std::optional<size_t> {
        for (size_t i = 0; i < tracks.size(); ++i) {
            if (tracks[i].codec == codec) return i;
        }
        return std::nullopt;
    };
    std::optional<size_t> picked;
    if (mask & kEac3Bit) picked = first_of(CodecKind::Eac3);
    if (!picked && (mask & kAc3Bit)) picked = first_of(CodecKind::Ac3);
    return picked.value_or(0);
}

// A rebuilt pull session is failed at once: the caller sees the fault and decides whether to
// reconnect. A rebuilt FLV demuxer simply starts over.
void reset_pull_or_flv(SessionHandle& handle) {
    if (handle.kind == SessionKind::Flv) {
        handle.flvDemuxer = std::make_unique<flv::Demuxer>();
    } else if (handle.kind == SessionKind::RtmpPull) {
        handle.rtmpSession = std::make_unique<rtmp::Session>(*rtmp::session_new("rtmp://x/a/b"));
        rtmp::fail(*handle.rtmpSession, "RTMP 内部错误");
    } else {
        handle.rtspSession = std::make_unique<rtsp::Session>(*rtsp::session_new("rtsp://x/"));
        rtsp::fail(*handle.rtspSession, "RTSP 内部错误");
    }
    // Options kept on the handle are reapplied to the new engine, so a reset keeps them, and the
    // held frame is dropped.
    set_flag(handle, handle.pictureSplit);
    apply_video_options(handle);
    handle.heldFrame.reset();
}

void rebuild_engine(SessionHandle& handle) {
    if (handle.kind == SessionKind::Flv || handle.kind == SessionKind::RtmpPull || handle.kind == SessionKind::RtspPull) {
        reset_pull_or_flv(handle);
        return;
    }
    if (handle.kind == SessionKind::Adaptive) {
        // A fresh session that reports the fault at once; the caller decides what to do.
        handle.adaptive = std::make_unique<dash::Session>(dash::session_new("", "", 0, false, 0));
        handle.adaptive->error = "DASH 内部错误";
        // Both mergeLastDts entries restart at 0 along with the new session.
        handle.mergeLastDts[0] = handle.mergeLastDts[1] = 0;
        // The stored audio choice is applied before the codec preferences are passed on.
        if (handle.adaptiveAudioChoice) select_adaptive_audio(handle, *handle.adaptiveAudioChoice);
        set_decodable_codecs(handle, handle.adaptiveAudioPrefs);
        set_flag(handle, handle.pictureSplit);
        apply_video_options(handle);
        handle.heldFrame.reset();
        return;
    }
    // Other kinds have no engine to rebuild here; only the held frame is dropped.
    if (handle.kind != SessionKind::TransportStream) {
        handle.heldFrame.reset();
        return;
    }
    // The chosen track and codec mask are read from the old demuxer before it is replaced. Without
    // a demuxer, both start empty.
    std::optional<size_t> chosenAudio;
    uint32_t mask = 0;
    if (handle.tsDemuxer) {
        chosenAudio = handle.tsDemuxer->chosenAudioTrack;
        mask = handle.tsDemuxer->decodableCodecMask;
    }
    handle.tsDemuxer = std::make_unique<ts::TsDemuxer>(ts::new_demuxer());
    ts::TsDemuxer& d = *handle.tsDemuxer;
    d.chosenAudioTrack = chosenAudio;
    // chosenAudioTrack is already restored at this point, so this call records the mask without
    // overriding the user's track.
    set_decodable_codecs(handle, mask);
    set_flag(handle, handle.pictureSplit);
    d.keepDamagedVideo = handle.keepDamagedVideo;
    apply_video_options(handle);
    // A key set earlier through set_source_key reaches the new demuxer too.
    if (handle.sourceKey) ts::set_source_key(d, *handle.sourceKey);
    handle.heldFrame.reset();
}

}  // namespace

std::unique_ptr<SessionHandle> new_ts_session() {
    auto handle = std::make_unique<SessionHandle>();
    handle->kind = SessionKind::TransportStream;
    handle->tsDemuxer = std::make_unique<ts::TsDemuxer>(ts::new_demuxer());
    return handle;
}

std::unique_ptr<SessionHandle> new_flv_session() {
    auto handle = std::make_unique<SessionHandle>();
    handle->kind = SessionKind::Flv;
    handle->flvDemuxer = std::make_unique<flv::Demuxer>();
    return handle;
}

std::unique_ptr<SessionHandle> new_pull_session(std::string_view address) {
    pull::Opened opened = pull::open(address);
    // Null when pull::open takes neither an RTMP nor an RTSP address; otherwise the opened client
    // moves into the handle.
    if (opened.kind == pull::Kind::None) return nullptr;
    auto handle = std::make_unique<SessionHandle>();
    if (opened.kind == pull::Kind::Rtmp) {
        handle->kind = SessionKind::RtmpPull;
        handle->rtmpSession = std::move(opened.rtmp);
    } else {
        handle->kind = SessionKind::RtspPull;
        handle->rtspSession = std::move(opened.rtsp);
    }
    return handle;
}

// Queues come in the order they should be read, with an RTSP session's inner TS queue before its
// own. Adaptive sessions and missing engines give an empty vector.
std::vector<FrameQueue*> frame_queues_of(SessionHandle& handle) {
    switch (handle.kind) {
        case SessionKind::TransportStream:
            if (handle.tsDemuxer) return {&handle.tsDemuxer->frames};
            break;
        case SessionKind::Flv:
            if (handle.flvDemuxer) return {&handle.flvDemuxer->frames};
            break;
        case SessionKind::RtmpPull:
            if (handle.rtmpSession) return {&handle.rtmpSession->media.frames};
            break;
        case SessionKind::RtspPull:
            if (handle.rtspSession) {
                if (handle.rtspSession->innerTs) return {&handle.rtspSession->innerTs->frames, &handle.rtspSession->frames};
                return {&handle.rtspSession->frames};
            }
            break;
        default:
            break;
    }
    return {};
}

video::AccessUnitBuilder* video_builder_of(SessionHandle& handle) {
    switch (handle.kind) {
        case SessionKind::TransportStream:
            return handle.tsDemuxer ? &handle.tsDemuxer->videoBuilder : nullptr;
        case SessionKind::Adaptive:
            if (!handle.adaptive) return nullptr;
            // With hlsx, the main TS demuxer's builder is preferred, then the main MP4 builder.
            // Without hlsx, the DASH video reader's builder is used.
            if (handle.adaptive->hlsx) {
                hlsx::Session& hx = *handle.adaptive->hlsx;
                if (ts::TsDemuxer* d = hlsx::main_demuxer(hx)) return &d->videoBuilder;
                return hx.main && hx.main->mp4_main ? &hx.main->mp4_main->builder : nullptr;
            }
            return handle.adaptive->video ? &handle.adaptive->video->reader.builder : nullptr;
        case SessionKind::Flv:
            return handle.flvDemuxer ? &handle.flvDemuxer->builder : nullptr;
        case SessionKind::RtmpPull:
            return handle.rtmpSession ? &handle.rtmpSession->media.builder : nullptr;
        case SessionKind::RtspPull:
            if (!handle.rtspSession) return nullptr;
            if (handle.rtspSession->innerTs) return &handle.rtspSession->innerTs->videoBuilder;
            return &handle.rtspSession->builder;
        default:
            return nullptr;
    }
}

// Returns 1 only when this call switched the audio track.
uint8_t set_decodable_codecs(SessionHandle& handle, uint32_t mask) {
    if (handle.kind == SessionKind::Adaptive && handle.adaptive) {
        dash::Session& s = *handle.adaptive;
        if (s.hlsx) return 0;  // renditions are chosen by the user or the master playlist only
        // The mask is kept on the handle as well, so rebuild_engine can apply it to a fresh
        // adaptive session.
        handle.adaptiveAudioPrefs = mask;
        s.audio_codec_prefs = mask;
        // A chosen track, a missing manifest or no audio leaves the selection alone.
        if (s.audio_chosen || !s.manifest || !s.audio) return 0;
        size_t wanted = 0;
        bool found = false;
        // E-AC-3 sets are scanned first, and found stops both loops. With no allowed match, set 0
        // is requested.
        for (CodecKind codec : {CodecKind::Eac3, CodecKind::Ac3}) {
            if (found || !(mask & (codec == CodecKind::Eac3 ? kEac3Bit : kAc3Bit))) continue;
            for (size_t i = 0; i < s.audio_sets.size() && !found; ++i) {
                if (s.audio_sets[i].codec == codec) {
                    wanted = i;
                    found = true;
                }
            }
        }
        return dash::select_audio_track(s, wanted) ? 1 : 0;
    }
    // Other kinds, and a TS handle without a demuxer, accept nothing and answer 0.
    if (handle.kind != SessionKind::TransportStream || !handle.tsDemuxer) return 0;
    ts::TsDemuxer& d = *handle.tsDemuxer;
    d.decodableCodecMask = mask;
    if (d.chosenAudioTrack) return 0;  // the user's choice is never overridden
    if (d.audioTracks.empty()) return 0;
    // Example: a mask with only kAc3Bit and tracks [AAC, AC-3] picks position 1. It answers 1
    // unless that pid is already the active audio.
    const ts::TsAudioTrack& track = d.audioTracks[default_audio_position(d.audioTracks, mask)];
    if (d.audio && d.audio->pid == track.pid) return 0;
    ts::select_audio_pid(d, track.pid, track.codec);
    return 1;
}

// For adaptive sessions, the option is stored on the session and reaches hlsx and the DASH video
// builder when present. For RTSP, it is also stored as builderOption and reaches the inner TS
// demuxer.
void set_flag(SessionHandle& handle, bool pictureSplit) {
    if (handle.kind == SessionKind::Adaptive && handle.adaptive) {
        handle.adaptive->demux_option = pictureSplit;
        if (handle.adaptive->hlsx) hlsx::set_demux_option(*handle.adaptive->hlsx, pictureSplit);
        if (handle.adaptive->video) video::set_picture_split(handle.adaptive->video->reader.builder, pictureSplit);
        return;
    }
    if (handle.kind == SessionKind::TransportStream && handle.tsDemuxer) {
        ts::set_picture_split(*handle.tsDemuxer, pictureSplit);
    } else if (handle.kind == SessionKind::Flv && handle.flvDemuxer) {
        video::set_picture_split(handle.flvDemuxer->builder, pictureSplit);
    } else if (handle.kind == SessionKind::RtmpPull && handle.rtmpSession) {
        video::set_picture_split(handle.rtmpSession->media.builder, pictureSplit);
    } else if (handle.kind == SessionKind::RtspPull && handle.rtspSession) {
        rtsp::Session& s = *handle.rtspSession;
        s.builderOption = pictureSplit;
        video::set_picture_split(s.builder, pictureSplit);
        if (s.innerTs) ts::set_picture_split(*s.innerTs, pictureSplit);
    }
}

// Only adaptive, TS and RTSP sessions take these options; FLV and RTMP handles are left as they
// are.
void apply_video_options(SessionHandle& handle) {
    if (handle.kind == SessionKind::Adaptive && handle.adaptive) {
        handle.adaptive->flag_a = handle.mpeg2Playable;
        handle.adaptive->mode = handle.avsMode;
        if (handle.adaptive->hlsx) hlsx::set_video_options(*handle.adaptive->hlsx, handle.mpeg2Playable, handle.avsMode);
        return;
    }
    if (handle.kind == SessionKind::TransportStream && handle.tsDemuxer) {
        handle.tsDemuxer->mpeg2Playable = handle.mpeg2Playable;
        handle.tsDemuxer->avsMode = handle.avsMode;
    } else if (handle.kind == SessionKind::RtspPull && handle.rtspSession) {
        rtsp::Session& s = *handle.rtspSession;
        s.mpeg2Playable = handle.mpeg2Playable;
        s.avsMode = handle.avsMode;
        if (s.innerTs) {
            s.innerTs->mpeg2Playable = handle.mpeg2Playable;
            s.innerTs->avsMode = handle.avsMode;
        }
    }
}

void feed(SessionHandle& handle, const uint8_t* bytes, uint64_t length) {
    // Null bytes are ignored, and the length is cast to size_t before the engine sees it.
    if (!bytes) return;
    if (handle.kind == SessionKind::TransportStream && handle.tsDemuxer) {
        ts::feed(*handle.tsDemuxer, ts::Bytes(bytes, size_t(length)));
    } else if (handle.kind == SessionKind::Flv && handle.flvDemuxer) {
        flv::feed(*handle.flvDemuxer, std::span(bytes, size_t(length)));
    } else if (handle.kind == SessionKind::RtmpPull && handle.rtmpSession) {
        pull::feed(*handle.rtmpSession, std::span(bytes, size_t(length)));
    } else if (handle.kind == SessionKind::RtspPull && handle.rtspSession) {
        pull::feed(*handle.rtspSession, std::span(bytes, size_t(length)));
    }
}

void finish_input(SessionHandle& handle) {
    if (handle.kind == SessionKind::TransportStream && handle.tsDemuxer) ts::finish_input(*handle.tsDemuxer);
    if (handle.kind == SessionKind::Flv && handle.flvDemuxer) flv::finish(*handle.flvDemuxer);
    // An RTMP session finishes through flv::finish on its media member. Adaptive sessions get no
    // end-of-input call here.
    if (handle.kind == SessionKind::RtmpPull && handle.rtmpSession) flv::finish(handle.rtmpSession->media);
    if (handle.kind == SessionKind::RtspPull && handle.rtspSession) rtsp::finish(*handle.rtspSession);
}

void ts_reset(SessionHandle& handle, bool contiguous) {
    if (handle.kind == SessionKind::TransportStream && handle.tsDemuxer) {
        ts::reset_segment(*handle.tsDemuxer, contiguous);
    }
}

void set_source_key(SessionHandle& handle, std::string_view key) {
    // An empty key is ignored and keeps any stored key. A non-empty key is always stored for
    // rebuild_engine, but reaches the engine now only for TS sessions.
    if (key.empty()) return;
    handle.sourceKey = std::string(key);
    if (handle.kind == SessionKind::TransportStream && handle.tsDemuxer) {
        ts::set_source_key(*handle.tsDemuxer, key);
    }
}

void reset(SessionHandle& handle) {
    // Caption selection is read from the old builder before the rebuild, then turned on again on
    // the new builder if there is one.
    const video::AccessUnitBuilder* oldBuilder = media_of(handle).captions;
    const bool captionsOn = oldBuilder && oldBuilder->captionsSelected;
    rebuild_engine(handle);
    if (captionsOn) {
        if (video::AccessUnitBuilder* builder = media_of(handle).captions) video::set_captions(*builder, true);
    }
}

}  // namespace session
