// Text helpers shared by the list, rule and logo readers: Unicode white space, ASCII case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace textutil {

// Calls visit(line) for each line of text, without its "\n" and a "\r" before it; a false
// answer ends the walk. A last line without "\n" keeps a "\r" it ends with.
template <typename Visit>
void for_each_line(std::string_view text, Visit visit) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        const size_t next = end == std::string_view::npos ? text.size() : end + 1;
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        if (line.ends_with('\r') && end < text.size()) line.remove_suffix(1);
        pos = next;
        if (!visit(line)) return;
    }
}

// Length in bytes of the Unicode white-space character at pos, 0 when there is none.
// White space: 9-13, 32, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000.
size_t space_at_slow(std::string_view text, size_t pos);
inline size_t space_at(std::string_view text, size_t pos) {
    if (pos >= text.size()) return 0;
    const auto b = static_cast<uint8_t>(text[pos]);
    // Only these bytes can start a white-space character; most text never reaches the slow path.
    if (b > 32 && b != 0xC2 && b != 0xE1 && b != 0xE2 && b != 0xE3) return 0;
    return space_at_slow(text, pos);
}
// Length of the white-space character that ends at end (exclusive), 0 when there is none.
size_t space_before_slow(std::string_view text, size_t end);
inline size_t space_before(std::string_view text, size_t end) {
    if (end == 0 || end > text.size()) return 0;
    const auto b = static_cast<uint8_t>(text[end - 1]);
    if (b > 32 && b < 0x80) return 0;
    return space_before_slow(text, end);
}

std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
std::string_view trim(std::string_view text);

// Position of the first white-space character at or after from, npos when none.
size_t find_space(std::string_view text, size_t from = 0);
// Skips white space from pos.
size_t skip_space(std::string_view text, size_t pos);

inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
std::string lower(std::string_view text);
bool equals_ci(std::string_view a, std::string_view b);
bool starts_with_ci(std::string_view text, std::string_view prefix);
bool ends_with_ci(std::string_view text, std::string_view suffix);
// Position of needle (compared ASCII case-insensitively) at or after from, npos when none.
size_t find_ci(std::string_view text, std::string_view needle, size_t from = 0);

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_alnum(char c) { return is_digit(c) || is_alpha(c); }

// Decodes one UTF-8 scalar at pos (the text is valid UTF-8); sets len to its byte count.
uint32_t decode_at(std::string_view text, size_t pos, size_t& len);

// Reads a decimal floating-point number as strtod does for the whole text: optional sign,
// digits with optional fraction and exponent, or inf/infinity/nan. Nothing when the text
// is not exactly one such number.
std::optional<double> parse_decimal(std::string_view text);
// printf's "%.<decimals>f" as the C locale writes it, with a full stop whatever the process
// locale says; decimals is held within 0 to 17.
std::string fixed_decimal(double value, int decimals);

// An unsigned decimal with an optional leading '+' and nothing else, at most max; or none.
std::optional<uint64_t> parse_unsigned(std::string_view text, uint64_t max);
// A dotted IPv4 address as a host-order number, or none.
std::optional<uint32_t> parse_ipv4(std::string_view text);
// Every byte as two lower-case hexadecimal digits.
std::string hex_lower(std::string_view bytes);

// True when the text holds a byte below 0x20 or 0x7F: such text must never reach a request
// header, where a CR or LF would split or add headers.
bool has_control(std::string_view text);

}  // namespace textutil
