/*
 * Works on UTF-8 text. It recognises Unicode white space byte by byte and uses it to trim and
 * search, compares case-insensitively through the character-level lower, decodes single code
 * points, and reads and writes decimals without the process locale. It also parses unsigned
 * decimals and IPv4 addresses and writes hex. The _slow functions hold the full byte tests for the
 * white-space encodings. The trims and searches step through text by the lengths that space_at and
 * space_before report.
 */
#include "base/textutil.h"

#include <arpa/inet.h>
#include <algorithm>
#include <charconv>
#include <cstring>
#include <cmath>

namespace textutil {

// Answers the byte length (1, 2 or 3) of the white-space character starting at pos, or 0.
// Continuation bytes are matched exactly; for example E2 80 A8 (U+2028) gives 3.
size_t space_at_slow(std::string_view text, size_t pos) {
    if (pos >= text.size()) return 0;
    const auto b0 = static_cast<uint8_t>(text[pos]);
    if ((b0 >= 9 && b0 <= 13) || b0 == 32) return 1;
    // Bytes from 0x21 to 0xC1 cannot begin any of these characters, so they answer 0 at once.
    if (b0 < 0xC2) return 0;
    const size_t left = text.size() - pos;
    if (b0 == 0xC2 && left >= 2) {
        const auto b1 = static_cast<uint8_t>(text[pos + 1]);
        return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;
    }
    if (left < 3) return 0;
    const auto b1 = static_cast<uint8_t>(text[pos + 1]);
    const auto b2 = static_cast<uint8_t>(text[pos + 2]);
    if (b0 == 0xE1) return (b1 == 0x9A && b2 == 0x80) ? 3 : 0;  // U+1680
    if (b0 == 0xE2) {
        if (b1 == 0x80) {
            // U+2000..U+200A, U+2028, U+2029, U+202F
            if ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) return 3;
            return 0;
        }
        return (b1 == 0x81 && b2 == 0x9F) ? 3 : 0;  // U+205F
    }
    if (b0 == 0xE3) return (b1 == 0x80 && b2 == 0x80) ? 3 : 0;  // U+3000
    return 0;
}

// Looks back 1 to 3 bytes and accepts the first width at which a space character ends exactly at
// end. For "a" followed by E3 80 80 with end 4, widths 1 and 2 land on 0x80 bytes and width 3
// answers 3.
size_t space_before_slow(std::string_view text, size_t end) {
    if (end == 0 || end > text.size()) return 0;
    for (size_t len = 1; len <= 3 && len <= end; ++len) {
        if (space_at(text, end - len) == len) return len;
    }
    return 0;
}

std::string_view trim_start(std::string_view text) {
    size_t pos = 0;
    while (size_t n = space_at(text, pos)) pos += n;
    return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
    size_t end = text.size();
    while (size_t n = space_before(text, end)) end -= n;
    return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

size_t find_space(std::string_view text, size_t from) {
    for (size_t pos = from; pos < text.size(); ++pos) {
        const auto b = static_cast<uint8_t>(text[pos]);
        // Only these lead bytes can start a white-space character.
        if (b <= 32 || b == 0xC2 || b == 0xE1 || b == 0xE2 || b == 0xE3) {
            if (space_at(text, pos)) return pos;
        }
    }
    return std::string_view::npos;
}

size_t skip_space(std::string_view text, size_t pos) {
    while (size_t n = space_at(text, pos)) pos += n;
    return pos;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lower(c);
    return out;
}

bool equals_ci(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equals_ci(text.substr(0, prefix.size()), prefix);
}

bool ends_with_ci(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && equals_ci(text.substr(text.size() - suffix.size()), suffix);
}

size_t find_ci(std::string_view text, std::string_view needle, size_t from) {
    // An empty needle is found at from when from is inside the text or at its end.
    if (needle.empty()) return from <= text.size() ? from : std::string_view::npos;
    if (text.size() < needle.size()) return std::string_view::npos;
    // A cheap compare of the first byte decides whether the full comparison is worth running at
    // that position.
    const char first = lower(needle[0]);
    for (size_t pos = from; pos + needle.size() <= text.size(); ++pos) {
        if (lower(text[pos]) == first && equals_ci(text.substr(pos, needle.size()), needle)) return pos;
    }
    return std::string_view::npos;
}

// Decodes from the lead byte alone. Continuation bytes keep their low six bits, bytes past the end
// count as zero, and len is the length the lead byte claims. For example C3 A9 gives (0x03 << 6) |
// 0x29 = 0xE9. pos must lie inside the text.
uint32_t decode_at(std::string_view text, size_t pos, size_t& len) {
    const auto b0 = static_cast<uint8_t>(text[pos]);
    auto cont = [&](size_t i) -> uint32_t {
        return pos + i < text.size() ? (static_cast<uint8_t>(text[pos + i]) & 0x3Fu) : 0u;
    };
    if (b0 < 0x80) { len = 1; return b0; }
    if (b0 < 0xE0) { len = 2; return ((b0 & 0x1Fu) << 6) | cont(1); }
    if (b0 < 0xF0) { len = 3; return ((b0 & 0x0Fu) << 12) | (cont(1) << 6) | cont(2); }
    len = 4;
    return ((b0 & 0x07u) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
}

std::optional<double> parse_decimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    bool negate = false;
    // The sign is handled here because from_chars takes no '+'. A second sign, as in "+-1", is
    // refused.
    if (text[0] == '+' || text[0] == '-') {
        negate = text[0] == '-';
        text.remove_prefix(1);
        if (text.empty() || text[0] == '+' || text[0] == '-') return std::nullopt;
    }
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    // The whole text must be consumed, so "1.5x" is refused rather than read as 1.5.
    if (end != text.data() + text.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // strtod answers +-HUGE_VAL or a denormal/zero; keep the direction of the overflow.
        bool small = false;
        const size_t e = text.find_first_of("eE");
        // For example "1e999" becomes HUGE_VAL and "1e-999" becomes 0.0, each with the sign
        // applied after.
        if (e != std::string_view::npos && e + 1 < text.size() && text[e + 1] == '-') small = true;
        value = small ? 0.0 : HUGE_VAL;
    } else if (ec != std::errc()) {
        return std::nullopt;
    }
    return negate ? -value : value;
}

std::string fixed_decimal(double value, int decimals) {
    // The widest double in fixed form has 309 integer digits, a sign, a point and the decimals.
    char text[340];
    const auto [end, ec] =
        std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, std::clamp(decimals, 0, 17));
    return ec == std::errc() ? std::string(text, end) : std::string();
}

bool has_control(std::string_view text) {
    for (char c : text) {
        const auto b = static_cast<uint8_t>(c);
        if (b < 0x20 || b == 0x7F) return true;
    }
    return false;
}

std::optional<uint64_t> parse_unsigned(std::string_view text, uint64_t max) {
    // Takes an optional '+' and then digits only, checked against max after each digit. With max
    // 255, "256" is refused at its last digit.
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(ch - '0');
        if (value > max) return std::nullopt;
    }
    return value;
}

std::optional<uint32_t> parse_ipv4(std::string_view text) {
    char buffer[INET_ADDRSTRLEN + 1];
    if (text.empty() || text.size() >= sizeof buffer) return std::nullopt;
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    in_addr address{};
    if (inet_pton(AF_INET, buffer, &address) != 1) return std::nullopt;
    return ntohl(address.s_addr);
}

std::string hex_lower(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Writes two lowercase digits per byte, high nibble first; byte 0xFF gives "ff".
    for (char c : bytes) {
        const auto b = static_cast<uint8_t>(c);
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

}  // namespace textutil
