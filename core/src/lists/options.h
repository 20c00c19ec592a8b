// Per-channel request options: a User-Agent, a Referer and further headers, one per line.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace options {

struct ChannelOptionSet {
    std::string ua;
    std::string referer;
    std::vector<std::pair<std::string, std::string>> headers;  // names unique ignoring case
    std::vector<std::string> bad;                              // lines that are no valid option
};

ChannelOptionSet parse_channel_options(std::string_view text);
// {"ua":..,"referer":..,"headers":[[n,v],..],"bad":[..]}
std::string channel_options_json(const ChannelOptionSet& set);

}  // namespace options
