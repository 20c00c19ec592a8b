/*
 * Sends one HTTP POST with libcurl's easy interface and blocks until curl finishes, answering the
 * status code or a NetError. The URL and its scheme are checked against the origin's rules before
 * any handle exists. The handle then gets a fixed set of options, a body sink that only counts
 * bytes and, when an abandon flag is given, a progress callback that polls it. Curl failures are
 * folded into NetErrorKind values by mapError.
 */
#include "platform/net/BlockingPost.h"

#include "platform/net/UrlPolicy.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

namespace ob::plat {

namespace {

// The answer's body is of no interest; it is counted only so that an endless one ends the call.
constexpr size_t kMaxAnswerBytes = 1 << 20;

struct Sink {
    size_t received = 0;
};

// Write callback. Returning fewer bytes than offered makes curl stop with CURLE_WRITE_ERROR, which
// happens once the running total passes 1 MiB (1048576 bytes); blockingPost still reports the
// status in that case.
size_t dropBody(char*, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    sink->received += size * count;
    return sink->received > kMaxAnswerBytes ? 0 : size * count;
}

// ENETUNREACH or EHOSTUNREACH separates an unreachable network from a refused connection; any code
// not listed becomes other.
NetError mapError(CURLcode code, long osErrno) {
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST: return {NetErrorKind::dns, code};
    case CURLE_COULDNT_CONNECT:
        if (osErrno == ENETUNREACH || osErrno == EHOSTUNREACH) return {NetErrorKind::unreachable, code};
        return {NetErrorKind::refused, code};
    case CURLE_OPERATION_TIMEDOUT: return {NetErrorKind::timedOut, code};
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE: return {NetErrorKind::tls, code};
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE: return {NetErrorKind::connectionLost, code};
    case CURLE_URL_MALFORMAT: return {NetErrorKind::badUrl, code};
    case CURLE_UNSUPPORTED_PROTOCOL: return {NetErrorKind::schemeRefused, code};
    case CURLE_ABORTED_BY_CALLBACK: return {NetErrorKind::cancelled, code};
    default: return {NetErrorKind::other, code};
    }
}

// Progress callback: a nonzero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK, which
// mapError turns into cancelled.
int checkAbandon(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* abandon = static_cast<const std::atomic<bool>*>(user);
    return abandon && abandon->load() ? 1 : 0;
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

Result<int, NetError> blockingPost(const HttpRequest& request, std::span<const uint8_t> body,
                                   const std::atomic<bool>* abandon) {
    if (hasForbiddenUrlCharacters(request.url) || !parseUrl(request.url)) return NetError{NetErrorKind::badUrl, 0};
    const auto scheme = urlScheme(request.url);
    if (!scheme || !httpSchemeAllowed(request.origin, *scheme)) return NetError{NetErrorKind::schemeRefused, 0};

    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return NetError{NetErrorKind::other, CURLE_OUT_OF_MEMORY};
    CURL* e = easy.get();
    Sink sink;
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    // An https URL may only use https; an http URL may use either.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, *scheme == "https" ? "https" : "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    // Stops curl from using signals, which it would otherwise use for DNS timeouts.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
#ifdef ORBELINE_HONOUR_TEST_CA
    // Test builds trust one more authority, next to the system's.
    if (const char* testCa = std::getenv("OB_TEST_CA"); testCa && *testCa) {
        curl_easy_setopt(e, CURLOPT_CAINFO, testCa);
        curl_easy_setopt(e, CURLOPT_CAPATH, "/etc/ssl/certs");
    }
#endif
    // Converts seconds to milliseconds, so 2.5 becomes 2500. A zero or negative timeout is raised
    // to the smallest value, because 0 would mean curl's own default.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(std::max(0.001, request.connectTimeout) * 1000));
    if (request.totalTimeout > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, long(request.totalTimeout * 1000));
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    // Curl does not copy POSTFIELDS, so the span must stay valid until curl_easy_perform returns,
    // which the blocking call ensures. An empty body still gets a non-null pointer, because a null
    // one makes curl look for the body elsewhere.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.empty() ? "" : reinterpret_cast<const char*>(body.data()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, dropBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
    if (abandon) {
        curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, checkAbandon);
        curl_easy_setopt(e, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(abandon));
    }
    curl_slist* list = nullptr;
    for (const Header& header : request.headers) {
        // "Name;" is curl's form for sending a header with an empty value.
        const std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
        list = curl_slist_append(list, line.c_str());
    }
    // Disables curl's Expect: 100-continue, so the body goes out without waiting for an interim
    // answer.
    list = curl_slist_append(list, "Expect:");
    std::unique_ptr<curl_slist, ListDeleter> headers(list);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);

    const CURLcode code = curl_easy_perform(e);
    // Stays 0 when no status line arrived.
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    // An answer cut short after its status line still answered over HTTP.
    if (code == CURLE_OK || (status > 0 && code == CURLE_WRITE_ERROR)) return int(status);
    // Only failures need the OS error, to tell unreachable from refused.
    long osErrno = 0;
    curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &osErrno);
    return mapError(code, osErrno);
}

}  // namespace ob::plat
