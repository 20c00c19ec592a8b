/*
 * Drives a fast channel change for one multicast reception. It opens a signalling socket, or for
 * the two-port dialect a media/signalling port pair, and feeds the core's FCC session with the
 * join, RTCP, the first unicast media, the first multicast packet and deadline ticks. Each core
 * answer is JSON: its "send" packets go out at once, and its "state" and "deadline" steer the
 * loop. Burst payloads are batched to deliver_, while group datagrams wait in pending_ until
 * sequence numbers show where the burst ends. Once done_ is set, finish hands back the group
 * socket. run blocks, polling up to three sockets.
 */
#include "engine/FccPhase.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <nlohmann/json.hpp>

#include "platform/exec/Clock.h"

namespace ob {

namespace {

namespace udp = plat::udp;

// One buffer big enough for any UDP datagram, reused for every read in a drain call.
constexpr size_t kDatagramSize = 65536;
// Past 8 MiB of held group datagrams, the switch to the group is forced.
constexpr size_t kPendingLimit = 8 * 1024 * 1024;
constexpr int kPairTries = 20;
constexpr int kSendRepeats = 3;  // FCC packets travel unacknowledged: each goes out three times

// Deleter for answer strings from the core, which must be released through ffi_free_string.
struct CoreText {
    void operator()(char* text) const { ffi_free_string(text); }
};

// RTP version 2 puts 0x80 to 0xBF in the first byte, after a 12-byte fixed header; the sequence
// number is bytes 2 and 3, big-endian. Example: 80 21 03 E8 gives 1000.
std::optional<int> rtpSequence(std::span<const uint8_t> datagram) {
    if (datagram.size() < 12 || datagram[0] < 0x80 || datagram[0] > 0xBF) return std::nullopt;
    return (datagram[2] << 8) | datagram[3];
}

// (a - b) as a signed 16-bit value: positive when a is newer, across the wrap.
int16_t seqDiff(int a, int b) { return int16_t(uint16_t(a - b)); }
// Shortest distance in either direction: for 2 and 65535, forward is uint16(2 - 65535) = 3, so the
// result is 3, not 65533.
int seqDistance(int a, int b) {
    const int forward = uint16_t(a - b);
    return std::min(forward, 65536 - forward);
}

// RTCP packet types occupy 200 to 211 in the second byte, with the same version bits as RTP.
bool looksLikeRtcp(std::span<const uint8_t> datagram) {
    return datagram.size() >= 8 && datagram[0] >= 0x80 && datagram[0] <= 0xBF && datagram[1] >= 200 && datagram[1] <= 211;
}

// "a.b.c.d:port" split at its last colon; nothing unless both halves are valid.
std::optional<std::pair<in_addr, uint16_t>> hostPort(const std::string& text) {
    // The last colon splits the text, so everything before it must parse as one IPv4 address.
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    const std::string host = text.substr(0, colon), port = text.substr(colon + 1);
    in_addr address{};
    if (::inet_pton(AF_INET, host.c_str(), &address) != 1) return std::nullopt;
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // At most five digits, so stoi cannot overflow; values such as 70000 are rejected next. Port 0
    // is accepted.
    const int value = std::stoi(port);
    if (value > 65535) return std::nullopt;
    return std::pair{address, uint16_t(value)};
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Two hexadecimal digits per byte, up to the first pair that is not one.
std::vector<uint8_t> hexBytes(const std::string& text) {
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    // An odd trailing character is ignored.
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        const int high = hexDigit(text[i]), low = hexDigit(text[i + 1]);
        if (high < 0 || low < 0) break;
        bytes.push_back(uint8_t(high << 4 | low));
    }
    return bytes;
}

std::string dotted(in_addr address) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

}  // namespace

// server_ starts from the source's FCC address when it parses; otherwise it stays zero-initialised
// until the first packet is sent.
FccPhase::FccPhase(FccSession* session, UdpReceiver::Source source, UdpReceiver::Shared& receiver, int64_t idleLimitMs,
                   UdpReceiver::Deliver deliver, int64_t eagerMs, int64_t startMs)
    : session_(session),
      source_(std::move(source)),
      receiver_(receiver),
      idleLimit_(idleLimitMs),
      deliver_(std::move(deliver)),
      eagerMs_(eagerMs),
      lastAny_(startMs),
      t0_(startMs),
      lastDeliver_(startMs) {
    batch_.reserve(UdpReceiver::kBatchReserve);
    if (const auto server = hostPort(source_.fcc)) server_ = server->first;
}

FccPhase::~FccPhase() { leave(); }

// Whole milliseconds of uptime, the same clock as startMs and every now argument.
int64_t FccPhase::now() const { return int64_t(plat::systemClock().uptime() * 1000); }

// Without the dialect flag there is a single signalling socket on an ephemeral port. With it, the
// media socket takes an ephemeral port and signalling needs exactly the next one. Port 0 means the
// lookup failed and 65535 has no next port, so both retry. A busy next port also retries, for up
// to 20 tries, and the unused socket closes as it goes out of scope.
bool FccPhase::openSockets(const udp::Interface& interface) {
    const auto open = [&](uint16_t port) -> std::optional<plat::UniqueFd> {
        auto fd = udp::makeSocket(1 << 20, 0);
        if (!fd) return std::nullopt;
        if (interface.index != 0) udp::bindToInterface(fd->get(), interface);
        if (!udp::bindTo(fd->get(), in_addr{INADDR_ANY}, port)) return std::nullopt;
        return std::move(*fd);
    };
    if (!source_.huawei) {
        auto sig = open(0);
        if (!sig) return false;
        sig_ = std::move(*sig);
        return true;
    }
    // The two-port dialect: media on a port, signalling on the next one.
    for (int attempt = 0; attempt < kPairTries; ++attempt) {
        auto first = open(0);
        if (!first) return false;
        const uint16_t port = udp::localPort(first->get());
        if (port == 0 || port == 65535) continue;
        auto second = open(uint16_t(port + 1));
        if (!second) continue;
        med_ = std::move(*first);
        sig_ = std::move(*second);
        return true;
    }
    return false;
}

// The answer is owned from the first line, so it is freed on every path. parse is called without
// exceptions and yields a discarded value on bad JSON.
std::optional<nlohmann::json> FccPhase::read(char* text) {
    const std::unique_ptr<char, CoreText> answer(text);
    if (!answer) return std::nullopt;
    nlohmann::json object = nlohmann::json::parse(answer.get(), nullptr, false);
    if (object.is_discarded() || !object.is_object()) return std::nullopt;
    sendPackets(object);
    return object;
}

// Each item needs string "to" and "data" and a parseable target; others are skipped. "media": true
// picks the media socket only when one is open. server_ follows each target, even one whose socket
// is closed, so replies are accepted from the latest address.
void FccPhase::sendPackets(const nlohmann::json& answer) {
    const auto list = answer.find("send");
    if (list == answer.end() || !list->is_array()) return;
    for (const auto& item : *list) {
        if (!item.is_object()) continue;
        const auto to = item.find("to"), data = item.find("data");
        if (to == item.end() || data == item.end() || !to->is_string() || !data->is_string()) continue;
        const auto target = hostPort(to->get<std::string>());
        if (!target) continue;
        const auto media = item.find("media");
        const bool fromMedia = media != item.end() && media->is_boolean() && media->get<bool>() && med_.valid();
        const int fd = fromMedia ? med_.get() : sig_.get();
        server_ = target->first;
        if (fd < 0) continue;
        const auto bytes = hexBytes(data->get<std::string>());
        const auto address = udp::ipv4Address(target->first, target->second);
        for (int i = 0; i < kSendRepeats; ++i) udp::sendTo(fd, bytes, address);  // errors change nothing
    }
}

// An answer without "state" counts as "multicast", ending the burst phase; one without an integer
// "deadline" stops the ticks. The group socket opens once, on join or multicast, and an open error
// becomes failure_, which run returns on its next turn.
void FccPhase::apply(char* text, int64_t now) {
    const auto answer = read(text);
    if (!answer) return;
    const nlohmann::json& object = *answer;
    const auto state = object.find("state");
    state_ = state != object.end() && state->is_string() ? state->get<std::string>() : "multicast";
    const auto deadline = object.find("deadline");
    deadline_ = deadline != object.end() && deadline->is_number_integer() ? deadline->get<int64_t>() : -1;
    if ((state_ == "join" || state_ == "multicast") && !mc_.valid()) {
        auto opened = UdpReceiver::openSocket(source_);
        if (auto* fd = std::get_if<plat::UniqueFd>(&opened)) mc_ = std::move(*fd);
        else failure_ = UdpReceiver::Failure::open(std::get<std::string>(opened));
    }
    if (state_ == "multicast") switchToMulticast(now);
}

void FccPhase::tickIfDue(int64_t now) {
    // lastMedia_ stays -1 until the first unicast media arrives, which the core sees on each tick.
    if (deadline_ >= 0 && now >= deadline_) apply(ffi_mcast_tick(session_, now, lastMedia_), now);
}

// Without a usable interface nothing can be received. When the FCC sockets cannot be opened, it
// falls back to a plain group socket with no burst. The join reports the signalling port and the
// interface's address.
std::variant<plat::UniqueFd, UdpReceiver::Failure> FccPhase::run() {
    const auto interface = UdpReceiver::multicastInterface();
    if (!interface) return UdpReceiver::Failure::open("未连接 Wi-Fi 或有线网络，无法接收组播");
    if (!openSockets(*interface)) {
        leave();
        auto plain = UdpReceiver::openSocket(source_);
        if (auto* fd = std::get_if<plat::UniqueFd>(&plain)) return std::move(*fd);
        return UdpReceiver::Failure::open(std::get<std::string>(plain));
    }
    const std::string local = dotted(interface->addr);
    apply(ffi_mcast_join(session_, t0_, udp::localPort(sig_.get()), local.c_str()), t0_);

    while (true) {
        // Failure, cancellation and completion are checked at the top of each turn, after the
        // previous turn's reads and ticks.
        if (failure_) {
            flush(now());
            return *failure_;
        }
        if (receiver_.isCancelled()) return UdpReceiver::Failure::open("已取消");
        if (done_) return finish();

        int64_t at = now();
        // Example: with a 3000 ms limit and the last datagram 2500 ms ago, 500 ms are left, so the
        // wait is 500.
        const int64_t idleLeft = idleLimit_ - (at - lastAny_);
        if (idleLeft <= 0) {
            flush(at);
            return UdpReceiver::Failure::idle();
        }
        int64_t wait = std::min<int64_t>(500, idleLeft);
        // A deadline shortens the wait. When the deadline is due, poll is skipped and revents
        // cleared, so the turn only ticks and flushes.
        if (deadline_ >= 0) wait = std::min(wait, deadline_ - at);
        pollfd fds[3];
        int count = 0;
        for (const auto* socket : {&sig_, &med_, &mc_})
            if (socket->valid()) fds[count++] = pollfd{socket->get(), POLLIN, 0};
        if (wait > 0) {
            if (::poll(fds, nfds_t(count), int(wait)) < 0 && errno != EINTR) {
                failure_ = UdpReceiver::Failure::open("收包出错（" + udp::errorText(errno) + "）");
                continue;
            }
        } else {
            for (int i = 0; i < count; ++i) fds[i].revents = 0;
        }
        at = now();
        tickIfDue(at);
        for (int i = 0; i < count; ++i) {
            if (!fds[i].revents || failure_ || done_) continue;
            // Everything except the group socket belongs to the server exchange.
            drain(fds[i].fd, fds[i].fd != mc_.get());
        }
        at = now();
        // A partial batch goes out at least every 20 ms.
        if (!batch_.empty() && at - lastDeliver_ >= 20) flush(at);
    }
}

// Reads without blocking until the socket is empty. It stops as soon as failure_ or done_ is set,
// so datagrams still queued on the group socket stay there for the receiver that takes the socket
// over.
void FccPhase::drain(int fd, bool fromServerSocket) {
    std::vector<uint8_t> buffer(kDatagramSize);
    while (!failure_ && !done_) {
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t length = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                          reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (length < 0) return;  // drained, or an error the next poll reports again
        const int64_t at = now();
        const std::span<const uint8_t> datagram(buffer.data(), size_t(length));
        if (fromServerSocket) {
            // Only the FCC server steers the exchange and feeds the burst; anything else on
            // these ports is dropped as if it never came.
            if (from.sin_family != AF_INET || from.sin_addr.s_addr != server_.s_addr) continue;
            lastAny_ = at;
            onServerDatagram(datagram, at);
        } else {
            lastAny_ = at;
            if (!datagram.empty()) onMulticast(datagram, at);
        }
        tickIfDue(at);
    }
}

// RTCP always goes to the core. Media is ignored once a cut is set, the phase is done or the state
// is "multicast". The first media datagram is reported to the core once. The switch fires when the
// burst reaches the datagram just before the group's first: with firstM_ = 1000 and lastU_ = 999,
// seqDiff(999, 999) = 0.
void FccPhase::onServerDatagram(std::span<const uint8_t> datagram, int64_t now) {
    if (looksLikeRtcp(datagram)) {
        apply(ffi_mcast_on_rtcp(session_, now, datagram.data(), datagram.size()), now);
        return;
    }
    if (datagram.empty() || cut_ >= 0 || done_ || state_ == "multicast") return;
    if (lastMedia_ == -1) apply(ffi_mcast_on_unicast_media(session_, now), now);
    lastMedia_ = now;
    const auto payload = UdpReceiver::payload(datagram);
    batch_.insert(batch_.end(), payload.begin(), payload.end());
    // Inside the first eagerMs_ every payload is delivered at once, so a start reaches the player
    // quickly.
    if (now - t0_ < eagerMs_ || batch_.size() > UdpReceiver::kBatchLimit) flush(now);
    if (const auto seq = rtpSequence(datagram)) {
        lastU_ = *seq;
        if (firstM_ >= 0 && seqDiff(firstM_ - 1, lastU_) <= 0) switchToMulticast(now);
    }
}

// The first group datagram is reported to the core once, with 0xFFFFFFFF when it carries no RTP
// sequence; an answer that ends the phase keeps that datagram only when the phase completed.
void FccPhase::onMulticast(std::span<const uint8_t> datagram, int64_t now) {
    const auto seq = rtpSequence(datagram);
    if (!firstSent_) {
        firstSent_ = true;
        apply(ffi_mcast_on_multicast_packet(session_, seq ? uint32_t(*seq) : 0xFFFFFFFFu), now);
        if (done_ || failure_) {
            if (done_) append(datagram, now);
            return;
        }
    }
    if (!seq) {
        // Raw transport stream on the group: nothing to line up with, so the group takes over.
        done_ = true;
        pending_.clear();
        pendingBytes_ = 0;
        append(datagram, now);
        return;
    }
    if (cut_ >= 0) {
        // Waits for the group to pass the burst's last sequence. With cut_ = 999, seq 1000 gives
        // diff 1 and ends the phase. A jump of more than 3000 or a second of waiting also ends it.
        if (seqDiff(*seq, cut_) > 0 || seqDistance(*seq, cut_) > 3000 || now - cutAt_ >= 1000) {
            done_ = true;
            append(datagram, now);
        }
        return;  // otherwise the burst already delivered it
    }
    if (firstM_ == -1) {
        firstM_ = *seq;
        firstMAt_ = now;
    }
    // With no burst sequence yet, or one more than 3000 away, and nothing held, there is nothing
    // to line up, so the group takes over at once.
    if ((lastU_ == -1 || seqDistance(lastU_, *seq) > 3000) && pending_.empty()) {
        done_ = true;
        append(datagram, now);
        return;
    }
    pending_.emplace_back(datagram.begin(), datagram.end());
    pendingBytes_ += datagram.size();
    // The switch comes when the burst has reached the group's start, a second after the first
    // group datagram, or past the held-byte cap.
    if ((lastU_ >= 0 && seqDiff(firstM_ - 1, lastU_) <= 0) || now - firstMAt_ >= 1000 || pendingBytes_ > kPendingLimit)
        switchToMulticast(now);
}

// Replays held group datagrams newer than the burst's last sequence, in arrival order; any replay
// completes the phase. With no burst sequence at all, everything held is replayed. If nothing held
// is newer, cut_ records the burst's end and onMulticast waits for the group to pass it. Runs at
// most once, since done_ or cut_ blocks re-entry.
void FccPhase::switchToMulticast(int64_t now) {
    if (done_ || cut_ >= 0) return;
    auto held = std::move(pending_);
    pending_.clear();
    pendingBytes_ = 0;
    for (const auto& datagram : held) {
        // A held datagram without RTP sequence becomes 0xFFFF for the comparison.
        const int seq = rtpSequence(datagram).value_or(0xFFFF);
        if (lastU_ == -1 || seqDiff(seq, lastU_) > 0) {
            append(datagram, now);
            done_ = true;
        }
    }
    if (lastU_ == -1) {
        done_ = true;
    } else if (!done_) {
        cut_ = lastU_;
        cutAt_ = now;
    }
}

// Same batching rule as the burst: the eager window or more than kBatchLimit bytes triggers a
// flush.
void FccPhase::append(std::span<const uint8_t> datagram, int64_t now) {
    const auto payload = UdpReceiver::payload(datagram);
    batch_.insert(batch_.end(), payload.begin(), payload.end());
    if (now - t0_ < eagerMs_ || batch_.size() >= UdpReceiver::kBatchLimit + 1) flush(now);
}

// The delivered batch is moved out and replaced by a fresh reserved vector. lastDeliver_ advances
// even when nothing was pending.
void FccPhase::flush(int64_t now) {
    if (!batch_.empty()) {
        std::vector<uint8_t> full = std::move(batch_);
        batch_ = {};
        batch_.reserve(UdpReceiver::kBatchReserve);
        deliver_(std::move(full));
    }
    lastDeliver_ = now;
}

// Flushes and releases the session first. The group socket opened during the phase is handed back;
// if none was opened, a fresh one is.
FccPhase::Answer FccPhase::finish() {
    flush(now());
    leave();
    if (mc_.valid()) return std::move(mc_);
    auto plain = UdpReceiver::openSocket(source_);
    if (auto* fd = std::get_if<plat::UniqueFd>(&plain)) return std::move(*fd);
    return UdpReceiver::Failure::open(std::get<std::string>(plain));
}

// Runs its body once, whether reached from run, finish or the destructor. The session is released
// exactly once and nulled afterwards.
void FccPhase::leave() {
    if (freed_) return;
    freed_ = true;
    // The core's last stop packets go out before the sockets close.
    if (sig_.valid()) read(ffi_mcast_finish(session_));
    ffi_free_raw(session_);
    session_ = nullptr;
}

}  // namespace ob
