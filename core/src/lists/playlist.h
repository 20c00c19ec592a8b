// Channel lists: the M3U and TXT text parser, the channel model and the list import.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/textutil.h"
#include "lists/catchup.h"

namespace hostmatch {
struct HeaderRule;
}

namespace playlist {

struct DrmInfo {
    std::string type;
    std::string keys;     // "kid:key" pairs in lower-case hex joined by ","
    std::string license;  // licence server address
};

struct PlaylistChannel {
    std::string name;
    std::string url;
    std::string group;
    std::string logo;
    std::string ua;
    std::string referer;
    std::string tvg_id;
    std::string tvg_name;
    catchup::CatchupSpec catchup;
    std::optional<DrmInfo> drm;
    // The header rule matching url, attached at import; shared with the rule set.
    std::shared_ptr<const hostmatch::HeaderRule> rule;
    int32_t shift_s = 0;  // guide time shift, -86400..86400
};

struct ParsedList {
    std::vector<PlaylistChannel> channels;  // position = index part of the channel key
    std::vector<std::string> groups;
    std::vector<std::string> epg;
};

// Size limit of list files: larger files are refused before reading.
inline constexpr uint64_t kMaxListFileBytes = 64ull * 1024 * 1024;

ParsedList parse_text(std::string_view text);

// The current "#EXTINF:" entry while a list is read.
struct Entry {
    std::string_view name;
    std::string_view group_title;
    std::string_view ext_group;
    std::string_view logo;
    std::string ua;
    std::string referer;
    std::string_view tvg_id;
    std::string_view tvg_name;
    std::string_view shift;
    catchup::CatchupAttrs catchup;
};
void parse_entry(std::string_view text, Entry& entry);
void parse_header_option(Entry& entry, std::string_view key, std::string_view value);
std::optional<DrmInfo> parse_drm_props(std::string_view license_type, std::string_view license_key);
std::string parse_extinf_attrs(std::string_view text);

bool looks_like_url(std::string_view text);
std::string percent_decode(std::string_view text);
std::optional<std::string> normalize_key_hex(std::string_view text);
using textutil::hex_lower;
std::optional<std::string> base64_decode(std::string_view text);
std::optional<std::string_view> json_string_field(std::string_view text, std::string_view field);

// Import: parse, attach header rules, answer the list JSON and store the list in the slot.
std::string import_to_json(uint32_t slot, std::string_view bytes);
std::string read_list_file(uint32_t slot, std::string_view path_bytes);
// The list answer of a parsed list (header rules already attached).
std::string write_list_json(const ParsedList& list);

}  // namespace playlist
