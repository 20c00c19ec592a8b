// RTMP chunk stream and message handling, through a session already past its handshake.
#include <cstdint>
#include <span>
#include <vector>

#include "pull/rtmp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto session = rtmp::session_new("rtmp://host/app/stream");
    std::vector<uint8_t> handshake(3073, 0);
    handshake[0] = 0x03;
    rtmp::feed(*session, handshake);
    // The first byte picks the read size so chunk boundaries fall everywhere.
    const size_t step = size ? 1 + data[0] % 97 : 1;
    for (size_t pos = size ? 1 : 0; pos < size; pos += step)
        rtmp::feed(*session, std::span(data + pos, std::min(step, size - pos)));
    flv::finish(session->media);
    return 0;
}
