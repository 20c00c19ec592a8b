/*
 * Decodes UTF-8 a code point at a time, tolerating bad bytes, and uses it to trim Unicode white
 * space from both ends of a text; cutting to a byte limit backs off continuation bytes so no
 * character is split.
 */
#include "guide/epg_text.h"

#include <cstring>

#include "guide/epg.h"

namespace epg {

char32_t next_code_point(std::string_view text, size_t& pos) {
    const auto lead = static_cast<uint8_t>(text[pos]);
    int length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // A sequence running past the end is read as its lead byte alone.
    if (pos + static_cast<size_t>(length) > text.size()) length = 1;
    char32_t cp = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (int i = 1; i < length; ++i) {
        const auto byte = static_cast<uint8_t>(text[pos + i]);
        // A byte inside the sequence that does not continue it falls back to the lead byte alone.
        if ((byte & 0xC0) != 0x80) {
            length = 1;
            cp = lead;
            break;
        }
        cp = (cp << 6) | (byte & 0x3F);
    }
    pos += static_cast<size_t>(length);
    return cp;
}

bool is_unicode_space(char32_t cp) {
    if (cp >= 0x09 && cp <= 0x0D) return true;
    if (cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680) return true;
    if (cp >= 0x2000 && cp <= 0x200A) return true;
    return cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::string_view trim_unicode(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        size_t next = begin;
        if (!is_unicode_space(next_code_point(text, next))) break;
        begin = next;
    }
    size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last character.
        size_t start = end - 1;
        while (start > begin && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
        // Only a character that decodes to exactly end counts; a broken tail stops the trimming.
        size_t probe = start;
        const char32_t cp = next_code_point(text, probe);
        if (probe != end || !is_unicode_space(cp)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string_view cut_at_boundary(std::string_view text, size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    size_t end = max_bytes;
    while (end > 0 && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

}  // namespace epg
