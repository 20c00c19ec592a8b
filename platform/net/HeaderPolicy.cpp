/*
 * Implements the header rules with ASCII case-insensitive name matching. Lookups and updates act
 * on the first matching header, the validators test names and values, and sanitizeHeaders applies
 * all of them to rebuild a list in place. stripHeadersForForeignHop is a separate rule, used when
 * a redirect leaves the origin.
 */
#include "platform/net/HeaderPolicy.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace ob::plat {

namespace {

// The cast to unsigned char keeps std::tolower defined for bytes above 0x7F.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equalsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

}  // namespace

std::optional<std::string_view> headerValue(const HeaderList& headers, std::string_view name) {
    for (const Header& header : headers) {
        if (equalsIgnoringCase(header.name, name)) return header.value;
    }
    return std::nullopt;
}

// Replaces only the first header with that name, so a later duplicate keeps its old value; with no
// match the header is appended.
void setHeader(HeaderList& headers, std::string_view name, std::string_view value) {
    for (Header& header : headers) {
        if (equalsIgnoringCase(header.name, name)) {
            header.value = std::string(value);
            return;
        }
    }
    headers.push_back({std::string(name), std::string(value)});
}

bool isHeaderToken(std::string_view name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        // The b < 0x80 test keeps locale-dependent letters out, so only ASCII letters and digits
        // pass.
        if (std::isalnum(b) && b < 0x80) return true;
        return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
}

bool isSafeHeaderValue(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        // DEL and bytes from 0x80 up are allowed.
        return b < 0x20 && b != '\t';
    });
}

bool isReservedHeaderName(std::string_view name) {
    for (std::string_view reserved : {"Host", "Content-Length", "Transfer-Encoding", "Connection", "Upgrade", "TE", "Expect"}) {
        if (equalsIgnoringCase(name, reserved)) return true;
    }
    return startsWithIgnoringCase(name, "Proxy-");
}

std::vector<std::string> sanitizeHeaders(HeaderList& headers) {
    std::vector<std::string> dropped;
    HeaderList kept;
    for (Header& header : headers) {
        const bool valid = isHeaderToken(header.name) && isSafeHeaderValue(header.value) &&
                           header.value.size() <= kMaxHeaderValueBytes && !isReservedHeaderName(header.name) &&
                           kept.size() < kMaxRequestHeaders;
        if (valid) {
            kept.push_back(std::move(header));
        } else {
            // An unreadable name is reported as a placeholder instead of being copied into
            // diagnostics.
            dropped.push_back(isHeaderToken(header.name) ? header.name : std::string("(invalid name)"));
        }
    }
    headers = std::move(kept);
    return dropped;
}

void stripHeadersForForeignHop(HeaderList& headers) {
    std::erase_if(headers, [](const Header& header) { return !equalsIgnoringCase(header.name, "User-Agent"); });
}

}  // namespace ob::plat
