// Entries of the adaptive session (kind 5): opening, the fetch list, texts, body chunks,
// outcomes, and the subtitle and video menus.
#include <algorithm>
#include <memory>
#include <string>

#include "adaptive/dash.h"
#include "adaptive/hls_labels.h"
#include "api/ffi.h"
#include "api/session.h"
#include "base/json.h"
#include "base/utf8.h"
#include "demux/subpick.h"
#include "demux/subs.h"
#include "demux/vtrack.h"
#include "orbeline/ffi.h"

namespace {

// Only a handle of the adaptive kind yields its session. A null handle or any other kind yields
// null, and every entry below treats that as no session.
dash::Session* adaptive_of(SessionHandle* handle) {
    if (!handle || handle->kind != SessionKind::Adaptive) return nullptr;
    return handle->adaptive.get();
}

}  // namespace

extern "C" {

// Negative option and start values are clamped to zero. The new handle is released from its
// unique_ptr to the caller.
SessionHandle* ffi_dash_session_open(const char* address, const char* keys, int32_t option, int32_t onDemand,
                                     int64_t startMs) noexcept {
    return session::new_adaptive_session(utf8::strict(address), utf8::strict(keys), option < 0 ? 0 : uint32_t(option),
                                         onDemand != 0, startMs < 0 ? 0 : startMs)
        .release();
}

char* ffi_dash_session_requests_json(SessionHandle* handle, int64_t now, int64_t bufferedMs) noexcept {
    dash::Session* s = adaptive_of(handle);
    if (!s) return ffi::error_answer("没有句柄");
    return ffi::into_c_string(dash::requests_json(*s, now, bufferedMs));
}

void ffi_dash_session_step(SessionHandle* handle, uint32_t requestId, const uint8_t* text, uint64_t length,
                           const char* finalUrl, int64_t now, int64_t serverDateMs) noexcept {
    dash::Session* s = adaptive_of(handle);
    if (!s) return;
    // A null text becomes an empty body; otherwise invalid UTF-8 is repaired before the manifest
    // is handed on.
    const std::string body =
        text ? utf8::lossy(std::string_view(reinterpret_cast<const char*>(text), size_t(length))) : std::string();
    dash::on_manifest(*s, requestId, body, utf8::strict(finalUrl), now, serverDateMs);
}

void ffi_dash_session_feed(SessionHandle* handle, uint32_t requestId, const uint8_t* bytes, uint64_t length) noexcept {
    dash::Session* s = adaptive_of(handle);
    if (!s || !bytes) return;
    dash::feed(*s, requestId, std::span(bytes, size_t(length)));
}

void ffi_dash_session_complete(SessionHandle* handle, uint32_t requestId, int32_t status, int64_t now) noexcept {
    dash::Session* s = adaptive_of(handle);
    if (!s) return;
    dash::complete(*s, requestId, status, now);
}

// Null means no cues are ready. When cues exist, they are taken out of the session's output before
// being written as JSON.
char* ffi_dash_session_cues_json(SessionHandle* handle) noexcept {
    dash::Session* s = adaptive_of(handle);
    if (!s) return nullptr;
    if (s->hlsx) {
        // Cues wait until the first frame has fixed the time line they are written on.
        const std::optional<std::vector<subs::SessionTextCue>> cues = hlsx::take_cues(*s->hlsx);
        return cues ? ffi::into_c_string(subs::cues_json(*cues)) : nullptr;
    }
    if (s->subtitle_output.cues.empty()) return nullptr;
    return ffi::into_c_string(subs::cues_json(subs::take_cues(s->subtitle_output)));
}

// Returns 1 once the running subtitle stream has been torn down, and 0 when nothing was torn down.
// A negative position means subtitles off.
uint8_t ffi_dash_session_select_subtitle(SessionHandle* handle, int32_t position) noexcept {
    dash::Session* s = adaptive_of(handle);
    if (!s) return 0;
    if (s->hlsx) return hlsx::select_subtitle(*s->hlsx, position) ? 1 : 0;
    const bool on = position >= 0;
    // Turning subtitles off with nothing chosen, or choosing the track that is already running,
    // changes nothing.
    if (!on && !s->subtitle_choice) return 0;
    if (on && s->subtitle_choice == size_t(position) && s->subtitles) return 0;
    // Until the manifest and the origin time are known, the choice is only remembered.
    if (!s->manifest || !s->origin_ms) {
        if (on) s->subtitle_choice = size_t(position);
        else s->subtitle_choice.reset();
        return 0;
    }
    s->subtitles.reset();
    subs::clear(s->subtitle_output);
    s->subtitle_choice.reset();
    // An out-of-range position leaves subtitles off but still reports 1, because the old stream
    // was cleared.
    if (!on || size_t(position) >= s->subtitle_tracks.size()) return 1;
    const dash::Lane* reference = s->video ? &*s->video : s->audio ? &*s->audio : nullptr;
    // Playback stands the reported depth before where the caller's queue ends, and that queue
    // ends with the earlier of the lanes it takes frames from: video taken ahead of a lagging
    // audio lane is not yet playable.
    std::optional<int64_t> taken = reference ? reference->last_pts_90k : std::nullopt;
    const std::optional<dash::Lane>& sound = s->previous_audio ? s->previous_audio : s->audio;
    if (taken && s->video && sound && sound->last_pts_90k) taken = std::min(*taken, *sound->last_pts_90k);
    // Example: origin 10,000 ms, buffered 2,000 ms and taken PTS 900,000 (10,000 ms at 90 kHz)
    // give 10,000 − 2,000 + 10,000 = 18,000 ms. A negative buffered depth counts as zero.
    int64_t playPosition = s->origin_ms.value_or(0);
    if (taken) playPosition = *s->origin_ms - std::max<int64_t>(s->buffered_ms, 0) + *taken / 90;
    s->subtitles = dash::select_subtitle_track(*s, size_t(position), playPosition);
    // The choice is kept only if a subtitle stream could be opened at that position.
    if (s->subtitles) s->subtitle_choice = size_t(position);
    return 1;
}

char* ffi_dash_session_subtitle_tracks_json(SessionHandle* handle) noexcept {
    dash::Session* s = adaptive_of(handle);
    if (!s) return ffi::error_answer("没有句柄");
    if (s->hlsx) {
        const hlsx::Session& hx = *s->hlsx;
        return ffi::into_c_string(ffi::label_menu_json(hx.subtitle_on ? hx.subtitle_index : -1,
                                                       hls::rendition_menu_labels(hx.subtitle_renditions)));
    }
    std::vector<std::string> labels;
    for (const dash::SubtitleEntry& e : s->subtitle_tracks) labels.push_back(e.label);
    // Two sets of one language would read alike, and a remembered choice of the second would
    // come back as the first.
    subpick::number_repeated_labels(labels);
    // A remembered choice with no open stream reports -1, so the menu marks only what is actually
    // playing.
    const int64_t selected = s->subtitle_choice && s->subtitles ? int64_t(*s->subtitle_choice) : -1;
    return ffi::into_c_string(ffi::label_menu_json(selected, labels));
}

char* ffi_dash_session_video_tracks_json(SessionHandle* handle) noexcept {
    dash::Session* s = adaptive_of(handle);
    // With no session, the answer is an empty track list rather than an error.
    if (!s) return ffi::into_c_string("{\"tracks\":[]}");
    if (s->hlsx) return ffi::into_c_string(vtrack::tracks_json(s->hlsx->video_tracks, s->hlsx->video_track_selected));
    return ffi::into_c_string(vtrack::tracks_json(s->video_tracks, s->video_choice));
}

void ffi_dash_session_set_video_key(SessionHandle* handle, const char* key) noexcept {
    dash::Session* s = adaptive_of(handle);
    if (!s) return;
    // The key is mirrored into the HLS sub-session when there is one, so both want the same video.
    s->video_key = std::string(utf8::strict(key));
    if (s->hlsx) s->hlsx->video_key = s->video_key;
}

}  // extern "C"
