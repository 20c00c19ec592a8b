// The logo address of a channel: its own logo, else the one the logo library gives for its name.
#pragma once

#include <string>

#include "bridge/Model.h"

namespace ob {

// Empty when there is none.
std::string logoURL(const Channel& channel);

}  // namespace ob
