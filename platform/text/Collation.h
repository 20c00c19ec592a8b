// Comparisons the way people read names: digits compare by value ("Channel 2" before
// "Channel 10") and case does not matter, under the user's locale.
#pragma once

#include <string_view>

namespace ob::plat {

// Negative, zero or positive as a sorts before, with or after b.
int localizedStandardCompare(std::string_view a, std::string_view b);

// Whether needle occurs in haystack, ignoring case.
bool localizedCaseInsensitiveContains(std::string_view haystack, std::string_view needle);

}  // namespace ob::plat
