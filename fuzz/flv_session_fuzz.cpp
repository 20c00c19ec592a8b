// FLV through a session handle, as the application feeds a download: feeding in pieces, frames
// and video formats taken between pieces, statistics and the end of input.
#include <algorithm>
#include <cstdint>

#include "orbeline/ffi.h"

namespace {

void drain(SessionHandle* session) {
    SessionFrameRecord frame{};
    while (ffi_session_drive(session, &frame) == 1) {
        if (frame.kind == 1) {
            VideoFormatRecord format{};
            ffi_session_video_format(session, static_cast<int32_t>(frame.format_version), &format);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SessionHandle* session = ffi_session_new(3);
    if (!session) return 0;
    const size_t step = size ? 1 + size_t(data[0]) * 64 : 1;
    for (size_t pos = size ? 1 : 0; pos < size; pos += step) {
        ffi_session_feed(session, data + pos, std::min(step, size - pos));
        drain(session);
    }
    ffi_session_finish_input(session);
    drain(session);
    SessionStatsRecord stats{};
    ffi_session_stats(session, &stats);
    ffi_free_string(ffi_audio_tracks_json(session));
    ffi_session_free(session);
    return 0;
}
