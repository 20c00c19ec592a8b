// Header rules of the user's "headers.txt" applied to the application's own requests.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bridge/Model.h"

namespace ob::HostHeaders {

struct Rule {
    std::string pattern;  // the rule's host pattern as the core names it
    std::string ua;
    std::string referer;
    std::vector<Channel::Header> headers;
};

using SetField = std::function<void(const std::string& name, const std::string& value)>;

// The installed rule matching an address; none without header rules or a match.
std::optional<Rule> lookup(const std::string& address);
// Sets the rule of the target address on a request without overriding the channel's own
// options; nothing when the channel already carries exactly that rule.
void apply(const SetField& setField, const std::string& address, const Channel& channel);

}  // namespace ob::HostHeaders
