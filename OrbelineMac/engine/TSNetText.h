// The user's words for a failed transfer: fixed texts per kind, which the translation tables
// carry, never a library's message (it may quote an address with a token in it).
#pragma once

#include <string>

#include "platform/net/NetError.h"

namespace ob {

std::string netErrorText(const plat::NetError&);

}  // namespace ob
