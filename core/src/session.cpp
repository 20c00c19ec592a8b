#include "session.h"

namespace session {
namespace {

constexpr uint32_t kEac3Bit = 1u << 14;
constexpr uint32_t kAc3Bit = 1u << 13;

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

}  // namespace

std::unique_ptr<SessionHandle> new_ts_session() {
    auto handle = std::make_unique<SessionHandle>();
    handle->kind = SessionKind::TransportStream;
    handle->tsDemuxer = std::make_unique<ts::TsDemuxer>(ts::new_demuxer());
    return handle;
}

ts::TsDemuxer* demuxer_of(SessionHandle& handle) {
    if (handle.kind == SessionKind::TransportStream) return handle.tsDemuxer.get();
    return nullptr;
}

uint8_t set_decodable_codecs(SessionHandle& handle, uint32_t mask) {
    if (handle.kind != SessionKind::TransportStream || !handle.tsDemuxer) return 0;
    ts::TsDemuxer& d = *handle.tsDemuxer;
    d.decodableCodecMask = mask;
    if (d.chosenAudioTrack) return 0;  // the user's choice is never overridden
    if (d.audioTracks.empty()) return 0;
    const ts::TsAudioTrack& track = d.audioTracks[default_audio_position(d.audioTracks, mask)];
    if (d.audio && d.audio->pid == track.pid) return 0;
    ts::select_audio_pid(d, track.pid, track.codec);
    return 1;
}

void set_flag(SessionHandle& handle, bool pictureSplit) {
    if (handle.kind == SessionKind::TransportStream && handle.tsDemuxer) {
        ts::set_picture_split(*handle.tsDemuxer, pictureSplit);
    }
}

void apply_video_options(SessionHandle& handle) {
    if (handle.kind == SessionKind::TransportStream && handle.tsDemuxer) {
        handle.tsDemuxer->mpeg2Playable = handle.mpeg2Playable;
        handle.tsDemuxer->avsMode = handle.avsMode;
    }
}

void feed(SessionHandle& handle, const uint8_t* bytes, uint64_t length) {
    if (!bytes) return;
    if (handle.kind == SessionKind::TransportStream && handle.tsDemuxer) {
        ts::feed(*handle.tsDemuxer, ts::Bytes(bytes, size_t(length)));
    }
}

void finish_input(SessionHandle& handle) {
    if (handle.kind == SessionKind::TransportStream && handle.tsDemuxer) ts::finish_input(*handle.tsDemuxer);
}

void ts_reset(SessionHandle& handle, bool contiguous) {
    if (handle.kind == SessionKind::TransportStream && handle.tsDemuxer) {
        ts::reset_segment(*handle.tsDemuxer, contiguous);
    }
}

void set_source_key(SessionHandle& handle, std::string_view key) {
    if (key.empty()) return;
    handle.sourceKey = std::string(key);
    if (handle.kind == SessionKind::TransportStream && handle.tsDemuxer) {
        ts::set_source_key(*handle.tsDemuxer, key);
    }
}

void reset(SessionHandle& handle) {
    if (handle.kind != SessionKind::TransportStream) {
        // Engines of the other kinds are rebuilt by their own modules.
        handle.heldFrame.reset();
        return;
    }
    std::optional<size_t> chosenAudio;
    uint32_t mask = 0;
    if (handle.tsDemuxer) {
        chosenAudio = handle.tsDemuxer->chosenAudioTrack;
        mask = handle.tsDemuxer->decodableCodecMask;
    }
    handle.tsDemuxer = std::make_unique<ts::TsDemuxer>(ts::new_demuxer());
    ts::TsDemuxer& d = *handle.tsDemuxer;
    d.chosenAudioTrack = chosenAudio;
    set_decodable_codecs(handle, mask);
    set_flag(handle, handle.pictureSplit);
    d.keepDamagedVideo = handle.keepDamagedVideo;
    apply_video_options(handle);
    if (handle.sourceKey) ts::set_source_key(d, *handle.sourceKey);
    handle.heldFrame.reset();
}

}  // namespace session
