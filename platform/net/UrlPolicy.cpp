/*
 * Judges addresses with libcurl's URL parser before the application requests them. parseUrl
 * refuses control characters itself and lets curl split the text. It then folds scheme and host to
 * lowercase and fills a missing port from the scheme, so sameOrigin can compare plain strings and
 * numbers. schemeAllowed maps each origin to the schemes it may use, and httpSchemeAllowed narrows
 * that to http and https. resolveLocation sets the base and then the location on one curl handle,
 * so a redirect target is resolved against the address that answered with it.
 */
#include "platform/net/UrlPolicy.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>

namespace ob::plat {

namespace {

using CurlUrl = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

CurlUrl newUrl() { return CurlUrl(curl_url(), curl_url_cleanup); }

// Each byte is cast to unsigned char before tolower, because a negative char value there is
// undefined behaviour.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

// The string curl hands back belongs to the caller, so it is copied and then released with
// curl_free. A part the address lacks, such as a port it does not name, answers nullopt.
std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags = 0) {
    char* value = nullptr;
    if (curl_url_get(url, which, &value, flags) != CURLUE_OK || !value) return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
}

// Used only when the address names no port. An unknown scheme answers 0; a udp address without a
// port, for instance, gets port 0.
int defaultPort(std::string_view scheme) {
    if (scheme == "http") return 80;
    if (scheme == "https") return 443;
    if (scheme == "rtsp") return 554;
    if (scheme == "rtsps") return 322;
    if (scheme == "rtmp") return 1935;
    if (scheme == "rtmps") return 443;
    if (scheme == "smb") return 445;
    return 0;
}

}  // namespace


bool hasForbiddenUrlCharacters(std::string_view url) {
    return std::any_of(url.begin(), url.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7f;
    });
}

std::optional<std::string> urlScheme(std::string_view url) {
    const size_t colon = url.find(':');
    if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
    const std::string_view scheme = url.substr(0, colon);
    if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return std::nullopt;
    for (char c : scheme) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    return lower(scheme);
}

std::optional<UrlParts> parseUrl(std::string_view url) {
    if (hasForbiddenUrlCharacters(url)) return std::nullopt;
    CurlUrl handle = newUrl();
    const std::string text(url);
    // Non-http schemes are parsed too (rtsp, smb, ...): the policy decides, not the parser.
    if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
    auto scheme = part(handle.get(), CURLUPART_SCHEME);
    auto host = part(handle.get(), CURLUPART_HOST);
    if (!scheme || !host || host->empty()) return std::nullopt;
    UrlParts out;
    out.scheme = lower(*scheme);
    out.host = lower(*host);
    // curl reports an IPv6 host with its brackets, and they are stripped here so that "[::1]" and
    // "::1" compare equal. Text of two characters or fewer is left alone.
    if (out.host.size() > 2 && out.host.front() == '[' && out.host.back() == ']') out.host = out.host.substr(1, out.host.size() - 2);
    if (auto port = part(handle.get(), CURLUPART_PORT)) {
        out.port = std::atoi(port->c_str());
    } else {
        out.port = defaultPort(out.scheme);
    }
    return out;
}

// The scheme has to be lowercase already, as urlScheme and parseUrl produce it, because the
// comparisons are exact. An origin the switch does not list answers false.
bool schemeAllowed(UrlOrigin origin, std::string_view scheme) {
    static constexpr std::array<std::string_view, 8> kStream{"http", "https", "rtmp", "rtmps", "rtsp", "rtsps", "udp", "rtp"};
    switch (origin) {
    case UrlOrigin::streamInput:
        return std::find(kStream.begin(), kStream.end(), scheme) != kStream.end();
    case UrlOrigin::userSource:
    case UrlOrigin::userGuide:
        return scheme == "http" || scheme == "https" || scheme == "smb";
    case UrlOrigin::playlistChild:
    case UrlOrigin::listGuide:
    case UrlOrigin::listLogo:
    case UrlOrigin::probe:
        return scheme == "http" || scheme == "https";
    case UrlOrigin::updateFeed:
    case UrlOrigin::upload:
        return scheme == "https";
    }
    return false;
}

// rtsp for streamInput passes schemeAllowed but fails here, and http for updateFeed fails the
// inner check.
bool httpSchemeAllowed(UrlOrigin origin, std::string_view scheme) {
    return (scheme == "http" || scheme == "https") && schemeAllowed(origin, scheme);
}

std::optional<std::string> resolveLocation(std::string_view base, std::string_view location) {
    if (location.empty() || hasForbiddenUrlCharacters(location)) return std::nullopt;
    CurlUrl handle = newUrl();
    const std::string baseText(base), locationText(location);
    if (curl_url_set(handle.get(), CURLUPART_URL, baseText.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
    // Setting a URL on a handle that holds one resolves it as a relative reference.
    if (curl_url_set(handle.get(), CURLUPART_URL, locationText.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
    return part(handle.get(), CURLUPART_URL);
}

// Relies on parseUrl's folding: lowercase scheme and host, and the default port filled in.
bool sameOrigin(const UrlParts& a, const UrlParts& b) {
    return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

}  // namespace ob::plat
