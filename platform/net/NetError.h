// Network failures as kinds and numbers. Library messages never travel: they may quote a URL
// that carries a password or a token.
#pragma once

#include <string_view>

namespace ob::plat {

enum class NetErrorKind {
    cancelled, timedOut, dns, refused, unreachable, connectionLost, tls,
    badUrl, schemeRefused, tooManyRedirects, tooLarge, other
};

struct NetError {
    NetErrorKind kind;
    int detail = 0;  // CURLcode or errno, for diagnostics
    friend bool operator==(const NetError&, const NetError&) = default;
};

std::string_view netErrorKindName(NetErrorKind kind);

}  // namespace ob::plat
