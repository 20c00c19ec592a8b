/*
 * Checks channel links entered by hand or pasted, and writes them as M3U entry lines.
 * validate_link trims and checks a link, cleans its name and group, and falls back to the link's
 * host for the name. append_channel_line and entry_lines write "#EXTINF" entries; entry_lines also
 * carries the attribute and directive lines that collect_entry_lines keeps. parse_pasted_text
 * first decides whether a paste holds channels at all and puts a paste that arrived as one line
 * back onto separate lines. It then either reads the paste entry by entry, parsing each link
 * together with its own #EXTINF and directives, or parses it whole as a list, counting links that
 * validate_link refuses in bad.
 */
#include "lists/manual.h"

#include <algorithm>

#include "base/textutil.h"
#include "lists/playlist.h"

namespace manual {

namespace {

// Refusal message returned by validate_link when the link lacks a valid scheme followed by "://"
// and further text.
constexpr std::string_view kFullAddressMessage = "链接须为完整地址，如 http://…";
constexpr std::string_view kSchemes[] = {"https://", "http://", "rtmps://", "rtmp://", "rtsps://",
                                         "rtsp://",  "rtp://",  "udp://",   "mms://"};
// The line starts at which split_at_directives cuts a one-line paste; "#EXTINF:" also marks where
// the previous entry's link must end.
constexpr std::string_view kDirectives[] = {"#EXTINF:", "#EXTVLCOPT:", "#KODIPROP:", "#EXTGRP:", "#EXTHTTP:", "#EXTM3U"};

// Control characters are code points 0-31 and 127-159.
size_t control_at(std::string_view text, size_t pos) {
    const auto b = static_cast<uint8_t>(text[pos]);
    if (b < 0x20 || b == 0x7F) return 1;
    // A C1 control is the two UTF-8 bytes C2 80 to C2 9F; returning 2 lets clean_field replace
    // both bytes with one space, and lets validate_link refuse it.
    if (b == 0xC2 && pos + 1 < text.size()) {
        const auto next = static_cast<uint8_t>(text[pos + 1]);
        if (next >= 0x80 && next <= 0x9F) return 2;
    }
    return 0;
}

// The views point into text, which must outlive the vector; lines that trim to nothing are
// dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    textutil::for_each_line(text, [&](std::string_view line) {
        line = textutil::trim(line);
        if (!line.empty()) lines.push_back(line);
        return true;
    });
    return lines;
}

std::vector<std::string_view> words_of(std::string_view text) {
    std::vector<std::string_view> words;
    size_t pos = textutil::skip_space(text, 0);
    while (pos < text.size()) {
        size_t end = textutil::find_space(text, pos);
        if (end == std::string_view::npos) end = text.size();
        words.push_back(text.substr(pos, end - pos));
        pos = textutil::skip_space(text, end);
    }
    return words;
}

bool contains_ci(std::string_view text, std::string_view needle) { return find_ci(text, needle).has_value(); }

