// Control packets from an FCC server, in both dialects, interleaved with the receiver's
// events. Input: records of one event byte, a 1-byte length and that many packet bytes.
#include <cstdint>
#include <span>

#include "demux/fcc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Each input is replayed twice: once on a UDP source with the fcc-type parameter, once on an
    // RTP source without it.
    for (const char* text : {"udp://239.1.1.1:5000?fcc=10.0.0.1:8027&fcc-type=huawei",
                             "rtp://239.1.1.1:5000?fcc=10.0.0.1:8027"}) {
        const fcc::ParsedSource parsed = fcc::parse_multicast_source(text);
        FccSession session = fcc::new_session(parsed.source, *parsed.source.server);
        fcc::DatagramList out;
        int64_t now = 0;
        fcc::start(session, now, 5000, "192.168.1.2", out);
        size_t at = 0;
        // The length byte is clamped to what remains, so a truncated last record still runs with a
        // short packet. A single trailing byte is never read.
        while (at + 2 <= size) {
            const uint8_t event = data[at];
            const size_t length = std::min<size_t>(data[at + 1], size - at - 2);
            const std::span<const uint8_t> packet(data + at + 2, length);
            at += 2 + length;
            // The upper five bits advance the clock by 0..31. The low three bits pick the action,
            // and three of the eight codes deliver control packets.
            now += event >> 3;
            switch (event & 7) {
                case 0:
                case 1:
                case 2:
                    fcc::on_control_packet(session, now, packet, out);
                    break;
                case 3:
                    fcc::on_unicast_media(session, now);
                    break;
                case 4:
                    // The second time trails now by ten per length byte, e.g. length 7 gives now -
                    // 70.
                    fcc::tick(session, now, now - int64_t(length) * 10, out);
                    break;
                case 5:
                    // Multiplying by 257 copies the byte into both halves of the 16-bit value,
                    // e.g. 0x12 becomes 0x1212.
                    fcc::on_multicast_packet(session, uint16_t(length * 257), out);
                    break;
                default:
                    fcc::tick(session, now + 5000, -1, out);
                    break;
            }
        }
        fcc::finish(session, out);
        (void)fcc::answer(session, out);
    }
    // The silent-server list is kept outside any session, so it is cleared to start each input
    // from the same state.
    fcc::clear_silent_servers();
    return 0;
}
