// Cuts text at user-perceived characters (extended grapheme clusters), so a shortened name
// never splits an emoji sequence or a base letter from its marks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ob::plat {

size_t graphemeCount(std::string_view utf8);
// The first `count` clusters of the text (all of it when it has no more).
std::string firstGraphemes(std::string_view utf8, size_t count);

}  // namespace ob::plat