std::string host_name_of(std::string_view link) {
    const size_t scheme = link.find("://");
    std::string_view host = link.substr(scheme + 3);
    host = host.substr(0, host.find_first_of("#/?"));
    if (const size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    if (host.starts_with('[')) {
        host.remove_prefix(1);
        host = host.substr(0, host.find(']'));
    } else {
        host = host.substr(0, host.find(':'));
    }
    return std::string(take_chars(host.empty() ? link : host, kMaxNameChars));
}

// A single pasted line that lost its line breaks: put each directive, and each entry's
// link, back on a line of its own.
std::string split_at_directives(std::string_view line) {
    // Gathers the start of every directive of every kind, case-insensitively; sorting restores
    // text order across the kinds, and unique drops any position found twice. Text before the
    // first directive is not copied out.
    std::vector<size_t> positions;
    for (std::string_view directive : kDirectives) {
        size_t from = 0;
        while (true) {
            const size_t found = textutil::find_ci(line, directive, from);
            if (found == std::string_view::npos) break;
            positions.push_back(found);
            from = found + directive.size();
        }
    }
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    std::string out;
    for (size_t i = 0; i < positions.size(); ++i) {
        // Each piece runs from one directive's start to the next, trimmed.
        const size_t end = i + 1 < positions.size() ? positions[i + 1] : line.size();
        const std::string_view piece = textutil::trim(line.substr(positions[i], end - positions[i]));
        const bool last = i + 1 == positions.size();
        const bool beforeEntry = !last && textutil::starts_with_ci(line.substr(positions[i + 1]), "#EXTINF:");
        if (last || beforeEntry) {
            std::optional<size_t> linkStart;
            const auto words = words_of(piece);
            // The preferred split is before the last word, when that word begins with a scheme.
            if (!words.empty()) {
                const std::string_view word = words.back();
                for (std::string_view scheme : kSchemes) {
                    if (textutil::starts_with_ci(word, scheme)) {
                        // The offset is found by pointer difference, since the word is a view into
                        // piece.
                        linkStart = static_cast<size_t>(word.data() - piece.data());
                        break;
                    }
                }
            }
            if (!linkStart) {
                size_t greatest = 0;
                for (std::string_view scheme : kSchemes) {
                    const size_t found = textutil::find_ci(piece, scheme);
                    if (found != std::string_view::npos) greatest = std::max(greatest, found);
                }
                if (greatest > 0) linkStart = greatest;
            }
            if (linkStart) {
                out += textutil::trim(piece.substr(0, *linkStart));
                out += '\n';
                out += piece.substr(*linkStart);
                out += '\n';
                continue;
            }
        }
        out += piece;
        out += '\n';
    }
    return out;
}

// Keeps an entry's attributes in the "@" form that collect_entry_lines and entry_lines read. Skips
// "#EXTINF:", lets parse_entry find the title, cuts off the title and any trailing commas, and
// passes the rest to parse_extinf_attrs, whose leading blank becomes '@'. For example, "#EXTINF:-1
// tvg-id=\"a\" group-title=\"G\",News" gives "@tvg-id=\"a\"". The result is empty when no
// attribute survives.
std::string attribute_line(std::string_view entryLine) {
    std::string_view text = textutil::trim(entryLine.substr(8));
    playlist::Entry entry;
    playlist::parse_entry(text, entry);
    if (!entry.name.empty() && text.ends_with(entry.name)) text.remove_suffix(entry.name.size());
    text = textutil::trim_end(text);
    while (text.ends_with(',')) text.remove_suffix(1);
    const std::string attributes = playlist::parse_extinf_attrs(text);
    if (attributes.empty()) return {};
    std::string line = "@";
    line.append(attributes, 1, std::string::npos);  // without the leading blank
    return line;
}

// For each link line, builds a small M3U from the current #EXTINF, the directives gathered since
// it, and the link, then parses it alone, so a link always gets its own entry's title, group and
// options. A valid channel carries the entry's attributes as an '@' line, plus the directives, in
// extra; a link that the parser drops or validate_link refuses counts as bad.
void read_entries(std::string_view text, PasteResult& result) {
    const std::vector<std::string_view> lines = lines_of(text);
    std::optional<std::string_view> entryLine;
    std::vector<std::string_view> directives;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        if (textutil::starts_with_ci(line, "#EXTINF:")) {
            entryLine = line;
            continue;
        }
        if (textutil::starts_with_ci(line, "#EXTM3U")) continue;
        if (line.starts_with('#')) {
            directives.push_back(line);
            continue;
        }
        std::string small = "#EXTM3U\n";
        // Links that come before any #EXTINF get an empty line here, which the parser skips, so
        // they are read as bare addresses.
        small += entryLine.value_or("");
        small += '\n';
        for (size_t d = 0; d < directives.size(); ++d) {
            if (d) small += '\n';
            small += directives[d];
        }
        small += '\n';
        small += line;
        small += '\n';
        const playlist::ParsedList parsed = playlist::parse_text(small);
        if (parsed.channels.empty()) {
            ++result.bad;
        } else {
            const playlist::PlaylistChannel& channel = parsed.channels.front();
            // The parser names a channel without a title after its address; passing an empty name
            // instead lets validate_link use the host.
            auto checked = validate_link(channel.name == channel.url ? std::string_view() : std::string_view(channel.name),
                                         channel.group, channel.url);
            if (auto* link = std::get_if<ManualLink>(&checked)) {
                std::string extra = entryLine ? attribute_line(*entryLine) : std::string();
                for (std::string_view directive : directives) {
                    extra += '\n';
                    extra += directive;
                }
                // extra passes through collect_entry_lines, which keeps its size under
                // kMaxExtraBytes.
                result.channels.push_back({std::move(link->name), std::move(link->group), std::move(link->url),
                                           collect_entry_lines(extra)});
            } else {
                ++result.bad;
            }
        }
        // Several links may follow one entry; a directive or the end closes it.
        if (i + 1 >= lines.size() || lines[i + 1].starts_with('#')) {
            entryLine.reset();
            directives.clear();
        }
    }
}

}  // namespace

