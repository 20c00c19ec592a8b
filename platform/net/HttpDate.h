#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ob::plat {

// Seconds since 1970 of an HTTP date (any of the three forms HTTP allows), read as GMT
// whatever the process's locale and time zone.
std::optional<int64_t> parseHttpDate(std::string_view text);

}  // namespace ob::plat
