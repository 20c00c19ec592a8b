// Entries of the audio and subtitle track menus and the choices they make.
#include <string>
#include <vector>

#include "api/ffi.h"
#include "api/session.h"
#include "base/json.h"
#include "base/utf8.h"
#include "demux/subpick.h"
#include "demux/ts.h"
#include "demux/video.h"
#include "orbeline/ffi.h"

namespace {

constexpr std::string_view kNoHandle = "没有句柄";

// Closed captions are found and decoded by the demuxer's access-unit builder.
bool captions_seen(const ts::TsDemuxer& d) { return d.videoBuilder.captionsFound; }
bool captions_on(const ts::TsDemuxer& d) { return d.videoBuilder.captionsSelected; }

// Switching on starts from a fresh decoder: the CEA-608 module attaches it when captions are
// selected and it has none. Switching off drops the decoder with its cues.
void set_captions(ts::TsDemuxer& d, bool on) {
    d.videoBuilder.captionsSelected = on;
    d.videoBuilder.captionDecoder.reset();
}

std::string audio_tracks_answer(const ts::TsDemuxer* d) {
    std::vector<std::string> labels;
    int32_t selected = 0;
    if (d) {
        for (size_t i = 0; i < d->audioTracks.size(); ++i) {
            const ts::TsAudioTrack& t = d->audioTracks[i];
            labels.push_back(subpick::language_name(t.language, t.channels, t.dualChannel, t.codec));
        }
        if (d->audio) {
            for (size_t i = 0; i < d->audioTracks.size(); ++i) {
                if (d->audioTracks[i].pid == d->audio->pid) {
                    selected = static_cast<int32_t>(i);
                    break;
                }
            }
        }
    }
    subpick::number_audio_labels(labels);
    std::string out = "{\"selected\":" + std::to_string(selected) + ",\"tracks\":[";
    for (size_t i = 0; i < labels.size(); ++i) {
        if (i) out += ',';
        out += "{\"label\":";
        json::escape_into(out, labels[i]);
        out += ",\"codec\":" + std::to_string(ts::external_codec_code(d->audioTracks[i].codec)) + "}";
    }
    out += "]}";
    return out;
}

bool is_decoders_track(const ts::SubtitleDecoder& decoder, const ts::SubtitleTrack& track) {
    if (track.pid != decoder.pid) return false;
    if (decoder.kind == ts::SubtitleKind::Dvb)
        return track.kind == ts::SubtitleKind::Dvb && track.compositionPage == decoder.compositionPage &&
               track.ancillaryPage == decoder.ancillaryPage;
    return track.kind != ts::SubtitleKind::Dvb;
}

std::string subtitle_tracks_answer(const ts::TsDemuxer* d) {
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
        if (captions_seen(*d)) {
            labels.emplace_back(subpick::kClosedCaptionLabel);
            if (captions_on(*d)) selected = static_cast<int32_t>(labels.size() - 1);
        }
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

char* ffi_audio_tracks_json(SessionHandle* handle) {
    if (!handle) return ffi::error_answer(kNoHandle);
    return ffi::into_c_string(audio_tracks_answer(session::demuxer_of(*handle)));
}

char* ffi_ts_subtitle_tracks_json(SessionHandle* handle) {
    if (!handle) return ffi::error_answer(kNoHandle);
    return ffi::into_c_string(subtitle_tracks_answer(session::demuxer_of(*handle)));
}

uint8_t ffi_session_choose_audio(SessionHandle* handle, int32_t position) {
    if (!handle || handle->kind != SessionKind::TransportStream || !handle->tsDemuxer) return 0;
    return choose_audio(*handle->tsDemuxer, position) ? 1 : 0;
}

uint8_t ffi_session_select_audio(SessionHandle* handle, int32_t position, int64_t play_position) {
    if (!handle || handle->kind != SessionKind::TransportStream || !handle->tsDemuxer) return 0;
    ts::TsDemuxer& d = *handle->tsDemuxer;
    if (!choose_audio(d, position)) return 0;
    if (d.audio && play_position >= 0) ts::replay_active_side_stream(d, play_position);
    return 1;
}

uint8_t ffi_session_select_subtitle(SessionHandle* handle, int32_t position) {
    if (!handle) return 0;
    ts::TsDemuxer* d = session::demuxer_of(*handle);
    if (!d) return 0;
    const size_t count = d->subtitleTracks.size();
    const bool onTrack = position >= 0 && static_cast<size_t>(position) < count;
    const bool wantCaptions = position >= 0 && static_cast<size_t>(position) == count && captions_seen(*d);
    const bool changed = ts::select_subtitle_track(*d, onTrack, onTrack ? static_cast<size_t>(position) : count);
    if (wantCaptions != captions_on(*d)) {
        set_captions(*d, wantCaptions);
        return 1;
    }
    return changed ? 1 : 0;
}

void ffi_session_set_subtitle_language(SessionHandle* handle, const char* text) {
    if (!handle) return;
    ts::TsDemuxer* d = session::demuxer_of(*handle);
    if (!d) return;
    const std::string_view language = utf8::strict(text);
    if (language == subpick::kClosedCaptionLabel) {
        if (!captions_on(*d)) set_captions(*d, true);
        return;
    }
    ts::set_subtitle_language(*d, language);
}

}  // extern "C"
