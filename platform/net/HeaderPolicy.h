// Request headers from outside data (lists, profiles, rule files, channel options) are checked
// before they reach the wire; an offending header is dropped and the request goes ahead.
#pragma once

#include "platform/net/HttpTypes.h"

#include <string>
#include <vector>

namespace ob::plat {

inline constexpr size_t kMaxRequestHeaders = 64;
inline constexpr size_t kMaxHeaderValueBytes = 8 * 1024;

// RFC 9110 token characters only, at least one.
bool isHeaderToken(std::string_view name);
// No C0 control other than TAB (so no CR, LF or NUL).
bool isSafeHeaderValue(std::string_view value);
// Headers that framing, the connection or a proxy depend on, which outside data never sets.
bool isReservedHeaderName(std::string_view name);

// Drops every header that breaks a rule above, and every one past the 64th, keeping order.
// Answers the names of the dropped headers, for the diagnostics count.
std::vector<std::string> sanitizeHeaders(HeaderList& headers);

// For a hop to another origin or from https to http: only the User-Agent survives; Cookie,
// Authorization, Referer and every other caller header are dropped.
void stripHeadersForForeignHop(HeaderList& headers);

}  // namespace ob::plat
