/*
 * Turns a channel name into the key a logo library is looked up by, and builds that library's
 * address for it as JSON. normalize_name drops bracketed text and separators, reduces CCTV names
 * to their number, and strips quality, resolution and frame-rate tags from the end until none is
 * left. file_names_json picks the preferred name or the channel name, normalises and
 * percent-encodes it, and puts it either at each "{name}" of the library string or after the
 * library as "<key>.png".
 */
#include "lists/logo.h"

#include "base/json.h"
#include "base/textutil.h"

namespace logo {

namespace {

// The opening and closing sets are not matched pairwise: any closer lowers the depth that any
// opener raised, so "(A]" counts as balanced.
bool is_opening(uint32_t c) { return c == '(' || c == '<' || c == '[' || c == 0x300A || c == 0x3010 || c == 0xFF08; }
bool is_closing(uint32_t c) { return c == ')' || c == '>' || c == ']' || c == 0x300B || c == 0x3011 || c == 0xFF09; }
// Separators are never kept, so "BBC One", "BBC-One" and "BBC.One" all give the key "BBCOne".
bool is_separator(uint32_t c) {
    return c == ' ' || c == '\t' || c == '-' || c == '.' || c == '_' || c == '|' || c == 0x00B7 || c == 0x3000;
}

// The text must be strictly longer than the tag, so a name that is only a tag, such as "HD", is
// left whole rather than emptied.
bool strip_suffix_ci(std::string& text, std::string_view tag) {
    if (text.size() <= tag.size() || !textutil::ends_with_ci(text, tag)) return false;
    text.resize(text.size() - tag.size());
    return true;
}

// A trailing rate is removed only when a resolution or quality mark stands before it, and the rate
// itself must match exactly: "1080P50" loses "50", but "Channel50" keeps it because 'l' is no such
// mark.
bool strip_frame_rate(std::string& text, std::string_view rate) {
    if (text.size() <= rate.size() || !text.ends_with(rate)) return false;
    const std::string_view before = std::string_view(text).substr(0, text.size() - rate.size());
    const bool tagged = textutil::ends_with_ci(before, "4k") || textutil::ends_with_ci(before, "8k") ||
                        textutil::ends_with_ci(before, "hd") || textutil::ends_with_ci(before, "p") ||
                        textutil::ends_with_ci(before, "i");
    if (!tagged) return false;
    text.resize(before.size());
    return true;
}

}  // namespace

// Walks the name one code point at a time and copies the bytes of each one that lies outside every
// bracket and is no separator, so "BBC One (HD)" keeps "BBCOne".
std::string normalize_name(std::string_view name) {
    std::string kept;
    kept.reserve(name.size());
    int depth = 0;
    for (size_t pos = 0; pos < name.size();) {
        size_t len = 0;
        const uint32_t c = textutil::decode_at(name, pos, len);
        const std::string_view bytes = name.substr(pos, len);
        pos += len;
        if (is_opening(c)) {
            ++depth;
        } else if (is_closing(c)) {
            // A stray closer at depth 0 is ignored, so depth never goes negative and the text
            // after it is still kept.
            if (depth > 0) --depth;
        } else if (depth == 0 && !is_separator(c)) {
            kept += bytes;
        }
    }

    // A CCTV name keeps only its digits and at most one following '+', 'K' or 'k', with the prefix
    // in upper case, and skips tag stripping: "cctv5+Sports" gives "CCTV5+", and "CCTV13News"
    // gives "CCTV13".
    if (kept.size() >= 5 && textutil::starts_with_ci(kept, "CCTV") && textutil::is_digit(kept[4])) {
        size_t end = 4;
        while (end < kept.size() && textutil::is_digit(kept[end])) ++end;
        if (end < kept.size() && (kept[end] == '+' || kept[end] == 'K' || kept[end] == 'k')) ++end;
        return "CCTV" + kept.substr(4, end - 4);
    }

    static constexpr std::string_view kFrameRates[] = {"25", "50", "60"};
    // Longer tags come before the shorter ones they end with, so "UHD" is removed whole instead of
    // "HD" leaving a stray "U".
    static constexpr std::string_view kTags[] = {"4K",    "8K",    "HDR",   "SDR",  "UHD",    "FHD",  "HD",
                                                 "SD",    "2160P", "1080P", "1080I", "720P",  "576I", "超高清",
                                                 "高清",  "超清",  "标清",  "蓝光", "杜比视界", "杜比", "频道"};
    // Passes repeat until one changes nothing, since removing one tag can expose another; every
    // change shortens the text, so the loop ends. For "NewsHD1080P50", the first pass strips "50"
    // (it follows "P") and then "1080P", the second strips "HD", and the third finds nothing,
    // leaving "News".
    bool changed = true;
    while (changed) {
        changed = false;
        for (std::string_view rate : kFrameRates) changed |= strip_frame_rate(kept, rate);
        for (std::string_view tag : kTags) changed |= strip_suffix_ci(kept, tag);
    }
    return kept;
}

// Every failure (a blank library, no usable name, or a name that normalises to nothing) gives the
// JSON object with an empty url.
std::string file_names_json(std::string_view library, std::string_view preferred, std::string_view channel_name) {
    const std::string empty = "{\"url\":\"\"}";
    const std::string_view base = textutil::trim(library);
    if (base.empty()) return empty;
    // A preferred name of only white space counts as absent, and the channel name is used instead;
    // the chosen text is passed untrimmed because normalize_name drops the spaces anyway.
    const std::string_view source = textutil::trim(preferred).empty() ? channel_name : preferred;
    if (source.empty()) return empty;
    const std::string key = normalize_name(source);
    if (key.empty()) return empty;

    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    // Percent-encodes every byte outside letters, digits and "-._~" with upper-case hex, one byte
    // at a time, so each byte of a multi-byte UTF-8 character becomes its own "%XX"; byte 0xE4,
    // for example, becomes "%E4".
    for (char c : key) {
        if (textutil::is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            encoded += c;
        } else {
            const auto b = static_cast<uint8_t>(c);
            encoded += '%';
            encoded += kHex[b >> 4];
            encoded += kHex[b & 15];
        }
    }
    std::string address;
    if (base.find("{name}") != std::string_view::npos) {
        size_t pos = 0;
        while (pos < base.size()) {
            const size_t found = base.find("{name}", pos);
            if (found == std::string_view::npos) {
                address += base.substr(pos);
                break;
            }
            address += base.substr(pos, found - pos);
            address += encoded;
            pos = found + 6;
        }
    } else {
        address = base;
        if (!base.ends_with('/')) address += '/';
        address += encoded;
        address += ".png";
    }
    std::string out = "{\"url\":";
    json::escape_into(out, address);
    out += '}';
    return out;
}

}  // namespace logo
