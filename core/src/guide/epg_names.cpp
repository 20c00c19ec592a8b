// Connecting list channels to guide channels by name keys.
#include <array>

#include "guide/epg.h"
#include "guide/epg_text.h"

namespace epg {

namespace {

// Within each pass, longer suffixes are tried before the ones they end with. "CCTV1FHD" loses
// "FHD"; if "HD" came first, "CCTV1F" would be left.
constexpr std::array<std::string_view, 9> kExactSuffixes = {"FHD",        "UHD",        "HD",
                                                             "超高清", "高清", "超清",
                                                             "标清",    "蓝光", "频道"};

// Longer tags come before their endings here too, as with "杜比视界" before "杜比".
constexpr std::array<std::string_view, 21> kLooseTags = {
    "4K",    "8K",    "HDR",  "SDR",  "UHD",  "FHD",       "HD",        "SD",        "2160P",  "1080P", "1080I",
    "720P",  "576I",  "超高清", "高清", "超清", "标清", "蓝光", "杜比视界", "杜比", "频道"};

// The key must stay longer than the suffix, so a name that is only "HD" keeps it instead of
// becoming empty.
bool strip_suffix_once(std::string& key, std::string_view suffix) {
    if (key.size() > suffix.size() && std::string_view(key).ends_with(suffix)) {
        key.resize(key.size() - suffix.size());
        return true;
    }
    return false;
}

bool is_opening_bracket(char32_t cp) {
    // Any opening bracket is closed by any closing bracket; the pairs are not matched.
    return cp == 0x28 || cp == 0x3C || cp == 0x5B || cp == 0x300A || cp == 0x3010 || cp == 0xFF08;
}
bool is_closing_bracket(char32_t cp) {
    return cp == 0x29 || cp == 0x3E || cp == 0x5D || cp == 0x300B || cp == 0x3011 || cp == 0xFF09;
}

// Everything inside brackets is dropped, including nested brackets. An unmatched closing bracket
// is skipped, and an unclosed opening bracket drops the rest of the name. For example,
// "CCTV1(HD)综合" gives "CCTV1综合".
std::string without_brackets(std::string_view raw) {
    std::string out;
    int depth = 0;
    size_t pos = 0;
    while (pos < raw.size()) {
        const size_t at = pos;
        const char32_t cp = next_code_point(raw, pos);
        if (is_opening_bracket(cp)) {
            ++depth;
        } else if (is_closing_bracket(cp)) {
            if (depth > 0) --depth;
        } else if (depth == 0) {
            out.append(raw.substr(at, pos - at));
        }
    }
    return out;
}

bool has_opening_bracket(std::string_view raw) {
    size_t pos = 0;
    while (pos < raw.size()) {
        if (is_opening_bracket(next_code_point(raw, pos))) return true;
    }
    return false;
}

// A null key, as from an empty query field, finds nothing.
const uint32_t* find_key(const std::unordered_map<std::string, uint32_t>& map, const std::string* key) {
    if (!key || map.empty()) return nullptr;
    const auto it = map.find(*key);
    return it == map.end() ? nullptr : &it->second;
}

// "CCTV" + digits + optional P or K, when more follows it.
std::optional<std::string> numbering_prefix(const std::string& key) {
    if (!key.starts_with("CCTV")) return std::nullopt;
    size_t end = 4;
    while (end < key.size() && key[end] >= '0' && key[end] <= '9') ++end;
    if (end == 4) return std::nullopt;
    if (end < key.size() && (key[end] == 'P' || key[end] == 'K')) ++end;
    // A number must be followed by more text. "CCTV5P体育" gives "CCTV5P", while "CCTV5" alone and
    // "CCTV综合" give nothing.
    if (end >= key.size()) return std::nullopt;
    return key.substr(0, end);
}

}  // namespace

// Separators, middle dot and ideographic space are removed, '+' becomes 'P' so that "CCTV5+" and
// "CCTV5P" agree, and ASCII letters are upper-cased. For example, "cctv-1 综合 HD" becomes
// "CCTV1综合HD", and then "CCTV1综合".
std::string normalize_channel_name(std::string_view name) {
    std::string key;
    key.reserve(name.size());
    size_t pos = 0;
    while (pos < name.size()) {
        const size_t at = pos;
        const char32_t cp = next_code_point(name, pos);
        if (cp == ' ' || cp == '-' || cp == '.' || cp == '_' || cp == '|' || cp == 0xB7 || cp == 0x3000) continue;
        if (cp == '+') {
            key.push_back('P');
        } else if (cp >= 'a' && cp <= 'z') {
            key.push_back(static_cast<char>(cp - 32));
        } else {
            key.append(name.substr(at, pos - at));
        }
    }
    bool stripped = true;
    // Passes repeat until none strips anything. "凤凰卫视高清频道" loses "频道" in the first pass and "高清"
    // in the second.
    while (stripped) {
        stripped = false;
        for (const auto suffix : kExactSuffixes) stripped |= strip_suffix_once(key, suffix);
    }
    return key;
}

std::optional<std::string> loose_channel_key(std::string_view raw, std::string_view exact_key) {
    // Bracketed parts are removed only in the loose key, so a bracketed name keeps its exact key
    // whole.
    std::string key = has_opening_bracket(raw) ? normalize_channel_name(without_brackets(raw)) : std::string(exact_key);
    bool changed = true;
    while (changed) {
        changed = false;
        for (const std::string_view rate : {"25", "50", "60"}) {
            // A frame rate is stripped only after a resolution mark. For example, "CCTV11080P50"
            // becomes "CCTV11080P", and then the tag "1080P" leaves "CCTV1".
            if (!std::string_view(key).ends_with(rate)) continue;
            const std::string_view before = std::string_view(key).substr(0, key.size() - rate.size());
            if (before.empty()) continue;
            if (before.ends_with("4K") || before.ends_with("8K") || before.ends_with("HD") || before.ends_with("P") ||
                before.ends_with("I")) {
                key.resize(before.size());
                changed = true;
            }
        }
        for (const auto tag : kLooseTags) changed |= strip_suffix_once(key, tag);
    }
    // A loose key equal to the exact key would add nothing, so none is returned.
    if (key.empty() || key == exact_key) return std::nullopt;
    return key;
}

// Channel ids are added before display names. Because try_emplace keeps the first entry, an id
// wins over a display name with the same key, and a lower channel number wins over a higher one.
NameIndex build_name_index(const std::vector<std::string>& channel_ids,
                           const std::vector<std::vector<std::string>>& display_names) {
    NameIndex index;
    const auto add = [&index](std::string_view text, uint32_t channel) {
        std::string exact = normalize_channel_name(text);
        if (exact.empty()) return;
        if (auto loose = loose_channel_key(text, exact)) index.loose_keys.try_emplace(std::move(*loose), channel);
        index.exact_keys.try_emplace(std::move(exact), channel);
    };
    for (uint32_t c = 0; c < channel_ids.size(); ++c) add(channel_ids[c], c);
    for (uint32_t c = 0; c < display_names.size() && c < channel_ids.size(); ++c) {
        for (const auto& name : display_names[c]) add(name, c);
    }
    return index;
}

ChannelQuery::ChannelQuery(std::string_view tvg_id, std::string_view tvg_name, std::string_view name)
    : raw_{std::string(tvg_id), std::string(tvg_name), std::string(name)} {}

// which is 0 for tvg-id, 1 for tvg-name and 2 for name. The key is normalized on first use and
// cached. An empty field or an empty key gives null.
const std::string* ChannelQuery::exact(int which) {
    if (raw_[which].empty()) return nullptr;
    if (!exact_[which]) exact_[which] = normalize_channel_name(raw_[which]);
    return exact_[which]->empty() ? nullptr : &*exact_[which];
}

const std::string* ChannelQuery::loose(int which) {
    const std::string* exact_key = exact(which);
    if (!exact_key) return nullptr;
    if (!loose_[which]) loose_[which] = loose_channel_key(raw_[which], *exact_key);
    // A result with no loose key is cached as well, so loose_channel_key runs at most once per
    // field.
    return *loose_[which] ? &**loose_[which] : nullptr;
}

// Stage 0 compares the exact keys of all three fields. Stage 1 compares the CCTV numbering prefix
// of tvg-name and name. Stage 2 compares the loose keys of tvg-name and name with the exact keys,
// then with the loose keys. It then compares all three exact keys with the loose keys.
std::optional<uint32_t> lookup_channel(const NameIndex& index, int stage, ChannelQuery& query) {
    if (stage == 0) {
        for (int which = 0; which < 3; ++which) {
            if (const uint32_t* hit = find_key(index.exact_keys, query.exact(which))) return *hit;
        }
        return std::nullopt;
    }
    if (stage == 1) {
        for (int which = 1; which < 3; ++which) {
            const std::string* key = query.exact(which);
            if (!key) continue;
            if (const auto prefix = numbering_prefix(*key)) {
                if (const uint32_t* hit = find_key(index.exact_keys, &*prefix)) return *hit;
            }
        }
        return std::nullopt;
    }
    for (int which = 1; which < 3; ++which) {
        const std::string* loose = query.loose(which);
        if (const uint32_t* hit = find_key(index.exact_keys, loose)) return *hit;
        if (const uint32_t* hit = find_key(index.loose_keys, loose)) return *hit;
    }
    for (int which = 0; which < 3; ++which) {
        if (const uint32_t* hit = find_key(index.loose_keys, query.exact(which))) return *hit;
    }
    return std::nullopt;
}

// At most 16 parts are searched. Stages run outermost, so a stronger stage in any part beats a
// weaker one in an earlier part. With several parts, a hit returns at once only if its channel has
// a stop after loaded_at. Otherwise the first hit is kept: if part 0 hits with old programmes and
// part 1 hits with current ones in the same stage, part 1 is returned.
store::GuideMatch match_channel(const store::LoadedGuide& guides, ChannelQuery& query) {
    const size_t count = std::min<size_t>(guides.parts.size(), 16);
    if (count == 0) return {};
    std::optional<store::GuideMatch> first_hit;
    for (int stage = 0; stage < 3; ++stage) {
        for (size_t g = 0; g < count; ++g) {
            const Guide& guide = *guides.parts[g].cache;
            const auto hit = lookup_channel(guide.name_index, stage, query);
            if (!hit) continue;
            const store::GuideMatch match{1, store::make_guide_ref(static_cast<uint32_t>(g), *hit)};
            if (count == 1) return match;
            if (*hit < guide.last_stop.size() && guides.loaded_at < guide.last_stop[*hit]) return match;
            if (!first_hit) first_hit = match;
        }
    }
    return first_hit.value_or(store::GuideMatch{});
}

}  // namespace epg
