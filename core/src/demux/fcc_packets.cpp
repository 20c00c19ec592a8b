// The RTCP feedback packets of fast channel change: requests, stops and punch packets the
// client sends, and the server replies of the huawei and telecom dialects.
#include <string>

#include "base/textutil.h"
#include "demux/fcc.h"

namespace fcc {
namespace {

constexpr uint8_t kFeedbackType = 205;  // RTCP transport-layer feedback

// Big-endian writers; the vector must already be long enough, as feedback_packet sizes it.
void put16(std::vector<uint8_t>& out, size_t at, uint32_t value) {
    out[at] = uint8_t(value >> 8);
    out[at + 1] = uint8_t(value);
}

void put32(std::vector<uint8_t>& out, size_t at, uint32_t value) {
    put16(out, at, value >> 16);
    put16(out, at + 2, value);
}

// Big-endian readers; callers check the packet length before reading.
uint16_t get16(Bytes bytes, size_t at) { return uint16_t(bytes[at] << 8 | bytes[at + 1]); }

uint32_t get32(Bytes bytes, size_t at) { return uint32_t(get16(bytes, at)) << 16 | get16(bytes, at + 2); }

// The common head: version 2 with the format, type 205, length in words minus one, SSRC 0,
// then the group address.
std::vector<uint8_t> feedback_packet(size_t size, uint8_t format, uint32_t group) {
    // size must be a multiple of 4, since the length field is words minus one: 32 bytes give 7.
    // Bytes 4 to 7 stay zero as the sender SSRC and bytes 8 to 11 hold the group.
    std::vector<uint8_t> packet(size, 0);
    packet[0] = uint8_t(0x80 | format);
    packet[1] = kFeedbackType;
    put16(packet, 2, uint32_t(size / 4 - 1));
    put32(packet, 8, group);
    return packet;
}

// The huawei request is 32 bytes of format 5 and carries the client's own address and port; the
// telecom request is 40 bytes of format 2 and carries the local port, group port and group.
std::vector<uint8_t> request_packet(const FccSession& s) {
    if (s.huawei) {
        std::vector<uint8_t> packet = feedback_packet(32, 5, s.group);
        put32(packet, 20, s.localAddress);
        put16(packet, 24, s.localPort);
        packet[26] = 0x80;
        packet[28] = 0x20;
        return packet;
    }
    std::vector<uint8_t> packet = feedback_packet(40, 2, s.group);
    put16(packet, 16, s.localPort);
    put16(packet, 18, s.groupPort);
    put32(packet, 20, s.group);
    return packet;
}

// A reply may move every later packet of the client to the address it names. Loopback,
// broadcast and multicast targets would turn the client against itself or its network, so
// such a reply is refused.
bool safe_target(uint32_t address) {
    // Addresses are in host order, so the top byte is the first dotted number and 127 there means
    // loopback.
    const bool loopback = (address >> 24) == 127;
    const bool broadcast = address == 0xFFFFFFFF;
    return !loopback && !broadcast && !is_multicast(address);
}

// A redirect to (address, port), each 0 meaning unchanged. A repeated redirect that leaves
// the address where it is changes nothing.
ReplyResult redirect(FccSession& s, uint32_t address, uint16_t port) {
    // An address of 0 keeps the current one. After one redirect has been counted, a redirect to
    // the current address answers Nothing, so a server cannot keep the client re-requesting the
    // same place; the first redirect is always followed. The port changes only on an accepted
    // redirect.
    if (address != 0 && !safe_target(address)) return ReplyResult::Refused;
    const uint32_t target = address != 0 ? address : s.current.address;
    if (s.redirectCount >= 1 && target == s.current.address) return ReplyResult::Nothing;
    s.current.address = target;
    if (port != 0) s.current.port = port;
    return ReplyResult::Redirect;
}

}  // namespace

std::vector<uint8_t> stop_packet(const FccSession& s, std::optional<uint16_t> multicastSequence) {
    // The stop is 16 bytes; its format and the byte at 12 differ by dialect and by whether
    // multicast has arrived. The sequence field is the first multicast sequence plus 2, wrapping
    // in 16 bits, so 65535 gives 1.
    std::vector<uint8_t> packet = feedback_packet(16, s.huawei ? 9 : 5, s.group);
    if (multicastSequence) {
        packet[12] = s.huawei ? 1 : 0;
        put16(packet, 14, uint16_t(*multicastSequence + 2));
    } else {
        packet[12] = s.huawei ? 2 : 1;
    }
    return packet;
}

void queue_request(FccSession& s, int64_t now, DatagramList& out) {
    // Requests leave from the control socket (media false) for the current server, which a
    // redirect may have moved.
    out.push_back({request_packet(s), s.current, false});
    s.state = State::Requested;
    s.deadline = now + kReplyWaitMs;
}

void queue_stop(FccSession& s, DatagramList& out) {
    // The stop packet goes at most once per session, but the state always moves to Multicast and
    // the deadline is cleared, so repeated calls only repeat the state change.
    if (!s.stopSent) {
        out.push_back({stop_packet(s, std::nullopt), s.current, false});
        s.stopSent = true;
    }
    s.state = State::Multicast;
    s.deadline = -1;
}

ReplyResult on_huawei_reply(FccSession& s, Bytes packet, DatagramList& out) {
    // Packets of 15 bytes or less are ignored rather than refused, since they cannot hold the
    // result code at bytes 14 and 15.
    if (packet.size() <= 15) return ReplyResult::Nothing;
    if (packet[12] != 1) return ReplyResult::Refused;
    const uint16_t code = get16(packet, 14);
    // Short replies have no address or port; they are accepted only with code 2 and at least 24
    // bytes.
    if (packet.size() < 36) return code == 2 && packet.size() >= 24 ? ReplyResult::Accepted : ReplyResult::Refused;
    const uint16_t port = get16(packet, 26);
    const uint32_t address = get32(packet, 32);
    if (code == 3) return redirect(s, address, port);
    if (code != 2) return ReplyResult::Refused;
    const uint32_t token = get32(packet, 28);
    // Without the flag bit at byte 24, or with a zero token at bytes 28 to 31, the reply is
    // accepted with no punch packet and the server endpoint is left as it was.
    if (!(packet[24] & 0x20) || token == 0) return ReplyResult::Accepted;
    if (address != 0) {
        if (!safe_target(address)) return ReplyResult::Refused;
        s.current.address = address;
    }
    if (port != 0) s.mediaPort = port;
    // The punch packet opens the client's media port towards the server.
    std::vector<uint8_t> punch{0x00, 0x03, 0x00, 0x00};
    // The punch ends with the 4 token bytes copied from the reply. It leaves from the media socket
    // for the media port, or for the control port when no reply has named a media port.
    punch.insert(punch.end(), packet.begin() + 28, packet.begin() + 32);
    out.push_back({std::move(punch), {s.current.address, s.mediaPort != 0 ? s.mediaPort : s.current.port}, true});
    return ReplyResult::Accepted;
}

ReplyResult on_standard_reply(FccSession& s, Bytes packet, DatagramList& out) {
    // Telecom replies need at least 36 bytes. Byte 12 must be 0 and byte 13 is the kind (3
    // redirect, 2 accept); the port is at 14, the media port at 16 and the address at 20.
    if (packet.size() <= 35) return ReplyResult::Nothing;
    if (packet[12] != 0) return ReplyResult::Refused;
    const uint8_t kind = packet[13];
    const uint16_t port = get16(packet, 14);
    const uint32_t address = get32(packet, 20);
    if (kind == 3) return redirect(s, address, port);
    if (kind != 2) return ReplyResult::Refused;
    if (address != 0 && !safe_target(address)) return ReplyResult::Refused;
    const bool moved = address != 0 && address != s.current.address;
    if (address != 0) s.current.address = address;
    if (port != 0) s.current.port = port;
    const uint16_t mediaPort = get16(packet, 16);
    // An empty datagram goes to the media port only when that port is new or the server moved, and
    // a second one goes to the control endpoint on a move. A repeated identical reply queues
    // nothing.
    if (mediaPort != 0 && (mediaPort != s.mediaPort || moved)) {
        s.mediaPort = mediaPort;
        out.push_back({{}, {s.current.address, mediaPort}, false});
    }
    if (moved) out.push_back({{}, s.current, false});
    return ReplyResult::Accepted;
}

std::string_view state_name(State state) {
    // Created, Requested and Accepted all report wait.
    switch (state) {
        case State::Unicast:
            return "unicast";
        case State::Join:
            return "join";
        case State::Multicast:
            return "multicast";
        default:
            return "wait";
    }
}

std::string actions_json(std::string_view stateName, int64_t deadline, const DatagramList& datagrams) {
    // Nothing is escaped, since state names, numbers, dotted addresses and lowercase hex need
    // none. A deadline of -1 is written as -1.
    std::string out = "{\"state\":\"";
    out += stateName;
    out += "\",\"deadline\":" + std::to_string(deadline) + ",\"send\":[";
    for (size_t i = 0; i < datagrams.size(); ++i) {
        const Datagram& d = datagrams[i];
        if (i) out += ',';
        out += "{\"to\":\"" + dotted(d.to.address) + ':' + std::to_string(d.to.port) + "\",\"media\":";
        out += d.media ? "true" : "false";
        out += ",\"data\":\"" +
               textutil::hex_lower(std::string_view(reinterpret_cast<const char*>(d.bytes.data()), d.bytes.size())) +
               "\"}";
    }
    out += "]}";
    return out;
}

std::string answer(const FccSession& s, const DatagramList& datagrams) {
    return actions_json(state_name(s.state), s.deadline, datagrams);
}

}  // namespace fcc
