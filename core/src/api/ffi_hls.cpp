// Entries of the plain HLS session and the HLS preview probe.
#include <memory>
#include <string>
#include <vector>

#include "adaptive/hls.h"
#include "adaptive/hls_labels.h"
#include "api/ffi.h"
#include "base/json.h"
#include "base/utf8.h"
#include "demux/subs.h"
#include "orbeline/ffi.h"

// Wraps the HLS session so the C side holds only an opaque pointer.
struct HlsSession {
    hls::Session session;
};

namespace {

// A null pointer gives an empty view, whatever length says.
std::string_view bytes_text(const uint8_t* bytes, uint64_t length) {
    if (!bytes) return {};
    return std::string_view(reinterpret_cast<const char*>(bytes), size_t(length));
}

}  // namespace

extern "C" {

// Negative option and start values are clamped to zero. The handle passes to the caller, who
// releases it with ffi_hls_free.
HlsSession* ffi_hls_session_open(const char* address, int32_t option, int32_t onDemand, int64_t startMs) noexcept {
    auto handle = std::make_unique<HlsSession>();
    handle->session = hls::new_session(utf8::strict(address), option < 0 ? 0 : uint32_t(option), onDemand != 0,
                                       startMs < 0 ? 0 : startMs);
    return handle.release();
}

// The owning pointer deletes the session on return. A null argument is accepted, because deleting
// null does nothing.
void ffi_hls_free(HlsSession* session) noexcept { std::unique_ptr<HlsSession> owned(session); }

char* ffi_hls_requests_json(HlsSession* session, int64_t now, int64_t bufferedMs) noexcept {
    if (!session) return ffi::error_answer("空句柄");
    return ffi::into_c_string(hls::requests_json(session->session, now, bufferedMs));
}

void ffi_hls_session_step(HlsSession* session, uint32_t requestId, const uint8_t* text, uint64_t length,
                          const char* finalUrl, int64_t now) noexcept {
    if (!session) return;
    const std::string body = utf8::lossy(bytes_text(text, length));
    hls::on_playlist(session->session, requestId, body, utf8::strict(finalUrl), now);
}

void ffi_hls_on_response(HlsSession* session, uint32_t requestId, int32_t status, int64_t now) noexcept {
    if (!session) return;
    hls::on_response(session->session, requestId, status, now);
}

// Null means no cues are waiting. With a reference of zero or more, each start is moved by
// near_reference and the duration is kept: a 2,000–5,000 cue placed at 102,000 ends at 105,000. A
// negative reference leaves the times as they are.
char* ffi_hls_cues_json(HlsSession* session, int64_t reference) noexcept {
    if (!session || session->session.subtitleOutput.cues.empty()) return nullptr;
    std::vector<subs::SessionTextCue> cues = subs::take_cues(session->session.subtitleOutput);
    for (subs::SessionTextCue& cue : cues) {
        const int64_t start = reference < 0 ? cue.start : subs::near_reference(cue.start, reference);
        cue.end = start + (cue.end - cue.start);
        cue.start = start;
    }
    return ffi::into_c_string(subs::cues_json(cues));
}

uint8_t ffi_hls_select_subtitle(HlsSession* session, int32_t position) noexcept {
    if (!session) return 0;
    return hls::select_subtitle(session->session, position) ? 1 : 0;
}

// Renditions are reduced to name, language and hearing-impaired flag for labelling. An unset
// selection reports -1.
char* ffi_hls_subtitle_tracks_json(HlsSession* session) noexcept {
    if (!session) return ffi::error_answer("空句柄");
    const hls::Session& s = session->session;
    std::vector<subpick::RenditionInfo> infos;
    for (const hls::SubtitleRendition& r : s.subtitleRenditions) infos.push_back({r.name, r.language, r.hearingImpaired});
    const std::vector<std::string> labels = hls::subtitle_track_labels(infos);
    return ffi::into_c_string(ffi::label_menu_json(s.subtitleSelected ? int64_t(*s.subtitleSelected) : -1, labels));
}

char* ffi_hls_video_tracks_json(HlsSession* session) noexcept {
    if (!session) return ffi::into_c_string("{\"tracks\":[]}");
    return ffi::into_c_string(ffi::video_menu_json(session->session.videoTracks, session->session.videoSelected));
}

void ffi_hls_set_video_key(HlsSession* session, const char* key) noexcept {
    if (!session) return;
    session->session.wantedVideoKey = std::string(utf8::strict(key));
}

// Both inputs are repaired to valid UTF-8 before probing.
char* ffi_hls_probe_preview(const char* text, const char* address) noexcept {
    return ffi::into_c_string(hls::probe_preview(utf8::lossy(text), utf8::lossy(address)));
}

}  // extern "C"
