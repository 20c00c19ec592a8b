#include "platform/net/HttpDate.h"

#include <curl/curl.h>

#include <string>

namespace ob::plat {

std::optional<int64_t> parseHttpDate(std::string_view text) {
    // A date is short; anything longer is not one.
    if (text.empty() || text.size() > 64) return std::nullopt;
    const std::string copy(text);
    const time_t value = curl_getdate(copy.c_str(), nullptr);
    if (value == time_t(-1)) return std::nullopt;
    return int64_t(value);
}

}  // namespace ob::plat
