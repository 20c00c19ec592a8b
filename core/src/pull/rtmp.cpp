/*
 * Client side of an RTMP play session as a byte-in, byte-out machine that never touches a socket.
 * session_new parses the address and queues C0 and C1 in output; feed appends received bytes,
 * finishes the handshake by echoing S1, then parse_chunks reassembles messages per chunk stream
 * and dispatch acts on them. Commands follow connect, createStream, play, keyed by transaction ids
 * 1 and 2, and media goes to the flv tag handlers on s.media. All replies are appended to s.output
 * for the caller to send; Failed and Ended are final.
 */
#include "pull/rtmp.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/bits.h"
#include "base/textutil.h"

namespace rtmp {
namespace {

constexpr size_t kHandshakeBlock = 1536;
// All three server blocks must be present before anything past the handshake is parsed.
constexpr size_t kServerHandshake = 1 + 2 * kHandshakeBlock;  // S0, S1, S2
constexpr uint32_t kMaxMessageLength = 8 * 1024 * 1024;
constexpr uint64_t kMaxChunkSize = 8 * 1024 * 1024;
// Cap on distinct chunk stream ids one session may use; one more fails the session.
constexpr size_t kMaxChunkStreams = 64;
// A message buffer larger than this is released after use instead of kept for the next one.
constexpr size_t kKeepBufferBytes = 1024 * 1024;
// Announced right after the handshake and used for every later outgoing message.
constexpr uint32_t kOutgoingChunkSize = 4096;

using bits::be24;
using bits::be32;

void put_be32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// Seeds the xorshift filler for C1; the low bit is set because a zero state would give only zero
// bytes, and a clock before the epoch gets a fixed nonzero seed.
uint64_t handshake_seed() {
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch).count();
    if (ns < 0) return 0x9E3779B9;
    return static_cast<uint64_t>(ns) | 1;
}

// Transitions out of Failed or Ended are ignored.
void set_state(Session& s, State state) {
    if (s.state == State::Failed || s.state == State::Ended) return;
    s.state = state;
}

// Control messages go on chunk stream 2 with message stream 0.
void send_control(Session& s, uint8_t typeId, std::vector<uint8_t> payload) {
    send_message(s, 2, typeId, 0, payload);
}

// Set Chunk Size goes first so connect and everything after it is chunked at kOutgoingChunkSize;
// connect uses transaction id 1, which on_command waits for.
void on_handshake_done(Session& s) {
    std::vector<uint8_t> chunkSize;
    put_be32(chunkSize, kOutgoingChunkSize);
    send_control(s, 1, chunkSize);
    AmfObject connect;
    connect.properties.emplace_back("app", amf_string(s.app));
    connect.properties.emplace_back("flashVer", amf_string("LNX 9,0,124,2"));
    connect.properties.emplace_back("tcUrl", amf_string(s.tcUrl));
    connect.properties.emplace_back("fpad", amf_bool(false));
    connect.properties.emplace_back("capabilities", amf_number(15));
    connect.properties.emplace_back("audioCodecs", amf_number(4071));
    connect.properties.emplace_back("videoCodecs", amf_number(252));
    connect.properties.emplace_back("videoFunction", amf_number(1));
    connect.properties.emplace_back("fourCcList",
                                    AmfValue{AmfArray{{amf_string("hvc1"), amf_string("avc1")}}});
    send_command(s, 0, "connect", {AmfValue{std::move(connect)}}, 1);
}

// Splits an aggregate message into FLV tags: an 11-byte header (type in the low five bits, 24-bit
// size, 24-bit timestamp with an upper byte at offset 7), the body, then a 4-byte back pointer.
// The first tag takes the aggregate's timestamp, the rest keep their offset from it. Example:
// aggregate 5000 with tags at 100 and 140 gives 5000 and 5040.
void on_aggregate(Session& s, uint32_t aggregateTimestamp, std::span<const uint8_t> body) {
    size_t pos = 0;
    bool first = true;
    uint32_t firstTimestamp = 0;
    while (body.size() - pos >= 11) {
        const uint8_t* h = &body[pos];
        const uint8_t type = h[0] & 0x1F;
        const uint32_t size = be24(h + 1);
        const uint32_t tagTimestamp = (uint32_t{h[7]} << 24) | be24(h + 4);
        // A tag claiming more bytes than remain ends the walk; earlier tags are already delivered.
        if (body.size() - pos - 11 < size) break;
        if (first) firstTimestamp = tagTimestamp;
        const uint32_t timestamp = first ? aggregateTimestamp : tagTimestamp - firstTimestamp + aggregateTimestamp;
        first = false;
        const auto sub = body.subspan(pos + 11, size);
        if (type == 8) flv::audio_tag(s.media, timestamp, sub);
        if (type == 9) flv::video_tag(s.media, timestamp, sub);
        pos += 11 + size;
        // A short or missing final back pointer is tolerated.
        pos += std::min<size_t>(4, body.size() - pos);  // back pointer
    }
}

// Acts on a complete message by its RTMP type id: control messages change session settings or
// queue replies, media goes to the flv handlers, commands to on_command.
void dispatch(Session& s, ChunkStream& cs, std::span<const uint8_t> m) {
    switch (cs.typeId) {
        case 1:
            if (m.size() >= 4) {
                // The top bit is masked off, zero becomes 1, and values at or above kMaxChunkSize
                // become kMaxChunkSize.
                uint64_t size = be32(m.data()) & 0x7FFFFFFF;
                if (size == 0) size = 1;
                if (size > kMaxChunkSize - 1) size = kMaxChunkSize;
                s.incomingChunkSize = size;
            }
            break;
        case 2:
            if (m.size() >= 4) {
                // Abort drops the partly gathered message of the named chunk stream.
                auto it = s.chunkStreams.find(be32(m.data()));
                if (it != s.chunkStreams.end()) it->second.message.clear();
            }
            break;
        case 4:
            if (m.size() >= 2) {
                const unsigned event = (unsigned{m[0]} << 8) | m[1];
                // User control event 1 ends the session; event 6 is answered with event 7 echoing
                // its four-byte value.
                if (event == 1) set_state(s, State::Ended);
                if (event == 6 && m.size() >= 6) send_control(s, 4, {0x00, 0x07, m[2], m[3], m[4], m[5]});
            }
            break;
        case 5:
            if (m.size() >= 4) s.windowAckSize = be32(m.data());
            break;
        case 6:
            // The peer bandwidth value is echoed back as a window acknowledgement size.
            if (m.size() >= 4) send_control(s, 5, {m[0], m[1], m[2], m[3]});
            break;
        case 8:
            ++s.media.tags;
            flv::audio_tag(s.media, cs.timestamp, m);
            break;
        case 9:
            ++s.media.tags;
            flv::video_tag(s.media, cs.timestamp, m);
            break;
        case 17:
            // For type 17 the first byte is skipped and the rest read as AMF0.
            if (!m.empty()) on_command(s, m.subspan(1));
            break;
        case 20:
            on_command(s, m);
            break;
        case 22:
            if (m.size() >= 11) on_aggregate(s, cs.timestamp, m);
            break;
        default:
            break;
    }
}

// Parses as many whole chunks as the receive buffer holds; answers the bytes consumed.
size_t parse_chunks(Session& s, size_t pos) {
    auto& in = s.input;
    while (s.state != State::Ended && s.state != State::Failed) {
        size_t p = pos;
        // pos only advances past whole chunks, so any break leaves a partial chunk's bytes for the
        // next feed.
        if (p >= in.size()) break;
        const unsigned fmt = in[p] >> 6;
        uint32_t csid = in[p] & 0x3F;
        ++p;
        // Ids 0 and 1 in the first byte mean one or two extra id bytes, the second little-endian,
        // offset by 64. Example: 0x40 then 0x05 gives fmt 1 and id 69.
        if (csid == 0) {
            if (in.size() - p < 1) break;
            csid = 64 + in[p];
            p += 1;
        } else if (csid == 1) {
            if (in.size() - p < 2) break;
            csid = 64 + in[p] + (uint32_t{in[p + 1]} << 8);
            p += 2;
        }
        // Header length by fmt: 0 is full, 1 omits the stream id, 2 carries only a timestamp, 3
        // nothing.
        static constexpr size_t kHeaderSize[4] = {11, 7, 3, 0};
        if (in.size() - p < kHeaderSize[fmt]) break;
        auto found = s.chunkStreams.find(csid);
        if (found == s.chunkStreams.end()) {
            if (s.chunkStreams.size() >= kMaxChunkStreams) {
                fail(s, "RTMP 数据异常");
                break;
            }
            found = s.chunkStreams.emplace(csid, ChunkStream{}).first;
            found->second.id = csid;
        }
        ChunkStream& cs = found->second;
        // Work on a copy so a chunk that is not wholly here leaves the stream untouched.
        uint32_t timestampField = 0;
        uint32_t length = cs.messageLength;
        uint8_t typeId = cs.typeId;
        bool extended = cs.extendedTimestamp;
        const uint8_t* h = &in[p];
        // fmt 0 to 2 carry a timestamp or delta where 0xFFFFFF means a 32-bit value follows; fmt 3
        // inherits the stream's last extended flag and then also reads those four bytes.
        if (fmt <= 2) {
            timestampField = be24(h);
            extended = timestampField == 0xFFFFFF;
        }
        if (fmt <= 1) {
            length = be24(h + 3);
            typeId = h[6];
        }
        p += kHeaderSize[fmt];
        if (extended) {
            if (in.size() - p < 4) break;
            timestampField = be32(&in[p]);
            p += 4;
        }
        if (length > kMaxMessageLength) {
            fail(s, "RTMP 消息过大");
            break;
        }
        const size_t gathered = cs.message.size();
        // A chunk carries at most incomingChunkSize bytes of what the message still lacks; a
        // zero-length message takes none and is dispatched at once.
        const size_t payload = std::min<uint64_t>(s.incomingChunkSize, length > gathered ? length - gathered : 0);
        if (in.size() - p < payload) break;
        // The chunk is complete: commit its header.
        if (fmt == 0) std::copy(h + 7, h + 11, cs.messageStreamId);
        cs.messageLength = length;
        cs.typeId = typeId;
        cs.extendedTimestamp = extended;
        // Timestamps change only on a chunk that starts a message: fmt 0 sets an absolute time,
        // fmt 1 and 2 add a new delta, fmt 3 adds the previous delta again.
        if (gathered == 0) {
            if (fmt == 0) {
                cs.timestamp = cs.timestampDelta = timestampField;
            } else if (fmt == 3) {
                cs.timestamp += cs.timestampDelta;
            } else {
                cs.timestampDelta = timestampField;
                cs.timestamp += timestampField;
            }
        }
        cs.message.insert(cs.message.end(), in.begin() + static_cast<std::ptrdiff_t>(p),
                          in.begin() + static_cast<std::ptrdiff_t>(p + payload));
        p += payload;
        pos = p;
        if (cs.message.size() >= cs.messageLength) {
            // The buffer is moved out before dispatch so the stream starts empty; buffers no
            // larger than kKeepBufferBytes are handed back afterwards to save reallocation.
            std::vector<uint8_t> message = std::move(cs.message);
            cs.message.clear();
            dispatch(s, cs, message);
            // The chunk stream map may have changed only by insertion; cs stays valid.
            if (message.capacity() <= kKeepBufferBytes) {
                message.clear();
                cs.message = std::move(message);
            }
        }
    }
    return pos;
}

}  // namespace

