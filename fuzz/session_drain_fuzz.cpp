// Bytes fed to a transport-stream session and drained through the output entries: no crash,
// every record points at memory the handle owns, and nothing grows without bound.
#include <cstdint>
#include <cstring>

#include "orbeline/ffi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t options = data[0];
    SessionHandle* h = ffi_ts_session_new();
    ffi_session_set_flag_a(h, options & 1);
    ffi_session_set_flag_b(h, options & 2);
    ffi_session_set_flag_c(h, options & 4);
    ffi_session_set_mode(h, options >> 3);
    const size_t chunk = 1 + (options >> 5) * 97;
    uint64_t checksum = 0;
    auto drain = [&] {
        SessionFrameRecord frame;
        while (ffi_session_drive(h, &frame) == 1) {
            if (frame.data_length) checksum += frame.data[0] + frame.data[frame.data_length - 1];
            if (frame.extra_length) checksum += frame.extra[frame.extra_length - 1];
            VideoFormatRecord format;
            if (frame.kind == 1 && ffi_session_video_format(h, int32_t(frame.format_version), &format) == 1) {
                for (int i = 0; i < format.parameter_set_count; ++i)
                    if (format.parameter_set_lengths[i]) checksum += format.parameter_sets[i][format.parameter_set_lengths[i] - 1];
            }
        }
        SessionStatsRecord stats;
        ffi_session_stats(h, &stats);
    };
    for (size_t at = 1; at < size; at += chunk) {
        ffi_session_feed(h, data + at, size - at < chunk ? size - at : chunk);
        drain();
    }
    ffi_session_finish_input(h);
    drain();
    ffi_session_free(h);
    return checksum == 0xFFFFFFFFFFFFFFFFull;
}
