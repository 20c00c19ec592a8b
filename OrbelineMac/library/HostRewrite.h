// Address rewrites of the user's "rewrite.txt" applied to a request and each of its redirects,
// with the chain of hops kept so that a chain coming back to an address stops.
#pragma once

#include "bridge/Model.h"

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ob::HostRewrite {

struct Hop {
    std::string from;  // the address the hop was asked for
    std::string to;    // the address after rewriting (equal to from when no rule applied)
};

// The hops of one request chain; a caller that opens an address afresh starts a new one.
class Trail {
public:
    std::vector<Hop> hops;
    bool hit = false;
    std::function<void(const std::string& hosts)> onHit;
};

// The chain came back to an address it already reached.
class Loop : public std::runtime_error {
public:
    explicit Loop(std::string message) : std::runtime_error(message), message(std::move(message)) {}
    std::string message;
    std::string localizedDescription() const;
};

// A request as the rewrite and header steps see it: its address and header fields.
struct Request {
    std::string url;
    std::vector<Channel::Header> headers;
    // Sets a field, replacing any value of that name (names compare ignoring case).
    void setField(const std::string& name, const std::string& value);
    const std::string* field(const std::string& name) const;
};

// Rewrites one hop and records it; throws Loop.
std::string apply(const std::string& address, Trail& trail);
// Where a redirect really points (location resolved against the last address before
// rewriting), rewritten; answers the address to request next. Throws Loop.
std::string follow(const std::string& proposedUrl, const std::optional<std::string>& location, Trail& trail);

// Rewrites every redirect of one data transfer; the HTTP client asks it at each redirect.
class Redirects {
public:
    Trail trail;
    // Adjusts the next request of a hop; told the hop's address before rewriting.
    std::function<void(const std::string& from, Request& next)> hop;
    std::optional<Loop> loop;

    // The request to follow, or none when the chain was stopped (the transfer then ends
    // cancelled and its owner reports loop's message).
    std::optional<Request> willRedirect(const Request& proposed, const std::optional<std::string>& location);
};

struct Prepared {
    Request request;
    std::shared_ptr<Redirects> redirects;  // none: redirects need no rewriting
};
// Prepares the first request of a chain; throws Loop.
Prepared request(Request request, std::function<void(const std::string& from, Request& next)> hop = {});

}  // namespace ob::HostRewrite
