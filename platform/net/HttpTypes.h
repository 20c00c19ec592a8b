// Requests and responses as the HTTP client's callers see them.
#pragma once

#include "platform/base/Bytes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ob::plat {

// Where an address came from decides which schemes it may use.
enum class UrlOrigin { streamInput, playlistChild, userSource, userGuide, listGuide, listLogo, probe, updateFeed, upload };

struct Header {
    std::string name;
    std::string value;
    friend bool operator==(const Header&, const Header&) = default;
};
using HeaderList = std::vector<Header>;

// The value of the first header of that name (names compare without case).
std::optional<std::string_view> headerValue(const HeaderList& headers, std::string_view name);
// Sets a header, replacing the value of the first of that name (names compare without case).
void setHeader(HeaderList& headers, std::string_view name, std::string_view value);

struct ByteRange {
    int64_t first = 0;
    std::optional<int64_t> last;  // inclusive; open-ended when absent
};

struct HttpRequest {
    std::string url;
    std::string method = "GET";
    HeaderList headers;
    std::optional<ByteRange> range;
    double connectTimeout = 10;  // seconds
    double idleTimeout = 10;     // no byte for this long fails the task; 0 = none
    double totalTimeout = 0;     // 0 = none
    UrlOrigin origin = UrlOrigin::streamInput;
    Bytes body;
    int64_t maxLength = -1;      // cap on announced and received body bytes; -1 = none
};

struct HttpResponse {
    int status = 0;
    HeaderList headers;
    int64_t expectedLength = -1;  // Content-Length, or -1
    std::string url;              // the address this response answered
};

}  // namespace ob::plat
