// Text helpers of the RTSP client: headers, transport parameters, encodings, URLs.
#include <algorithm>

#include "base/base64.h"
#include "base/textutil.h"
#include "base/utf8.h"
#include "pull/rtsp.h"

namespace rtsp {
namespace {

using textutil::equals_ci;

// Value of one hex digit in either case, or -1 so that callers can reject the pair.
int hex_digit(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

// Calls each for every piece between separators, empty ones included: "a,,b" gives "a", "", "b",
// and an empty text gives one empty piece. Pieces are views into text.
template <typename F>
void split(std::string_view text, char separator, F&& each) {
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(separator, start);
        each(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
}

}  // namespace

// Returns an empty view when text is all whitespace. Otherwise it returns a view into text without
// leading and trailing space, tab, CR, LF, VT or FF.
std::string_view trim(std::string_view text) {
    constexpr std::string_view kSpace = " \t\r\n\v\f";
    const size_t first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// The first line is the status or request line and is skipped, so text without any newline gives
// nullopt. The name matches case-insensitively, the first matching line wins, and its value is
// trimmed.
std::optional<std::string> header_value(std::string_view header, std::string_view name) {
    const size_t firstBreak = header.find('\n');
    if (firstBreak == std::string_view::npos) return std::nullopt;
    std::optional<std::string> found;
    split(header.substr(firstBreak + 1), '\n', [&](std::string_view line) {
        if (found) return;
        line = trim(line);
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) return;
        if (equals_ci(trim(line.substr(0, colon)), name)) found = std::string(trim(line.substr(colon + 1)));
    });
    return found;
}

// Returns the rest of the first ';'-separated part that starts with prefix, compared
// case-sensitively. For "RTP/AVP/TCP;unicast;interleaved=0-1" and "interleaved=", that is "0-1".
std::optional<std::string> transport_param(std::string_view value, std::string_view prefix) {
    std::optional<std::string> found;
    split(value, ';', [&](std::string_view part) {
        part = trim(part);
        if (!found && part.starts_with(prefix)) found = std::string(part.substr(prefix.size()));
    });
    return found;
}

std::optional<uint8_t> parse_interleaved(std::string_view text) {
    // Only the number before '-' is read, so "0-1" gives channel 0. The bound keeps the value
    // within a byte.
    const auto value = parse_unsigned(text.substr(0, text.find('-')), 255);
    if (!value) return std::nullopt;
    return static_cast<uint8_t>(*value);
}

std::optional<uint16_t> next_port(std::string_view text) {
    const auto value = parse_unsigned(trim(text), 65535);
    if (!value) return std::nullopt;
    return static_cast<uint16_t>(*value);
}

// Reads a '-'-separated port list. It stops at the first piece that is not a port up to 65535 and
// keeps the ports before it: "5000-5001" gives {5000, 5001}, and "5000-x-5002" gives {5000}.
std::vector<uint16_t> parse_port_list(std::string_view text) {
    std::vector<uint16_t> ports;
    bool stopped = false;
    split(text, '-', [&](std::string_view piece) {
        if (stopped) return;
        const auto port = next_port(piece);
        if (!port) {
            stopped = true;
            return;
        }
        ports.push_back(*port);
    });
    return ports;
}

std::string percent_decode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // An escape needs two characters after '%'. A short or non-hex escape is copied literally,
        // so "100%" stays "100%".
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex_digit(text[i + 1]), lo = hex_digit(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                bytes.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        bytes.push_back(text[i]);
    }
    // The decoded bytes may be any octets, so they pass through utf8::lossy before being returned
    // as text.
    return utf8::lossy(bytes);
}

// Uses the standard alphabet with '=' padding. Each full 3 bytes become 4 characters, and a tail
// of 1 or 2 bytes becomes two or three characters plus padding: "Ma" gives "TWE=".
std::string base64_encode(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t v = (uint32_t{static_cast<uint8_t>(bytes[i])} << 16) |
                           (uint32_t{static_cast<uint8_t>(bytes[i + 1])} << 8) | static_cast<uint8_t>(bytes[i + 2]);
        for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(v >> shift) & 63]);
    }
    const size_t rest = bytes.size() - i;
    if (rest) {
        uint32_t v = uint32_t{static_cast<uint8_t>(bytes[i])} << 16;
        if (rest == 2) v |= uint32_t{static_cast<uint8_t>(bytes[i + 1])} << 8;
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

// Surrounding whitespace is trimmed before base64::decode sees the text.
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text) { return base64::decode(trim(text)); }

std::optional<std::vector<uint8_t>> parse_hex(std::string_view text) {
    // Odd length or any non-hex character gives nullopt. An empty text gives an empty vector, not
    // nullopt, and "1190" gives {0x11, 0x90}.
    if (text.size() % 2) return std::nullopt;
    std::vector<uint8_t> out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    return out;
}

// Splits on separator except inside double quotes and skips pieces without '='. It returns the
// first piece whose trimmed name matches case-insensitively, trimmed and stripped of quotes at
// both ends. The loop runs to i == size so the last piece is checked too. For name "config" in
// a=1; config="x;y", the result is x;y.
std::optional<std::string> param_value(std::string_view text, std::string_view name, char separator) {
    size_t start = 0;
    bool quoted = false;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] == '"') quoted = !quoted;
        if (i < text.size() && (text[i] != separator || quoted)) continue;
        const std::string_view piece = text.substr(start, i - start);
        start = i + 1;
        const size_t eq = piece.find('=');
        if (eq == std::string_view::npos) continue;
        if (!equals_ci(trim(piece.substr(0, eq)), name)) continue;
        std::string_view value = trim(piece.substr(eq + 1));
        while (!value.empty() && value.front() == '"') value.remove_prefix(1);
        while (!value.empty() && value.back() == '"') value.remove_suffix(1);
        return std::string(value);
    }
    return std::nullopt;
}

std::vector<std::vector<uint8_t>> h265_sprop_units(std::string_view fmtp) {
    std::vector<std::vector<uint8_t>> units;
    // Units come out in VPS, SPS, PPS order. Each parameter may hold a comma list, and pieces that
    // do not decode or decode to nothing are dropped.
    for (const char* name : {"sprop-vps", "sprop-sps", "sprop-pps"}) {
        const auto value = param_value(fmtp, name, ';');
        if (!value) continue;
        split(*value, ',', [&](std::string_view piece) {
            auto unit = base64_decode(piece);
            if (unit && !unit->empty()) units.push_back(std::move(*unit));
        });
    }
    return units;
}

bool is_absolute_url(std::string_view text) {
    const size_t sep = text.find("://");
    if (sep == std::string_view::npos || sep == 0) return false;
    const std::string_view scheme = text.substr(0, sep);
    auto letter = [](char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); };
    if (!letter(scheme[0])) return false;
    return std::all_of(scheme.begin(), scheme.end(), [&](char ch) {
        return letter(ch) || (ch >= '0' && ch <= '9') || ch == '+' || ch == '-' || ch == '.';
    });
}

std::string join_url(const std::string& base, const std::string& reference) {
    if (reference.empty() || reference == "*") return base;
    if (is_absolute_url(reference)) return reference;
    if (!base.empty() && base.back() == '/') return base + reference;
    return base + "/" + reference;
}

}  // namespace rtsp
