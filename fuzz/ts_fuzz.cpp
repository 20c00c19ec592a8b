// Feeds arbitrary bytes to a transport-stream session; the input's last bytes choose the chunking.
#include <cstddef>
#include <cstdint>

#include "api/session.h"
#include "orbeline/ffi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint32_t seed = 0;
    size_t body = size;
    for (int i = 0; i < 4 && body > 0; ++i) seed = seed << 8 | data[--body];

    SessionHandle* handle = ffi_ts_session_new();
    ffi_session_set_flag_b(handle, seed & 1);
    ffi_session_set_flag_a(handle, seed >> 1 & 1);
    ffi_session_set_mode(handle, int32_t(seed >> 2 & 3));
    ffi_session_set_decodable_codecs(handle, seed & 0x6000);
    size_t at = 0;
    uint32_t state = seed | 1;
    while (at < body) {
        state = state * 1103515245u + 12345u;
        size_t chunk = 1 + (state >> 8) % ((seed & 0x10) ? 64 : 1024);
        if (chunk > body - at) chunk = body - at;
        ffi_session_feed(handle, data + at, chunk);
        at += chunk;
        if ((state & 0x3F0000) == 0) ffi_ts_reset(handle, int32_t(state >> 24 & 1));
        handle->tsDemuxer->frames.clear();
    }
    ffi_session_finish_input(handle);
    ffi_free_string(ffi_ts_streams_json(handle));
    ffi_session_free(handle);
    return 0;
}