std::optional<Session> session_new(std::string_view address) {
    size_t schemeLength;
    std::string scheme;
    if (textutil::starts_with_ci(address, "rtmp://")) {
        schemeLength = 7;
        scheme = "rtmp";
    } else if (textutil::starts_with_ci(address, "rtmps://")) {
        schemeLength = 8;
        scheme = "rtmps";
    } else {
        return std::nullopt;
    }
    const std::string_view rest = address.substr(schemeLength);
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view authority = rest.substr(0, slash);
    const std::string_view remainder = rest.substr(slash + 1);
    const size_t appEnd = remainder.find('/');
    if (appEnd == std::string_view::npos) return std::nullopt;
    const std::string_view app = remainder.substr(0, appEnd);
    const std::string_view stream = remainder.substr(appEnd + 1);
    if (authority.empty() || app.empty() || stream.empty()) return std::nullopt;

    Session s;
    s.app = app;
    s.streamName = stream;
    s.tcUrl = scheme + "://" + std::string(authority) + "/" + std::string(app);
    s.output.reserve(1 + kHandshakeBlock);
    s.output.push_back(0x03);
    s.output.insert(s.output.end(), 8, 0);
    uint64_t state = handshake_seed();
    for (size_t i = 8; i < kHandshakeBlock; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        s.output.push_back(static_cast<uint8_t>(state));
        state ^= state << 17;
    }
    return s;
}

