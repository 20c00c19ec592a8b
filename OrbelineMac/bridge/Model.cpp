/*
 * Builds and compares the shared value types: list-answer channels become Channel values, typed
 * options are merged over a channel's request details, channel keys are made and parsed back, and
 * manual channels go to and from strict JSON. Each hashValue overload folds, through combine,
 * every field that the defaulted equality compares, so equal values hash alike. Optional fields
 * fold their presence first and vectors their length first.
 */
#include "bridge/Model.h"

#include "bridge/Utf8.h"

#include <algorithm>
#include <charconv>

namespace ob {

namespace {

// Only ASCII A–Z are folded; every other byte, UTF-8 bytes included, must match exactly, and the
// lengths must be equal.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) {
        return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
    });
}

// Folding is order-dependent, so the overloads below must keep folding their fields in one fixed
// order.
void combine(size_t& seed, size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }

// An instant is hashed by its tick count, the same count that equality compares.
void combineValue(size_t& seed, const TimePoint& time) { combine(seed, std::hash<int64_t>{}(time.time_since_epoch().count())); }

template <class T>
void combineValue(size_t& seed, const T& value) {
    combine(seed, std::hash<T>{}(value));
}

template <class T>
void combineValue(size_t& seed, const std::optional<T>& value) {
    // Folding presence first keeps an absent value apart from one present with the value's own
    // hash.
    combine(seed, value.has_value());
    if (value) combineValue(seed, *value);
}

template <class T>
void combineValue(size_t& seed, const std::vector<T>& values) {
    // Folding the length first keeps lists that hold the same elements in different groupings
    // apart.
    combine(seed, values.size());
    for (const T& value : values) combineValue(seed, value);
}

}  // namespace

TimePoint fromUnixSeconds(int64_t seconds) {
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(seconds)));
}

