// Host rule texts: host patterns, the header and rewrite rule sets built from them, and the
// process-wide current sets.
#include "lists/hostmatch.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "base/json.h"
#include "base/textutil.h"
#include "lists/options.h"

namespace hostmatch {

namespace {

// Only this many bad line numbers are kept for the summary; further bad lines still raise the bad
// count.
constexpr size_t kMaxBadLines = 20;

std::string_view after_scheme(std::string_view text) {
    const size_t pos = text.find("://");
    return pos == std::string_view::npos ? text : text.substr(pos + 3);
}

// An empty text is not all digits, so an empty dot-separated label never counts as numeric and
// never passes as an octet.
bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (!textutil::is_digit(c)) return false;
    }
    return true;
}

// Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined. For example,
// prefix 24 gives 0xFFFFFF00.
uint32_t v4_mask(uint8_t prefix) { return prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix); }

// Clears every bit after the first prefix bits. Prefix 0 gives all zero; up to 64 masks hi and
// zeroes lo; 65 to 127 keep hi and mask lo; 128 keeps the address as is. For example, prefix 72
// keeps hi and the top 8 bits of lo.
V6Address v6_masked(V6Address a, uint8_t prefix) {
    if (prefix == 0) return {};
    if (prefix <= 64) {
        a.hi &= prefix == 64 ? ~uint64_t{0} : ~uint64_t{0} << (64 - prefix);
        a.lo = 0;
    } else if (prefix < 128) {
        a.lo &= ~uint64_t{0} << (128 - prefix);
    }
    return a;
}

// Process-wide current sets, each behind its own reader-writer lock.
template <typename Set>
struct Current {
    // Installers take it exclusively to swap the pointer; readers take it shared only long enough
    // to copy the pointer.
    std::shared_mutex lock;
    std::shared_ptr<const Set> set;
};

Current<HeaderRuleSet>& current_headers() {
    // The holder is allocated once and never deleted, so it stays usable during static
    // destruction.
    static Current<HeaderRuleSet>* const instance = new Current<HeaderRuleSet>();
    return *instance;
}

Current<RewriteRuleSet>& current_rewrites() {
    static Current<RewriteRuleSet>* const instance = new Current<RewriteRuleSet>();
    return *instance;
}

// ---- Building sets ------------------------------------------------------------------------

template <typename Rule>
RuleEntry<Rule>* find_entry(RuleSet<Rule>& set, const HostPattern& p, bool create) {
    // Exact and suffix patterns are keyed by host text. Range patterns are first grouped by prefix
    // length and then keyed by the masked network. With create false, a missing group or key
    // yields null and nothing is inserted.
    switch (p.kind) {
        case HostPatternKind::Exact:
        case HostPatternKind::Suffix: {
            auto& map = p.kind == HostPatternKind::Exact ? set.exact : set.suffixes;
            auto it = map.find(p.host);
            if (it != map.end()) return &it->second;
            return create ? &map[p.host] : nullptr;
        }
        case HostPatternKind::V4Range: {
            // Range groups are kept in descending prefix order. The loop stops at the first group
            // whose length is not larger, and the insert keeps that order. For example, groups 24
            // and 16 receive 20 between them. Matching walks groups in this order, so the longest
            // prefix is tried first.
            auto group = set.v4_ranges.begin();
            while (group != set.v4_ranges.end() && group->first > p.prefix_len) ++group;
            if (group == set.v4_ranges.end() || group->first != p.prefix_len) {
                if (!create) return nullptr;
                group = set.v4_ranges.insert(group, {p.prefix_len, {}});
            }
            auto it = group->second.find(p.v4_net);
            if (it != group->second.end()) return &it->second;
            return create ? &group->second[p.v4_net] : nullptr;
        }
        case HostPatternKind::V6Range: {
            auto group = set.v6_ranges.begin();
            while (group != set.v6_ranges.end() && group->first > p.prefix_len) ++group;
            if (group == set.v6_ranges.end() || group->first != p.prefix_len) {
                if (!create) return nullptr;
                group = set.v6_ranges.insert(group, {p.prefix_len, {}});
            }
            auto it = group->second.find(p.v6_net);
            if (it != group->second.end()) return &it->second;
            return create ? &group->second[p.v6_net] : nullptr;
        }
    }
    return nullptr;
}