// Keeps the first error; later failures leave errorText unchanged.
void fail(Session& s, std::string_view text) {
    if (s.state == State::Failed) return;
    s.state = State::Failed;
    s.errorText = text;
}

// Writes a type 0 header with timestamp 0, then the payload in chunks, each continuation led by a
// type 3 basic header; only the low six bits of the chunk stream id fit this one-byte basic
// header.
void send_message(Session& s, uint32_t chunkStreamId, uint8_t typeId, uint32_t messageStreamId,
                  std::span<const uint8_t> payload) {
    auto& out = s.output;
    const auto basic = static_cast<uint8_t>(chunkStreamId & 0x3F);
    const auto length = static_cast<uint32_t>(payload.size());
    out.insert(out.end(), {basic, 0, 0, 0, static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 8),
                           static_cast<uint8_t>(length), typeId});
    // The message stream id is written little-endian, unlike the other header fields.
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(messageStreamId >> shift));
    // Set Chunk Size itself is chunked at 128 bytes, since the server switches only after reading
    // it.
    const size_t chunk = typeId == 1 ? 128 : kOutgoingChunkSize;
    for (size_t pos = 0; pos < payload.size(); pos += chunk) {
        if (pos) out.push_back(static_cast<uint8_t>(0xC0 | basic));
        const size_t n = std::min(chunk, payload.size() - pos);
        out.insert(out.end(), payload.begin() + static_cast<std::ptrdiff_t>(pos),
                   payload.begin() + static_cast<std::ptrdiff_t>(pos + n));
    }
}

