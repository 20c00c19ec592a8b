// Entries of the audio and subtitle track menus and the choices they make.
#include <string>
#include <vector>

#include "api/ffi.h"
#include "api/session.h"
#include "api/session_kinds.h"
#include "base/json.h"
#include "base/utf8.h"
#include "demux/subpick.h"
#include "demux/ts.h"
#include "demux/video.h"
#include "orbeline/ffi.h"

namespace {

constexpr std::string_view kNoHandle = "没有句柄";

// Closed captions are found and decoded by the access-unit builder of the engine's video.
bool captions_seen(const video::AccessUnitBuilder* b) { return b && b->captionsFound; }
bool captions_on(const video::AccessUnitBuilder* b) { return b && b->captionsSelected; }

// {"selected":n,"tracks":[{"label":...,"codec":n}...]} with repeated labels numbered.
std::string audio_menu_json(size_t selected, std::vector<std::string> labels, const std::vector<CodecKind>& codecs) {
    subpick::number_audio_labels(labels);
    std::string out = "{\"selected\":" + std::to_string(selected) + ",\"tracks\":[";
    for (size_t i = 0; i < labels.size(); ++i) {
        if (i) out += ',';
        out += "{\"label\":";
        json::escape_into(out, labels[i]);
        out += ",\"codec\":" + std::to_string(ts::external_codec_code(codecs[i])) + "}";
    }
    out += "]}";
    return out;
}

std::string audio_tracks_answer(const ts::TsDemuxer* d) {
    std::vector<std::string> labels;
    std::vector<CodecKind> codecs;
    size_t selected = 0;
    if (d) {
        for (size_t i = 0; i < d->audioTracks.size(); ++i) {
            const ts::TsAudioTrack& t = d->audioTracks[i];
            labels.push_back(subpick::language_name(t.language, t.channels, t.dualChannel, t.codec));
            codecs.push_back(t.codec);
        }
        if (d->audio) {
            for (size_t i = 0; i < d->audioTracks.size(); ++i) {
                if (d->audioTracks[i].pid == d->audio->pid) {
                    selected = i;
                    break;
                }
            }
        }
    }
    return audio_menu_json(selected, std::move(labels), codecs);
}

std::string adaptive_audio_answer(const dash::Session& s) {
    std::vector<std::string> labels;
    std::vector<CodecKind> codecs;
    if (s.hlsx) {
        const hlsx::Session& hx = *s.hlsx;
        for (const hlsx::AudioTrack& t : hx.audio_tracks) {
            labels.push_back(subpick::language_name(t.language, t.channels, false, t.codec));
            codecs.push_back(t.codec);
        }
        return audio_menu_json(hx.audio_index < hx.audio_tracks.size() ? hx.audio_index : 0, std::move(labels), codecs);
    }
    for (const dash::AudioEntry& e : s.audio_sets) {
        labels.push_back(subpick::language_name(e.lang, e.channels, false, e.codec));
        codecs.push_back(e.codec);
    }
    return audio_menu_json(s.audio_choice < s.audio_sets.size() ? s.audio_choice : 0, std::move(labels), codecs);
}

bool is_decoders_track(const ts::SubtitleDecoder& decoder, const ts::SubtitleTrack& track) {
    if (track.pid != decoder.pid) return false;
    if (decoder.kind == ts::SubtitleKind::Dvb)
        return track.kind == ts::SubtitleKind::Dvb && track.compositionPage == decoder.compositionPage &&
               track.ancillaryPage == decoder.ancillaryPage;
    return track.kind != ts::SubtitleKind::Dvb;
}

// The demuxer's tracks, then the closed-caption entry once the video carried captions. Engines
// without a demuxer (FLV, RTMP, RTSP with elementary streams) list the caption entry alone; an
// adaptive session without a transport-stream main lane lists nothing.
std::string subtitle_tracks_answer(const ts::TsDemuxer* d, const video::AccessUnitBuilder* captions) {
    std::vector<std::string> labels;
    int32_t selected = -1;
    if (d) {
        for (size_t i = 0; i < d->subtitleTracks.size(); ++i) labels.push_back(ts::subtitle_track_label(d->subtitleTracks, i));
        if (d->subtitleDecoder) {
            for (size_t i = 0; i < d->subtitleTracks.size(); ++i) {
                if (is_decoders_track(*d->subtitleDecoder, d->subtitleTracks[i])) {
                    selected = static_cast<int32_t>(i);
                    break;
                }
            }
        }
    }
    if (captions_seen(captions)) {
        labels.emplace_back(subpick::kClosedCaptionLabel);
        if (captions_on(captions)) selected = static_cast<int32_t>(labels.size() - 1);
    }
    return ffi::label_menu_json(selected, labels);
}

// Records the user's choice and switches; true when the active track changed.
bool choose_audio(ts::TsDemuxer& d, int32_t position) {
    const size_t index = position < 0 ? 0 : static_cast<size_t>(position);
    d.chosenAudioTrack = index;
    if (index >= d.audioTracks.size()) return false;
    const ts::TsAudioTrack& track = d.audioTracks[index];
    if (d.audio && d.audio->pid == track.pid) return false;
    ts::select_audio_pid(d, track.pid, track.codec);
    return true;
}

}  // namespace

