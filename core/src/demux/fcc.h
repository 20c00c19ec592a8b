// Multicast channels and fast channel change: the "udp://" / "rtp://" source text, the RTCP
// feedback packets of the two server dialects, and the state machine of one channel start.
// Nothing here touches the network or a clock: the caller reports events with its own
// monotonic time and sends the datagrams each event queues.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fcc {

using Bytes = std::span<const uint8_t>;

// IPv4 addresses are kept as host-order numbers; packets carry them in network order.
struct Endpoint {
    uint32_t address = 0;
    uint16_t port = 0;
    bool operator==(const Endpoint&) const = default;
};

struct MulticastSource {
    uint32_t group = 0;  // 0.0.0.0 when the text names no host
    uint16_t groupPort = 0;
    std::optional<uint32_t> source;  // source-specific multicast
    std::optional<Endpoint> server;  // the FCC server
    bool huawei = false;             // false: the telecom dialect
};

struct ParsedSource {
    MulticastSource source;
    std::string_view error;  // the user's message; empty when the text was read
    bool ok() const { return error.empty(); }
};

// One datagram to send. media: from the socket the media arrives on; else from the socket
// that talks to the FCC server.
struct Datagram {
    std::vector<uint8_t> bytes;
    Endpoint to;
    bool media = false;
};
using DatagramList = std::vector<Datagram>;

enum class State : uint8_t { Created = 0, Requested = 1, Accepted = 2, Unicast = 3, Join = 4, Multicast = 5 };

enum class ReplyResult : uint8_t { Accepted, Refused, Redirect, Nothing };

inline constexpr int64_t kReplyWaitMs = 200;
inline constexpr int64_t kMediaSilenceMs = 1000;
inline constexpr int64_t kMaxUnicastMs = 30000;
inline constexpr uint8_t kMaxRedirects = 5;
// A server that did not answer is skipped for this long, and at most this many are remembered.
inline constexpr int64_t kSilentServerMs = 600000;
inline constexpr size_t kMaxSilentServers = 16;

bool is_multicast(uint32_t address);

// ---- Source text -------------------------------------------------------------------------

ParsedSource parse_multicast_source(std::string_view text);
// {"host","port","source","multicast","fcc","huawei"} of a parsed text.
std::string profile_json(const MulticastSource& source);
std::string dotted(uint32_t address);

}  // namespace fcc

// One channel start through fast channel change (a plain record: no owned memory).
struct FccSession {
    int64_t deadline = -1;      // caller's milliseconds, -1 for none
    int64_t unicastStart = -1;  // time of the first unicast media
    uint32_t group = 0;
    uint32_t localAddress = 0;
    uint16_t groupPort = 0;
    fcc::Endpoint configured;  // the server of the source text; never changed
    fcc::Endpoint current;     // where requests and stops go; replies move it
    uint16_t mediaPort = 0;    // the server's media port, 0 until a reply names one
    uint16_t localPort = 0;
    uint8_t redirectCount = 0;
    fcc::State state = fcc::State::Created;
    bool huawei = false;
    bool heard = false;  // the server sent a control packet or unicast media
    bool stopSent = false;
};

namespace fcc {

// A session for a parsed source that names a server.
FccSession new_session(const MulticastSource& source, const Endpoint& server);

// ---- Packets and replies ----------------------------------------------------------------

// Queues the dialect's request to the current server: state 1, deadline now + 200.
void queue_request(FccSession& session, int64_t now, DatagramList& out);
// Queues the plain stop unless a stop was sent: state 5, no deadline.
void queue_stop(FccSession& session, DatagramList& out);
// The stop packet: plain, or (with a sequence number) the one sent when multicast arrives.
std::vector<uint8_t> stop_packet(const FccSession& session, std::optional<uint16_t> multicastSequence);
ReplyResult on_huawei_reply(FccSession& session, Bytes packet, DatagramList& out);
ReplyResult on_standard_reply(FccSession& session, Bytes packet, DatagramList& out);
// {"state":name,"deadline":n,"send":[{"to","media","data"},...]}.
std::string actions_json(std::string_view stateName, int64_t deadline, const DatagramList& datagrams);
std::string_view state_name(State state);
// The action answer of the session's state after an event that queued these datagrams.
std::string answer(const FccSession& session, const DatagramList& datagrams);

// ---- Events of one channel start ---------------------------------------------------------

void start(FccSession& session, int64_t now, uint16_t localPort, std::string_view localAddress, DatagramList& out);
void on_control_packet(FccSession& session, int64_t now, Bytes packet, DatagramList& out);
void on_unicast_media(FccSession& session, int64_t now);
void tick(FccSession& session, int64_t now, int64_t lastMediaTime, DatagramList& out);
void on_multicast_packet(FccSession& session, std::optional<uint16_t> sequence, DatagramList& out);
void finish(FccSession& session, DatagramList& out);

// ---- Servers that recently did not answer (process-wide, under a mutex) --------------------

bool recently_silent(const Endpoint& server, int64_t now);
void forget_silent(const Endpoint& server);
void mark_silent(const Endpoint& server, int64_t now);
struct SilentServer {
    Endpoint server;
    int64_t since = 0;
};
// For tests: the list, oldest first, and a way to empty it.
std::vector<SilentServer> silent_servers();
void clear_silent_servers();

}  // namespace fcc