void send_command(Session& s, uint32_t messageStreamId, std::string_view name, const std::vector<AmfValue>& arguments,
                  double transactionId) {
    std::vector<uint8_t> payload;
    amf_write(payload, amf_string(std::string(name)));
    amf_write(payload, amf_number(transactionId));
    for (const auto& argument : arguments) amf_write(payload, argument);
    // Commands on a media stream use chunk stream 8, connection-level ones chunk stream 3.
    send_message(s, messageStreamId != 0 ? 8 : 3, 20, messageStreamId, payload);
}

// _result for transaction 1 sends createStream as transaction 2; _result for 2 carries the stream
// id as the fourth value, used for play and for a 3000 ms buffer-length user control.
void on_command(Session& s, std::span<const uint8_t> payload) {
    const auto values = amf_read_all(payload);
    if (values.empty() || !values[0].is_string()) return;
    const std::string& name = std::get<std::string>(values[0].value);
    const double transaction = values.size() > 1 && values[1].is_number() ? std::get<double>(values[1].value) : 0;
    const AmfValue* info = values.size() > 3 ? &values[3] : nullptr;
    if (name == "_result") {
        if (transaction == 1) {
            send_command(s, 0, "createStream", {amf_null()}, 2);
        } else if (transaction == 2) {
            uint32_t streamId = 1;
            if (info && info->is_number()) {
                const double v = std::get<double>(info->value);
                // NaN becomes 0 and other numbers are clamped into the uint32 range, so the cast
                // stays within range.
                streamId = std::isnan(v) ? 0 : static_cast<uint32_t>(std::clamp(v, 0.0, 4294967295.0));
            }
            s.messageStreamId = streamId;
            send_command(s, streamId, "play", {amf_null(), amf_string(s.streamName), amf_number(-2000)}, 0);
            std::vector<uint8_t> bufferLength = {0x00, 0x03};
            put_be32(bufferLength, streamId);
            put_be32(bufferLength, 3000);
            send_control(s, 4, bufferLength);
        }
    } else if (name == "_error") {
        std::string text;
        if (info) {
            if (const AmfValue* d = amf_find_description(*info); d && d->is_string())
                text = std::get<std::string>(d->value);
        }
        // Transaction 1 errors are reported as a refused connection, others as server errors, with
        // the info object's description appended when present.
        fail(s, (transaction == 1 ? "RTMP 连接被拒绝：" : "RTMP 服务器报错：") + text);
    } else if (name == "onStatus") {
        if (!info || !info->is_object()) return;
        const std::string code = info->string_property("code").value_or("");
        const std::string level = info->string_property("level").value_or("");
        // Start or reset means playing; stop, complete or unpublish end the session; not found
        // fails; any other error level fails with its description.
        if (code == "NetStream.Play.Start" || code == "NetStream.Play.Reset") {
            set_state(s, State::Playing);
        } else if (code == "NetStream.Play.Stop" || code == "NetStream.Play.Complete" ||
                   code == "NetStream.Play.UnpublishNotify") {
            set_state(s, State::Ended);
        } else if (code == "NetStream.Play.StreamNotFound") {
            fail(s, "RTMP 流不存在");
        } else if (level == "error") {
            fail(s, "RTMP 播放失败：" + info->string_property("description").value_or(""));
        }
    }
}

