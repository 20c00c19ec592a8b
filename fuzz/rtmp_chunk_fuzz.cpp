// RTMP from the server's first byte: the handshake (S0, S1, S2), then the chunk stream and
// message handling. The first input byte picks the read size so chunk boundaries fall
// everywhere; with its top bit set, a well-formed handshake goes first so that short inputs
// still reach the chunk stream.
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "pull/rtmp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto session = rtmp::session_new("rtmp://host/app/stream");
    if (size == 0) return 0;
    if (data[0] & 0x80) {
        std::vector<uint8_t> handshake(3073, 0);
        handshake[0] = 0x03;
        rtmp::feed(*session, handshake);
    }
    const size_t step = 1 + (data[0] & 0x7F) % 97;
    for (size_t pos = 1; pos < size; pos += step) rtmp::feed(*session, std::span(data + pos, std::min(step, size - pos)));
    flv::finish(session->media);
    return 0;
}
