// A transport-stream session fed arbitrary bytes while the audio and subtitle menus are read
// and changed between feeds: switches, replays and language choices on damaged tables.
#include <cstddef>
#include <cstdint>

#include "api/session.h"
#include "orbeline/ffi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t script = data[0];
    SessionHandle* handle = ffi_ts_session_new();
    ffi_session_set_decodable_codecs(handle, (script & 3) << 13);
    static const char* const kLanguages[] = {"@auto:zh-Hans", "@auto:en", "中文", "英文（听障） 2", "闭路字幕", ""};
    ffi_session_set_subtitle_language(handle, kLanguages[script % 6]);
    size_t at = 1;
    uint32_t state = script | 0x100;
    while (at < size) {
        state = state * 1103515245u + 12345u;
        size_t chunk = 188 * (1 + (state >> 8) % 20);
        if (chunk > size - at) chunk = size - at;
        ffi_session_feed(handle, data + at, chunk);
        at += chunk;
        const int32_t position = int32_t(state >> 20 & 7) - 1;
        switch (state >> 28) {
            case 0: ffi_session_choose_audio(handle, position); break;
            case 1: ffi_session_select_audio(handle, position, int64_t(state & 0xFFFFF) * 10); break;
            case 2: ffi_session_select_subtitle(handle, position); break;
            case 3: ffi_free_string(ffi_audio_tracks_json(handle)); break;
            case 4: ffi_free_string(ffi_ts_subtitle_tracks_json(handle)); break;
            default: break;
        }
        handle->tsDemuxer->frames.clear();
    }
    ffi_session_finish_input(handle);
    ffi_free_string(ffi_audio_tracks_json(handle));
    ffi_free_string(ffi_ts_subtitle_tracks_json(handle));
    ffi_session_free(handle);
    return 0;
}
