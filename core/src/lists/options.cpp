/*
 * Reads per-channel request options from text, one per line, written as "name: value",
 * "name=value" or "#EXTVLCOPT:name=value", and writes them out as JSON. User-Agent and Referer
 * aliases fill their own fields, with the last one winning; every other valid name becomes a
 * header, and lines that cannot be read are kept in bad.
 */
#include "lists/options.h"

#include "base/json.h"
#include "base/textutil.h"

namespace options {

namespace {

// The token characters allowed in HTTP field names: letters, digits and "!#$%&'*+-.^_`|~".
bool is_token_char(char c) {
    if (textutil::is_alnum(c)) return true;
    for (char allowed : std::string_view("!#$%&'*+-.^_`|~")) {
        if (c == allowed) return true;
    }
    return false;
}

bool is_token(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        if (!is_token_char(c)) return false;
    }
    return true;
}

}  // namespace

ChannelOptionSet parse_channel_options(std::string_view text) {
    ChannelOptionSet set;
    size_t pos = 0;
    // next is size+1 when no LF remains, so a last line without LF is read once, and the loop then
    // ends.
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        const size_t next = end == std::string_view::npos ? text.size() + 1 : end + 1;
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = next;
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = textutil::trim(line);
        if (line.empty()) continue;
        if (textutil::starts_with_ci(line, "#EXTVLCOPT:")) {
            line = textutil::trim(line.substr(11));
        } else if (line.starts_with('#') || line.starts_with("//")) {
            // Other '#' lines and "//" lines are comments: they are skipped, not reported as bad.
            continue;
        }
        const size_t separator = line.find_first_of(":=");
        if (separator == std::string_view::npos) {
            set.bad.emplace_back(line);
            continue;
        }
        const std::string_view name = textutil::trim(line.substr(0, separator));
        const std::string_view value = textutil::trim(line.substr(separator + 1));
        // A control character in a value (a lone CR, say) would split or add request headers.
        if (!is_token(name) || value.empty() || textutil::has_control(value)) {
            set.bad.emplace_back(line);
            continue;
        }
        const std::string lowered = textutil::lower(name);
        if (lowered == "ua" || lowered == "user-agent" || lowered == "http-user-agent") {
            set.ua.assign(value);
        } else if (lowered == "referer" || lowered == "referrer" || lowered == "http-referer" ||
                   lowered == "http-referrer") {
            set.referer.assign(value);
        } else {
            // A repeated header name, in any case, replaces the earlier one and moves to the end:
            // "X-A: 1" followed by "x-a: 2" leaves only ["x-a","2"].
            std::erase_if(set.headers, [&](const auto& header) { return textutil::equals_ci(header.first, name); });
            set.headers.emplace_back(std::string(name), std::string(value));
        }
    }
    return set;
}

// Every string goes through json::escape_into; headers become two-element arrays in their stored
// order.
std::string channel_options_json(const ChannelOptionSet& set) {
    std::string out = "{\"ua\":";
    json::escape_into(out, set.ua);
    out += ",\"referer\":";
    json::escape_into(out, set.referer);
    out += ",\"headers\":[";
    for (size_t i = 0; i < set.headers.size(); ++i) {
        if (i) out += ',';
        out += '[';
        json::escape_into(out, set.headers[i].first);
        out += ',';
        json::escape_into(out, set.headers[i].second);
        out += ']';
    }
    out += "],\"bad\":[";
    for (size_t i = 0; i < set.bad.size(); ++i) {
        if (i) out += ',';
        json::escape_into(out, set.bad[i]);
    }
    out += "]}";
    return out;
}

}  // namespace options
