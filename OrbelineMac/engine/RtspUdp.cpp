/*
 * Owns one RTP/RTCP socket pair per track and runs a detached receive thread that reads only the
 * RTP sockets. open fills ports_, pairs_ and senders_ at matching indices. punch writes senders_
 * under lock_ while the thread copies it every round, so admission follows the latest punch. The
 * thread packs accepted datagrams into appendRecord batches for the Deliver closure and ends on a
 * socket error, the idle limit or cancel, then closes the sockets.
 */
#include "engine/RtspUdp.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <thread>

#include "platform/exec/Clock.h"
#include "platform/exec/SignalStack.h"
#include "platform/exec/ThreadName.h"
#include "platform/net/Udp.h"

namespace ob {

namespace {

// 2048 bytes above kBatchFlush, so a batch that passes the flush mark by less than that keeps its
// first allocation.
constexpr size_t kBatchReserve = 34816;
constexpr size_t kBatchFlush = 32768;
// For this many seconds after the loop starts, each round that received anything delivers at once.
// Later a round delivers only at kBatchFlush bytes or kFlushPeriod seconds since the last
// delivery.
constexpr double kEagerPeriod = 1.5;
constexpr double kFlushPeriod = 0.02;
// At most this many datagrams are read from one ready socket per poll round before the next socket
// is served.
constexpr int kPerSocketRound = 64;

double uptime() { return plat::systemClock().uptime(); }

sockaddr_storage socketAddress(const in6_addr& address, uint16_t port) {
    sockaddr_storage storage{};
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = address;
    v6->sin6_port = htons(port);
    return storage;
}

}  // namespace

std::shared_ptr<RtspUdp> RtspUdp::open(size_t count) {
    auto attempt = std::shared_ptr<RtspUdp>(new RtspUdp());
    for (size_t i = 0; i < count; ++i) {
        // Dual-stack, RTP on an even port and RTCP on the next, 1 MiB buffers, 0.5 s timeouts.
        auto pair = plat::udp::openRtpPair(20);
        if (!pair) return nullptr;  // the pairs opened so far close with the object
        attempt->ports_.push_back(plat::udp::localPort(pair->first.get()));
        attempt->pairs_.push_back(Pair{std::move(pair->first), std::move(pair->second)});
    }
    // One empty sender per pair: no datagram is admitted on a pair until punch names its server.
    attempt->senders_.resize(count);
    return attempt;
}

RtspUdp::~RtspUdp() { close(); }

in6_addr RtspUdp::mappedAddress(in_addr address) {
    in6_addr mapped{};
    mapped.s6_addr[10] = 0xff;
    mapped.s6_addr[11] = 0xff;
    std::memcpy(&mapped.s6_addr[12], &address.s_addr, 4);
    return mapped;
}

void RtspUdp::appendRecord(std::vector<uint8_t>& batch, uint8_t track, const uint8_t* datagram, size_t length) {
    // The length field is 16 bits, so longer datagrams and empty ones are left out. Example: 1316
    // bytes on track 1 append 01 05 24 and then the datagram.
    if (length == 0 || length > 0xFFFF) return;
    batch.push_back(track);
    batch.push_back(uint8_t(length >> 8));
    batch.push_back(uint8_t(length & 0xFF));
    batch.insert(batch.end(), datagram, datagram + length);
}

void RtspUdp::start(Deliver deliver, Fail failure, double idleSeconds) {
    // The closure holds a shared pointer, so the object lives until the loop returns; close then
    // releases the sockets on this thread.
    std::thread([self = shared_from_this(), deliver = std::move(deliver), failure = std::move(failure), idleSeconds] {
        plat::setCurrentThreadName("orbeline.rtsp-udp");
        plat::ensureSignalStack();
        self->receiveLoop(deliver, failure, idleSeconds);
        self->close();
    }).detach();
}

void RtspUdp::punch(uint16_t port, const in6_addr& address, uint16_t serverRtp, uint16_t serverRtcp) {
    static constexpr uint8_t kRtp[12] = {0x80};
    static constexpr uint8_t kRtcp[8] = {0x80, 0xC9, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
    for (size_t i = 0; i < ports_.size(); ++i) {
        if (ports_[i] != port) continue;
        std::lock_guard guard(lock_);
        if (closed_ || cancelled_) return;
        // A serverRtp of 0 stores port 0, which accepts treats as any port of that address.
        senders_[i] = Sender{address, serverRtp};
        if (serverRtp != 0) plat::udp::sendTo(pairs_[i].rtp.get(), kRtp, socketAddress(address, serverRtp));
        if (serverRtcp != 0) plat::udp::sendTo(pairs_[i].rtcp.get(), kRtcp, socketAddress(address, serverRtcp));
        return;
    }
}

bool RtspUdp::accepts(const std::optional<Sender>& sender, const sockaddr_in6& from) {
    // Only IPv6 sources are compared, so an IPv4 server must be given through mappedAddress.
    if (!sender || from.sin6_family != AF_INET6) return false;
    if (std::memcmp(&sender->address, &from.sin6_addr, sizeof(in6_addr)) != 0) return false;
    return sender->port == 0 || sender->port == ntohs(from.sin6_port);
}

void RtspUdp::cancel() {
    std::lock_guard guard(lock_);
    cancelled_ = true;
}

bool RtspUdp::cancelled() {
    std::lock_guard guard(lock_);
    return cancelled_;
}

void RtspUdp::close() {
    std::lock_guard guard(lock_);
    if (closed_) return;
    closed_ = true;
    for (Pair& pair : pairs_) {
        pair.rtp.reset();
        pair.rtcp.reset();
    }
}

void RtspUdp::receiveLoop(const Deliver& deliver, const Fail& failure, double idleSeconds) {
    std::vector<uint8_t> datagram(65536);
    std::vector<uint8_t> batch;
    batch.reserve(kBatchReserve);
    const double start = uptime();
    double lastData = start, lastFlush = start;
    bool everGot = false;
    // With one pair the loop blocks in recvfrom, which returns at the socket timeout; with more it
    // polls every RTP socket.
    const bool single = pairs_.size() == 1;
    std::vector<pollfd> polls;
    for (const Pair& pair : pairs_) polls.push_back({pair.rtp.get(), POLLIN, 0});
    std::vector<std::optional<Sender>> senders;
    if (cancelled()) return;

    const auto flush = [&](double now) {
        if (!batch.empty()) {
            deliver(std::move(batch));
            batch = {};
            batch.reserve(kBatchReserve);
        }
        lastFlush = now;
    };
    const auto socketFailed = [&](int number) {
        if (cancelled()) return;
        failure({Failure::open, "收包出错（" + plat::udp::errorText(number) + "）", false});
    };

    while (true) {
        bool received = false;
        // The senders are read after the wait, so a punch made while this thread waited already
        // admits the datagram that woke it.
        const auto readSenders = [&] {
            std::lock_guard guard(lock_);
            senders = senders_;
        };
        if (single) {
            sockaddr_in6 from{};
            socklen_t fromLength = sizeof from;
            const ssize_t n = ::recvfrom(polls[0].fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            readSenders();
            if (n < 0) {
                // A timeout or interruption ends the round as one with nothing received, so the
                // idle and cancel checks still run.
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    socketFailed(errno);
                    return;
                }
            } else if (accepts(senders[0], from)) {
                // Datagrams of other senders are dropped as if they never came.
                received = true;
                appendRecord(batch, 0, datagram.data(), size_t(n));
            }
        } else {
            for (auto& entry : polls) entry.revents = 0;
            // Waits at most 500 ms, so cancel is noticed within that time even without traffic.
            const int ready = ::poll(polls.data(), polls.size(), 500);
            readSenders();
            if (ready < 0 && errno != EINTR) {
                socketFailed(errno);
                return;
            }
            for (size_t i = 0; ready > 0 && i < polls.size(); ++i) {
                if (!(polls[i].revents & (POLLIN | POLLERR))) continue;
                for (int k = 0; k < kPerSocketRound; ++k) {
                    sockaddr_in6 from{};
                    socklen_t fromLength = sizeof from;
                    const ssize_t n = ::recvfrom(polls[i].fd, datagram.data(), datagram.size(), MSG_DONTWAIT,
                                                 reinterpret_cast<sockaddr*>(&from), &fromLength);
                    // A failed read, such as an empty queue, only ends this socket's round and is
                    // not reported.
                    if (n < 0) break;
                    if (!accepts(senders[i], from)) continue;
                    received = true;
                    appendRecord(batch, uint8_t(i), datagram.data(), size_t(n));
                }
            }
        }
        const double now = uptime();
        if (received) {
            everGot = true;
            lastData = now;
            if (now - start < kEagerPeriod || batch.size() >= kBatchFlush || now - lastFlush >= kFlushPeriod) flush(now);
        } else if (now - lastData > idleSeconds) {
            flush(now);
            if (!cancelled()) failure({Failure::idle, {}, everGot});
            return;
        } else {
            // A round without data still delivers what is pending, so a quiet gap never holds back
            // the last datagrams.
            flush(now);
        }
        if (cancelled()) return;
    }
}

}  // namespace ob