template <typename Rule>
Rule* find_rule(RuleEntry<Rule>* entry, std::optional<uint16_t> port) {
    // A null entry, as find_entry gives for an unknown pattern, means no rule.
    if (!entry) return nullptr;
    // Port lookups are exact here: a port-less pattern only finds any_port, and a ported pattern
    // only finds its own port. This makes "example.com" and "example.com:80" separate rules.
    if (!port) return entry->any_port ? &*entry->any_port : nullptr;
    for (auto& [p, rule] : entry->port_rules) {
        if (p == *port) return &rule;
    }
    return nullptr;
}

template <typename Rule>
Rule& add_rule(RuleSet<Rule>& set, const HostPattern& p, Rule rule) {
    // Callers only add a pattern whose host-and-port rule is not yet present, so rule_count counts
    // distinct rules.
    RuleEntry<Rule>* entry = find_entry(set, p, true);
    ++set.rule_count;
    if (!p.port) {
        entry->any_port = std::move(rule);
        return *entry->any_port;
    }
    entry->port_rules.emplace_back(*p.port, std::move(rule));
    return entry->port_rules.back().second;
}

// The entry, rule-set and summary bookkeeping shared by both rule texts.
struct Reading {
    // Lines that added or merged a rule.
    uint64_t accepted = 0;
    // The first kMaxBadLines line numbers, in reading order.
    std::vector<uint64_t> badLines;
    uint64_t badCount = 0;
    bool truncated = false;

    // Every bad line is counted, but only the first kMaxBadLines numbers are kept.
    void bad(uint64_t line) {
        ++badCount;
        if (badLines.size() < kMaxBadLines) badLines.push_back(line);
    }
};

// Lines are numbered from 1. Each visit result is handed back to textutil::for_each_line; the
// callbacks below return false only when the rule cap is reached.
template <typename Visit>
void for_each_line(std::string_view text, Visit visit) {
    while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    uint64_t number = 0;
    textutil::for_each_line(text, [&](std::string_view line) { return visit(++number, line); });
}

// Moves each rule of a building entry into the read-only entry type and keeps the port rules in
// their order.
template <typename From, typename To>
RuleEntry<To> finish_entry(RuleEntry<From>&& entry) {
    RuleEntry<To> out;
    out.port_rules.reserve(entry.port_rules.size());
    for (auto& [port, rule] : entry.port_rules) out.port_rules.emplace_back(port, std::move(rule));
    if (entry.any_port) out.any_port = std::move(*entry.any_port);
    return out;
}

// Header rules are edited while the text is read, then frozen into shared read-only records.
std::shared_ptr<const HeaderRuleSet> freeze(RuleSet<std::shared_ptr<HeaderRule>>&& building, std::string_view text) {
    // A text with no rules gives a null set, so installing it clears the current header rules.
    if (building.rule_count == 0) return nullptr;
    using Frozen = std::shared_ptr<const HeaderRule>;
    auto set = std::make_shared<HeaderRuleSet>();
    // Groups are copied in order, so the descending prefix order from find_entry survives
    // freezing.
    for (auto& [prefix, map] : building.v4_ranges) {
        auto& group = set->v4_ranges.emplace_back(prefix, decltype(set->v4_ranges)::value_type::second_type{}).second;
        for (auto& [net, entry] : map) group.emplace(net, finish_entry<std::shared_ptr<HeaderRule>, Frozen>(std::move(entry)));
    }
    for (auto& [prefix, map] : building.v6_ranges) {
        auto& group = set->v6_ranges.emplace_back(prefix, decltype(set->v6_ranges)::value_type::second_type{}).second;
        for (auto& [net, entry] : map) group.emplace(net, finish_entry<std::shared_ptr<HeaderRule>, Frozen>(std::move(entry)));
    }
    for (auto& [host, entry] : building.exact) set->exact.emplace(host, finish_entry<std::shared_ptr<HeaderRule>, Frozen>(std::move(entry)));
    for (auto& [host, entry] : building.suffixes) set->suffixes.emplace(host, finish_entry<std::shared_ptr<HeaderRule>, Frozen>(std::move(entry)));
    set->rule_count = building.rule_count;
    // The full source text is stored so header_rules_snapshot can return it.
    set->text.assign(text);
    return set;
}