// Does nothing once ended or failed. During Handshake it waits for S0, S1 and S2, checks the
// version byte, echoes S1 as C2, sends the connect sequence and parses chunks from just past the
// handshake.
void feed(Session& s, std::span<const uint8_t> bytes) {
    if (s.state == State::Ended || s.state == State::Failed) return;
    s.bytesReceived += bytes.size();
    s.input.insert(s.input.end(), bytes.begin(), bytes.end());
    size_t pos = 0;
    if (s.state == State::Handshake) {
        if (s.input.size() < kServerHandshake) return;
        if (s.input[0] != 0x03) {
            fail(s, "非 RTMP 服务器");
            return;
        }
        s.output.insert(s.output.end(), s.input.begin() + 1, s.input.begin() + 1 + kHandshakeBlock);
        s.state = State::Commands;
        on_handshake_done(s);
        pos = kServerHandshake;
    }
    pos = parse_chunks(s, pos);
    // Consumed bytes are erased from the front; an incomplete chunk stays for the next call.
    s.input.erase(s.input.begin(), s.input.begin() + static_cast<std::ptrdiff_t>(pos));
    // An acknowledgement of the total received so far, cut to 32 bits, goes out once half the
    // server's window has arrived unacknowledged.
    if (s.windowAckSize != 0 && s.bytesReceived - s.bytesAcknowledged >= s.windowAckSize / 2) {
        std::vector<uint8_t> ack;
        put_be32(ack, static_cast<uint32_t>(s.bytesReceived));
        send_control(s, 3, ack);
        s.bytesAcknowledged = s.bytesReceived;
    }
}

}  // namespace rtmp
