// XMLTV values: times with their UTC offsets, character references, description cleaning.
#include <cstring>

#include "base/numeric.h"
#include "base/utf8.h"
#include "guide/epg.h"
#include "guide/epg_text.h"

namespace epg {

namespace {

using numeric::floor_div;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_space(char c) {
    // One bit per ASCII white-space byte, indexed by byte value; each of them lies below 64.
    constexpr uint64_t kSpaces = (1ull << ' ') | (1ull << '\t') | (1ull << '\n') | (1ull << '\r') | (1ull << '\f') |
                                 (1ull << '\v');
    const auto byte = static_cast<uint8_t>(c);
    // The byte <= ' ' test keeps the shift under 64.
    return byte <= ' ' && ((kSpaces >> byte) & 1) != 0;
}

// Whether the eight bytes at text are all ASCII digits, tested together.
bool eight_digits(const char* text) {
    // E.g. '9' is 0x39 and adds to 0x3F, high nibble still 3; ':' is 0x3A and adds to 0x40, so it
    // fails.
    constexpr uint64_t kNibbles = 0xF0F0F0F0F0F0F0F0ull;
    constexpr uint64_t kThrees = 0x3030303030303030ull;
    uint64_t word;
    std::memcpy(&word, text, 8);
    // Every high nibble 3, and none of the low ones above 9 (adding 6 would carry into it).
    return (word & kNibbles) == kThrees && ((word + 0x0606060606060606ull) & kNibbles) == kThrees;
}

// No digit check here: callers test the bytes first; e.g. "2024" gives 2024.
int64_t digits(std::string_view text, size_t at, size_t count) {
    int64_t value = 0;
    for (size_t i = 0; i < count; ++i) value = value * 10 + (text[at + i] - '0');
    return value;
}

// Days from 1970-01-01 to the given proleptic Gregorian date (month 1..12).
int64_t days_from_civil(int64_t year, int64_t month, int64_t day) {
    // January and February count as the last months of the previous year, so each leap day falls
    // at the end of a year.
    year -= month <= 2 ? 1 : 0;
    // Floor division, so years before 0 land in the era below.
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t year_of_era = year - era * 400;
    // (153 * m + 2) / 5 gives the days before March-based month m: m 1 (April) gives 155 / 5 = 31.
    const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // 146097 is the days of 400 years (400 * 365 + 97). E.g. 1970-01-01: year 1969, era 4,
    // year_of_era 369, day_of_year 306, day_of_era 135080, and 4 * 146097 + 135080 - 719468 = 0.
    return era * 146097 + day_of_era - 719468;
}

// Answers the code point of a reference name (the text between '&' and ';'): the five XML names,
// '#' decimal or '#x' hex; nothing for anything else.
std::optional<char32_t> reference_value(std::string_view name) {
    if (name == "amp") return U'&';
    if (name == "lt") return U'<';
    if (name == "gt") return U'>';
    if (name == "quot") return U'"';
    if (name == "apos") return U'\'';
    if (name.size() < 2 || name[0] != '#') return std::nullopt;
    size_t i = 1;
    int base = 10;
    if (name[i] == 'x' || name[i] == 'X') {
        base = 16;
        ++i;
    }
    // A '+' after the prefix is skipped, so "#+65" gives 'A'.
    if (i < name.size() && name[i] == '+') ++i;
    // "#" or "#x" without digits answers nothing.
    if (i >= name.size()) return std::nullopt;
    uint32_t value = 0;
    for (; i < name.size(); ++i) {
        const char c = name[i];
        int digit;
        if (is_digit(c)) digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return std::nullopt;
        value = value * static_cast<uint32_t>(base) + static_cast<uint32_t>(digit);
        // Testing after each digit keeps value from overflowing: 0x10FFFF * 16 + 15 still fits in
        // 32 bits.
        if (value > 0x10FFFF) return std::nullopt;
    }
    // Surrogate code points have no UTF-8 form of their own.
    if (value >= 0xD800 && value <= 0xDFFF) return std::nullopt;
    return static_cast<char32_t>(value);
}

// White space for description lines: Unicode white space, controls and C1 controls.
bool is_description_space(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || is_unicode_space(cp); }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Removes markup tags; block-level tags leave a line break.
std::string strip_tags(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t lt = text.find('<', pos);
        if (lt == std::string_view::npos) {
            out.append(text.substr(pos));
            break;
        }
        out.append(text.substr(pos, lt - pos));
        // A '<' opens a tag only when a letter follows (after an optional '/') and a '>' comes
        // within 64 bytes before any other '<'; otherwise it stays as text, so "a < b" is kept.
        size_t name_at = lt + 1;
        if (name_at < text.size() && text[name_at] == '/') ++name_at;
        size_t gt = std::string_view::npos;
        if (name_at < text.size() && is_ascii_letter(text[name_at])) {
            const size_t limit = std::min(text.size(), lt + 64);
            for (size_t i = lt + 1; i < limit; ++i) {
                if (text[i] == '<') break;
                if (text[i] == '>') {
                    gt = i;
                    break;
                }
            }
        }
        if (gt == std::string_view::npos) {
            out.push_back('<');
            pos = lt + 1;
            continue;
        }
        // The name is the letters and digits after '<' or '</', lowercased; opening and closing p,
        // br, li and div each give a line break, so "<p>x</p>" gives x between two line breaks.
        size_t name_end = name_at;
        while (name_end < gt && (is_ascii_letter(text[name_end]) || is_digit(text[name_end]))) ++name_end;
        std::string name(text.substr(name_at, name_end - name_at));
        for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        if (name == "p" || name == "br" || name == "li" || name == "div") out.push_back('\n');
        // Attributes and the rest of the tag are dropped.
        pos = gt + 1;
    }
    return out;
}

// One line with white-space runs collapsed and ends trimmed.
std::string collapse_line(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    // A space is written only before the next character kept, so leading and trailing white space
    // vanish and each run becomes one space: two spaces, a, a tab, b and a space give "a b".
    bool pending_space = false;
    size_t pos = 0;
    while (pos < line.size()) {
        // Printable ASCII other than the space is never white space: its runs go in whole.
        size_t run = pos;
        while (run < line.size() && static_cast<uint8_t>(line[run]) > 0x20 && static_cast<uint8_t>(line[run]) < 0x7F) ++run;
        if (run > pos) {
            if (pending_space) out.push_back(' ');
            pending_space = false;
            out.append(line.substr(pos, run - pos));
            pos = run;
            continue;
        }
        const size_t at = pos;
        // Other bytes are decoded, so multi-byte spaces such as U+3000 collapse too; other
        // characters are copied as their original bytes.
        const char32_t cp = next_code_point(line, pos);
        if (is_description_space(cp)) {
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) out.push_back(' ');
        pending_space = false;
        out.append(line.substr(at, pos - at));
    }
    return out;
}

// True when cleaning would give the text back unchanged: one line without markup, controls,
// or white space other than single spaces between words. Most descriptions are like that.
bool is_clean_line(std::string_view text) {
    bool after_space = true;  // a leading space is not clean
    size_t pos = 0;
    while (pos < text.size()) {
        const auto byte = static_cast<uint8_t>(text[pos]);
        if (byte > 0x20 && byte < 0x7F) {
            if (byte == '<') return false;
            after_space = false;
            ++pos;
        } else if (byte == ' ') {
            if (after_space) return false;
            after_space = true;
            ++pos;
        } else if (byte < 0x80) {
            // Tabs, line breaks, other ASCII controls and DEL need cleaning.
            return false;
        } else if (byte >= 0xE4 && byte <= 0xEF && text.size() - pos >= 3 &&
                   (static_cast<uint8_t>(text[pos + 1]) & 0xC0) == 0x80 &&
                   (static_cast<uint8_t>(text[pos + 2]) & 0xC0) == 0x80) {
            // A whole three-byte character from U+4000 up (Chinese text): never white space.
            after_space = false;
            pos += 3;
        } else {
            // Other non-ASCII characters are decoded; a multi-byte white space or a C1 control
            // needs cleaning.
            if (is_description_space(next_code_point(text, pos))) return false;
            after_space = false;
        }
    }
    // A trailing space is not clean; an empty text is.
    return !after_space || text.empty();
}

}  // namespace

