/*
 * Picks an RTMP or RTSP client for an address by its lowercased scheme and forwards received bytes
 * to that client's session. Kind::None with both pointers empty comes back for an empty or unknown
 * scheme, or when the client refuses to build a session.
 */
#include "pull/pull.h"

#include <string>

namespace pull {

Opened open(std::string_view address) {
    const size_t sep = address.find("://");
    // Without "://" the whole address becomes the scheme text, which then matches none of the
    // names.
    std::string scheme(address.substr(0, sep));
    // Lowercases ASCII letters only.
    for (char& ch : scheme)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    Opened opened;
    if (scheme.empty()) return opened;
    if (scheme == "rtmp" || scheme == "rtmps") {
        if (auto session = rtmp::session_new(address)) {
            opened.kind = Kind::Rtmp;
            opened.rtmp = std::make_unique<rtmp::Session>(std::move(*session));
        }
    } else if (scheme == "rtsp" || scheme == "rtsps") {
        if (auto session = rtsp::session_new(address)) {
            opened.kind = Kind::Rtsp;
            opened.rtsp = std::make_unique<rtsp::Session>(std::move(*session));
        }
    }
    return opened;
}

void feed(rtmp::Session& session, std::span<const uint8_t> bytes) { rtmp::feed(session, bytes); }

void feed(rtsp::Session& session, std::span<const uint8_t> bytes) { rtsp::feed(session, bytes); }

}  // namespace pull
