// Texts of the SMB client: UTF-16LE on the wire, and the simple case mapping used for
// NTLM user names and for sorting listings.
#pragma once

#include <string>
#include <string_view>

#include "base/crypto.h"

namespace smb {

using crypto::Bytes;
using crypto::ByteView;

Bytes utf16le(std::string_view text);
// Unpaired surrogates become U+FFFD; an odd last byte is ignored. The result is valid UTF-8.
std::string utf16le_to_string(ByteView bytes);

// One-to-one case mapping of Latin, Greek, Cyrillic and full-width letters; other
// characters stay as they are.
std::string to_upper(std::string_view text);
std::string to_lower(std::string_view text);

}  // namespace smb
