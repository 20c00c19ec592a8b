// Logo names: a channel name becomes the key of a logo library, and the library's address.
#pragma once

#include <string>
#include <string_view>

namespace logo {

std::string normalize_name(std::string_view name);
// {"url":"<address>"}, the address empty when none can be built.
std::string file_names_json(std::string_view library, std::string_view preferred, std::string_view channel_name);

}  // namespace logo
