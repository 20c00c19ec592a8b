// The now/next answer read in one pass from its text. The card grid asks it for every channel of
// a scope at once (a hundred thousand elements), and a JSON tree of that costs far more than the
// guide query itself; this reads exactly as the tree-based reading of the list of optional
// `RawNow` records does.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "bridge/CoreRecords.h"

namespace ob::Core {

// The elements of an array answer, or nothing when the text is no array of that shape (an error
// object included: the caller reads those the usual way). Throws only std::bad_alloc.
std::optional<std::vector<std::optional<RawNow>>> readNowAnswer(std::string_view text);

}  // namespace ob::Core
