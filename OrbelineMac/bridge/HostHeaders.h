// Header rules of the user's "headers.txt" applied to the application's own requests.
#pragma once

#include "bridge/Model.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ob::HostHeaders {

struct Rule {
    std::string pattern;  // the rule's host pattern as the core names it
    std::string ua;
    std::string referer;
    std::vector<Channel::Header> headers;
    bool operator==(const Rule&) const = default;
};

struct Lookup {
    std::optional<std::string> ua;
    std::optional<std::string> referer;
    std::vector<Channel::Header> headers;
};

// Sets one request header field, replacing any value of that name (names compare ignoring case).
using SetField = std::function<void(const std::string& name, const std::string& value)>;

// The authority of an address without user information, letter case and port as written.
std::string host(std::string_view address);
// Uncached rule lookup for the list download; none without installed header rules.
std::optional<Lookup> lookup(const std::string& url);
// The rule of an address's host, fetched from the core once per host and headers-file version.
std::optional<Rule> cachedRule(const std::string& url, int64_t version);
// Sets the header rule of an address on a request without overriding the channel's own options.
void apply(const SetField& setField, const std::string& address, const Channel& channel);
// The accepted rule count of an installer answer; 0 for anything else.
int64_t rules(std::string_view answerJson);

// Number of hosts the rule cache keeps before it sends every other host to the core.
inline constexpr size_t cacheCapacity = 64;

}  // namespace ob::HostHeaders
