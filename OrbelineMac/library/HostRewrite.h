// Address rewrites of the user's "rewrite.txt" applied to a request and each of its redirects,
// with the chain of hops kept so that a chain coming back to an address stops.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ob::HostRewrite {

struct Hop {
    std::string from;  // the address the hop was asked for
    std::string to;    // the address after rewriting (equal to from when no rule applied)
};

class Trail {
public:
    std::vector<Hop> hops;
    bool hit = false;
    std::function<void(const std::string& hosts)> onHit;
};

// The chain came back to an address it already reached.
class Loop : public std::runtime_error {
public:
    explicit Loop(const std::string& message) : std::runtime_error(message) {}
};

// Rewrites one hop and records it; throws Loop.
std::string apply(const std::string& address, Trail& trail);
// A redirect target (already resolved against the request's address), rewritten; throws Loop.
std::string follow(const std::string& target, Trail& trail);

}  // namespace ob::HostRewrite