std::optional<size_t> find_ci(std::string_view text, std::string_view needle) {
    const size_t pos = textutil::find_ci(text, needle);
    if (pos == std::string_view::npos) return std::nullopt;
    return pos;
}

// Counts UTF-8 characters with decode_at and returns the bytes of at most n of them:
// take_chars("héllo", 2) is "hé", three bytes. The min keeps the cut inside text if the last
// decoded length reaches past its end.
std::string_view take_chars(std::string_view text, size_t n) {
    size_t pos = 0;
    for (size_t count = 0; count < n && pos < text.size(); ++count) {
        size_t len = 0;
        textutil::decode_at(text, pos, len);
        pos += len;
    }
    return text.substr(0, std::min(pos, text.size()));
}

// Each control character, and each '"' when remove_quotes is set, becomes a space; the result is
// trimmed, cut to max_chars characters, and trimmed again because the cut can end on a space.
// Groups are cleaned with remove_quotes because append_title writes them inside group-title="…".
std::string clean_field(std::string_view text, size_t max_chars, bool remove_quotes) {
    std::string cleaned;
    cleaned.reserve(text.size());
    for (size_t pos = 0; pos < text.size();) {
        if (const size_t n = control_at(text, pos)) {
            cleaned += ' ';
            pos += n;
        } else if (remove_quotes && text[pos] == '"') {
            cleaned += ' ';
            ++pos;
        } else {
            cleaned += text[pos++];
        }
    }
    return std::string(textutil::trim_end(take_chars(textutil::trim(cleaned), max_chars)));
}

// Checks run in order, each with its own message: empty, any white space or control character,
// more than kMaxLinkBytes bytes, then the scheme. Only after that are the name and group cleaned,
// and an empty cleaned name becomes the link's host.
std::variant<ManualLink, std::string> validate_link(std::string_view name, std::string_view group, std::string_view link) {
    link = textutil::trim(link);
    if (link.empty()) return std::string("请填写链接");
    for (size_t pos = 0; pos < link.size(); ++pos) {
        if (textutil::space_at(link, pos) || control_at(link, pos)) return std::string("链接里不能有空格或换行");
    }
    if (link.size() > kMaxLinkBytes) return std::string("链接太长");
    const size_t scheme = link.find("://");
    bool full = scheme != std::string_view::npos && scheme > 0 && textutil::is_alpha(link[0]) && scheme + 3 < link.size();
    for (size_t i = 0; full && i < scheme; ++i) {
        const char c = link[i];
        if (!textutil::is_alnum(c) && c != '+' && c != '-' && c != '.') full = false;
    }
    if (!full) return std::string(kFullAddressMessage);
    ManualLink out;
    out.name = clean_field(name, kMaxNameChars, false);
    if (out.name.empty()) out.name = host_name_of(link);
    out.group = clean_field(group, kMaxGroupChars, true);
    out.url = link;
    return out;
}

namespace {

// The group attribute and the title that end a link's #EXTINF line, with the line's end.
void append_title(std::string& out, const ManualLink& link) {
    if (!link.group.empty()) {
        out += " group-title=\"";
        out += link.group;
        out += '"';
    }
    out += ',';
    out += link.name;
    out += '\n';
}

}  // namespace

