// Which addresses the application may request, by where they came from, and how a redirect
// target is resolved against the address that answered with it.
#pragma once

#include "platform/net/HttpTypes.h"

#include <optional>
#include <string>
#include <string_view>

namespace ob::plat {

struct UrlParts {
    std::string scheme;  // lowercase
    std::string host;    // lowercase, without brackets
    int port = 0;        // the scheme's default when the address names none
};

// The scheme of an absolute address, lowercase; nullopt when the text does not start with one.
std::optional<std::string> urlScheme(std::string_view url);

// Parses an absolute address with a host; nullopt when it is not one.
std::optional<UrlParts> parseUrl(std::string_view url);

// C0 controls, a space or DEL anywhere in the text.
bool hasForbiddenUrlCharacters(std::string_view url);

// Whether an address of that origin may use the scheme at all (any protocol).
bool schemeAllowed(UrlOrigin origin, std::string_view scheme);
// Whether the HTTP client may fetch it: http or https, and https only for the update feed and
// uploads.
bool httpSchemeAllowed(UrlOrigin origin, std::string_view scheme);

// The absolute address a Location value names, relative ones resolved against base.
std::optional<std::string> resolveLocation(std::string_view base, std::string_view location);

// Scheme, host and port all equal.
bool sameOrigin(const UrlParts& a, const UrlParts& b);

}  // namespace ob::plat
