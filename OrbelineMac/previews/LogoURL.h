// Which logo address a channel shows: its own, else the one the logo library names for its
// name (memoised per name while the library setting stays the same). Main thread only.
#pragma once

#include <cstddef>
#include <string>

#include "bridge/Model.h"

namespace ob {

// Empty when the channel has no logo and the library names none.
std::string logoURL(const Channel& channel);

// For tests: how many times the core was asked.
size_t logoURLCoreCalls();

}  // namespace ob
