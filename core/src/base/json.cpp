#include "base/json.h"

#include <cstdint>
#include <cstring>

namespace json {

namespace {

bool needs_escape(unsigned char byte) { return byte < 0x20 || byte == '"' || byte == '\\'; }

// Where the next byte to escape is, from `from` on (the size when there is none). Texts are
// mostly plain: eight bytes are tested at a time, and only a word holding such a byte is
// looked at byte by byte.
size_t next_escape(std::string_view text, size_t from) {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHighs = 0x8080808080808080ull;
    size_t at = from;
    while (at + 8 <= text.size()) {
        uint64_t word;
        std::memcpy(&word, text.data() + at, sizeof word);
        const uint64_t quote = word ^ (kOnes * '"');
        const uint64_t backslash = word ^ (kOnes * '\\');
        // A byte below 0x20, or a zero byte after the exclusive or: set high bits tell that such a
        // byte is in the word (not always where).
        const uint64_t found = ((word - kOnes * 0x20) & ~word) | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash);
        if ((found & kHighs) == 0) {
            at += 8;
            continue;
        }
        for (const size_t end = at + 8; at < end; ++at) {
            if (needs_escape(static_cast<unsigned char>(text[at]))) return at;
        }
    }
    for (; at < text.size(); ++at) {
        if (needs_escape(static_cast<unsigned char>(text[at]))) return at;
    }
    return text.size();
}

}  // namespace

void escape_into(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    size_t run_start = 0;
    while (true) {
        const size_t i = next_escape(text, run_start);
        out.append(text.substr(run_start, i - run_start));
        if (i == text.size()) break;
        run_start = i + 1;
        const auto byte = static_cast<unsigned char>(text[i]);
        switch (byte) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            default:
                out.append("\\u00");
                out.push_back(hex[byte >> 4]);
                out.push_back(hex[byte & 0x0F]);
        }
    }
    out.push_back('"');
}

std::string error_object(std::string_view message) {
    std::string out = "{\"error\":";
    escape_into(out, message);
    out.push_back('}');
    return out;
}

}  // namespace json
