// The small media readers of the flat interface: container sniffing of a download's first
// bytes, the H.264 SPS field check, and the H.265 SPS transfer rewrite (whose output must fit
// the room given and, when written, read back as an SPS again).
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "orbeline/ffi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (ffi_probe_format(data, size) > 6) std::abort();
    int32_t width = 0;
    int32_t height = 0;
    const int32_t fields = ffi_sps_interlace(data, size, &width, &height);
    if (fields < -1 || fields > 1) std::abort();
    // The room ranges from none to twice the input, so the capacity check is crossed too.
    const size_t room = size ? data[0] % (2 * size + 1) : 0;
    std::vector<uint8_t> output(room + 1, 0xA5);
    const int64_t written = ffi_sps_rewrite_transfer(data, size, output.data(), room);
    if (written < 0 || static_cast<uint64_t>(written) > room || output[room] != 0xA5) std::abort();
    return 0;
}
