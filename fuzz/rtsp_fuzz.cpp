// RTSP responses and interleaved frames from a server, SDP included, through a session that
// has just sent its DESCRIBE; the input also reaches the UDP batch reader once playing.
#include <cstdint>
#include <span>
#include <string_view>

#include "pull/rtsp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto session = rtsp::session_new("rtsp://user:pass@host/x");
    rtsp::allow_udp(*session);
    const size_t step = size ? 1 + data[0] % 251 : 1;
    for (size_t pos = size ? 1 : 0; pos < size; pos += step) {
        rtsp::feed(*session, std::span(data + pos, std::min(step, size - pos)));
        if (session->state == rtsp::State::NeedsUdpPorts) {
            const uint16_t ports[] = {4000, 4002, 4004};
            rtsp::setup_play(*session, ports);
        }
    }
    rtsp::keepalive(*session, 1000000);
    rtsp::teardown(*session);
    rtsp::finish(*session);
    // The SDP reader on its own.
    auto other = rtsp::session_new("rtsp://host/x");
    rtsp::read_sdp(*other, std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
