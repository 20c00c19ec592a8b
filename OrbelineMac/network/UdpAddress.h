// A udp: or rtp: address as the core reads it: what the receiver binds or joins, and whether it
// is a multicast group. The receiver, the player's address labels and the latency store read it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace ob {

struct UdpSource {
    std::string host;    // dotted IPv4 address to bind; the group for multicast
    uint16_t port = 0;
    std::string source;  // the sender of a source-specific group; empty for any source
    bool multicast = false;
    std::string fcc;     // the fast-channel-change server, empty when none
    bool huawei = false;
    std::string url;     // the address text this was read from

    // The record, or the message that says why the address is unusable.
    static std::variant<UdpSource, std::string> parse(std::string_view address);

    friend bool operator==(const UdpSource&, const UdpSource&) = default;
};

}  // namespace ob
