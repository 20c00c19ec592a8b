// Time formats of replay addresses: letter formats, date-format patterns, zone suffixes and
// ISO 8601 texts. Times are formatted as if they were UTC; callers add the zone offset.
#include <cstdio>

#include "base/numeric.h"
#include "base/textutil.h"
#include "lists/catchup.h"

namespace catchup {

namespace {

using numeric::floor_div;

struct CivilTime {
    int64_t year;
    int64_t month;
    int64_t day;
    int64_t hour;
    int64_t minute;
    int64_t second;
};

// Returns the calendar fields of a time read as UTC, with floor division so that negative times
// fall on the previous day: -1 gives 1969-12-31 23:59:59. Shifting by 719468 days puts day 0 at
// the start of a March-based year 0, and each 400-year era is 146097 days.
CivilTime civil(int64_t time) {
    const int64_t days = floor_div(time, 86400);
    const int64_t secondOfDay = ((time % 86400) + 86400) % 86400;
    // Days to proleptic Gregorian date, years starting in March (400-year eras).
    const int64_t z = days + 719468;
    const int64_t era = floor_div(z, 146097);
    const int64_t dayOfEra = z - era * 146097;
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t mp = (5 * dayOfYear + 2) / 153;
    const int64_t day = dayOfYear - (153 * mp + 2) / 5 + 1;
    // Months are counted from March during the calculation, so January and February belong to the
    // next calendar year.
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day, secondOfDay / 3600, secondOfDay / 60 % 60, secondOfDay % 60};
}

// Left-pads with zeros to the given width, with the sign put before the padding: -5 at width 2
// gives "-05". Wider values are never cut.
void append_padded(std::string& out, int64_t value, size_t width) {
    char digits[24];
    const bool negative = value < 0;
    // Magnitude without overflow for the most negative value.
    uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    if (negative) out.push_back('-');
    for (size_t i = count; i < width; ++i) out.push_back('0');
    while (count) out.push_back(digits[--count]);
}

// Stays in 0..99 for negative years too: -5 gives 95.
int64_t two_digit_year(int64_t year) { return ((year % 100) + 100) % 100; }

// Seconds of the offset are dropped. 19800 gives "+05:30" with minutes, and "+5" with no minutes
// and no hour padding. A zero offset prints '+'.
void append_offset(std::string& out, int64_t offset, bool minutes, bool padHours) {
    out.push_back(offset < 0 ? '-' : '+');
    const uint64_t magnitude = offset < 0 ? 0 - static_cast<uint64_t>(offset) : static_cast<uint64_t>(offset);
    append_padded(out, static_cast<int64_t>(magnitude / 3600), padHours ? 2 : 1);
    if (minutes) {
        out.push_back(':');
        append_padded(out, static_cast<int64_t>(magnitude / 60 % 60), 2);
    }
}

// Accepts only one or two digits, as in the hours and minutes of a zone suffix.
std::optional<int64_t> small_number(std::string_view text) {
    if (text.empty() || text.size() > 2) return std::nullopt;
    int64_t value = 0;
    for (char c : text) {
        if (!textutil::is_digit(c)) return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

}  // namespace

// Every other character, 'T' and 'Z' included, is copied as is. 'i' and 's' are aliases for minute
// and second. Example: "Y-m-d H:M:S" at 0 gives "1970-01-01 00:00:00".
std::string format_letters(std::string_view format, int64_t time) {
    const CivilTime t = civil(time);
    std::string out;
    out.reserve(format.size() * 2);
    for (char c : format) {
        switch (c) {
            case 'Y': append_padded(out, t.year, 4); break;
            case 'y': append_padded(out, two_digit_year(t.year), 2); break;
            case 'm': append_padded(out, t.month, 2); break;
            case 'd': append_padded(out, t.day, 2); break;
            case 'H': append_padded(out, t.hour, 2); break;
            case 'M':
            case 'i': append_padded(out, t.minute, 2); break;
            case 'S':
            case 's': append_padded(out, t.second, 2); break;
            default: out.push_back(c);
        }
    }
    return out;
}

// Reads runs of the same letter. Quoted text is literal, an unclosed quote runs to the end, and
// "''" adds nothing. For the year, "yy" gives two digits and any other run length pads the full
// year to that width. "S" and "f" runs only print zeros. Example: "yyyyMMddHHmmss" at 0 gives
// "19700101000000".
std::string format_time(std::string_view pattern, int64_t time, int64_t offset, bool utc_mark) {
    const CivilTime t = civil(time);
    std::string out;
    out.reserve(pattern.size() * 2);
    size_t pos = 0;
    while (pos < pattern.size()) {
        const char c = pattern[pos];
        if (c == '\'') {
            const size_t close = pattern.find('\'', pos + 1);
            const size_t end = close == std::string_view::npos ? pattern.size() : close;
            out.append(pattern.substr(pos + 1, end - pos - 1));
            pos = close == std::string_view::npos ? pattern.size() : close + 1;
            continue;
        }
        size_t run = 1;
        while (pos + run < pattern.size() && pattern[pos + run] == c) ++run;
        switch (c) {
            case 'y':
                if (run == 2) append_padded(out, two_digit_year(t.year), 2);
                else append_padded(out, t.year, run);
                break;
            case 'M': append_padded(out, t.month, run); break;
            case 'd': append_padded(out, t.day, run); break;
            case 'H': append_padded(out, t.hour, run); break;
            case 'm': append_padded(out, t.minute, run); break;
            case 's': append_padded(out, t.second, run); break;
            case 'S':
            case 'f': out.append(run, '0'); break;
            // K prints "Z" when the mark is set, otherwise "+hh:mm". A single z prints "+h", a
            // pair prints "+hh" and longer runs print "+hh:mm".
            case 'K':
                if (utc_mark) out.push_back('Z');
                else append_offset(out, offset, true, true);
                break;
            case 'z':
                if (run == 1) append_offset(out, offset, false, false);
                else if (run == 2) append_offset(out, offset, false, true);
                else append_offset(out, offset, true, true);
                break;
            default: out.append(pattern.substr(pos, run));
        }
        pos += run;
    }
    return out;
}

// A ":utc" ending, in any letter case, means UTC. Otherwise the text after the last '|' must be
// "utc" alone, or "utc" with a sign, 1 to 2 hour digits up to 14 and optional minutes below 60.
// "|UTC+8" gives 28800 and "|utc-05:30" gives -19800. Anything else leaves the format untouched.
std::optional<ZoneSuffix> split_zone_suffix(std::string_view format) {
    if (format.size() > 3 && textutil::ends_with_ci(format, ":utc")) {
        return ZoneSuffix{format.substr(0, format.size() - 4), 0};
    }
    const size_t bar = format.rfind('|');
    if (bar == std::string_view::npos) return std::nullopt;
    const std::string_view zone = format.substr(bar + 1);
    if (!textutil::starts_with_ci(zone, "utc")) return std::nullopt;
    if (zone.size() == 3) return ZoneSuffix{format.substr(0, bar), 0};
    const char sign = zone[3];
    if (sign != '+' && sign != '-') return std::nullopt;
    const std::string_view rest = zone.substr(4);
    const size_t colon = rest.find(':');
    const auto hours = small_number(rest.substr(0, colon));
    const auto minutes = colon == std::string_view::npos ? std::optional<int64_t>(0) : small_number(rest.substr(colon + 1));
    if (!hours || !minutes || *hours > 14 || *minutes >= 60) return std::nullopt;
    const int64_t offset = *hours * 3600 + *minutes * 60;
    return ZoneSuffix{format.substr(0, bar), sign == '-' ? -offset : offset};
}

// The time must already be shifted by the offset: iso_time(28800, 28800) gives
// "1970-01-01T08:00:00+08:00".
std::string iso_time(int64_t time, int64_t offset) {
    std::string out = format_letters("Y-m-dTH:M:S", time);
    append_offset(out, offset, true, true);
    return out;
}

}  // namespace catchup
