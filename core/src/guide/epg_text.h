// Text helpers of the guide reader: code points, Unicode white space, byte search.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace epg {

// Decodes the UTF-8 sequence at pos (text known to be valid); answers the code point and
// advances pos. An invalid byte answers itself as one code point.
char32_t next_code_point(std::string_view text, size_t& pos);
bool is_unicode_space(char32_t cp);
// Longest prefix of at most max_bytes that ends on a character boundary.
std::string_view cut_at_boundary(std::string_view text, size_t max_bytes);
// Byte search for a multi-byte needle; npos when absent. Inline: the needles are constant tags
// and names, and the comparison folds into a few instructions for each.
inline size_t find_bytes(std::string_view haystack, std::string_view needle, size_t from) {
    if (from > haystack.size() || haystack.size() - from < needle.size() || needle.empty()) return std::string_view::npos;
    // Finding the first byte with memchr and comparing the rest beats memmem's set-up on
    // every call for short needles in short texts.
    const char* const data = haystack.data();
    const char* const last = data + (haystack.size() - needle.size());  // the last possible start
    const char* at = data + from;
    while (at <= last) {
        const void* hit = std::memchr(at, needle[0], static_cast<size_t>(last - at) + 1);
        if (!hit) return std::string_view::npos;
        at = static_cast<const char*>(hit);
        // Tags share their first bytes: a closing tag's first eight, or else its second byte,
        // rule most candidates out at once.
        if (needle.size() >= 8) {
            uint64_t head;
            uint64_t wanted;
            std::memcpy(&head, at, 8);
            std::memcpy(&wanted, needle.data(), 8);
            if (head == wanted && std::memcmp(at + 8, needle.data() + 8, needle.size() - 8) == 0)
                return static_cast<size_t>(at - data);
        } else if ((needle.size() < 2 || at[1] == needle[1]) &&
                   std::memcmp(at + 1, needle.data() + 1, needle.size() - 1) == 0) {
            return static_cast<size_t>(at - data);
        }
        ++at;
    }
    return std::string_view::npos;
}

}  // namespace epg