// Answers seconds east of UTC for "+HH", "+HHMM" or "+HH:MM": e.g. "-0130" gives -(3600 + 1800) =
// -5400.
std::optional<int64_t> parse_utc_offset(std::string_view text) {
    if (text.empty() || (text[0] != '+' && text[0] != '-')) return std::nullopt;
    int64_t hours = 0;
    int64_t minutes = 0;
    if (text.size() == 3 && is_digit(text[1]) && is_digit(text[2])) {
        hours = digits(text, 1, 2);
    } else if (text.size() == 5 && is_digit(text[1]) && is_digit(text[2]) && is_digit(text[3]) && is_digit(text[4])) {
        hours = digits(text, 1, 2);
        minutes = digits(text, 3, 2);
    } else if (text.size() == 6 && is_digit(text[1]) && is_digit(text[2]) && text[3] == ':' && is_digit(text[4]) &&
               is_digit(text[5])) {
        hours = digits(text, 1, 2);
        minutes = digits(text, 4, 2);
    } else {
        return std::nullopt;
    }
    const int64_t value = hours * 3600 + minutes * 60;
    return text[0] == '-' ? -value : value;
}

std::optional<uint32_t> parse_xmltv_time(std::string_view raw) {
    // Times start with a digit and end with a digit or an offset: trimming finds nothing then.
    const bool plain = !raw.empty() && is_digit(raw.front()) && is_digit(raw.back());
    const std::string_view text = plain ? raw : trim_unicode(raw);
    // Twelve bytes, YYYYMMDDhhmm, must be there; the size test also lets eight_digits read its
    // eight bytes.
    if (text.size() < 12 || !eight_digits(text.data())) return std::nullopt;
    for (size_t i = 8; i < 12; ++i) {
        if (!is_digit(text[i])) return std::nullopt;
    }
    size_t used = 12;
    int64_t second = 0;
    // Seconds are optional.
    if (text.size() >= 14 && is_digit(text[12]) && is_digit(text[13])) {
        second = digits(text, 12, 2);
        used = 14;
    }
    // A guide gives the times of one day one after another: the day number of the last date
    // read is kept, keyed by its eight digits.
    thread_local uint64_t last_date = 0;
    // thread_local: each thread keeps its own cache, so no locking; equal digit bytes mean the
    // same date.
    thread_local int64_t last_date_days = 0;
    uint64_t date;
    std::memcpy(&date, text.data(), 8);
    if (date != last_date) {
        // Months out of range roll into the neighbouring years, as the plain arithmetic would.
        const int64_t months = digits(text, 0, 4) * 12 + digits(text, 4, 2) - 1;
        const int64_t year = floor_div(months, 12);
        const int64_t month = months - year * 12 + 1;
        last_date_days = days_from_civil(year, month, 1) + digits(text, 6, 2) - 1;
        last_date = date;
    }
    int64_t t = last_date_days * 86400 + digits(text, 8, 2) * 3600 + digits(text, 10, 2) * 60 + second;

    std::string_view offset;
    // An offset is the second white-space separated token when there is one, else a sign right
    // after the digits, as in "20240101120000+0100".
    size_t token_end = used;  // the digits hold no space
    while (token_end < text.size() && !is_ascii_space(text[token_end])) ++token_end;
    size_t second_begin = token_end;
    while (second_begin < text.size() && is_ascii_space(text[second_begin])) ++second_begin;
    if (second_begin < text.size()) {
        size_t second_end = second_begin;
        while (second_end < text.size() && !is_ascii_space(text[second_end])) ++second_end;
        offset = text.substr(second_begin, second_end - second_begin);
    } else if (used < text.size() && (text[used] == '+' || text[used] == '-')) {
        offset = text.substr(used);
    }
    // A missing or unreadable offset counts as UTC; e.g. 13:00 at "+0100" gives 12:00 UTC.
    if (const auto seconds_east = parse_utc_offset(offset)) t -= *seconds_east;
    // Times before the epoch or beyond the uint32 range answer nothing.
    if (t < 0 || t > 4294967295LL) return std::nullopt;
    return static_cast<uint32_t>(t);
}

