// The user's words for a failed transfer, one text per kind for every part of the application
// (the playback engine and the list and guide downloads alike): fixed texts that the
// translation tables carry, never a library's message (it may quote an address with a token in
// it). Like the application's other messages they are in the source language; they are shown
// through I18n::translate.
#pragma once

#include <string>

#include "platform/net/NetError.h"

namespace ob {

std::string netErrorText(const plat::NetError&);

}  // namespace ob
