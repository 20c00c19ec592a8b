// MPEG audio Layer II through the decoder entry: frame search and checking, then decoding.
// The input is split into calls at the first byte's step so frames are cut everywhere.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "orbeline/ffi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Mp2DecoderHandle* decoder = ffi_mp2_new();
    if (!decoder || size == 0) return 0;
    const size_t step = data[0] & 0x80 ? size : 1 + size_t(data[0]) * 16;
    for (size_t pos = 1; pos < size; pos += step) {
        int16_t* pcm = nullptr;
        int32_t channels = 0;
        const int64_t samples = ffi_mp2_decode(decoder, data + pos, std::min(step, size - pos), &pcm, &channels);
        if (samples < 0 || (samples > 0 && (!pcm || channels < 1 || channels > 2))) std::abort();
        if (samples > 0) {
            volatile int16_t last = pcm[samples * channels - 1];  // the whole block is readable
            (void)last;
        }
    }
    return 0;
}
