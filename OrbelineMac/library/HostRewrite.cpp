/*
 * Rewrites request addresses through the core's rewrite rules and records each hop in a Trail,
 * stopping the chain with Loop when an address comes back. request handles the first address and,
 * when rules are on, makes a Redirects whose willRedirect is asked at each redirect. follow
 * resolves the redirect target and rewrites it, and the optional hop callback adjusts the next
 * request's fields.
 */
#include "library/HostRewrite.h"

#include "bridge/I18n.h"
#include "bridge/HostHeaders.h"
#include "bridge/RuleFile.h"

#include <orbeline/ffi.h>

#include <QUrl>

#include <algorithm>

namespace ob::HostRewrite {

namespace {

// Uses StrictMode and requires a scheme, so "example.com/a" without a scheme fails.
bool parsesAsAddress(const std::string& text) {
    const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
    return url.isValid() && !url.scheme().isEmpty();
}

std::string hopText(const Hop& hop) {
    if (hop.from == hop.to) return HostHeaders::host(hop.from);
    return HostHeaders::host(hop.from) + " → " + HostHeaders::host(hop.to);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

std::string Loop::localizedDescription() const { return I18n::translate(message); }

void Request::setField(const std::string& name, const std::string& value) {
    // Only the first field of that name is replaced.
    for (auto& header : headers)
        if (equalsIgnoringCase(header.name, name)) {
            header.value = value;
            return;
        }
    headers.push_back({name, value});
}

const std::string* Request::field(const std::string& name) const {
    for (const auto& header : headers)
        if (equalsIgnoringCase(header.name, name)) return &header.value;
    return nullptr;
}

std::string apply(const std::string& address, Trail& trail) {
    std::string rewritten = address;
    if (RuleFile::rewrite().isActive()) {
        if (char* answer = ffi_rewrite_url(address.c_str())) {
            rewritten = answer;
            ffi_free_string(answer);
        }
    }
    // hit stays set for the rest of the chain and adds a hint to any later Loop message.
    if (rewritten != address) {
        trail.hit = true;
        if (trail.onHit) trail.onHit(HostHeaders::host(address) + " → " + HostHeaders::host(rewritten));
    }
    // The current hop is not recorded yet. With no rules, hops a→a followed by a redirect back to
    // a finds a among the targets and throws.
    const bool reached = std::any_of(trail.hops.begin(), trail.hops.end(),
                                     [&](const Hop& hop) { return hop.to == rewritten; });
    if (reached) {
        std::string chain;
        for (const auto& hop : trail.hops) chain += hopText(hop) + " → ";
        chain += hopText({address, rewritten});
        std::string message = tr("跳转出现循环：") + chain;
        if (trail.hit) message += tr("\n请检查自定义跳转");
        throw Loop(std::move(message));
    }
    trail.hops.push_back({address, rewritten});
    return rewritten;
}

std::string follow(const std::string& proposedUrl, const std::optional<std::string>& location, Trail& trail) {
    std::string target = proposedUrl;
    if (location && !trail.hops.empty() && parsesAsAddress(trail.hops.back().from)) {
        // A relative redirect is resolved against the host the list names, then rewritten again.
        const QUrl base(QString::fromStdString(trail.hops.back().from));
        const QUrl resolved = base.resolved(QUrl(QString::fromStdString(*location)));
        // A target that fails to resolve, or stays relative, keeps the proposed address.
        if (resolved.isValid() && !resolved.isRelative()) target = resolved.toString(QUrl::FullyEncoded).toStdString();
    }
    std::string rewritten = HostRewrite::apply(target, trail);
    // The rewritten address replaces the proposed one only when it differs and parses; the hop is
    // recorded in the trail either way.
    if ((proposedUrl.empty() || rewritten != proposedUrl) && parsesAsAddress(rewritten)) return rewritten;
    return proposedUrl;
}

std::optional<Request> Redirects::willRedirect(const Request& proposed, const std::optional<std::string>& location) {
    Request next = proposed;
    try {
        next.url = follow(proposed.url, location, trail);
    } catch (const Loop& stopped) {
        // The Loop is kept for the owner to report, and answering no request ends the redirect.
        loop = stopped;
        return std::nullopt;
    }
    // The callback gets the last hop's address before rewriting, and the request already carrying
    // the rewritten address.
    if (hop && !trail.hops.empty()) hop(trail.hops.back().from, next);
    return next;
}

Prepared request(Request first, std::function<void(const std::string& from, Request& next)> hop) {
    const bool headersOn = hop && RuleFile::headers().isActive();
    // With no active rules or an empty address, no Redirects is made, so redirects are neither
    // rewritten nor checked for loops.
    if ((!headersOn && !RuleFile::rewrite().isActive()) || first.url.empty()) return {std::move(first), nullptr};
    auto redirects = std::make_shared<Redirects>();
    if (headersOn) redirects->hop = std::move(hop);
    const std::string original = first.url;
    std::string rewritten = HostRewrite::apply(original, redirects->trail);
    if (rewritten != original && parsesAsAddress(rewritten)) first.url = rewritten;
    return {std::move(first), std::move(redirects)};
}

}  // namespace ob::HostRewrite