// Gives "#EXTINF:-1 group-title=\"G\",Name" and the link, each on its own line; the group
// attribute is left out when the group is empty.
std::string append_channel_line(const ManualLink& link) {
    std::string out = "#EXTINF:-1";
    append_title(out, link);
    out += link.url;
    out += '\n';
    return out;
}

// Keeps every directive line except #EXTINF, trimmed and joined by LF, and keeps one '@' attribute
// line only while nothing else is kept yet, so it survives only when it comes first. A directive
// is skipped when its length plus what is already kept reaches kMaxExtraBytes, yet later, shorter
// lines may still fit; all other lines are dropped.
std::string collect_entry_lines(std::string_view text) {
    std::string out;
    textutil::for_each_line(text, [&](std::string_view line) {
        line = textutil::trim(line);
        if (line.empty() || textutil::starts_with_ci(line, "#EXTINF:")) return true;
        if (line.starts_with('#')) {
            if (out.size() + line.size() < kMaxExtraBytes) {
                if (!out.empty()) out += '\n';
                out += line;
            }
        } else if (line.starts_with('@')) {
            if (out.empty() && line.size() < kMaxExtraBytes) out += line;
        }
        return true;
    });
    return out;
}

// Rebuilds an entry from the kept extra lines. The '@' line's attributes are read again through
// parse_extinf_attrs, so only well-formed key="value" pairs come back, and the group always comes
// from link.group; the title, the directives and the link then follow. Without kept lines, the
// result equals append_channel_line.
std::string entry_lines(const ManualLink& link, std::string_view extra) {
    const std::string kept = collect_entry_lines(extra);
    if (kept.empty()) return append_channel_line(link);
    std::string out = "#EXTINF:-1";
    std::string_view rest = kept;
    if (rest.starts_with('@')) {
        const size_t lf = rest.find('\n');
        out += playlist::parse_extinf_attrs(rest.substr(1, lf == std::string_view::npos ? std::string_view::npos : lf - 1));
        rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    }
    append_title(out, link);
    size_t pos = 0;
    while (pos < rest.size()) {
        size_t end = rest.find('\n', pos);
        if (end == std::string_view::npos) end = rest.size();
        std::string_view line = rest.substr(pos, end - pos);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out += line;
        out += '\n';
        pos = end + 1;
    }
    out += link.url;
    out += '\n';
    return out;
}

std::optional<PasteResult> parse_pasted_text(std::string_view text) {
    text = textutil::trim(text);
    const bool hasEntry = contains_ci(text, "#EXTINF");
    const std::vector<std::string_view> lines = lines_of(text);
    if (!hasEntry) {
        if (lines.size() <= 1) {
            const auto words = words_of(text);
            if (words.size() < 2) return std::nullopt;
            for (std::string_view word : words) {
                if (word.find("://") == std::string_view::npos) return std::nullopt;
            }
        } else if (text.find("://") == std::string_view::npos) {
            return std::nullopt;
        }
    }
    std::string repaired;
    // Several lines are read as they stand; a single line without entries becomes one word per
    // line; a single line with entries is cut at its directives.
    if (lines.size() > 1) {
        repaired = text;
    } else if (!hasEntry) {
        for (std::string_view word : words_of(text)) {
            repaired += word;
            repaired += '\n';
        }
    } else {
        repaired = split_at_directives(text);
    }

    PasteResult result;
    // Entries are read link by link so that each link keeps its own attributes and directives;
    // anything else is parsed as one list, whose channels carry no extra lines.
    if (contains_ci(repaired, "#EXTINF")) {
        read_entries(repaired, result);
        return result;
    }
    const playlist::ParsedList parsed = playlist::parse_text(repaired);
    for (const playlist::PlaylistChannel& channel : parsed.channels) {
        auto checked = validate_link(channel.name == channel.url ? std::string_view() : std::string_view(channel.name),
                                     channel.group, channel.url);
        if (auto* link = std::get_if<ManualLink>(&checked)) {
            result.channels.push_back({std::move(link->name), std::move(link->group), std::move(link->url), {}});
        } else {
            ++result.bad;
        }
    }
    return result;
}

}  // namespace manual
