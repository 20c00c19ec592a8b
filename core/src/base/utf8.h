// Reading the text arguments of the flat interface: strict and lossy UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace utf8 {

bool is_valid(std::string_view bytes);

// The NUL-terminated argument as a view; null is the empty text.
std::string_view c_text(const char* text);

// Strict reading: the argument when it is valid UTF-8, else the empty text.
std::string_view strict(const char* text);

// Appends one code point as UTF-8 (the caller passes a scalar value).
void append(std::string& out, char32_t codePoint);

// Lossy reading: every maximal ill-formed subpart becomes one U+FFFD.
std::string lossy(std::string_view bytes);
std::string lossy(const char* text);

}  // namespace utf8
