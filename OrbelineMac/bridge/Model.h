// Stand-in for the bridge's model types until the bridge lands; replaced by its own file.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <string>
#include <utility>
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
    std::vector<std::string> bad;
    bool isEmpty() const { return userAgent.empty() && referer.empty() && headers.empty(); }
    bool operator==(const ChannelOptions&) const = default;
    static ChannelOptions parse(std::string_view text);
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
    std::string rule;
    std::optional<ChannelOptions> opts;
    bool operator==(const Channel&) const = default;

    // Called with (group, name) for the identity key of a channel.
    static std::string key(std::string_view name, std::string_view url);
    Channel applying(const ChannelOptions& options) const;
};

struct Playlist {
    std::vector<std::string> groups;
    std::vector<Channel> channels;
    std::vector<std::string> epg;
    bool operator==(const Playlist&) const = default;
};

}  // namespace ob

namespace ob {

// A channel typed or pasted by hand.
struct ManualChannel {
    std::string name;
    std::string group;
    std::string url;
    std::optional<std::string> extra;
    friend bool operator==(const ManualChannel&, const ManualChannel&) = default;
};

}  // namespace ob

#include <chrono>

namespace ob {

using TimePoint = std::chrono::system_clock::time_point;

struct Programme {
    enum class Catchup { none, ended, airing };
    TimePoint start;
    TimePoint stop;
    std::string title;
    Catchup catchup = Catchup::none;
    bool hasDesc = false;
    friend bool operator==(const Programme&, const Programme&) = default;
};

}  // namespace ob
