// Reception of transport streams over UDP and RTP. For now only the parsed address: what the
// core reads out of a udp: or rtp: channel address.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace ob {

class UdpReceiver {
public:
    // A udp: or rtp: address as the core reads it.
    struct Source {
        std::string host;    // dotted IPv4 address to bind; the group for multicast
        uint16_t port = 0;
        std::string source;  // the sender of a source-specific group; empty for any source
        bool multicast = false;
        std::string fcc;     // the fast-channel-change server, empty when none
        bool huawei = false;
        std::string url;     // the address text this was read from

        // The record, or the message that says why the address is unusable.
        static std::variant<Source, std::string> parse(std::string_view address);

        friend bool operator==(const Source&, const Source&) = default;
    };
};

}  // namespace ob
