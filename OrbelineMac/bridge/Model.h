// The channel as the engine reads it. Stand-in until the bridge's model lands; the bridge's
// own file replaces this one and keeps these names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ob {

struct ChannelHeader {
    std::string name;
    std::string value;
    bool operator==(const ChannelHeader&) const = default;
};

struct ChannelOptions {
    std::string userAgent;
    std::string referer;
    std::vector<ChannelHeader> headers;
    bool operator==(const ChannelOptions&) const = default;
};

struct Channel {
    using Header = ChannelHeader;
    int64_t id = 0;
    std::string name;
    std::string url;
    std::string group;
    std::string userAgent;
    std::string referer;
    std::vector<Header> headers;
    std::string rule;  // the host header rule the core matched, empty when none
    std::optional<ChannelOptions> opts;
    bool operator==(const Channel&) const = default;
};

}  // namespace ob
