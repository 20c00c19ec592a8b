// The value types every part of the application passes around: channels with their request
// details, per-channel options, parsed lists, guide programmes and replay sources.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/CoreRecords.h"
#include "bridge/StrictJson.h"

namespace ob {

// An instant; guide times are whole seconds since 1970 and stay exact.
using TimePoint = std::chrono::system_clock::time_point;

TimePoint fromUnixSeconds(int64_t seconds);
// Whole seconds since 1970, the fraction cut toward zero.
int64_t unixSeconds(TimePoint time);

struct ChannelHeader {
    std::string name;
    std::string value;
    friend bool operator==(const ChannelHeader&, const ChannelHeader&) = default;
};

// Request options the user typed for one channel.
struct ChannelOptions {
    std::string userAgent;
    std::string referer;
    std::vector<ChannelHeader> headers;
    std::vector<std::string> bad;  // option lines that were not recognised, in input order

    // Unrecognised lines alone do not count.
    bool isEmpty() const { return userAgent.empty() && referer.empty() && headers.empty(); }

    // The core's reading of option text; empty options when it gives nothing usable.
    static ChannelOptions parse(std::string_view text);
    // "{0} 行无法识别：{1}" for the unrecognised lines, or nothing when there are none.
    static std::optional<std::string> badLinesMessage(const std::vector<std::string>& bad);

    friend bool operator==(const ChannelOptions&, const ChannelOptions&) = default;
};

struct Channel {
    using Header = ChannelHeader;

    int64_t id = 0;  // ChannelKey: (slot << 24) + index in the slot
    std::string name;
    std::string url;
    std::string group;
    std::string logo;
    std::string userAgent;
    std::string referer;
    std::vector<Header> headers;
    std::string rule;                    // the host header rule the core matched, empty when none
    std::optional<ChannelOptions> opts;  // the options last merged in; absent fresh from a list
    std::string drmKeys;

    Channel() = default;
    // A channel of a list answer: id = base + index.
    Channel(const Core::RawChannel& raw, int64_t index, int64_t base);
    Channel(Core::RawChannel&& raw, int64_t index, int64_t base);

    // A copy with the options merged in (option headers replace channel headers of the same name).
    Channel applying(const ChannelOptions& options) const;

    // The identity of a channel across list reloads: "<bytes of name>:" + name + url.
    static std::string key(std::string_view name, std::string_view url);
    static std::optional<std::pair<std::string, std::string>> parseKey(std::string_view key);

    friend bool operator==(const Channel&, const Channel&) = default;
};

struct Playlist {
    std::vector<std::string> groups;
    std::vector<Channel> channels;
    std::vector<std::string> epg;
    friend bool operator==(const Playlist&, const Playlist&) = default;
};

struct Programme {
    enum class Catchup { none, ended, airing };

    TimePoint start;
    TimePoint stop;
    std::string title;
    Catchup catchup = Catchup::none;
    bool hasDesc = false;

    // Programmes starting at the same moment are the same item in identified lists.
    double id() const;

    friend bool operator==(const Programme&, const Programme&) = default;
};

struct NowNext {
    std::optional<std::string> title;
    std::optional<TimePoint> start;
    std::optional<TimePoint> stop;
    std::optional<std::string> next;
    std::optional<TimePoint> nextStart;

    static std::vector<std::optional<NowNext>> emptyList(size_t count);

    friend bool operator==(const NowNext&, const NowNext&) = default;
};

// A channel typed or pasted by hand; stored as JSON {"name","group","url"[,"extra"]}.
struct ManualChannel {
    std::string name;
    std::string group;
    std::string url;
    std::optional<std::string> extra;

    friend bool operator==(const ManualChannel&, const ManualChannel&) = default;
};

strict::Json toJson(const ManualChannel& channel);
bool readAs(const strict::Json& value, ManualChannel& out);

struct EpgStats {
    int64_t channels = 0;
    int64_t programmes = 0;
    int64_t matched = 0;
    int64_t ms = 0;
    bool truncated = false;
    int64_t parts = 1;
    friend bool operator==(const EpgStats&, const EpgStats&) = default;
};

struct CatchupSource {
    Channel channel;
    bool inferred = false;
    int64_t startMs = 0;  // ms since 1970 inside the channel's own time-shifted stream; 0 otherwise
    friend bool operator==(const CatchupSource&, const CatchupSource&) = default;
};

// Hashing that agrees with equality, for the types used as keys or in sets.
size_t hashValue(const ChannelHeader&);
size_t hashValue(const ChannelOptions&);
size_t hashValue(const Channel&);
size_t hashValue(const Programme&);
size_t hashValue(const NowNext&);
size_t hashValue(const ManualChannel&);

}  // namespace ob

#define OB_MODEL_HASH(Type)                                                     \
    template <>                                                                 \
    struct std::hash<ob::Type> {                                                \
        size_t operator()(const ob::Type& value) const { return ob::hashValue(value); } \
    };
OB_MODEL_HASH(ChannelHeader)
OB_MODEL_HASH(ChannelOptions)
OB_MODEL_HASH(Channel)
OB_MODEL_HASH(Programme)
OB_MODEL_HASH(NowNext)
OB_MODEL_HASH(ManualChannel)
#undef OB_MODEL_HASH
