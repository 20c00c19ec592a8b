/*
 * Drives an RTSP pull session over bytes the caller moves: session_new queues DESCRIBE, feed
 * splits the stream into interleaved RTP frames and responses, and handle_response advances
 * through one SETUP per track and then PLAY, retrying with credentials, another transport or a
 * redirect. One request is outstanding at a time, and pendingKind and pendingTrack record what the
 * next response completes. In UDP mode the caller supplies client ports through setup_play and
 * packets through feed_udp, which are reordered per track before handle_rtp. A process-wide list
 * remembers servers that needed UDP.
 */
#include "pull/rtsp.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/textutil.h"
#include "base/utf8.h"

namespace rtsp {
namespace {

// Bounds what one server can make the session buffer while negotiating.
constexpr size_t kMaxMessageBytes = 262144;
// Caps UDP batches buffered before PLAY succeeds; a batch that would pass this is dropped whole.
constexpr size_t kMaxHeldUdpBytes = 4194304;
// Caps the remembered server list; mark_server_udp evicts the oldest entry beyond it.
constexpr size_t kMaxUdpServers = 64;

// Shared by every session in the process, so each access takes the mutex.
struct UdpServerList {
    std::mutex mutex;
    std::vector<std::string> keys;
};

UdpServerList& udp_servers() {
    static UdpServerList list;
    return list;
}

// A value that would end a header line or the request early could smuggle headers in.
bool breaks_header(std::string_view value) { return value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

// Backslash-escapes quote and backslash, so a value of a"b is written as "a\"b".
void append_quoted(std::string& out, std::string_view value) {
    out.push_back('"');
    for (char ch : value) {
        if (ch == '"' || ch == '\\') out.push_back('\\');
        out.push_back(ch);
    }
    out.push_back('"');
}

// Requires digestRealm to be set. HA1 hashes user:realm:password and HA2 hashes method:url.
// Without qop, response is MD5(HA1:nonce:HA2). With qop=auth, nc is the CSeq in eight hex digits
// (CSeq 3 gives 00000003), cnonce is the first 16 hex digits of MD5(nonce followed by nc), and
// both are folded into the response.
std::string digest_value(const Session& s, std::string_view method, const std::string& url, uint32_t cseq) {
    const std::string& realm = *s.digestRealm;
    const std::string ha1 = md5_hex(s.user + ":" + realm + ":" + s.password);
    const std::string ha2 = md5_hex(std::string(method) + ":" + url);
    std::string value = "Digest username=";
    append_quoted(value, s.user);
    value += ", realm=";
    append_quoted(value, realm);
    value += ", nonce=";
    append_quoted(value, s.digestNonce);
    value += ", uri=";
    append_quoted(value, url);
    if (!s.digestQopAuth) {
        value += ", response=";
        append_quoted(value, md5_hex(ha1 + ":" + s.digestNonce + ":" + ha2));
    } else {
        char nc[9];
        std::snprintf(nc, sizeof nc, "%08x", cseq);
        const std::string cnonce = md5_hex(s.digestNonce + nc).substr(0, 16);
        const std::string response = md5_hex(ha1 + ":" + s.digestNonce + ":" + nc + ":" + cnonce + ":auth:" + ha2);
        value += ", qop=auth, nc=";
        value += nc;
        value += ", cnonce=";
        append_quoted(value, cnonce);
        value += ", response=";
        append_quoted(value, response);
    }
    if (!s.digestOpaque.empty()) {
        value += ", opaque=";
        append_quoted(value, s.digestOpaque);
    }
    return value;
}

// States after which feed stops taking input.
bool is_final(State state) { return state == State::Ended || state == State::Failed || state == State::Redirect; }

// Takes the second field of the first line, so "RTSP/1.0 200 OK" gives 200; a line with no field
// after a space or tab gives 0, which handle_response treats as a failure status.
uint32_t parse_status(std::string_view header) {
    const size_t lineEnd = header.find('\n');
    std::string_view line = header.substr(0, lineEnd);
    size_t pos = line.find_first_of(" \t");
    if (pos == std::string_view::npos) return 0;
    pos = line.find_first_not_of(" \t\r", pos);
    if (pos == std::string_view::npos) return 0;
    const size_t end = line.find_first_of(" \t\r", pos);
    return static_cast<uint32_t>(parse_unsigned(line.substr(pos, end - pos), 0xFFFFFFFF).value_or(0));
}

// The first ;-separated part of the Session header is the id; a timeout parameter is clamped to
// 10..3600 seconds, so timeout=5 gives 10000 ms and timeout=-3 also gives 10000 ms.
void on_setup_ok(Session& s, std::string_view header, uint64_t i) {
    if (const auto session = header_value(header, "session")) {
        size_t start = 0;
        bool first = true;
        for (;;) {
            const size_t end = session->find(';', start);
            const std::string_view part = trim(std::string_view(*session).substr(start, end - start));
            if (first) {
                s.sessionId = part;
                first = false;
            } else if (part.starts_with("timeout=") && part.size() > 8) {
                std::string_view number = part.substr(8);
                bool negative = false;
                if (number[0] == '+' || number[0] == '-') {
                    negative = number[0] == '-';
                    number.remove_prefix(1);
                }
                if (const auto seconds = parse_unsigned(number, 1'000'000'000'000ULL)) {
                    const int64_t value = negative ? -static_cast<int64_t>(*seconds) : static_cast<int64_t>(*seconds);
                    s.sessionTimeoutMs = std::clamp<int64_t>(value, 10, 3600) * 1000;
                }
            }
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    // In TCP modes the server may move the track to another interleaved channel. In UDP mode the
    // server ports are recorded, with RTCP defaulting to RTP + 1 when only one port is given.
    if (const auto transport = header_value(header, "transport")) {
        if (s.mode != TransportMode::Udp) {
            if (const auto channel = transport_param(*transport, "interleaved="))
                if (const auto number = parse_interleaved(*channel)) s.tracks[i].interleavedChannel = *number;
        } else if (const auto ports = transport_param(*transport, "server_port=")) {
            const auto list = parse_port_list(*ports);
            if (!list.empty()) {
                Transport t;
                t.clientPort = s.tracks[i].clientPort;
                t.serverRtpPort = list[0];
                t.serverRtcpPort = list.size() > 1 ? list[1] : static_cast<uint16_t>(list[0] + 1);
                t.source = transport_param(*transport, "source=").value_or("");
                s.udpTransports.push_back(std::move(t));
            }
        }
    }
    // SETUP continues with the next track; after the last track, PLAY is sent.
    if (i + 1 < s.tracks.size())
        send_step(s, 1, i + 1);
    else
        send_step(s, 2, 0);
}

// RTP-Info is a comma-separated list of entries, each holding ;-separated url= and rtptime=
// parameters.
void on_play_ok(Session& s, std::string_view header) {
    if (const auto rtpInfo = header_value(header, "rtp-info")) {
        size_t start = 0;
        for (;;) {
            const size_t end = rtpInfo->find(',', start);
            const std::string_view entry = std::string_view(*rtpInfo).substr(start, end - start);
            std::string url;
            std::optional<uint32_t> rtptime;
            size_t p = 0;
            for (;;) {
                const size_t q = entry.find(';', p);
                const std::string_view param = trim(entry.substr(p, q - p));
                if (param.starts_with("url=")) {
                    std::string_view u = param.substr(4);
                    while (!u.empty() && u.front() == '"') u.remove_prefix(1);
                    while (!u.empty() && u.back() == '"') u.remove_suffix(1);
                    url = u;
                } else if (param.starts_with("rtptime=")) {
                    if (const auto v = parse_unsigned(param.substr(8), 0xFFFFFFFF)) rtptime = static_cast<uint32_t>(*v);
                }
                if (q == std::string_view::npos) break;
                p = q + 1;
            }
            if (rtptime) {
                Track* match = nullptr;
                // A single track takes the rtptime whatever its url says; with several tracks the
                // url must end with the track's control or equal it joined to the base URL.
                if (s.tracks.size() == 1) {
                    match = &s.tracks[0];
                } else {
                    for (auto& track : s.tracks) {
                        if ((!track.control.empty() && url.ends_with(track.control)) ||
                            join_url(s.baseUrl, track.control) == url) {
                            match = &track;
                            break;
                        }
                    }
                }
                if (match) {
                    match->timeBasePresent = true;
                    match->timeBase = *rtptime;
                    match->lastTimestampKnown = true;
                    match->lastTimestamp = *rtptime;
                }
            }
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    // The state changes before the held packets are replayed so that feed_udp processes them
    // instead of holding them again. The buffer is cleared after the move because a moved-from
    // vector's contents are not guaranteed.
    s.state = State::Playing;
    std::vector<uint8_t> held = std::move(s.heldUdp);
    s.heldUdp.clear();
    feed_udp(s, held);
}

// Only two credential retries are made; after that the failure text depends on whether a user name
// was given. A challenge that cannot be used fails the session; otherwise the same request kind
// and track is sent again.
void on_unauthorized(Session& s, std::string_view header, RequestKind k, uint64_t i) {
    if (s.authAttempts >= 2) {
        fail(s, s.user.empty() ? "RTSP 需要用户名密码" : "RTSP 用户名或密码错误");
        return;
    }
    if (s.user.empty()) {
        fail(s, "RTSP 需要用户名密码");
        return;
    }
    ++s.authAttempts;
    if (apply_challenge(s, header))
        send_step(s, static_cast<int>(k), i);
    else
        fail(s, "RTSP 认证方式不支持");
}

// Handles one RTP packet that arrived over UDP, holding back packets that overtook a
// missing one for a few packets so a late arrival is still put in its place.
constexpr size_t kReorderWindow = 8;

// Needs at least the 12-byte fixed header and version 2 in the top two bits; the sequence number
// is bytes 2 and 3, big-endian.
std::optional<uint16_t> rtp_sequence(std::span<const uint8_t> packet) {
    if (packet.size() < 12 || (packet[0] >> 6) != 2) return std::nullopt;
    return static_cast<uint16_t>((packet[2] << 8) | packet[3]);
}

// Reads the track's expected sequence again on each pass, so delivering one held packet can let
// the next held one follow in the same call.
void drain_reorder(Session& s, size_t track) {
    auto& window = s.reorder[track];
    for (;;) {
        const Track& t = s.tracks[track];
        auto it = std::find_if(window.begin(), window.end(),
                               [&](const ReorderSlot& slot) { return slot.sequence == t.expectedSequence; });
        if (it == window.end()) return;
        std::vector<uint8_t> packet = std::move(it->packet);
        window.erase(it);
        handle_rtp(s, track, packet);
    }
}

// Gives up on the missing packet: the oldest held one goes next.
void release_oldest(Session& s, size_t track) {
    // Picks the packet nearest after the expected sequence in 16-bit modular distance: with 65534
    // expected and 65535 and 1 held, the distances are 1 and 3, so 65535 goes first.
    auto& window = s.reorder[track];
    const uint16_t expected = s.tracks[track].expectedSequence;
    auto oldest = std::min_element(window.begin(), window.end(), [&](const ReorderSlot& a, const ReorderSlot& b) {
        return static_cast<uint16_t>(a.sequence - expected) < static_cast<uint16_t>(b.sequence - expected);
    });
    std::vector<uint8_t> packet = std::move(oldest->packet);
    window.erase(oldest);
    handle_rtp(s, track, packet);
    drain_reorder(s, track);
}

// Packets without an RTP sequence, before the track's sequence is known, or exactly in order go
// straight to handle_rtp.
void udp_packet(Session& s, size_t track, std::span<const uint8_t> packet) {
    if (s.reorder.size() < s.tracks.size()) s.reorder.resize(s.tracks.size());
    const Track& t = s.tracks[track];
    const auto sequence = rtp_sequence(packet);
    if (!sequence || !t.sequenceKnown || *sequence == t.expectedSequence) {
        handle_rtp(s, track, packet);
        drain_reorder(s, track);
        return;
    }
    // The signed 16-bit difference handles wrap-around: 5 with 10 expected gives -5 and is
    // dropped, while 2 with 65535 expected gives 3 and is held.
    if (static_cast<int16_t>(*sequence - t.expectedSequence) < 0) return;  // late or repeated
    auto& window = s.reorder[track];
    for (const auto& slot : window)
        if (slot.sequence == *sequence) return;
    // When the window passes eight packets, the oldest is released and the gap is skipped.
    window.push_back({*sequence, std::vector<uint8_t>(packet.begin(), packet.end())});
    while (window.size() > kReorderWindow) release_oldest(s, track);
}

}  // namespace

// The scheme is matched in any case, and user info is split at the last @ of the authority and
// percent-decoded. It is removed from requestUrl, and serverKey is the lower-cased host and port.
// Credentials containing a line break return a session already Failed rather than nothing.
// Otherwise DESCRIBE is queued in output before the session is returned.
std::optional<Session> session_new(std::string_view url) {
    if (url.size() < 8 || breaks_header(url)) return std::nullopt;
    const bool secure = textutil::lower(url.substr(0, 8)) == "rtsps://";
    if (!secure && textutil::lower(url.substr(0, 7)) != "rtsp://") return std::nullopt;
    const size_t sep = url.find("://");
    const std::string_view scheme = url.substr(0, sep);
    const std::string_view rest = url.substr(sep + 3);
    const size_t authorityEnd = rest.find_first_of("/?");
    const std::string_view authority = rest.substr(0, authorityEnd);
    const std::string_view path = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
    const size_t at = authority.rfind('@');
    const std::string_view hostPort = at == std::string_view::npos ? authority : authority.substr(at + 1);
    if (hostPort.empty()) return std::nullopt;

    Session s;
    if (at != std::string_view::npos) {
        const std::string_view userInfo = authority.substr(0, at);
        const size_t colon = userInfo.find(':');
        s.user = percent_decode(userInfo.substr(0, colon));
        if (colon != std::string_view::npos) s.password = percent_decode(userInfo.substr(colon + 1));
    }
    s.requestUrl = std::string(scheme) + "://" + std::string(hostPort) + std::string(path);
    s.baseUrl = s.requestUrl;
    s.serverKey = textutil::lower(hostPort);
    if (breaks_header(s.user) || breaks_header(s.password)) {
        fail(s, "RTSP 用户名或密码含有非法字符");
        return s;
    }
    send_request(s, "DESCRIBE", s.requestUrl, "Accept: application/sdp", RequestKind::Describe, 0);
    return s;
}

// Keeps the first error text; later failures do not overwrite it.
void fail(Session& s, std::string_view message) {
    if (s.state == State::Failed) return;
    s.state = State::Failed;
    s.errorText = message;
}

// Values that came from the server are checked for line breaks before anything is written. Digest
// is used when a realm is set; Basic is used only after a Basic challenge was chosen. The pending
// fields are overwritten, so one request at a time is tracked, and lastRequestMs dates the request
// for keepalive.
void send_request(Session& s, std::string_view method, const std::string& url, std::string_view extraHeader,
                  RequestKind kind, uint64_t track) {
    const bool digest = s.digestRealm.has_value();
    if (breaks_header(url) || breaks_header(s.sessionId) ||
        (digest && (breaks_header(*s.digestRealm) || breaks_header(s.digestNonce) || breaks_header(s.digestOpaque)))) {
        fail(s, "RTSP 服务器返回的参数含有非法字符");
        return;
    }
    const uint32_t cseq = ++s.cseq;
    std::string text;
    text.reserve(256);
    text.append(method).append(" ").append(url).append(" RTSP/1.0\r\nCSeq: ");
    text.append(std::to_string(cseq)).append("\r\nUser-Agent: Orbeline\r\n");
    if (!extraHeader.empty()) text.append(extraHeader).append("\r\n");
    if (!s.sessionId.empty()) text.append("Session: ").append(s.sessionId).append("\r\n");
    if (digest)
        text.append("Authorization: ").append(digest_value(s, method, url, cseq)).append("\r\n");
    else if (s.basicChosen)
        text.append("Authorization: Basic ").append(base64_encode(s.user + ":" + s.password)).append("\r\n");
    text.append("\r\n");
    s.output.insert(s.output.end(), text.begin(), text.end());
    s.pendingCseq = cseq;
    s.pendingKind = kind;
    s.pendingTrack = track;
    s.lastRequestMs = s.keepaliveClockMs;
}

// Step 0 is DESCRIBE, step 1 is SETUP of the given track, and step 2 is PLAY. An out-of-range
// track sends nothing. The channel pair wraps in 8 bits, so channel 255 asks for 255-0, and the
// client port pair wraps in 16 bits.
void send_step(Session& s, int step, uint64_t track) {
    if (step == 0) {
        send_request(s, "DESCRIBE", s.requestUrl, "Accept: application/sdp", RequestKind::Describe, 0);
    } else if (step == 1) {
        if (track >= s.tracks.size()) return;
        const Track& t = s.tracks[track];
        std::string header;
        const unsigned c = t.interleavedChannel;
        if (s.mode == TransportMode::Udp) {
            header = "Transport: RTP/AVP;unicast;client_port=" + std::to_string(t.clientPort) + "-" +
                     std::to_string(static_cast<uint16_t>(t.clientPort + 1));
        } else {
            header = std::string(s.mode == TransportMode::Tcp ? "Transport: RTP/AVP/TCP" : "Transport: MP2T/RTP/TCP") +
                     ";unicast;interleaved=" + std::to_string(c) + "-" + std::to_string(static_cast<uint8_t>(c + 1));
        }
        send_request(s, "SETUP", join_url(s.baseUrl, t.control), header, RequestKind::Setup, track);
    } else if (step == 2) {
        send_request(s, "PLAY", s.baseUrl, "Range: npt=0.000-", RequestKind::Play, 0);
    }
}

// Collects every WWW-Authenticate line first, so a Digest challenge is chosen over Basic whatever
// their order. Choosing Digest replaces realm, nonce, opaque and qop, and a missing parameter
// becomes empty.
bool apply_challenge(Session& s, std::string_view header) {
    std::vector<std::string_view> challenges;
    size_t start = 0;
    for (;;) {
        const size_t end = header.find('\n', start);
        std::string_view line = trim(header.substr(start, end - start));
        const size_t colon = line.find(':');
        if (colon != std::string_view::npos && textutil::lower(trim(line.substr(0, colon))) == "www-authenticate")
            challenges.push_back(trim(line.substr(colon + 1)));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    for (const auto value : challenges) {
        if (value.size() > 6 && value.starts_with("Digest ")) {
            const std::string_view params = value.substr(7);
            s.digestRealm = param_value(params, "realm", ',').value_or("");
            s.digestNonce = param_value(params, "nonce", ',').value_or("");
            s.digestOpaque = param_value(params, "opaque", ',').value_or("");
            s.digestQopAuth = param_value(params, "qop", ',').value_or("").find("auth") != std::string::npos;
            return true;
        }
    }
    for (const auto value : challenges) {
        if (value.size() > 4 && value.starts_with("Basic")) {
            s.basicChosen = true;
            return true;
        }
    }
    return false;
}

// Removing first and appending keeps one entry per key, with the most recent at the end; past 64
// entries the front one is evicted.
void mark_server_udp(const std::string& key, bool add) {
    auto& list = udp_servers();
    std::lock_guard lock(list.mutex);
    std::erase(list.keys, key);
    if (!add) return;
    if (list.keys.size() > kMaxUdpServers - 1) list.keys.erase(list.keys.begin());
    list.keys.push_back(key);
}

bool server_needs_udp(const std::string& key) {
    auto& list = udp_servers();
    std::lock_guard lock(list.mutex);
    return std::find(list.keys.begin(), list.keys.end(), key) != list.keys.end();
}

std::vector<std::string> udp_server_list() {
    auto& list = udp_servers();
    std::lock_guard lock(list.mutex);
    return list.keys;
}

// Called only for a failed SETUP of the first track, and tried in order. TCP with an MPEG-TS first
// track retries as MP2T over TCP. UDP not yet abandoned falls back to TCP and forgets the server.
// A 461 with UDP allowed switches to UDP and waits in NeedsUdpPorts for setup_play. Anything else
// returns false.
bool try_next_transport(Session& s, uint32_t status) {
    if (s.mode == TransportMode::Tcp && !s.tracks.empty() && s.tracks[0].codec == Codec::Mp2t) {
        s.mode = TransportMode::Mp2tTcp;
        send_step(s, 1, 0);
        return true;
    }
    if (s.mode == TransportMode::Udp && !s.udpAbandoned) {
        s.udpAbandoned = true;
        mark_server_udp(s.serverKey, false);
        s.mode = TransportMode::Tcp;
        send_step(s, 1, 0);
        return true;
    }
    if (status == 461 && s.udpAllowed && !s.udpAbandoned) {
        s.mode = TransportMode::Udp;
        mark_server_udp(s.serverKey, true);
        s.state = State::NeedsUdpPorts;
        return true;
    }
    return false;
}

// A response with no pending request is ignored. pendingKind is cleared before dispatch so any
// request sent while handling can set its own.
void handle_response(Session& s, std::string_view header, std::string_view body) {
    const uint32_t status = parse_status(header);
    const RequestKind k = s.pendingKind;
    const uint64_t i = s.pendingTrack;
    if (k == RequestKind::None) return;
    s.pendingKind = RequestKind::None;
    if (k == RequestKind::Ignored) return;
    const bool setupOfFirst = k == RequestKind::Setup && i == 0;
    if (status < 200 || status > 299) {
        switch (status) {
            // A redirect with a Location header ends in State::Redirect, leaving the new address
            // to the caller.
            case 301: case 302: case 303: case 305: case 307: {
                const std::string location = header_value(header, "location").value_or("");
                if (!location.empty()) {
                    s.redirectLocation = location;
                    s.state = State::Redirect;
                } else {
                    fail(s, "RTSP 重定向缺少地址");
                }
                return;
            }
            case 401:
                on_unauthorized(s, header, k, i);
                return;
            case 404:
                fail(s, "RTSP 流不存在");
                return;
            // These statuses try another transport only on the first track's SETUP; otherwise they
            // fall through to the generic failure with the status number.
            case 400: case 406: case 500:
                if (setupOfFirst && try_next_transport(s, status)) return;
                break;
            case 461:
                if (setupOfFirst && try_next_transport(s, 461)) return;
                if (s.mode == TransportMode::Udp) {
                    mark_server_udp(s.serverKey, false);
                    fail(s, "RTSP 服务器不支持 UDP 传输");
                } else {
                    fail(s, "RTSP 服务器不支持 TCP 传输");
                }
                return;
            default:
                break;
        }
        fail(s, "RTSP 服务器返回 " + std::to_string(status));
        return;
    }
    if (k == RequestKind::Describe) {
        // Content-Base is preferred over Content-Location, and only absolute URLs replace the base
        // used for SETUP and PLAY.
        for (const char* name : {"content-base", "content-location"}) {
            const auto value = header_value(header, name);
            if (value && is_absolute_url(*value)) {
                s.baseUrl = *value;
                break;
            }
        }
        read_sdp(s, body);
        if (s.tracks.empty()) {
            fail(s, "RTSP 流无可播放音视频");
        } else if (s.mode == TransportMode::Udp) {
            s.state = State::NeedsUdpPorts;
        } else {
            send_step(s, 1, 0);
        }
    } else if (k == RequestKind::Setup) {
        if (i < s.tracks.size()) on_setup_ok(s, header, i);
    } else if (k == RequestKind::Play) {
        on_play_ok(s, header);
    }
}

// Input accumulates in s.input across calls; only fully received frames and messages are consumed,
// and the processed prefix is erased at the end.
void feed(Session& s, std::span<const uint8_t> bytes) {
    if (is_final(s.state)) return;
    s.input.insert(s.input.end(), bytes.begin(), bytes.end());
    const auto& in = s.input;
    size_t pos = 0;
    while (pos < in.size() && !is_final(s.state)) {
        const uint8_t first = in[pos];
        // An interleaved frame is '$', a channel byte and a 16-bit length: 24 01 00 10 carries 16
        // bytes on channel 1. Frames on channels with no track are skipped.
        if (first == '$') {
            if (in.size() - pos < 4) break;
            const size_t length = (size_t{in[pos + 2]} << 8) | in[pos + 3];
            if (in.size() - pos - 4 < length) break;
            const uint8_t channel = in[pos + 1];
            const std::span<const uint8_t> payload(&in[pos + 4], length);
            pos += 4 + length;
            for (size_t t = 0; t < s.tracks.size(); ++t) {
                if (s.tracks[t].interleavedChannel == channel) {
                    handle_rtp(s, t, payload);
                    break;
                }
            }
            continue;
        }
        // Bytes that cannot start a frame or a message are skipped up to the next '$' or capital
        // letter.
        if (first < 'A' || first > 'Z') {
            while (pos < in.size() && in[pos] != '$' && !(in[pos] >= 'A' && in[pos] <= 'Z')) ++pos;
            continue;
        }
        // A message: its header ends at an empty line.
        size_t lineBreak = pos;
        size_t headerEnd = std::string::npos, bodyStart = 0;
        for (;;) {
            const void* hit = std::memchr(&in[lineBreak], '\n', in.size() - lineBreak);
            if (!hit) break;
            lineBreak = static_cast<size_t>(static_cast<const uint8_t*>(hit) - in.data());
            // The header ends at a blank line, either \n\n or \n\r\n, and bodyStart points just
            // past it.
            if (lineBreak + 1 < in.size() && in[lineBreak + 1] == '\n') {
                headerEnd = lineBreak;
                bodyStart = lineBreak + 2;
                break;
            }
            if (lineBreak + 2 < in.size() && in[lineBreak + 1] == '\r' && in[lineBreak + 2] == '\n') {
                headerEnd = lineBreak;
                bodyStart = lineBreak + 3;
                break;
            }
            if (lineBreak + 2 >= in.size()) break;  // cannot tell yet
            ++lineBreak;
        }
        if (headerEnd == std::string::npos) {
            // If the header is still incomplete past 256 KiB, the session fails instead of
            // buffering without limit.
            if (in.size() - pos > kMaxMessageBytes) fail(s, "RTSP 响应过大");
            break;
        }
        const std::string header = utf8::lossy(std::string_view(reinterpret_cast<const char*>(&in[pos]), headerEnd - pos));
        size_t contentLength = 0;
        if (const auto value = header_value(header, "content-length")) {
            const auto parsed = parse_unsigned(*value, UINT64_MAX / 10);
            contentLength = parsed.value_or(0);
        }
        if (contentLength > kMaxMessageBytes) {
            fail(s, "RTSP 响应过大");
            break;
        }
        // Waits for the whole body before consuming anything.
        if (in.size() - bodyStart < contentLength) break;
        const std::string body =
            utf8::lossy(std::string_view(reinterpret_cast<const char*>(in.data() + bodyStart), contentLength));
        pos = bodyStart + contentLength;
        // Only messages starting with RTSP/ are treated as responses; requests from the server are
        // consumed and dropped.
        if (header.size() > 4 && header.starts_with("RTSP/")) handle_response(s, header, body);
    }
    s.input.erase(s.input.begin(), s.input.begin() + static_cast<std::ptrdiff_t>(std::min(pos, s.input.size())));
}

// A batch is a run of records: a track index byte, a 16-bit length and the packet. A partial
// record at the end is dropped, and records for unknown tracks are skipped.
void feed_udp(Session& s, std::span<const uint8_t> batch) {
    if (s.mode != TransportMode::Udp) return;
    if (s.state == State::Ended || s.state == State::Failed || s.state == State::Redirect) return;
    if (s.state != State::Playing) {
        if (s.heldUdp.size() + batch.size() <= kMaxHeldUdpBytes) s.heldUdp.insert(s.heldUdp.end(), batch.begin(), batch.end());
        return;
    }
    size_t pos = 0;
    while (batch.size() - pos >= 3) {
        const size_t track = batch[pos];
        const size_t length = (size_t{batch[pos + 1]} << 8) | batch[pos + 2];
        if (batch.size() - pos - 3 < length) break;
        const auto packet = batch.subspan(pos + 3, length);
        pos += 3 + length;
        if (track < s.tracks.size()) udp_packet(s, track, packet);
    }
}

// Records the caller's clock for send_request. While playing with nothing outstanding, sends
// GET_PARAMETER once half the session timeout has passed since the last request: with a 60 s
// timeout, every 30 s.
void keepalive(Session& s, int64_t clockMs) {
    s.keepaliveClockMs = clockMs;
    const bool idle = s.pendingKind == RequestKind::None || s.pendingKind == RequestKind::Ignored;
    if (idle && s.state == State::Playing && clockMs - s.lastRequestMs >= s.sessionTimeoutMs / 2)
        send_request(s, "GET_PARAMETER", s.baseUrl, "", RequestKind::Ignored, 0);
}

// Sent only for UDP sessions with an id; clearing the id stops a second call from sending it
// again.
void teardown(Session& s) {
    if (s.mode != TransportMode::Udp || s.sessionId.empty() || s.state == State::Ended || s.state == State::Failed)
        return;
    send_request(s, "TEARDOWN", s.baseUrl, "", RequestKind::Ignored, 0);
    s.sessionId.clear();
}

// Needs one nonzero port per track, and extra ports are ignored. Negotiation then resumes with
// SETUP of the first track.
void setup_play(Session& s, std::span<const uint16_t> ports) {
    if (s.state != State::NeedsUdpPorts) return;
    const bool enough = ports.size() >= s.tracks.size() &&
                        std::none_of(ports.begin(), ports.end(), [](uint16_t p) { return p == 0; });
    if (!enough) {
        fail(s, "RTSP 仅支持 UDP，无法打开 UDP 端口");
        return;
    }
    for (size_t i = 0; i < s.tracks.size(); ++i) s.tracks[i].clientPort = ports[i];
    s.state = State::Negotiating;
    send_step(s, 1, 0);
}

// Switches to UDP only for a server remembered as needing it, and only before negotiation has
// moved past TCP.
void allow_udp(Session& s) {
    s.udpAllowed = true;
    if (s.state == State::Negotiating && s.mode == TransportMode::Tcp && server_needs_udp(s.serverKey))
        s.mode = TransportMode::Udp;
}

// Unlike allow_udp, this switches any session still negotiating over TCP to UDP.
void prefer_udp(Session& s) {
    s.udpAllowed = true;
    if (s.state == State::Negotiating && s.mode == TransportMode::Tcp) s.mode = TransportMode::Udp;
}

// Held packets are released in order, gaps included, before the last access unit, field and inner
// TS input are flushed.
void finish(Session& s) {
    for (size_t t = 0; t < s.reorder.size() && t < s.tracks.size(); ++t)
        while (!s.reorder[t].empty()) release_oldest(s, t);
    finish_access_unit(s);
    video::flush_held_field(s.builder, s.frames);
    if (s.innerTs) ts::finish_input(*s.innerTs);
}

}  // namespace rtsp
