// The user's words for a failed transfer: fixed texts per kind, which the translation tables
// carry, never a library's message (it may quote an address with a token in it). Like the
// engine's other messages they are in the source language; the owner shows them through
// I18n::translate.
#pragma once

#include <string>

#include "platform/net/NetError.h"

namespace ob {

std::string netErrorText(const plat::NetError&);

}  // namespace ob