int64_t unixSeconds(TimePoint time) {
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

Channel::Channel(const Core::RawChannel& raw, int64_t index, int64_t base)
    : Channel(Core::RawChannel(raw), index, base) {}

// Strings are moved out of raw; the const overload copies raw and delegates here. Absent optional
// members become empty strings, so absent and empty look alike afterwards. DRM keys are taken only
// when both drm and its keys are present.
Channel::Channel(Core::RawChannel&& raw, int64_t index, int64_t base)
    : id(base + index),
      name(std::move(raw.name)),
      url(std::move(raw.url)),
      group(raw.group ? std::move(*raw.group) : std::string()),
      logo(raw.logo ? std::move(*raw.logo) : std::string()),
      userAgent(raw.ua ? std::move(*raw.ua) : std::string()),
      referer(raw.referer ? std::move(*raw.referer) : std::string()),
      rule(raw.rule ? std::move(*raw.rule) : std::string()),
      drmKeys(raw.drm && raw.drm->keys ? std::move(*raw.drm->keys) : std::string()) {
    if (raw.headers) {
        for (auto& pair : *raw.headers) {
            // A header entry that is not exactly a name and a value is dropped.
            if (pair.size() == 2) headers.push_back({std::move(pair[0]), std::move(pair[1])});
        }
    }
}

// Channel headers whose name matches an option header, ignoring ASCII case, are removed, the rest
// keep their order, and all option headers follow. For example, channel [Accept, X-A] with options
// [x-a: 1] gives [Accept, x-a: 1]. An empty user agent or referer in the options keeps the
// channel's own value.
Channel Channel::applying(const ChannelOptions& options) const {
    Channel merged = *this;
    merged.headers.clear();
    for (const Header& header : headers) {
        const bool replaced = std::ranges::any_of(
            options.headers, [&](const Header& option) { return equalsIgnoringCase(option.name, header.name); });
        if (!replaced) merged.headers.push_back(header);
    }
    merged.headers.insert(merged.headers.end(), options.headers.begin(), options.headers.end());
    if (!options.userAgent.empty()) merged.userAgent = options.userAgent;
    if (!options.referer.empty()) merged.referer = options.referer;
    merged.opts = options;
    return merged;
}

// The byte-count prefix makes the split unambiguous even when the name holds colons: name "a:b"
// with url "c" gives "3:a:bc".
std::string Channel::key(std::string_view name, std::string_view url) {
    std::string key = std::to_string(name.size());
    key += ':';
    key += name;
    key += url;
    return key;
}

std::optional<std::pair<std::string, std::string>> Channel::parseKey(std::string_view key) {
    // The first colon ends the count because the count holds only digits.
    const size_t colon = key.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string_view count = key.substr(0, colon);
    // A leading '+' is accepted, so "+3:abc" reads like "3:abc"; a lone "+" leaves the count empty
    // and is refused.
    if (count.front() == '+') count.remove_prefix(1);
    if (count.empty() || !std::ranges::all_of(count, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    size_t length = 0;
    const auto [end, error] = std::from_chars(count.data(), count.data() + count.size(), length);
    // Counts too large for size_t fail here with an error.
    if (error != std::errc() || end != count.data() + count.size()) return std::nullopt;
    const std::string_view rest = key.substr(colon + 1);
    // A count longer than the remaining bytes is refused, whereas a shorter one leaves the rest as
    // the url.
    if (length > rest.size()) return std::nullopt;
    const std::string_view name = rest.substr(0, length);
    const std::string_view url = rest.substr(length);
    if (!isValidUtf8(name) || !isValidUtf8(url)) return std::nullopt;
    return std::pair{std::string(name), std::string(url)};
}

double Programme::id() const {
    // Seconds since 1970 as a double; whole-second guide times convert exactly.
    return std::chrono::duration<double>(start.time_since_epoch()).count();
}

std::vector<std::optional<NowNext>> NowNext::emptyList(size_t count) {
    // Every entry is disengaged.
    return std::vector<std::optional<NowNext>>(count);
}

strict::Json toJson(const ManualChannel& channel) {
    strict::Json value = {{"name", channel.name}, {"group", channel.group}, {"url", channel.url}};
    // "extra" is written only when present, so its absence round-trips through readAs.
    if (channel.extra) value["extra"] = *channel.extra;
    return value;
}

bool readAs(const strict::Json& value, ManualChannel& out) {
    // The object is read into a local copy so that out stays untouched when a member is missing or
    // mistyped.
    ManualChannel channel;
    if (!strict::ObjectReader(value)
             .required("name", channel.name)
             .required("group", channel.group)
             .required("url", channel.url)
             .optional("extra", channel.extra)
             .ok()) {
        return false;
    }
    out = std::move(channel);
    return true;
}

size_t hashValue(const ChannelHeader& header) {
    size_t seed = 0;
    combineValue(seed, header.name);
    combineValue(seed, header.value);
    return seed;
}

size_t hashValue(const ChannelOptions& options) {
    size_t seed = 0;
    combineValue(seed, options.userAgent);
    combineValue(seed, options.referer);
    combineValue(seed, options.headers);
    combineValue(seed, options.bad);
    return seed;
}

size_t hashValue(const Channel& channel) {
    size_t seed = 0;
    combineValue(seed, channel.id);
    combineValue(seed, channel.name);
    combineValue(seed, channel.url);
    combineValue(seed, channel.group);
    combineValue(seed, channel.logo);
    combineValue(seed, channel.userAgent);
    combineValue(seed, channel.referer);
    combineValue(seed, channel.headers);
    combineValue(seed, channel.rule);
    combineValue(seed, channel.opts);
    combineValue(seed, channel.drmKeys);
    return seed;
}

size_t hashValue(const Programme& programme) {
    size_t seed = 0;
    combineValue(seed, programme.start);
    combineValue(seed, programme.stop);
    combineValue(seed, programme.title);
    // The catchup state is folded as its enumerator's number.
    combine(seed, static_cast<size_t>(programme.catchup));
    combine(seed, programme.hasDesc);
    return seed;
}

size_t hashValue(const NowNext& entry) {
    size_t seed = 0;
    combineValue(seed, entry.title);
    combineValue(seed, entry.start);
    combineValue(seed, entry.stop);
    combineValue(seed, entry.next);
    combineValue(seed, entry.nextStart);
    return seed;
}

size_t hashValue(const ManualChannel& channel) {
    size_t seed = 0;
    combineValue(seed, channel.name);
    combineValue(seed, channel.group);
    combineValue(seed, channel.url);
    combineValue(seed, channel.extra);
    return seed;
}

}  // namespace ob
