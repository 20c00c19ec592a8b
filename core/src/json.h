// JSON writing helpers shared by every answer, and the JSON reader.
#pragma once

#include <string>
#include <string_view>

namespace json {

// Appends the text as a JSON string, quotes included. Only the quote, the backslash and
// bytes below 0x20 are escaped; every other byte (UTF-8 sequences, 0x7F, "/") is copied.
void escape_into(std::string& out, std::string_view text);

// {"error":"<message>"} with no white space.
std::string error_object(std::string_view message);

}  // namespace json
