// Matching addresses against the current host rule sets, and what the matches are used for:
// channel headers, the header answer of one address and address rewriting.
#include "base/json.h"
#include "base/textutil.h"
#include "lists/hostmatch.h"
#include "lists/playlist.h"

namespace hostmatch {

namespace {

// The scheme is compared without case. An unknown scheme gives no port, so only port-less rules
// can match its addresses unless the address names a port.
std::optional<uint16_t> default_port(std::string_view scheme) {
    const std::string lowered = textutil::lower(scheme);
    if (lowered == "http") return 80;
    if (lowered == "https") return 443;
    if (lowered == "rtsp") return 554;
    if (lowered == "rtsps") return 322;
    if (lowered == "rtmp") return 1935;
    if (lowered == "rtmps") return 443;
    return std::nullopt;
}

// An exact port rule wins, and any_port is the fallback. An address without a port can only match
// any_port.
template <typename Rule>
const Rule* take_rule(const RuleEntry<Rule>& entry, std::optional<uint16_t> port) {
    if (port) {
        for (const auto& [p, rule] : entry.port_rules) {
            if (p == *port) return &rule;
        }
    }
    return entry.any_port ? &*entry.any_port : nullptr;
}

template <typename Rule>
const Rule* match(const RuleSet<Rule>& set, std::string_view address) {
    const auto parts = split_url(address);
    if (!parts) return nullptr;
    // The host is normalized as the patterns were, so "Example.COM." looks up "example.com".
    const std::string host = normalize_host(parts->host);

    // An exact host whose entry has no rule for this port falls through to the range or suffix
    // checks.
    if (const auto it = set.exact.find(host); it != set.exact.end()) {
        if (const Rule* rule = take_rule(it->second, parts->port)) return rule;
    }
    // For a bracketed host, the zone after '%' is dropped. Only IPv6 ranges are searched, and the
    // exact lookup was the only other chance.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        std::string_view inner = std::string_view(host).substr(1, host.size() - 2);
        inner = inner.substr(0, inner.find('%'));
        const auto v6 = parse_ipv6(inner);
        if (!v6 || set.v6_ranges.empty()) return nullptr;
        // Groups run from the longest prefix down, and each group masks the address to its own
        // length before the lookup.
        for (const auto& [prefix, map] : set.v6_ranges) {
            V6Address masked = *v6;
            if (prefix == 0) {
                masked = {};
            } else if (prefix <= 64) {
                masked.hi &= prefix == 64 ? ~uint64_t{0} : ~uint64_t{0} << (64 - prefix);
                masked.lo = 0;
            } else if (prefix < 128) {
                masked.lo &= ~uint64_t{0} << (128 - prefix);
            }
            if (const auto it = map.find(masked); it != map.end()) {
                if (const Rule* rule = take_rule(it->second, parts->port)) return rule;
            }
        }
        return nullptr;
    }
    if (!set.v4_ranges.empty()) {
        // An IPv4 host is checked only against IPv4 ranges when there are any, and then never
        // reaches the suffix walk.
        if (const auto v4 = parse_ipv4(host)) {
            for (const auto& [prefix, map] : set.v4_ranges) {
                const uint32_t masked = prefix == 0 ? 0 : *v4 & (~uint32_t{0} << (32 - prefix));
                if (const auto it = map.find(masked); it != map.end()) {
                    if (const Rule* rule = take_rule(it->second, parts->port)) return rule;
                }
            }
            return nullptr;
        }
    }
    // Each leading label is dropped in turn. For example, "a.b.example.com" tries itself, then
    // "b.example.com", "example.com" and "com". A "*.example.com" rule therefore also matches
    // "example.com" itself.
    if (!set.suffixes.empty()) {
        std::string_view domain = host;
        while (true) {
            if (const auto it = set.suffixes.find(domain); it != set.suffixes.end()) {
                if (const Rule* rule = take_rule(it->second, parts->port)) return rule;
            }
            const size_t dot = domain.find('.');
            if (dot == std::string_view::npos) break;
            domain.remove_prefix(dot + 1);
        }
    }
    return nullptr;
}

}  // namespace

