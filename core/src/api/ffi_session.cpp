// Entries that create, feed, configure and release stream sessions.
#include <memory>

#include "api/ffi.h"
#include "api/session.h"
#include "base/utf8.h"
#include "demux/ts.h"
#include "orbeline/ffi.h"

extern "C" {

SessionHandle* ffi_session_new(int32_t containerKind) noexcept {
    if (containerKind == 1) return session::new_ts_session().release();
    if (containerKind == 3) return session::new_flv_session().release();
    return nullptr;
}

SessionHandle* ffi_ts_session_new(void) noexcept { return session::new_ts_session().release(); }

void ffi_session_free(SessionHandle* handle) noexcept { std::unique_ptr<SessionHandle> owned(handle); }

void ffi_session_feed(SessionHandle* handle, const uint8_t* bytes, uint64_t length) noexcept {
    if (!handle || !bytes) return;
    session::feed(*handle, bytes, length);
}

void ffi_session_finish_input(SessionHandle* handle) noexcept {
    if (handle) session::finish_input(*handle);
}

void ffi_ts_reset(SessionHandle* handle, int32_t contiguous) noexcept {
    if (handle) session::ts_reset(*handle, contiguous != 0);
}

void ffi_session_set_source_key(SessionHandle* handle, const char* key) noexcept {
    if (!handle) return;
    session::set_source_key(*handle, utf8::strict(key));
}

uint8_t ffi_session_set_decodable_codecs(SessionHandle* handle, uint32_t mask) noexcept {
    if (!handle) return 0;
    return session::set_decodable_codecs(*handle, mask);
}

void ffi_session_set_flag_c(SessionHandle* handle, int32_t flag) noexcept {
    if (!handle) return;
    handle->pictureSplit = flag != 0;
    session::set_flag(*handle, handle->pictureSplit);
}

void ffi_session_set_flag_b(SessionHandle* handle, int32_t flag) noexcept {
    if (!handle) return;
    handle->keepDamagedVideo = flag != 0;
    if (handle->kind == SessionKind::TransportStream && handle->tsDemuxer) {
        handle->tsDemuxer->keepDamagedVideo = handle->keepDamagedVideo;
    }
}

void ffi_session_set_flag_a(SessionHandle* handle, int32_t flag) noexcept {
    if (!handle) return;
    handle->mpeg2Playable = flag != 0;
    session::apply_video_options(*handle);
}

void ffi_session_set_mode(SessionHandle* handle, int32_t mode) noexcept {
    if (!handle) return;
    handle->avsMode = uint8_t(mode & 0x03);
    session::apply_video_options(*handle);
}

char* ffi_ts_streams_json(SessionHandle* handle) noexcept {
    if (!handle) return ffi::error_answer("没有句柄");
    if (handle->kind != SessionKind::TransportStream || !handle->tsDemuxer) {
        return ffi::into_c_string("{\"pmt\":\"\",\"unplayable_audio\":\"\"}");
    }
    return ffi::into_c_string(ts::streams_json(*handle->tsDemuxer));
}

}  // extern "C"
