// The state machine of one fast channel change, and the process-wide list of servers that
// recently left a request unanswered (starts skip them for ten minutes).
#include <algorithm>
#include <mutex>

#include "base/textutil.h"
#include "demux/fcc.h"

namespace fcc {
namespace {

// One list serves the whole process and is built on first use; each accessor below takes its
// mutex, so sessions on different threads share it.
struct SilentList {
    std::mutex mutex;
    std::vector<SilentServer> entries;  // oldest first
};

SilentList& silent_list() {
    static SilentList list;
    return list;
}

// Only the first packet from the server in a session removes the configured server from the silent
// list, so a server that answers is tried again on the next start.
void mark_heard(FccSession& s) {
    if (s.heard) return;
    s.heard = true;
    forget_silent(s.configured);
}

// Requested and Accepted are the states still waiting for the first unicast media.
bool waiting_for_media(State state) { return state == State::Requested || state == State::Accepted; }

void on_reply(FccSession& s, int64_t now, ReplyResult result, DatagramList& out) {
    switch (result) {
        case ReplyResult::Accepted:
            // On acceptance, wait another 200 ms from now for the media.
            s.state = State::Accepted;
            s.deadline = now + kReplyWaitMs;
            break;
        case ReplyResult::Refused:
            queue_stop(s, out);
            break;
        case ReplyResult::Redirect:
            // The count saturates instead of wrapping. Redirects 1 to 5 send a new request to the
            // moved server; the sixth stops and falls back to multicast.
            if (s.redirectCount < UINT8_MAX) ++s.redirectCount;
            if (s.redirectCount <= kMaxRedirects) {
                queue_request(s, now, out);
            } else {
                queue_stop(s, out);
            }
            break;
        case ReplyResult::Nothing:
            break;
    }
}

}  // namespace

FccSession new_session(const MulticastSource& source, const Endpoint& server) {
    FccSession s;
    s.group = source.group;
    s.groupPort = source.groupPort;
    s.configured = server;
    s.current = server;
    s.huawei = source.huawei;
    return s;
}

void start(FccSession& s, int64_t now, uint16_t localPort, std::string_view localAddress, DatagramList& out) {
    s.localPort = localPort;
    // A local address that does not parse is sent as 0.
    s.localAddress = textutil::parse_ipv4(localAddress).value_or(0);
    if (recently_silent(s.configured, now)) {
        // The server left an earlier request unanswered: go straight to multicast, and send
        // no stop to a server that was never asked.
        s.state = State::Multicast;
        s.stopSent = true;
        s.deadline = -1;
        return;
    }
    queue_request(s, now, out);
}

void on_control_packet(FccSession& s, int64_t now, Bytes packet, DatagramList& out) {
    // Any RTCP feedback packet of at least 8 bytes counts as hearing the server, even when the
    // state then ignores it.
    if (packet.size() < 8 || packet[1] != 205) return;
    mark_heard(s);
    if (s.state == State::Created || s.state == State::Multicast) return;
    const uint8_t format = packet[0] & 0x1F;
    const uint8_t replyFormat = s.huawei ? 6 : 3;
    const uint8_t joinFormat = s.huawei ? 8 : 4;
    // Replies are handled only while Requested, so a second reply after acceptance is dropped. A
    // join packet moves Requested, Accepted or Unicast to Join and gives the media 1 s.
    if (format == replyFormat && s.state == State::Requested) {
        const ReplyResult result = s.huawei ? on_huawei_reply(s, packet, out) : on_standard_reply(s, packet, out);
        on_reply(s, now, result, out);
    } else if (format == joinFormat && s.state != State::Join) {
        s.state = State::Join;
        s.deadline = now + kMediaSilenceMs;
    }
}

void on_unicast_media(FccSession& s, int64_t now) {
    mark_heard(s);
    // unicastStart is set by the first media only; later media in Unicast or Join returns here,
    // and the caller's lastMediaTime tracks it.
    if (!waiting_for_media(s.state)) return;
    s.state = State::Unicast;
    s.unicastStart = now;
    s.deadline = now + kMediaSilenceMs;
}

void tick(FccSession& s, int64_t now, int64_t lastMediaTime, DatagramList& out) {
    // While waiting, nothing happens before the deadline. After it, a server that sent nothing is
    // marked silent and the session falls back to multicast.
    if (waiting_for_media(s.state)) {
        if (now < s.deadline) return;
        if (!s.heard) mark_silent(s.configured, now);
        queue_stop(s, out);
        return;
    }
    if (s.state != State::Unicast && s.state != State::Join) return;
    // latest is negative only when neither media time is known, and then the session stops at
    // once.
    const int64_t latest = std::max(lastMediaTime, s.unicastStart);
    if (latest < 0 || now - latest >= kMediaSilenceMs) {
        queue_stop(s, out);
        return;
    }
    // Example: unicast from 1000, last media at 5000 and now 5400 give a deadline of min(31000,
    // 6000) = 6000. At 31000 with media at 30900, the session moves to Join with deadline 31900.
    if (s.state == State::Join) {
        s.deadline = latest + kMediaSilenceMs;
    } else if (now - s.unicastStart >= kMaxUnicastMs) {
        s.state = State::Join;
        s.deadline = latest + kMediaSilenceMs;
    } else {
        s.deadline = std::min(s.unicastStart + kMaxUnicastMs, latest + kMediaSilenceMs);
    }
}

void on_multicast_packet(FccSession& s, std::optional<uint16_t> sequence, DatagramList& out) {
    // The sequence-bearing stop goes at most once and leaves the state as it is; it is skipped
    // before start and after any stop.
    if (s.state == State::Created || s.stopSent) return;
    out.push_back({stop_packet(s, sequence), s.current, false});
    s.stopSent = true;
}

void finish(FccSession& s, DatagramList& out) {
    // A session that was never started sent no request, so it ends without a stop.
    if (s.state == State::Created) {
        s.state = State::Multicast;
        s.deadline = -1;
        return;
    }
    queue_stop(s, out);
}

bool recently_silent(const Endpoint& server, int64_t now) {
    SilentList& list = silent_list();
    std::lock_guard lock(list.mutex);
    for (const SilentServer& entry : list.entries) {
        // A time before the mark, from a clock that went back, does not count. Expired entries
        // stay in the list until they are evicted or forgotten.
        if (entry.server == server) return now >= entry.since && now - entry.since < kSilentServerMs;
    }
    return false;
}

void forget_silent(const Endpoint& server) {
    SilentList& list = silent_list();
    std::lock_guard lock(list.mutex);
    std::erase_if(list.entries, [&](const SilentServer& entry) { return entry.server == server; });
}

void mark_silent(const Endpoint& server, int64_t now) {
    SilentList& list = silent_list();
    std::lock_guard lock(list.mutex);
    // Marking again moves the server to the end with the new time; at 16 entries the oldest is
    // dropped first.
    std::erase_if(list.entries, [&](const SilentServer& entry) { return entry.server == server; });
    if (list.entries.size() >= kMaxSilentServers) list.entries.erase(list.entries.begin());
    list.entries.push_back({server, now});
}

std::vector<SilentServer> silent_servers() {
    SilentList& list = silent_list();
    std::lock_guard lock(list.mutex);
    return list.entries;
}

void clear_silent_servers() {
    SilentList& list = silent_list();
    std::lock_guard lock(list.mutex);
    list.entries.clear();
}

}  // namespace fcc
