// Host rules: header and rewrite rule texts, their process-wide sets, and matching addresses.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/textutil.h"

namespace playlist {
struct PlaylistChannel;
}

namespace hostmatch {

struct HeaderRule {
    std::string rule;  // the pattern as first written, without scheme and trailing '/'
    std::string ua;
    std::string referer;
    std::vector<std::pair<std::string, std::string>> headers;
};

struct RewriteTarget {
    std::string host;  // lower case; an IPv6 address in brackets
    std::optional<uint16_t> port;
};

enum class HostPatternKind : uint8_t { Exact = 0, Suffix = 1, V4Range = 2, V6Range = 3 };

struct V6Address {
    uint64_t hi = 0;
    uint64_t lo = 0;
    bool operator==(const V6Address&) const = default;
};

struct HostPattern {
    HostPatternKind kind = HostPatternKind::Exact;
    uint8_t prefix_len = 0;
    uint32_t v4_net = 0;
    std::string host;
    V6Address v6_net;
    std::optional<uint16_t> port;
};

template <typename Rule>
struct RuleEntry {
    std::vector<std::pair<uint16_t, Rule>> port_rules;
    std::optional<Rule> any_port;
};

struct V6Hash {
    size_t operator()(const V6Address& a) const { return std::hash<uint64_t>()(a.hi * 0x9E3779B97F4A7C15ull ^ a.lo); }
};

// Lets the string-keyed maps be searched with views, without building a string per lookup.
struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
};

template <typename Rule>
using TextMap = std::unordered_map<std::string, RuleEntry<Rule>, TextHash, std::equal_to<>>;

template <typename Rule>
struct RuleSet {
    std::vector<std::pair<uint8_t, std::unordered_map<uint32_t, RuleEntry<Rule>>>> v4_ranges;
    std::vector<std::pair<uint8_t, std::unordered_map<V6Address, RuleEntry<Rule>, V6Hash>>> v6_ranges;
    TextMap<Rule> exact;
    TextMap<Rule> suffixes;
    uint64_t rule_count = 0;
    std::string text;
};

using HeaderRuleSet = RuleSet<std::shared_ptr<const HeaderRule>>;
using RewriteRuleSet = RuleSet<RewriteTarget>;

// A set holds at most this many distinct rules; a rule text at most this many bytes.
inline constexpr uint64_t kMaxRules = 20000;
inline constexpr size_t kMaxRuleTextBytes = 1024 * 1024;

std::optional<uint16_t> parse_port(std::string_view text);
std::optional<std::pair<std::string, std::optional<uint16_t>>> parse_host_port(std::string_view text);
std::optional<HostPattern> parse_host_pattern(std::string_view text);
using textutil::parse_ipv4;
std::optional<V6Address> parse_ipv6(std::string_view text);

struct ParsedRules {
    std::shared_ptr<const HeaderRuleSet> headers;  // null when no rule
    std::shared_ptr<const RewriteRuleSet> rewrites;
    uint64_t accepted = 0;
    std::vector<uint64_t> bad_lines;  // first 20
    uint64_t bad_count = 0;
    bool truncated = false;
};
ParsedRules parse_header_rules(std::string_view text);
ParsedRules parse_rewrite_rules(std::string_view text);
std::string rules_summary_json(uint64_t rules, const std::vector<uint64_t>& bad_lines, uint64_t bad_count,
                               bool truncated);

// Installing answers the summary JSON or the error object for an over-long text.
std::string install_header_rules(std::string_view text);
std::string install_rewrite_rules(std::string_view text);
std::shared_ptr<const HeaderRuleSet> current_header_rules();
std::shared_ptr<const RewriteRuleSet> current_rewrite_rules();
std::string header_rules_snapshot();

struct UrlParts {
    std::string_view scheme;
    std::string_view userinfo;
    std::string_view host;
    std::string_view rest;
    std::optional<std::string_view> port_text;
    std::optional<uint16_t> port;
};
std::optional<UrlParts> split_url(std::string_view address);
std::string normalize_host(std::string_view host);

const std::shared_ptr<const HeaderRule>* match_url(const HeaderRuleSet& set, std::string_view address);
const RewriteTarget* match_url(const RewriteRuleSet& set, std::string_view address);

// Attaches the current header rule to every channel whose address matches one.
void lookup(std::vector<playlist::PlaylistChannel>& channels);
void lookup(playlist::PlaylistChannel& channel);
void lookup(const HeaderRuleSet& set, playlist::PlaylistChannel& channel);
void write_headers_json(const HeaderRule& rule, std::string& out);

// The JSON object for one address, or nothing when no header rule applies.
std::optional<std::string> apply_json(std::string_view address);
// The address rewritten by the current rewrite set, or nothing.
std::optional<std::string> rewrite_url(std::string_view address);

}  // namespace hostmatch
