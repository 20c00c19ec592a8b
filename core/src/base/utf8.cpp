#include "base/utf8.h"

#include <cstdint>
#include <cstring>

namespace utf8 {

namespace {

struct SequenceRule {
    int length;        // total bytes of the sequence, 0 when the lead byte is invalid
    uint8_t secondLo;  // allowed range of the second byte (it narrows for E0, ED, F0, F4)
    uint8_t secondHi;
};

SequenceRule rule_for(uint8_t lead) {
    if (lead < 0x80) return {1, 0, 0};
    if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
    if (lead == 0xE0) return {3, 0xA0, 0xBF};
    if (lead == 0xED) return {3, 0x80, 0x9F};
    if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
    if (lead == 0xF0) return {4, 0x90, 0xBF};
    if (lead == 0xF4) return {4, 0x80, 0x8F};
    if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
    return {0, 0, 0};
}

// Length of the well-formed sequence at pos, or the negated length of the maximal
// ill-formed subpart there (at least 1).
int sequence_at(std::string_view bytes, size_t pos) {
    const auto lead = static_cast<uint8_t>(bytes[pos]);
    const SequenceRule rule = rule_for(lead);
    if (rule.length == 0) return -1;
    for (int i = 1; i < rule.length; ++i) {
        if (pos + i >= bytes.size()) return -i;
        const auto byte = static_cast<uint8_t>(bytes[pos + i]);
        const uint8_t lo = i == 1 ? rule.secondLo : 0x80;
        const uint8_t hi = i == 1 ? rule.secondHi : 0xBF;
        if (byte < lo || byte > hi) return -i;
    }
    return rule.length;
}

}  // namespace

void append(std::string& out, char32_t codePoint) {
    if (codePoint < 0x80) {
        out.push_back(static_cast<char>(codePoint));
    } else if (codePoint < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else if (codePoint < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    }
}

namespace {

// The end of the run of ASCII bytes from pos, eight bytes at a time.
size_t ascii_run_end(std::string_view bytes, size_t pos) {
    while (bytes.size() - pos >= 8) {
        uint64_t word;
        std::memcpy(&word, bytes.data() + pos, 8);
        if (word & 0x8080808080808080ull) break;
        pos += 8;
    }
    while (pos < bytes.size() && static_cast<uint8_t>(bytes[pos]) < 0x80) ++pos;
    return pos;
}

}  // namespace

bool is_valid(std::string_view bytes) {
    for (size_t pos = 0; pos < bytes.size();) {
        pos = ascii_run_end(bytes, pos);
        if (pos == bytes.size()) break;
        // Three-byte characters outside the narrowed ranges of E0 and ED (most of CJK text)
        // need no rule.
        const auto lead = static_cast<uint8_t>(bytes[pos]);
        if (lead >= 0xE1 && lead <= 0xEF && lead != 0xED && bytes.size() - pos >= 3 &&
            (static_cast<uint8_t>(bytes[pos + 1]) & 0xC0) == 0x80 && (static_cast<uint8_t>(bytes[pos + 2]) & 0xC0) == 0x80) {
            pos += 3;
            continue;
        }
        const int n = sequence_at(bytes, pos);
        if (n < 0) return false;
        pos += static_cast<size_t>(n);
    }
    return true;
}

std::string_view c_text(const char* text) { return text ? std::string_view(text, std::strlen(text)) : std::string_view(); }

std::string_view strict(const char* text) {
    const std::string_view view = c_text(text);
    return is_valid(view) ? view : std::string_view();
}

std::string lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t run_start = 0;
    size_t pos = 0;
    while (pos < bytes.size()) {
        pos = ascii_run_end(bytes, pos);
        if (pos == bytes.size()) break;
        const int n = sequence_at(bytes, pos);
        if (n > 0) {
            pos += static_cast<size_t>(n);
            continue;
        }
        out.append(bytes.substr(run_start, pos - run_start));
        out.append("\xEF\xBF\xBD");
        pos += static_cast<size_t>(-n);
        run_start = pos;
    }
    out.append(bytes.substr(run_start));
    return out;
}

std::string lossy(const char* text) { return lossy(c_text(text)); }

}  // namespace utf8
