/*
 * Asks the core for the header rule matching an address and reads its JSON answer into a Rule. It
 * then sets that rule's user agent, referer and extra fields on a request through a callback,
 * leaving out each one that the channel's own options already set.
 */
#include "library/HostHeaders.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

#include "library/RuleFile.h"
#include "orbeline/ffi.h"

namespace ob::HostHeaders {

namespace {
// ASCII comparison ignoring case; the lengths must match.
bool sameName(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}
}  // namespace

std::optional<Rule> lookup(const std::string& address) {
    char* answer = ffi_host_rules_apply(address.c_str());
    if (!answer) return std::nullopt;
    const auto json = nlohmann::json::parse(answer, nullptr, false);
    // The core's string is freed right after parsing. Parsing runs without exceptions, so bad JSON
    // turns into none.
    ffi_free_string(answer);
    if (!json.is_object()) return std::nullopt;
    Rule rule;
    // Missing or mistyped fields stay empty, and header entries that are not pairs of strings are
    // skipped.
    if (json.contains("rule") && json["rule"].is_string()) rule.pattern = json["rule"];
    if (json.contains("ua") && json["ua"].is_string()) rule.ua = json["ua"];
    if (json.contains("referer") && json["referer"].is_string()) rule.referer = json["referer"];
    if (json.contains("headers") && json["headers"].is_array()) {
        for (const auto& pair : json["headers"]) {
            if (pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string())
                rule.headers.push_back({pair[0].get<std::string>(), pair[1].get<std::string>()});
        }
    }
    return rule;
}

void apply(const SetField& setField, const std::string& address, const Channel& channel) {
    if (!RuleFile::headers().isActive()) return;
    const auto rule = lookup(address);
    if (!rule || channel.rule == rule->pattern) return;
    const ChannelOptions none;
    // A channel without options is compared with default options, so every field of the rule can
    // apply.
    const ChannelOptions& opts = channel.opts ? *channel.opts : none;
    if (!rule->ua.empty() && opts.userAgent.empty()) setField("User-Agent", rule->ua);
    if (!rule->referer.empty() && opts.referer.empty()) setField("Referer", rule->referer);
    for (const auto& header : rule->headers) {
        const bool own = std::any_of(opts.headers.begin(), opts.headers.end(),
                                     [&](const Channel::Header& h) { return sameName(h.name, header.name); });
        if (!own) setField(header.name, header.value);
    }
}

}  // namespace ob::HostHeaders