extern "C" {

char* ffi_audio_tracks_json(SessionHandle* handle) noexcept {
    if (!handle) return ffi::error_answer(kNoHandle);
    const session::KindMedia media = session::media_of(*handle);
    if (media.adaptiveAudio) return ffi::into_c_string(adaptive_audio_answer(*media.adaptiveAudio));
    return ffi::into_c_string(audio_tracks_answer(media.audioTracks));
}

char* ffi_ts_subtitle_tracks_json(SessionHandle* handle) noexcept {
    if (!handle) return ffi::error_answer(kNoHandle);
    const session::KindMedia media = session::media_of(*handle);
    return ffi::into_c_string(subtitle_tracks_answer(media.subtitleTracks, media.captions));
}

uint8_t ffi_session_choose_audio(SessionHandle* handle, int32_t position) noexcept {
    if (!handle) return 0;
    const session::KindMedia media = session::media_of(*handle);
    if (media.adaptiveAudio) return session::select_adaptive_audio(*handle, position);
    if (!media.audioTracks) return 0;
    return choose_audio(*media.audioTracks, position) ? 1 : 0;
}

uint8_t ffi_session_select_audio(SessionHandle* handle, int32_t position, int64_t play_position) noexcept {
    if (!handle) return 0;
    const session::KindMedia media = session::media_of(*handle);
    if (media.adaptiveAudio) return session::select_adaptive_audio(*handle, position, play_position);
    if (!media.audioTracks) return 0;
    ts::TsDemuxer& d = *media.audioTracks;
    if (!choose_audio(d, position)) return 0;
    if (d.audio && play_position >= 0) ts::replay_active_side_stream(d, play_position);
    return 1;
}

uint8_t ffi_session_select_subtitle(SessionHandle* handle, int32_t position) noexcept {
    if (!handle) return 0;
    const session::KindMedia media = session::media_of(*handle);
    ts::TsDemuxer* d = media.subtitleTracks;
    video::AccessUnitBuilder* captions = media.captions;
    // One past the last track stands for the closed captions.
    const size_t count = d ? d->subtitleTracks.size() : 0;
    const bool onTrack = position >= 0 && static_cast<size_t>(position) < count;
    const bool wantCaptions = position >= 0 && static_cast<size_t>(position) == count && captions_seen(captions);
    const bool changed = d && ts::select_subtitle_track(*d, onTrack, onTrack ? static_cast<size_t>(position) : count);
    if (captions && wantCaptions != captions_on(captions)) {
        video::set_captions(*captions, wantCaptions);
        return 1;
    }
    return changed ? 1 : 0;
}

void ffi_session_set_subtitle_language(SessionHandle* handle, const char* text) noexcept {
    if (!handle) return;
    if (handle->kind == SessionKind::Adaptive && handle->adaptive) {
        dash::Session& s = *handle->adaptive;
        const std::string_view label = utf8::strict(text);
        if (!s.hlsx) s.ts_subtitle_label = std::string(label);
        else if (ts::TsDemuxer* d = hlsx::main_demuxer(*s.hlsx)) dash::choose_ts_subtitle(*d, label);
        else s.hlsx->pending_subtitle_label = std::string(label);
        return;
    }
    const session::KindMedia media = session::media_of(*handle);
    const std::string_view language = utf8::strict(text);
    if (language == subpick::kClosedCaptionLabel) {
        if (media.captions && !captions_on(media.captions)) video::set_captions(*media.captions, true);
        return;
    }
    if (media.subtitleTracks) ts::set_subtitle_language(*media.subtitleTracks, language);
}

}  // extern "C"