std::string rule_text(std::string_view pattern) {
    std::string_view text = after_scheme(pattern);
    while (text.ends_with('/')) text.remove_suffix(1);
    return std::string(text);
}

}  // namespace

// ---- Patterns -------------------------------------------------------------------------------

std::optional<uint16_t> parse_port(std::string_view text) {
    // At most five digits, so the accumulator cannot overflow. For example, "65535" is accepted,
    // while "65536" and "000080" are rejected.
    if (text.empty() || text.size() > 5) return std::nullopt;
    uint32_t value = 0;
    for (char c : text) {
        if (!textutil::is_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return static_cast<uint16_t>(value);
}

std::optional<V6Address> parse_ipv6(std::string_view text) {
    // inet_pton needs a NUL-terminated string, so the text is copied into a buffer. A text that
    // does not fit, with its terminator, cannot be an address and is rejected.
    char buffer[INET6_ADDRSTRLEN + 1];
    if (text.empty() || text.size() >= sizeof buffer) return std::nullopt;
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    in6_addr address{};
    if (inet_pton(AF_INET6, buffer, &address) != 1) return std::nullopt;
    V6Address out;
    // The 16 bytes are in network order. The first eight are packed big-endian into hi and the
    // last eight into lo, so masking by prefix works on the high bits first.
    for (int i = 0; i < 8; ++i) out.hi = (out.hi << 8) | address.s6_addr[i];
    for (int i = 8; i < 16; ++i) out.lo = (out.lo << 8) | address.s6_addr[i];
    return out;
}

std::optional<std::pair<std::string, std::optional<uint16_t>>> parse_host_port(std::string_view text) {
    // The scheme and one trailing '/' are dropped. Any remaining path, query, wildcard, userinfo
    // or backslash character rejects the text, so "host//" fails.
    text = after_scheme(text);
    if (text.empty()) return std::nullopt;
    if (text.ends_with('/')) text.remove_suffix(1);
    if (text.empty()) return std::nullopt;
    if (text.find_first_of("/?*@\\") != std::string_view::npos) return std::nullopt;
    std::string_view host;
    std::optional<uint16_t> port;
    std::string bracketed;
    // A bracketed host keeps its brackets. After ']' only ":port" may follow, so "[::1]:" and
    // "[::1]x" are rejected.
    if (text.starts_with('[')) {
        const size_t close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = text.substr(0, close + 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') return std::nullopt;
            port = parse_port(text.substr(close + 2));
            if (!port) return std::nullopt;
        }
    } else {
        const size_t colons = static_cast<size_t>(std::count(text.begin(), text.end(), ':'));
        // Two or more colons without brackets are read as a bare IPv6 address and wrapped, so
        // "::1" becomes "[::1]" with no port.
        if (colons >= 2) {
            bracketed = "[" + std::string(text) + "]";
            host = bracketed;
        } else if (colons == 1) {
            const size_t colon = text.find(':');
            host = text.substr(0, colon);
            port = parse_port(text.substr(colon + 1));
            if (!port) return std::nullopt;
        } else {
            host = text;
        }
    }
    while (host.ends_with('.')) host.remove_suffix(1);
    if (host.empty()) return std::nullopt;
    std::string lowered = textutil::lower(host);
    // "[]" is an empty bracket. A leading dot is rejected so a host is never a bare suffix such as
    // ".com".
    if (lowered == "[]" || lowered.starts_with('.')) return std::nullopt;
    return std::make_pair(std::move(lowered), port);
}

std::optional<HostPattern> parse_host_pattern(std::string_view text) {
    text = after_scheme(text);
    if (text.empty()) return std::nullopt;
    if (text.ends_with('/')) text.remove_suffix(1);
    HostPattern pattern;

    // Forms are tried in this order: "*.x" or ".x" suffix, "address/length" range, "a.b.*" octet
    // wildcard, then an exact host.
    if (text.starts_with("*.") || text.starts_with('.')) {
        const auto hostPort = parse_host_port(text.substr(text.starts_with("*.") ? 2 : 1));
        // Suffixes must be names. A bracketed IPv6 host is rejected, and so is a host whose labels
        // are all digits. For example, "*.10.0" is rejected, while "*.example.com" is stored as
        // "example.com".
        if (!hostPort || hostPort->first.starts_with('[')) return std::nullopt;
        bool numeric = true;
        std::string_view host = hostPort->first;
        size_t pos = 0;
        while (pos <= host.size()) {
            size_t dot = host.find('.', pos);
            if (dot == std::string_view::npos) dot = host.size();
            if (!all_digits(host.substr(pos, dot - pos))) numeric = false;
            pos = dot + 1;
        }
        if (numeric) return std::nullopt;
        pattern.kind = HostPatternKind::Suffix;
        pattern.host = hostPort->first;
        pattern.port = hostPort->second;
        return pattern;
    }

    if (const size_t slash = text.find('/'); slash != std::string_view::npos) {
        std::string_view address = text.substr(0, slash);
        std::string_view length = text.substr(slash + 1);
        if (const size_t colon = length.find(':'); colon != std::string_view::npos) {
            pattern.port = parse_port(length.substr(colon + 1));
            if (!pattern.port) return std::nullopt;
            length = length.substr(0, colon);
        }
        // At most three digits keeps stoi in range. The 255 check is shared, and each address
        // family then applies its own limit.
        if (!all_digits(length) || length.size() > 3) return std::nullopt;
        const int prefix = std::stoi(std::string(length));
        if (prefix > 255) return std::nullopt;
        if (address.size() >= 2 && address.front() == '[' && address.back() == ']') address = address.substr(1, address.size() - 2);
        if (const auto v4 = parse_ipv4(address)) {
            if (prefix > 32) return std::nullopt;
            pattern.kind = HostPatternKind::V4Range;
            pattern.prefix_len = static_cast<uint8_t>(prefix);
            pattern.v4_net = *v4 & v4_mask(pattern.prefix_len);
            return pattern;
        }
        if (const auto v6 = parse_ipv6(address)) {
            if (prefix > 128) return std::nullopt;
            pattern.kind = HostPatternKind::V6Range;
            pattern.prefix_len = static_cast<uint8_t>(prefix);
            pattern.v6_net = v6_masked(*v6, pattern.prefix_len);
            return pattern;
        }
        return std::nullopt;
    }

    // Octet wildcards need at least one leading octet, at most four pieces, and only '*' from the
    // first '*' on. For example, "10.1.*" gives prefix 16 with network 10<<24 | 1<<16, while "*",
    // "10.*.1" and "1.2.3.4.*" are rejected.
    if (text.find('*') != std::string_view::npos) {
        std::string_view rest = text;
        if (const size_t colon = rest.find(':'); colon != std::string_view::npos) {
            pattern.port = parse_port(rest.substr(colon + 1));
            if (!pattern.port) return std::nullopt;
            rest = rest.substr(0, colon);
        }
        std::vector<std::string_view> pieces;
        size_t pos = 0;
        while (pos <= rest.size()) {
            size_t dot = rest.find('.', pos);
            if (dot == std::string_view::npos) dot = rest.size();
            pieces.push_back(rest.substr(pos, dot - pos));
            pos = dot + 1;
        }
        size_t k = 0;
        while (k < pieces.size() && pieces[k] != "*") ++k;
        if (k == pieces.size() || k == 0 || pieces.size() >= 5) return std::nullopt;
        uint32_t net = 0;
        for (size_t i = 0; i < pieces.size(); ++i) {
            if (i >= k) {
                if (pieces[i] != "*") return std::nullopt;
                continue;
            }
            if (!all_digits(pieces[i]) || pieces[i].size() > 3) return std::nullopt;
            const int octet = std::stoi(std::string(pieces[i]));
            if (octet > 255) return std::nullopt;
            net |= static_cast<uint32_t>(octet) << (24 - 8 * i);
        }
        pattern.kind = HostPatternKind::V4Range;
        pattern.prefix_len = static_cast<uint8_t>(8 * k);
        pattern.v4_net = net;
        return pattern;
    }

    // Anything else is an exact host, normalized by parse_host_port.
    const auto hostPort = parse_host_port(text);
    if (!hostPort) return std::nullopt;
    pattern.kind = HostPatternKind::Exact;
    pattern.host = hostPort->first;
    pattern.port = hostPort->second;
    return pattern;
}

// ---- Rule texts -----------------------------------------------------------------------------

ParsedRules parse_header_rules(std::string_view text) {
    RuleSet<std::shared_ptr<HeaderRule>> building;
    Reading reading;
    // Lines are trimmed. Blank lines and lines starting with '#' or "//" are skipped. The pattern
    // ends at the first whitespace and the channel options follow it.
    for_each_line(text, [&](uint64_t number, std::string_view raw) {
        const std::string_view line = textutil::trim(raw);
        if (line.empty() || line.starts_with('#') || line.starts_with("//")) return true;
        const size_t space = textutil::find_space(line);
        if (space == std::string_view::npos) {
            reading.bad(number);
            return true;
        }
        const auto pattern = parse_host_pattern(line.substr(0, space));
        if (!pattern) {
            reading.bad(number);
            return true;
        }
        const options::ChannelOptionSet setting =
            options::parse_channel_options(textutil::trim(line.substr(space + textutil::space_at(line, space))));
        // A line with any unparsed option, or with no user agent, referer or header to set, counts
        // as bad.
        if (!setting.bad.empty() || (setting.ua.empty() && setting.referer.empty() && setting.headers.empty())) {
            reading.bad(number);
            return true;
        }
        // The same pattern and port seen again merges into the first rule. Non-empty user agent
        // and referer replace the old values. Each header replaces any of the same name, compared
        // without case, and moves to the end. The rule keeps the text first written.
        std::shared_ptr<HeaderRule>* existing = find_rule(find_entry(building, *pattern, false), pattern->port);
        if (existing) {
            HeaderRule& rule = **existing;
            if (!setting.ua.empty()) rule.ua = setting.ua;
            if (!setting.referer.empty()) rule.referer = setting.referer;
            for (const auto& header : setting.headers) {
                std::erase_if(rule.headers, [&](const auto& h) { return textutil::equals_ci(h.first, header.first); });
                rule.headers.push_back(header);
            }
        } else {
            // When a new distinct rule would exceed the cap, reading stops. Later lines are
            // neither accepted nor counted as bad, and truncated is reported.
            if (building.rule_count >= kMaxRules) {
                reading.truncated = true;
                return false;
            }
            auto rule = std::make_shared<HeaderRule>();
            rule->rule = rule_text(line.substr(0, space));
            rule->ua = setting.ua;
            rule->referer = setting.referer;
            rule->headers = setting.headers;
            add_rule(building, *pattern, std::move(rule));
        }
        // Merged lines are counted too, so accepted may exceed the set's rule count.
        ++reading.accepted;
        return true;
    });
    ParsedRules out;
    out.headers = freeze(std::move(building), text);
    out.accepted = reading.accepted;
    out.bad_lines = std::move(reading.badLines);
    out.bad_count = reading.badCount;
    out.truncated = reading.truncated;
    return out;
}

ParsedRules parse_rewrite_rules(std::string_view text) {
    auto building = std::make_shared<RewriteRuleSet>();
    Reading reading;
    for_each_line(text, [&](uint64_t number, std::string_view raw) {
        // A '#' anywhere starts a comment. The line is split on whitespace into at most three
        // pieces, so a third piece is enough to fail the two-piece check.
        const std::string_view line = textutil::trim(raw.substr(0, raw.find('#')));
        if (line.empty()) return true;
        std::vector<std::string_view> pieces;
        size_t pos = 0;
        while (pos < line.size() && pieces.size() < 3) {
            const size_t space = textutil::find_space(line, pos);
            const size_t end = space == std::string_view::npos ? line.size() : space;
            pieces.push_back(line.substr(pos, end - pos));
            pos = textutil::skip_space(line, end);
        }
        if (pieces.size() != 2) {
            reading.bad(number);
            return true;
        }
        // The source is any host pattern. The target is a plain host with an optional port, such
        // as "cdn.example:8080".
        const auto source = parse_host_pattern(pieces[0]);
        const auto target = parse_host_port(pieces[1]);
        if (!source || !target) {
            reading.bad(number);
            return true;
        }
        RewriteTarget rewrite{target->first, target->second};
        // A repeated source replaces its earlier target.
        if (RewriteTarget* existing = find_rule(find_entry(*building, *source, false), source->port)) {
            *existing = std::move(rewrite);
        } else {
            if (building->rule_count >= kMaxRules) {
                reading.truncated = true;
                return false;
            }
            add_rule(*building, *source, std::move(rewrite));
        }
        ++reading.accepted;
        return true;
    });
    ParsedRules out;
    // Rewrite sets report their distinct rule count, so a line that replaces an earlier target
    // adds nothing.
    out.accepted = building->rule_count;
    // An empty result leaves rewrites null, so installing it clears the current rewrite rules.
    if (building->rule_count > 0) {
        building->text.assign(text);
        out.rewrites = std::move(building);
    }
    out.bad_lines = std::move(reading.badLines);
    out.bad_count = reading.badCount;
    out.truncated = reading.truncated;
    return out;
}

std::string rules_summary_json(uint64_t rules, const std::vector<uint64_t>& bad_lines, uint64_t bad_count, bool truncated) {
    std::string out = "{\"rules\":" + std::to_string(rules) + ",\"bad\":[";
    for (size_t i = 0; i < bad_lines.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(bad_lines[i]);
    }
    out += "],\"badCount\":" + std::to_string(bad_count) + ",\"truncated\":" + (truncated ? "true" : "false") + "}";
    return out;
}

std::string install_header_rules(std::string_view text) {
    // An over-long text is rejected before parsing, and the current set is left unchanged.
    if (text.size() > kMaxRuleTextBytes) return json::error_object("内容过长（上限 1 MB）");
    ParsedRules parsed = parse_header_rules(text);
    {
        auto& current = current_headers();
        std::unique_lock lock(current.lock);
        // The swap publishes the new set, or null, in one step under the exclusive lock, so
        // readers see either the whole old set or the whole new one.
        current.set.swap(parsed.headers);
    }
    // The previous set (now in parsed.headers) is released outside the lock.
    return rules_summary_json(parsed.accepted, parsed.bad_lines, parsed.bad_count, parsed.truncated);
}

std::string install_rewrite_rules(std::string_view text) {
    if (text.size() > kMaxRuleTextBytes) return json::error_object("内容过长（上限 1 MB）");
    ParsedRules parsed = parse_rewrite_rules(text);
    {
        auto& current = current_rewrites();
        std::unique_lock lock(current.lock);
        // As with header rules, the previous set leaves the lock in parsed.rewrites and is
        // released on return.
        current.set.swap(parsed.rewrites);
    }
    return rules_summary_json(parsed.accepted, parsed.bad_lines, parsed.bad_count, parsed.truncated);
}

std::shared_ptr<const HeaderRuleSet> current_header_rules() {
    auto& current = current_headers();
    std::shared_lock lock(current.lock);
    // The returned pointer copy stays valid after a later install replaces the current set.
    return current.set;
}

std::shared_ptr<const RewriteRuleSet> current_rewrite_rules() {
    auto& current = current_rewrites();
    std::shared_lock lock(current.lock);
    return current.set;
}

std::string header_rules_snapshot() {
    const auto set = current_header_rules();
    // An empty string when no header rules are installed.
    return set ? set->text : std::string();
}

}  // namespace hostmatch