std::string decode_entities(std::string_view raw) {
    // Everything kept from a guide is valid UTF-8, so the cache file always reads back.
    std::string repaired;
    std::string_view text = raw;
    if (!utf8::is_valid(raw)) {
        repaired = utf8::lossy(raw);
        text = repaired;
    }
    if (text.find('&') == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t amp = text.find('&', pos);
        if (amp == std::string_view::npos) {
            out.append(text.substr(pos));
            break;
        }
        out.append(text.substr(pos, amp - pos));
        // The ';' must come within the 11 bytes after '&' (the search stops at amp + 12), so a
        // bare '&' as in "AT&T" is copied and scanning resumes right after it.
        const size_t semi = text.substr(0, std::min(text.size(), amp + 12)).find(';', amp + 1);
        if (semi != std::string_view::npos) {
            if (const auto cp = reference_value(text.substr(amp + 1, semi - amp - 1))) {
                // Decoded text is not scanned again: "&amp;lt;" gives "&lt;".
                utf8::append(out, *cp);
                pos = semi + 1;
                continue;
            }
        }
        out.push_back('&');
        pos = amp + 1;
    }
    return out;
}

std::string clean_description(std::string_view raw) {
    constexpr size_t kInputLimit = 6000;
    constexpr size_t kOutputLimit = 1500;
    // Short clean lines skip all the work and come back unchanged.
    if (raw.size() <= kOutputLimit && is_clean_line(raw)) return std::string(raw);
    // The input is cut to 6000 bytes on a character boundary before tags are stripped, bounding
    // the work; such a cut still earns the end marker.
    const std::string_view input = cut_at_boundary(raw, kInputLimit);
    bool cut = input.size() < raw.size();
    const std::string plain = strip_tags(input);

    std::string out;
    size_t pos = 0;
    // <= also handles the last line, which ends at plain.size(); lines empty after collapsing are
    // dropped, so blank lines and repeated breaks from tags leave a single line break.
    while (pos <= plain.size()) {
        size_t end = plain.find('\n', pos);
        if (end == std::string::npos) end = plain.size();
        const std::string line = collapse_line(std::string_view(plain).substr(pos, end - pos));
        pos = end + 1;
        if (line.empty()) continue;
        if (!out.empty()) out.push_back('\n');
        out += line;
        if (out.size() > kOutputLimit) {
            // Over 1500 bytes the text is cut back on a character boundary, and the lines after it
            // are dropped.
            out.resize(cut_at_boundary(out, kOutputLimit).size());
            cut = true;
            break;
        }
    }
    if (cut) {
        // On any cut, trailing white space (a line break included) is removed so the appended
        // marker follows text directly.
        while (!out.empty()) {
            size_t start = out.size() - 1;
            while (start > 0 && (static_cast<uint8_t>(out[start]) & 0xC0) == 0x80) --start;
            size_t probe = start;
            if (!is_description_space(next_code_point(out, probe))) break;
            out.resize(start);
        }
        out += "\xE2\x80\xA6";
    }
    return out;
}

}  // namespace epg