std::optional<UrlParts> split_url(std::string_view address) {
    const size_t schemeEnd = address.find("://");
    if (schemeEnd == std::string_view::npos) return std::nullopt;
    UrlParts parts;
    parts.scheme = address.substr(0, schemeEnd);
    const size_t authorityStart = schemeEnd + 3;
    size_t authorityEnd = address.find_first_of("/?#", authorityStart);
    if (authorityEnd == std::string_view::npos) authorityEnd = address.size();
    std::string_view authority = address.substr(authorityStart, authorityEnd - authorityStart);
    parts.rest = address.substr(authorityEnd);
    // The last '@' ends the userinfo, which keeps its '@' so a rewrite can copy it back verbatim.
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
        parts.userinfo = authority.substr(0, at + 1);
        authority.remove_prefix(at + 1);
    }
    if (authority.starts_with('[')) {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        parts.host = authority.substr(0, close + 1);
        if (close + 1 < authority.size() && authority[close + 1] == ':') {
            const std::string_view portText = authority.substr(close + 2);
            parts.port = parse_port(portText);
            if (!parts.port) return std::nullopt;
            parts.port_text = portText;
        }
    } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        parts.host = authority.substr(0, colon);
        const std::string_view portText = authority.substr(colon + 1);
        parts.port = parse_port(portText);
        if (parts.host.empty() || !parts.port) return std::nullopt;
        parts.port_text = portText;
    } else {
        parts.host = authority;
        if (parts.host.empty()) return std::nullopt;
    }
    // A port filled in from the scheme leaves port_text empty, so a rewrite does not write it out.
    if (!parts.port) parts.port = default_port(parts.scheme);
    return parts;
}

std::string normalize_host(std::string_view host) {
    while (host.ends_with('.')) host.remove_suffix(1);
    return textutil::lower(host);
}

const std::shared_ptr<const HeaderRule>* match_url(const HeaderRuleSet& set, std::string_view address) {
    return match(set, address);
}

const RewriteTarget* match_url(const RewriteRuleSet& set, std::string_view address) { return match(set, address); }

void lookup(const HeaderRuleSet& set, playlist::PlaylistChannel& channel) {
    // Only non-empty user agent and referer override the channel's own values.
    if (const auto* rule = match_url(set, channel.url)) {
        if (!(*rule)->ua.empty()) channel.ua = (*rule)->ua;
        if (!(*rule)->referer.empty()) channel.referer = (*rule)->referer;
        channel.rule = *rule;
    }
}

void lookup(playlist::PlaylistChannel& channel) {
    if (const auto set = current_header_rules()) lookup(*set, channel);
}

// The current set is taken once, so every channel is matched against the same set even if a new
// one is installed midway.
void lookup(std::vector<playlist::PlaylistChannel>& channels) {
    const auto set = current_header_rules();
    if (!set) return;
    for (playlist::PlaylistChannel& channel : channels) lookup(*set, channel);
}

// Each member starts with a comma. The headers array of [name,value] pairs is written only when
// there are headers, but "rule" is always written.
void write_headers_json(const HeaderRule& rule, std::string& out) {
    if (!rule.headers.empty()) {
        out += ",\"headers\":[";
        for (size_t i = 0; i < rule.headers.size(); ++i) {
            if (i) out += ',';
            out += '[';
            json::escape_into(out, rule.headers[i].first);
            out += ',';
            json::escape_into(out, rule.headers[i].second);
            out += ']';
        }
        out += ']';
    }
    out += ",\"rule\":";
    json::escape_into(out, rule.rule);
}

std::optional<std::string> apply_json(std::string_view address) {
    const auto set = current_header_rules();
    if (!set) return std::nullopt;
    const auto* found = match_url(*set, address);
    if (!found) return std::nullopt;
    const HeaderRule& rule = **found;
    std::string members;
    if (!rule.ua.empty()) {
        members += ",\"ua\":";
        json::escape_into(members, rule.ua);
    }
    if (!rule.referer.empty()) {
        members += ",\"referer\":";
        json::escape_into(members, rule.referer);
    }
    write_headers_json(rule, members);
    // members is never empty here, because write_headers_json always appends ",\"rule\"". For
    // example, the result is {"ua":"X","rule":"example.com"}.
    members[0] = '{';  // the first member's comma opens the object
    members += '}';
    return members;
}

std::optional<std::string> rewrite_url(std::string_view address) {
    const auto set = current_rewrite_rules();
    if (!set) return std::nullopt;
    // The address is split here as well, to rebuild the rewritten address from its scheme,
    // userinfo and rest.
    const auto parts = split_url(address);
    if (!parts) return std::nullopt;
    const RewriteTarget* target = match_url(*set, address);
    if (!target) return std::nullopt;
    std::string out;
    out.reserve(address.size() + target->host.size());
    out += parts->scheme;
    out += "://";
    out += parts->userinfo;
    out += target->host;
    if (target->port) {
        out += ':';
        out += std::to_string(*target->port);
    } else if (parts->port_text) {
        out += ':';
        out += *parts->port_text;
    }
    out += parts->rest;
    return out;
}

}  // namespace hostmatch
