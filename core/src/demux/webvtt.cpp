/*
 * Parses a WebVTT document into cues timed in 90 kHz ticks. parse turns CR and CRLF into LF and
 * splits the text at blank lines. It reads the first block as the header for X-TIMESTAMP-MAP and
 * skips NOTE, STYLE and REGION blocks. Each cue block gives a timing line, read with
 * parse_timestamp, and payload lines cleaned by next_payload_line through strip_markup,
 * decode_references and white-space collapsing. A cue's start is moved from LOCAL to MPEGTS time
 * and reduced to 33 bits.
 */
#include "demux/webvtt.h"

#include <limits>
#include <tuple>

#include "base/textutil.h"
#include "base/utf8.h"

namespace webvtt {
namespace {

// Reading stops at the first cue block past this many cues.
constexpr size_t kMaxCues = 1000;
constexpr int64_t k33Bits = (int64_t{1} << 33) - 1;

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool two_digits(std::string_view text) {
    return text.size() == 2 && textutil::is_digit(text[0]) && textutil::is_digit(text[1]);
}

// The overflow test runs before each digit is added: value*10+digit stays within limit exactly
// when value <= (limit-digit)/10. The negative limit is 2^63 so "-9223372036854775808" parses, and
// it is returned directly because negating 2^63 as int64_t would overflow.
std::optional<int64_t> parse_signed(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    const uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                                    : uint64_t(std::numeric_limits<int64_t>::max());
    for (char c : text) {
        if (!textutil::is_digit(c)) return std::nullopt;
        const uint64_t digit = uint64_t(c - '0');
        if (value > (limit - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    if (negative) return value == limit ? std::numeric_limits<int64_t>::min() : -int64_t(value);
    return int64_t(value);
}

std::string_view trim_line_feeds(std::string_view block) {
    while (!block.empty() && block.front() == '\n') block.remove_prefix(1);
    while (!block.empty() && block.back() == '\n') block.remove_suffix(1);
    return block;
}

// A trailing "\n" or an empty block gives an empty last line: "a\n" gives {"a", ""}.
std::vector<std::string_view> split_lines(std::string_view block) {
    std::vector<std::string_view> lines;
    for (size_t at = 0;;) {
        const size_t end = block.find('\n', at);
        lines.push_back(block.substr(at, (end == std::string_view::npos ? block.size() : end) - at));
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    return lines;
}

// The X-TIMESTAMP-MAP of the header; both values or neither.
std::pair<int64_t, int64_t> timestamp_map(std::string_view header) {
    // Only the first X-TIMESTAMP-MAP line is used, and a missing or unparsable value there gives
    // {0,0}. For example, "X-TIMESTAMP-MAP=MPEGTS:900000,LOCAL:00:00:00.000" gives {900000, 0}.
    for (std::string_view line : split_lines(header)) {
        if (line.size() < 16 || !starts_with(line, "X-TIMESTAMP-MAP=")) continue;
        std::optional<int64_t> mpegts, local;
        bool mpegtsValid = false, localValid = false;
        std::string_view rest = line.substr(16);
        for (size_t at = 0;;) {
            // Pieces are split at commas and trimmed; a later piece of the same kind replaces the
            // earlier value.
            const size_t comma = rest.find(',', at);
            const std::string_view piece =
                textutil::trim(rest.substr(at, (comma == std::string_view::npos ? rest.size() : comma) - at));
            if (starts_with(piece, "MPEGTS:")) {
                mpegts = parse_signed(textutil::trim(piece.substr(7)));
                mpegtsValid = mpegts.has_value();
            } else if (starts_with(piece, "LOCAL:")) {
                local = parse_timestamp(textutil::trim(piece.substr(6)));
                localValid = local.has_value();
            }
            if (comma == std::string_view::npos) break;
            at = comma + 1;
        }
        if (mpegtsValid && localValid) return {*mpegts, *local};
        return {0, 0};
    }
    return {0, 0};
}

// Named and numeric character references of one line whose tags are gone.
std::string decode_references(std::string_view text) {
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
        if (text[at] != '&') {
            out += text[at++];
            continue;
        }
        const size_t semicolon = text.find(';', at + 1);
        // Only names of 1 to 9 characters ending at a ';' are decoded; otherwise the '&' is copied
        // and scanning goes on from the next character.
        if (semicolon == std::string_view::npos || semicolon - at - 1 > 9 || semicolon == at + 1) {
            out += text[at++];
            continue;
        }
        const std::string_view name = text.substr(at + 1, semicolon - at - 1);
        bool known = true;
        if (name == "lt") out += '<';
        else if (name == "gt") out += '>';
        else if (name == "amp") out += '&';
        else if (name == "quot") out += '"';
        else if (name == "apos") out += '\'';
        else if (name == "nbsp") out += ' ';
        else if (name == "lrm" || name == "rlm") {
        } else if (name[0] == '#') {
            // "&#65;" and "&#x41;" both give 'A'. The bound checked after each digit also keeps cp
            // from overflowing.
            std::string_view digits = name.substr(1);
            int base = 10;
            if (!digits.empty() && (digits[0] == 'x' || digits[0] == 'X')) {
                base = 16;
                digits.remove_prefix(1);
            }
            if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
            uint32_t cp = 0;
            bool valid = !digits.empty();
            for (char c : digits) {
                int v;
                if (textutil::is_digit(c)) v = c - '0';
                else if (base == 16 && c >= 'a' && c <= 'f') v = c - 'a' + 10;
                else if (base == 16 && c >= 'A' && c <= 'F') v = c - 'A' + 10;
                else {
                    valid = false;
                    break;
                }
                cp = cp * uint32_t(base) + uint32_t(v);
                if (cp > 0x10FFFF) {
                    valid = false;
                    break;
                }
            }
            // Surrogate code points are left as literal text. U+200B is consumed but not written.
            if (valid && !(cp >= 0xD800 && cp <= 0xDFFF)) {
                if (cp != 0x200B) utf8::append(out, cp);
            } else {
                known = false;
            }
        } else {
            known = false;
        }
        // An unknown reference copies only its '&', so the rest of it goes out verbatim through
        // the plain-character path.
        if (!known) {
            out += text[at++];
            continue;
        }
        at = semicolon + 1;
    }
    return out;
}

// Removes tags, ruby text between <rt> and </rt>, and everything after an unclosed "<".
std::string strip_markup(std::string_view line) {
    std::string out;
    bool ruby = false;
    size_t at = 0;
    while (at < line.size()) {
        // Any "<...>" is dropped, but only the exact tags "<rt>" and "</rt>" switch ruby skipping.
        if (line[at] == '<') {
            const size_t close = line.find('>', at + 1);
            if (close == std::string_view::npos) break;
            const std::string_view tag = line.substr(at, close - at + 1);
            if (tag == "<rt>") ruby = true;
            else if (tag == "</rt>") ruby = false;
            at = close + 1;
            continue;
        }
        if (!ruby) out += line[at];
        ++at;
    }
    return out;
}

}  // namespace

// Needs exactly three digits after the first '.', two or three colon fields, and two-digit minutes
// and seconds up to 59. "01:02:03.004" gives ((1*60+2)*60+3)*1000+4 = 3723004, and "02:03.004"
// gives 123004.
std::optional<int64_t> parse_timestamp(std::string_view text) {
    const size_t dot = text.find('.');
    if (dot == std::string_view::npos || text.size() - dot - 1 != 3) return std::nullopt;
    const std::string_view millis = text.substr(dot + 1);
    for (char c : millis) {
        if (!textutil::is_digit(c)) return std::nullopt;
    }
    std::vector<std::string_view> pieces;
    const std::string_view head = text.substr(0, dot);
    for (size_t at = 0;;) {
        const size_t colon = head.find(':', at);
        pieces.push_back(head.substr(at, (colon == std::string_view::npos ? head.size() : colon) - at));
        if (colon == std::string_view::npos) break;
        at = colon + 1;
    }
    if (pieces.size() != 2 && pieces.size() != 3) return std::nullopt;
    int64_t hours = 0;
    if (pieces.size() == 3) {
        const std::string_view h = pieces[0];
        if (h.empty()) return std::nullopt;
        for (char c : h) {
            if (!textutil::is_digit(c)) return std::nullopt;
            hours = hours * 10 + (c - '0');
            // The hours cap keeps the result far inside int64_t.
            if (hours > 1000000) return std::nullopt;
        }
    }
    const std::string_view m = pieces[pieces.size() - 2];
    const std::string_view s = pieces[pieces.size() - 1];
    if (!two_digits(m) || !two_digits(s)) return std::nullopt;
    const int64_t minutes = (m[0] - '0') * 10 + (m[1] - '0');
    const int64_t seconds = (s[0] - '0') * 10 + (s[1] - '0');
    if (minutes > 59 || seconds > 59) return std::nullopt;
    const int64_t ms = (millis[0] - '0') * 100 + (millis[1] - '0') * 10 + (millis[2] - '0');
    return ((hours * 60 + minutes) * 60 + seconds) * 1000 + ms;
}

// Lines that clean to nothing are skipped, so a payload of tags alone yields no line.
std::optional<std::string> next_payload_line(LineReader& reader) {
    while (const std::optional<std::string_view> raw = subs::next_line(reader)) {
        std::string line = subs::collapse_space(decode_references(strip_markup(*raw)));
        if (!line.empty()) return line;
    }
    return std::nullopt;
}

std::optional<std::vector<TextCue>> parse(std::string_view input) {
    // A UTF-8 byte order mark is dropped before the signature check.
    if (starts_with(input, "\xEF\xBB\xBF")) input.remove_prefix(3);
    if (input.size() < 6 || !starts_with(input, "WEBVTT")) return std::nullopt;
    // The signature must end the text or be followed by blank space or a line break, so "WEBVTTX"
    // is rejected.
    if (input.size() > 6 && input[6] != ' ' && input[6] != '\t' && input[6] != '\n' && input[6] != '\r') {
        return std::nullopt;
    }
    std::string text;
    text.reserve(input.size());
    // After this, blocks split on "\n\n" alone.
    for (size_t i = 0; i < input.size(); ++i) {
        if (input[i] == '\r') {
            text += '\n';
            if (i + 1 < input.size() && input[i + 1] == '\n') ++i;
        } else {
            text += input[i];
        }
    }

    std::vector<TextCue> cues;
    int64_t mpegts = 0, local = 0;
    bool header = true;
    const std::string_view all = text;
    for (size_t at = 0; at < all.size();) {
        size_t end = all.find("\n\n", at);
        if (end == std::string_view::npos) end = all.size();
        const std::string_view block = trim_line_feeds(all.substr(at, end - at));
        // at may pass the end here, which ends the loop.
        at = end + 2;
        if (block.empty()) continue;
        // The first non-empty block is the header whatever it holds.
        if (header) {
            header = false;
            std::tie(mpegts, local) = timestamp_map(block);
            continue;
        }
        if (cues.size() >= kMaxCues) break;
        const size_t firstEnd = block.find('\n');
        const std::string_view firstLine = block.substr(0, firstEnd);
        if (starts_with(firstLine, "NOTE") || (firstLine.size() >= 5 && starts_with(firstLine, "STYLE")) ||
            (firstLine.size() >= 6 && starts_with(firstLine, "REGION"))) {
            continue;
        }
        std::string_view timing = firstLine;
        std::string_view payload = firstEnd == std::string_view::npos ? std::string_view{} : block.substr(firstEnd + 1);
        bool hasPayload = firstEnd != std::string_view::npos;
        // A first line without "-->" is taken as a cue identifier, and the line after it must be
        // the timing.
        if (firstLine.find("-->") == std::string_view::npos) {
            if (!hasPayload) continue;
            const size_t secondEnd = payload.find('\n');
            timing = payload.substr(0, secondEnd);
            hasPayload = secondEnd != std::string_view::npos;
            payload = hasPayload ? payload.substr(secondEnd + 1) : std::string_view{};
        }
        const size_t arrow = timing.find("-->");
        if (arrow == std::string_view::npos) continue;
        const std::optional<int64_t> startMs = parse_timestamp(textutil::trim(timing.substr(0, arrow)));
        // The end time is the first word after the arrow, so settings such as "00:01.000 -->
        // 00:02.500 align:start" are ignored.
        const std::string_view afterArrow = textutil::trim_start(timing.substr(arrow + 3));
        const size_t wordEnd = textutil::find_space(afterArrow);
        const std::optional<int64_t> endMs =
            parse_timestamp(afterArrow.substr(0, wordEnd == std::string_view::npos ? afterArrow.size() : wordEnd));
        if (!startMs || !endMs || *startMs >= *endMs || !hasPayload) continue;

        LineReader reader{payload};
        std::string cueText;
        bool any = false;
        while (std::optional<std::string> line = next_payload_line(reader)) {
            if (any) cueText += '\n';
            cueText += *line;
            any = true;
        }
        if (!any) continue;
        // Wrapping arithmetic: a cue before LOCAL lands at the top of the 33-bit range.
        const uint64_t mapped = (uint64_t(*startMs) - uint64_t(local)) * 90u + uint64_t(mpegts);
        TextCue cue;
        cue.text = std::move(cueText);
        cue.start = int64_t(mapped & uint64_t(k33Bits));
        // The duration is not masked: 1000 ms gives 90000.
        cue.duration = (*endMs - *startMs) * 90;
        cues.push_back(std::move(cue));
    }
    return cues;
}

}  // namespace webvtt
