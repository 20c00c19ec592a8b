// RTSP 1.0 pull client over a connection the caller carries: requests, responses, Basic and
// Digest authentication, SDP tracks, and RTP over TCP interleaved or UDP.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/textutil.h"
#include "demux/frame.h"
#include "demux/ts.h"
#include "demux/video.h"

namespace rtsp {

enum class State : uint8_t { Negotiating = 0, Playing = 1, Ended = 2, Failed = 3, Redirect = 4, NeedsUdpPorts = 5 };
enum class TransportMode : uint8_t { Tcp = 0, Mp2tTcp = 1, Udp = 2 };
enum class RequestKind : uint8_t { Describe = 0, Setup = 1, Play = 2, Ignored = 3, None = 4 };
enum class Codec : uint8_t { H264 = 0, H265 = 1, H265Donl = 2, AacGeneric = 3, AacLatm = 4, Mpa = 5, G711 = 6, Mp2t = 7 };

struct Track {
    bool timeBasePresent = false;
    uint64_t timeBase = 0;
    std::string control;
    std::vector<std::vector<uint8_t>> parameterSets;
    std::vector<uint8_t> codecConfig;
    bool lastTimestampKnown = false;
    uint32_t lastTimestamp = 0;
    int64_t wrapCount = 0;
    bool sequenceKnown = false;
    uint16_t expectedSequence = 0;
    Codec codec = Codec::H264;
    bool aLaw = false;
    uint32_t sizeLength = 0;   // AAC AU-size bits; G.711 channel count
    uint32_t indexLength = 0;
    uint32_t clockRate = 90000;
    uint16_t clientPort = 0;
    uint8_t interleavedChannel = 0;
};

struct Transport {
    uint16_t clientPort = 0;
    uint16_t serverRtpPort = 0;
    uint16_t serverRtcpPort = 0;
    std::string source;
};

// Packets that arrived over UDP ahead of the one expected, waiting to be put back in order.
struct ReorderSlot {
    uint16_t sequence = 0;
    std::vector<uint8_t> packet;
};

struct Session {
    video::AccessUnitBuilder builder;
    bool accessUnitOpen = false;
    int64_t accessUnitTime = 0;
    bool fragmentOpen = false;
    uint64_t fragmentStart = 0;
    uint32_t pendingCseq = 0;
    RequestKind pendingKind = RequestKind::None;
    uint64_t pendingTrack = 0;
    std::string errorText;
    std::string redirectLocation;
    std::string requestUrl;
    std::string baseUrl;
    std::string user;
    std::string password;
    std::string sessionId;
    std::vector<Track> tracks;
    std::vector<uint8_t> input;
    std::vector<uint8_t> output;
    FrameQueue frames;
    std::vector<uint8_t> accessUnit;
    std::vector<std::pair<size_t, size_t>> nalList;
    std::string serverKey;
    std::vector<Transport> udpTransports;
    std::vector<uint8_t> heldUdp;
    std::optional<std::string> digestRealm;
    std::string digestNonce;
    std::string digestOpaque;
    bool digestQopAuth = false;
    int64_t sessionTimeoutMs = 60000;
    int64_t lastRequestMs = 0;
    int64_t keepaliveClockMs = 0;
    std::unique_ptr<ts::TsDemuxer> innerTs;
    uint64_t packets = 0;
    uint64_t sequenceGaps = 0;
    uint64_t syncLosses = 0;
    uint32_t audioTracks = 0;
    uint16_t videoPid = 0;
    uint16_t audioPid = 0;
    uint8_t unplayableVideoType = 0;
    uint32_t authAttempts = 0;
    uint32_t cseq = 0;
    bool basicChosen = false;
    bool builderOption = false;
    bool mpeg2Playable = false;
    bool accessUnitDamaged = false;
    bool udpAllowed = false;
    bool udpAbandoned = false;
    TransportMode mode = TransportMode::Tcp;
    State state = State::Negotiating;
    uint8_t avsMode = 0;
    // UDP reorder window, one per track.
    std::vector<std::vector<ReorderSlot>> reorder;
};

std::optional<Session> session_new(std::string_view url);

// Input step of the connection pump: bytes received on the TCP connection.
void feed(Session& session, std::span<const uint8_t> bytes);
void feed_udp(Session& session, std::span<const uint8_t> batch);
void keepalive(Session& session, int64_t clockMs);
void teardown(Session& session);
// Hands over the caller's RTP ports while the session waits for them.
void setup_play(Session& session, std::span<const uint16_t> ports);
// Enters UDP mode before the first SETUP when the server is known to need it (or always).
void allow_udp(Session& session);
void prefer_udp(Session& session);

void send_request(Session& session, std::string_view method, const std::string& url,
                  std::string_view extraHeader, RequestKind kind, uint64_t track);
void send_step(Session& session, int step, uint64_t track);
void handle_response(Session& session, std::string_view header, std::string_view body);
void fail(Session& session, std::string_view message);
bool try_next_transport(Session& session, uint32_t status);
void mark_server_udp(const std::string& key, bool add);
bool server_needs_udp(const std::string& key);
// For tests: the process-wide list of servers that refused TCP, oldest first.
std::vector<std::string> udp_server_list();
bool apply_challenge(Session& session, std::string_view header);

// SDP: replaces the track list from a DESCRIBE body.
void read_sdp(Session& session, std::string_view sdp);

// RTP.
void handle_rtp(Session& session, size_t track, std::span<const uint8_t> packet);
void finish_access_unit(Session& session);
void truncate_access_unit(Session& session, size_t offset);
// Ends the input: completes what is gathered and flushes held frames.
void finish(Session& session);

// Text helpers.
std::optional<std::string> header_value(std::string_view header, std::string_view name);
std::optional<std::string> transport_param(std::string_view value, std::string_view prefix);
std::optional<uint8_t> parse_interleaved(std::string_view text);
std::vector<uint16_t> parse_port_list(std::string_view text);
std::optional<uint16_t> next_port(std::string_view text);
std::string percent_decode(std::string_view text);
std::string md5_hex(std::string_view text);
std::string base64_encode(std::string_view bytes);
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text);
std::optional<std::vector<uint8_t>> parse_hex(std::string_view text);
std::optional<std::string> param_value(std::string_view text, std::string_view name, char separator);
std::vector<std::vector<uint8_t>> h265_sprop_units(std::string_view fmtp);
std::string join_url(const std::string& base, const std::string& reference);
bool is_absolute_url(std::string_view text);
std::string_view trim(std::string_view text);
using textutil::parse_unsigned;

}  // namespace rtsp
