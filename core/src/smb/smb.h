// The SMB client's two jobs behind the flat interface: copying a file with a change stamp
// and listing shares or folders. Each call opens, uses and closes its own connection.
#pragma once

#include <string>
#include <string_view>

#include "smb/smb_transport.h"

namespace smb {

Outcome<SmbAddress> parse_address(std::string_view text);

// JSON answers: {"size":N,"stamp":S}, {"same":true,"stamp":S} or the error answer.
std::string fetch_file(std::string_view address, std::string_view user, std::string_view password,
                       const std::string& localPath, std::string_view previousStamp);
// JSON answers: {"shares":[...]}, {"entries":[...]} or the error answer.
std::string list(std::string_view address, std::string_view user, std::string_view password);

// Milliseconds since 1970 of a count of 100 ns units since 1601; 0 before 1970.
int64_t filetime_to_unix_ms(uint64_t filetime);

}  // namespace smb
