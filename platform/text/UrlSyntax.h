// Whether a text is a URL at all, before anything looks at its parts: the strict grammar of
// RFC 3986, as the system's own URL type reads an address.
#pragma once

#include <string_view>

namespace ob::plat {

// A relative reference, a missing or empty host and an authority of only a port all parse
// ("rtsp:///x", "udp://@:5000"); a space, a control character, a broken percent escape or a
// character outside the grammar does not.
bool parsesAsUrl(std::string_view text);

}  // namespace ob::plat
