// Reading a request head and form texts, and the checks on what the phone sends.
#include <algorithm>
#include <cctype>

#include "base/utf8.h"
#include "pairing/web.h"

namespace web {

namespace {

// Trims only spaces and tabs; other whitespace stays.
std::string_view trim_ascii_space(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Compares the sizes first so std::equal never reads past b. Each char is cast to unsigned char
// because std::tolower on a negative char is undefined.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Returns -1 for any non-hex character, which decode_form_text uses to leave a malformed escape as
// it is.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes form text: '+' becomes a space, and %XX becomes one byte only when two hex digits
// follow. A malformed escape is kept literally, so '%zz' and a trailing '%4' pass through
// unchanged. The decoded bytes go through utf8::lossy before being returned.
std::string decode_form_text(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            bytes.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            bytes.push_back(c);
        }
    }
    return utf8::lossy(bytes);
}

}  // namespace

std::optional<size_t> find_head_end(std::string_view buffer, size_t from) {
    const size_t at = buffer.find("\r\n\r\n", std::min(from, buffer.size()));
    if (at == std::string_view::npos) return std::nullopt;
    return at;
}

// Accepts only optional tabs and spaces, one leading '+', and digits. Any other character, an
// empty value or an overflow gives 0, the same as a missing header: ' +42 ' gives 42, while '-1'
// and '4x' give 0.
uint64_t parse_content_length(std::string_view value) {
    value = trim_ascii_space(value);
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    if (value.empty()) return 0;
    uint64_t length = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return 0;
        const auto digit = static_cast<uint64_t>(c - '0');
        // This checks for overflow before multiplying, so length * 10 + digit never wraps past
        // UINT64_MAX.
        if (length > (UINT64_MAX - digit) / 10) return 0;
        length = length * 10 + digit;
    }
    return length;
}

// Reads the method and target from the first line and, of all the header fields, only
// Content-Length. When that header repeats, the last one wins. The loop runs while lineStart <=
// size so a last line without CR LF is still read; after it, lineStart passes the end and the loop
// stops. Empty input gives an empty method and target.
RequestHead parse_head(std::string_view headBytes) {
    RequestHead head;
    size_t lineStart = 0;
    bool firstLine = true;
    while (lineStart <= headBytes.size()) {
        size_t lineEnd = headBytes.find("\r\n", lineStart);
        if (lineEnd == std::string_view::npos) lineEnd = headBytes.size();
        const std::string_view line = headBytes.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 2;
        if (firstLine) {
            firstLine = false;
            const size_t space = line.find(' ');
            head.method = std::string(line.substr(0, space));
            if (space != std::string_view::npos) {
                const std::string_view rest = line.substr(space + 1);
                head.target = std::string(rest.substr(0, rest.find(' ')));
            }
            continue;
        }
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (equals_ignoring_case(trim_ascii_space(line.substr(0, colon)), "content-length"))
            head.contentLength = parse_content_length(line.substr(colon + 1));
    }
    // Splits at the first '?', so any later '?' stays in the query.
    const size_t question = head.target.find('?');
    head.path = head.target.substr(0, question);
    head.query = question == std::string::npos ? std::string() : head.target.substr(question + 1);
    return head;
}

// Splits at '&' and skips empty pieces, so 'a=1&&b=2' gives two entries. A piece without '=' gets
// an empty value, and a repeated name keeps its last value.
Form parse_form(std::string_view text) {
    Form form;
    while (!text.empty()) {
        const size_t amp = text.find('&');
        const std::string_view piece = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        if (piece.empty()) continue;
        const size_t equals = piece.find('=');
        std::string name = decode_form_text(piece.substr(0, equals));
        std::string value = equals == std::string_view::npos ? std::string() : decode_form_text(piece.substr(equals + 1));
        form.insert_or_assign(std::move(name), std::move(value));
    }
    return form;
}

// A missing name and an empty value both give an empty string.
std::string form_value(const Form& form, const std::string& name) {
    const auto found = form.find(name);
    return found == form.end() ? std::string() : found->second;
}

bool key_matches(std::string_view expected, std::string_view given) {
    // Every byte is compared before deciding, so the time taken does not show where they differ.
    const size_t span = std::max(expected.size(), given.size());
    // A length mismatch already marks a difference, and the loop pads the shorter key with zeros
    // so it runs over the longer length.
    unsigned difference = expected.size() == given.size() ? 0u : 1u;
    for (size_t i = 0; i < span; ++i) {
        const auto a = i < expected.size() ? static_cast<unsigned char>(expected[i]) : 0u;
        const auto b = i < given.size() ? static_cast<unsigned char>(given[i]) : 0u;
        difference |= a ^ b;
    }
    // Even identical keys fail when the expected key is shorter than kMinKeyBytes, so an empty or
    // short configured key never matches.
    return difference == 0 && expected.size() >= kMinKeyBytes;
}

// Drops slashes, backslashes and control bytes, then removes '..' repeatedly until none is left:
// 'a....b' becomes 'ab', and '...' becomes '.'. An over-long result is cut back to
// kMaxFilenameBytes. The cut moves left past UTF-8 continuation bytes so it falls on a character
// boundary.
std::string safe_filename(std::string_view name) {
    std::string kept;
    kept.reserve(name.size());
    for (char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || byte < 0x20 || byte == 0x7F) continue;
        kept.push_back(c);
    }
    for (size_t dots; (dots = kept.find("..")) != std::string::npos;) kept.erase(dots, 2);
    if (kept.size() > kMaxFilenameBytes) {
        size_t cut = kMaxFilenameBytes;
        while (cut > 0 && (static_cast<unsigned char>(kept[cut]) & 0xC0) == 0x80) --cut;  // whole characters
        kept.resize(cut);
    }
    return kept;
}

bool is_http_address(std::string_view address) {
    size_t schemeLength = 0;
    if (address.size() >= 7 && equals_ignoring_case(address.substr(0, 7), "http://"))
        schemeLength = 7;
    else if (address.size() >= 8 && equals_ignoring_case(address.substr(0, 8), "https://"))
        schemeLength = 8;
    else
        return false;
    std::string_view authority = address.substr(schemeLength);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host;
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) return false;
        host = authority.substr(1, close - 1);
    } else {
        host = authority.substr(0, authority.find(':'));
    }
    return !host.empty();
}

}  // namespace web
