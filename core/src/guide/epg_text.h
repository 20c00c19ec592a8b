// Text helpers of the guide reader: code points, Unicode white space, byte search.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace epg {

// Decodes the UTF-8 sequence at pos (text known to be valid); answers the code point and
// advances pos. An invalid byte answers itself as one code point.
char32_t next_code_point(std::string_view text, size_t& pos);
bool is_unicode_space(char32_t cp);
// Longest prefix of at most max_bytes that ends on a character boundary.
std::string_view cut_at_boundary(std::string_view text, size_t max_bytes);
// Byte search for a multi-byte needle; npos when absent.
size_t find_bytes(std::string_view haystack, std::string_view needle, size_t from);

}  // namespace epg
