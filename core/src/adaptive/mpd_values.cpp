// The value syntaxes of DASH manifests and segment template expansion.
#include <cmath>
#include <limits>

#include "adaptive/mpd.h"
#include "base/textutil.h"

namespace mpd {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

int64_t saturate(double value) {
    if (std::isnan(value)) return 0;
    if (value >= 9223372036854775807.0) return kMax;
    if (value <= -9223372036854775808.0) return kMin;
    return int64_t(value);
}

int64_t round_half_away(double value) {
    if (std::isnan(value)) return 0;
    return saturate(value < 0 ? std::ceil(value - 0.5) : std::floor(value + 0.5));
}

std::optional<double> parse_double(std::string_view text) {
    if (text.empty()) return std::nullopt;
    return textutil::parse_decimal(text);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<uint64_t> parse_unsigned(std::string_view text) {
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (!textutil::is_digit(c)) return std::nullopt;
        const uint64_t d = uint64_t(c - '0');
        if (value > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
        value = value * 10 + d;
    }
    return value;
}

std::optional<int64_t> parse_signed(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text[0] == '+' || text[0] == '-') return std::nullopt;
    const std::optional<uint64_t> magnitude = parse_unsigned(text);
    if (!magnitude) return std::nullopt;
    if (negative) {
        if (*magnitude > uint64_t(kMax) + 1) return std::nullopt;
        return int64_t(0 - *magnitude);
    }
    if (*magnitude > uint64_t(kMax)) return std::nullopt;
    return int64_t(*magnitude);
}

std::optional<int64_t> parse_duration(std::string_view text) {
    text = textutil::trim(text);
    if (text.empty()) return std::nullopt;
    bool negative = false;
    if (text[0] == '-') {
        negative = true;
        text.remove_prefix(1);
    }
    if (text.empty() || text[0] != 'P' || text.size() == 1) return std::nullopt;
    bool timePart = false;
    bool anyUnit = false;
    std::string buffer;
    double total = 0;
    for (size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (textutil::is_digit(c) || c == '.') {
            buffer += c;
            continue;
        }
        if (c == ',') {
            buffer += '.';
            continue;
        }
        if (c == 'T') {
            timePart = true;
            continue;
        }
        double unit = 0;
        if (!timePart) {
            if (c == 'Y') unit = 31536000000.0;
            else if (c == 'M') unit = 2592000000.0;
            else if (c == 'W') unit = 604800000.0;
            else if (c == 'D') unit = 86400000.0;
        } else {
            if (c == 'H') unit = 3600000.0;
            else if (c == 'M') unit = 60000.0;
            else if (c == 'S') unit = 1000.0;
        }
        if (unit == 0) return std::nullopt;
        const std::optional<double> number = parse_double(buffer);
        if (!number) return std::nullopt;
        total += *number * unit;
        buffer.clear();
        anyUnit = true;
    }
    if (!buffer.empty() || !anyUnit) return std::nullopt;
    const int64_t rounded = round_half_away(total);
    return negative ? (rounded == kMin ? kMax : -rounded) : rounded;
}

int64_t days_from_civil(int64_t year, int64_t month, int64_t day) {
    const int64_t y = month <= 2 ? year - 1 : year;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * ((month + 9) % 12) + 2) / 5 + day - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

std::optional<int64_t> parse_datetime(std::string_view text) {
    text = textutil::trim(text);
    const size_t split = text.find_first_of("T ");
    const std::string_view datePart = split == std::string_view::npos ? text : text.substr(0, split);
    const std::string_view clockAll = split == std::string_view::npos ? std::string_view("00:00:00") : text.substr(split + 1);
    if (datePart.empty() || datePart[0] == '-') return std::nullopt;
    const size_t d1 = datePart.find('-');
    if (d1 == std::string_view::npos) return std::nullopt;
    const size_t d2 = datePart.find('-', d1 + 1);
    if (d2 == std::string_view::npos) return std::nullopt;
    const auto year = parse_signed(datePart.substr(0, d1));
    const auto month = parse_signed(datePart.substr(d1 + 1, d2 - d1 - 1));
    const auto day = parse_signed(datePart.substr(d2 + 1));
    if (!year || !month || !day || *month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;
    const size_t zoneAt = clockAll.find_first_of("Zz+-");
    const std::string_view clock = zoneAt == std::string_view::npos ? clockAll : clockAll.substr(0, zoneAt);
    const std::string_view zone = zoneAt == std::string_view::npos ? std::string_view() : clockAll.substr(zoneAt);
    const size_t c1 = clock.find(':');
    const std::string_view hoursText = clock.substr(0, c1);
    std::string_view minutesText = "0";
    std::string_view secondsText = "0";
    if (c1 != std::string_view::npos) {
        const size_t c2 = clock.find(':', c1 + 1);
        minutesText = clock.substr(c1 + 1, c2 == std::string_view::npos ? std::string_view::npos : c2 - c1 - 1);
        if (c2 != std::string_view::npos) secondsText = clock.substr(c2 + 1);
    }
    const auto hours = parse_signed(hoursText);
    const auto minutes = parse_signed(minutesText);
    const auto seconds = parse_double(secondsText);
    if (!hours || !minutes || !seconds) return std::nullopt;
    int64_t zoneSeconds = 0;
    if (!zone.empty() && zone[0] != 'Z' && zone[0] != 'z') {
        std::string digits;
        for (char c : zone.substr(1))
            if (c != ':') digits += c;
        if (digits.size() < 2) return std::nullopt;
        const auto zh = parse_signed(std::string_view(digits).substr(0, 2));
        const auto zm = digits.size() > 2 ? parse_signed(std::string_view(digits).substr(2)) : std::optional<int64_t>(0);
        if (!zh || !zm) return std::nullopt;
        const int64_t offset = (*zh * 60 + *zm) * 60;
        zoneSeconds = zone[0] == '+' ? -offset : offset;
    }
    const double whole = (double(*hours) * 3600.0 + double(*minutes) * 60.0 + double(zoneSeconds) +
                          double(days_from_civil(*year, *month, *day)) * 86400.0) *
                         1000.0;
    const double millis = double(round_half_away(*seconds * 1000.0));
    return saturate(millis + whole);
}

std::optional<ByteRange> parse_byte_range(std::string_view text) {
    text = textutil::trim(text);
    const size_t dash = text.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const auto first = parse_unsigned(textutil::trim(text.substr(0, dash)));
    const auto last = parse_unsigned(textutil::trim(text.substr(dash + 1)));
    if (!first || !last || *last < *first) return std::nullopt;
    if (*last - *first == std::numeric_limits<uint64_t>::max()) return std::nullopt;
    return ByteRange{*first, *last - *first + 1};
}

std::optional<Kid> parse_kid(std::string_view text) {
    std::string hex;
    for (char c : text)
        if (c != '-') hex += c;
    if (hex.size() != 32) return std::nullopt;
    Kid kid{};
    for (size_t i = 0; i < 16; ++i) {
        const int hi = hex_value(hex[2 * i]);
        const int lo = hex_value(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        kid[i] = uint8_t(hi * 16 + lo);
    }
    return kid;
}

std::string expand_template(std::string_view pattern, std::string_view representationId, uint64_t number,
                            uint64_t time, uint64_t bandwidth) {
    std::string out;
    out.reserve(pattern.size() + 16);
    size_t pos = 0;
    while (pos < pattern.size()) {
        const size_t open = pattern.find('$', pos);
        if (open == std::string_view::npos) break;
        out.append(pattern.substr(pos, open - pos));
        const size_t close = pattern.find('$', open + 1);
        if (close == std::string_view::npos) {
            pos = open;
            break;
        }
        const std::string_view ident = pattern.substr(open + 1, close - open - 1);
        const size_t percent = ident.find('%');
        const std::string_view name = ident.substr(0, percent);
        const std::string_view format = percent == std::string_view::npos ? std::string_view() : ident.substr(percent + 1);
        pos = close + 1;
        if (name.empty()) {
            out += '$';
            continue;
        }
        if (name.size() <= 16 && name == "RepresentationID") {
            out.append(representationId);
            continue;
        }
        const bool isNumber = name == "Number";
        const bool isTime = name == "Time";
        const bool isBandwidth = name == "Bandwidth";
        if (!isNumber && !isTime && !isBandwidth) {
            out.append(pattern.substr(open, close - open + 1));
            continue;
        }
        const uint64_t value = isNumber ? number : isTime ? time : bandwidth;
        const std::string digits = std::to_string(value);
        uint64_t width = 0;
        if (format.size() >= 3 && format[0] == '0' && format.back() == 'd') {
            std::string_view widthText = format.substr(1, format.size() - 2);
            if (!widthText.empty() && widthText[0] == '+') widthText.remove_prefix(1);
            bool digitsOnly = !widthText.empty();
            for (char c : widthText) digitsOnly = digitsOnly && textutil::is_digit(c);
            if (digitsOnly) {
                const std::optional<uint64_t> parsed = parse_unsigned(widthText);
                if (!parsed || *parsed > kMaxPadWidth) {
                    // An absurd width is refused: the identifier stays as written.
                    out.append(pattern.substr(open, close - open + 1));
                    continue;
                }
                width = *parsed;
            }
        }
        if (digits.size() < width) out.append(width - digits.size(), '0');
        out += digits;
    }
    if (pos < pattern.size()) out.append(pattern.substr(pos));
    return out;
}

}  // namespace mpd
