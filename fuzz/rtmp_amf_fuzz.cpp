// AMF0 reading must never overrun and must re-encode what it read without crashing.
#include <cstdint>
#include <span>

#include "pull/rtmp_amf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto values = rtmp::amf_read_all(std::span(data, size));
    std::vector<uint8_t> out;
    for (const auto& v : values) rtmp::amf_write(out, v);
    return 0;
}
