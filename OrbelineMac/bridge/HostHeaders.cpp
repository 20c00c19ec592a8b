/*
 * Looks up the user's header rules through the core for an address and puts the matching
 * User-Agent, Referer and extra headers onto requests. lookup asks the core every time, while
 * cachedRule keeps one answer per lower-cased host for one version of the rules file and apply
 * uses it. apply leaves alone any field the channel sets itself. The cache is emptied when a new
 * version is seen, and a result computed while the version changed is not stored.
 */
#include "bridge/HostHeaders.h"

#include "bridge/RuleFile.h"

#include <orbeline/ffi.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <mutex>

namespace ob::HostHeaders {

namespace {

// The core's answer is freed right after parsing; parsing with exceptions off gives a discarded
// value on bad JSON, which the is_object check turns into no answer.
std::optional<nlohmann::json> ruleAnswer(const std::string& url) {
    char* answer = ffi_host_rules_apply(url.c_str());
    if (!answer) return std::nullopt;
    auto json = nlohmann::json::parse(answer, nullptr, false);
    ffi_free_string(answer);
    if (!json.is_object()) return std::nullopt;
    return json;
}

// Elements that are not a pair of strings are skipped one by one; no headers member gives an empty
// list.
std::vector<Channel::Header> headerPairs(const nlohmann::json& answer) {
    std::vector<Channel::Header> out;
    auto it = answer.find("headers");
    if (it == answer.end() || !it->is_array()) return out;
    for (const auto& pair : *it)
        if (pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string())
            out.push_back({pair[0].get<std::string>(), pair[1].get<std::string>()});
    return out;
}

std::string textOrEmpty(const nlohmann::json& answer, const char* key) {
    auto it = answer.find(key);
    return it != answer.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// ASCII case compare; the cast to unsigned char keeps std::tolower defined for bytes above 127.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

struct Cache {
    std::mutex lock;
    // A stored nullopt records that the core gave no answer for the host, so it is not asked again
    // in this version.
    std::map<std::string, std::optional<Rule>> rules;
    int64_t version = -1;
};

Cache& cache() {
    static Cache shared;
    return shared;
}

}  // namespace

std::string host(std::string_view address) {
    size_t start = address.find("://");
    start = start == std::string_view::npos ? 0 : start + 3;
    std::string_view authority = address.substr(start);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    return std::string(authority);
}

std::optional<Lookup> lookup(const std::string& url) {
    if (!RuleFile::headers().isActive()) return std::nullopt;
    auto answer = ruleAnswer(url);
    if (!answer) return std::nullopt;
    Lookup out;
    out.headers = headerPairs(*answer);
    if (auto it = answer->find("ua"); it != answer->end() && it->is_string()) out.ua = it->get<std::string>();
    if (auto it = answer->find("referer"); it != answer->end() && it->is_string()) out.referer = it->get<std::string>();
    return out;
}

std::optional<Rule> cachedRule(const std::string& url, int64_t version) {
    std::string key = host(url);
    // The key is lower-cased so hosts differing only in case share one entry; the core still gets
    // the full url.
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    auto& shared = cache();
    {
        std::lock_guard guard(shared.lock);
        if (version != shared.version) {
            shared.rules.clear();
            shared.version = version;
        }
        if (auto it = shared.rules.find(key); it != shared.rules.end()) return it->second;
    }
    std::optional<Rule> rule;
    // The core is asked without the lock held, so two threads may both fetch the same host;
    // emplace keeps whichever result came first.
    if (auto answer = ruleAnswer(url))
        rule = Rule{textOrEmpty(*answer, "rule"), textOrEmpty(*answer, "ua"), textOrEmpty(*answer, "referer"),
                    headerPairs(*answer)};
    std::lock_guard guard(shared.lock);
    // A result computed under an older rule set stays out of the cache.
    if (shared.version == version && shared.rules.size() < cacheCapacity) shared.rules.emplace(key, rule);
    return rule;
}

void apply(const SetField& setField, const std::string& address, const Channel& channel) {
    // No version means no active header rules, so nothing is set.
    auto version = RuleFile::headers().activeVersion();
    if (!version) return;
    auto rule = cachedRule(address, *version);
    if (!rule) return;
    // The list already carries this rule's values in the channel's own fields.
    if (rule->pattern == channel.rule) return;
    const ChannelOptions* options = channel.opts ? &*channel.opts : nullptr;
    // The channel's own ua or referer wins; the rule's value is set only when the channel has
    // none.
    if (!rule->ua.empty() && (!options || options->userAgent.empty())) setField("User-Agent", rule->ua);
    if (!rule->referer.empty() && (!options || options->referer.empty())) setField("Referer", rule->referer);
    for (const auto& header : rule->headers) {
        // A rule header is skipped when the channel sets one of the same name in any letter case,
        // e.g. the channel's "x-token" blocks the rule's "X-Token".
        const bool userSet = options && std::any_of(options->headers.begin(), options->headers.end(),
                                                    [&](const auto& own) { return equalsIgnoringCase(own.name, header.name); });
        if (!userSet) setField(header.name, header.value);
    }
}

// Bad JSON, a missing count or a count that is not an integer all give 0.
int64_t rules(std::string_view answerJson) {
    auto json = nlohmann::json::parse(answerJson, nullptr, false);
    if (!json.is_object()) return 0;
    auto it = json.find("rules");
    return it != json.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

}  // namespace ob::HostHeaders
