// Channel lists: the M3U and TXT text parser, the channel model and the list import.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/answer_text.h"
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

// A list text made ready for reading: past its byte-order mark, its format decided. Every
// reader of list text starts here, so that all of them skip the same mark.
struct ListText {
    std::string_view body;
    bool m3u = false;
};
ListText list_text(std::string_view text);
// Parses a text that list_text has made ready (parse_text is the two in one).
ParsedList parse_list(const ListText& text);

// Whether a text is read as M3U (a line starts with "#EXTM3U" or "#EXTINF"); else it is TXT.
bool is_m3u(std::string_view text);

// Reads M3U text window by window, so that a large list need not be held whole, handing
// each channel to the sink as soon as it is complete (the same channels parse_text finds).
class M3uStream {
public:
    // The channel is filled again for the next one: a sink keeps what it needs.
    using Sink = std::function<void(PlaylistChannel&)>;
    explicit M3uStream(Sink sink);
    ~M3uStream();
    M3uStream(const M3uStream&) = delete;
    M3uStream& operator=(const M3uStream&) = delete;

    // Reads the lines of a window that ends right after a line feed (or is the last one);
    // answers the bytes taken. The rest, an address whose entry depends on the next line,
    // starts the next window.
    size_t feed(std::string_view window, bool final);
    // Copies what the reader keeps of earlier windows, before the caller replaces them.
    void keep();
    // The guide addresses of the first "#EXTM3U" line.
    std::vector<std::string> take_epg();

private:
    class Reader;
    std::unique_ptr<Reader> reader_;
};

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
// Both answer in a block the flat interface hands out as it is.
answertext::AnswerText import_to_json(uint32_t slot, std::string_view bytes);
// Files are read in windows of window_bytes, longer only for a longer line.
inline constexpr size_t kListWindowBytes = 256 << 10;
answertext::AnswerText read_list_file(uint32_t slot, std::string_view path_bytes, size_t window_bytes = kListWindowBytes);
// The list answer of a parsed list (header rules already attached).
std::string write_list_json(const ParsedList& list);

}  // namespace playlist
