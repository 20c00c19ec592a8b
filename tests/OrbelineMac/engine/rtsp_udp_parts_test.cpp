// The UDP side of RTSP: socket pairs on even ports, the datagram batches, the pinhole packets,
// the idle report and cancellation, against real loopback sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine/RtspUdp.h"
#include "platform/base/UniqueFd.h"

namespace {

using ob::RtspUdp;
using ob::plat::UniqueFd;
using namespace std::chrono_literals;

// Binds to loopback on the given port, or on a port the kernel picks when it is 0. A failed bind
// resets the descriptor so callers see an invalid one. The 2 s receive timeout makes a recvfrom
// that gets nothing fail instead of hanging the test.
UniqueFd udpSocket(uint16_t port = 0) {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fd.reset();
    const timeval wait{2, 0};
    if (fd.valid()) ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    return fd;
}

// Reads back the port the kernel chose, for sockets bound with port 0.
uint16_t portOf(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

void sendTo(int fd, uint16_t port, std::vector<uint8_t> bytes) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
}

// Probes with a dual-stack wildcard bind, which conflicts with IPv4 and IPv6 holders of the port
// alike. A failed bind counts as in use. The probe socket closes on return, so probing never keeps
// the port.
bool portInUse(uint16_t port) {
    UniqueFd fd(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const int off = 0;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(port);
    return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0;
}

// What the receive thread handed over.
struct Seen {
    // Guards bytes and failures; each callback notifies changed after appending.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<uint8_t> bytes;
    std::vector<RtspUdp::Failure> failures;
    // The predicate runs with the lock held, so callers read bytes and failures directly. Answers
    // false if the limit passes first.
    bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
        std::unique_lock hold(lock);
        return changed.wait_for(hold, limit, done);
    }
};

// Both callbacks capture the shared Seen, so it stays alive however late the receive thread calls
// them.
void start(const std::shared_ptr<RtspUdp>& attempt, const std::shared_ptr<Seen>& seen, double idle) {
    attempt->start(
        [seen](std::vector<uint8_t> batch) {
            std::lock_guard hold(seen->lock);
            seen->bytes.insert(seen->bytes.end(), batch.begin(), batch.end());
            seen->changed.notify_all();
        },
        [seen](RtspUdp::Failure failure) {
            std::lock_guard hold(seen->lock);
            seen->failures.push_back(failure);
            seen->changed.notify_all();
        },
        idle);
}

}  // namespace

TEST(RtspUdpParts, BatchRecordsCarryTrackAndLength) {
    std::vector<uint8_t> batch;
    const std::vector<uint8_t> big(1400, 0xAB), small(200, 0xCD);
    RtspUdp::appendRecord(batch, 1, big.data(), big.size());
    RtspUdp::appendRecord(batch, 0, small.data(), small.size());
    RtspUdp::appendRecord(batch, 0, small.data(), 0);  // an empty datagram makes no record
    // Each record is a track byte, a big-endian 16-bit length, then the datagram. 1400 is 0x0578,
    // giving 01 05 78; 200 is 0x00C8, giving 00 00 C8 at offset 1403.
    ASSERT_EQ(batch.size(), 3 + 1400 + 3 + 200u);
    EXPECT_EQ(std::vector<uint8_t>(batch.begin(), batch.begin() + 3), (std::vector<uint8_t>{0x01, 0x05, 0x78}));
    EXPECT_EQ(std::vector<uint8_t>(batch.begin() + 1403, batch.begin() + 1406), (std::vector<uint8_t>{0x00, 0x00, 0xC8}));
    EXPECT_EQ(batch[3], 0xAB);
    EXPECT_EQ(batch.back(), 0xCD);
}

// Two pairs are asked for, so ports() holds two even RTP ports, each with its RTCP socket on the
// next port. Dropping the attempt must free all of them.
TEST(RtspUdpParts, PairsTakeAnEvenPortAndTheNext) {
    auto attempt = RtspUdp::open(2);
    ASSERT_TRUE(attempt);
    ASSERT_EQ(attempt->ports().size(), 2u);
    for (const uint16_t port : attempt->ports()) {
        EXPECT_EQ(port % 2, 0) << port;
        EXPECT_TRUE(portInUse(port));
        EXPECT_TRUE(portInUse(uint16_t(port + 1))) << "RTCP is not bound next to RTP";
    }
    const auto ports = attempt->ports();
    attempt.reset();
    for (const uint16_t port : ports) EXPECT_FALSE(portInUse(port));
}

TEST(RtspUdpParts, DatagramsArriveInBatchesByTrackAndPinholesGoOut) {
    auto attempt = RtspUdp::open(2);
    ASSERT_TRUE(attempt);
    auto seen = std::make_shared<Seen>();
    start(attempt, seen, 10);
    UniqueFd server = udpSocket(), serverRtcp = udpSocket();
    ASSERT_TRUE(server.valid() && serverRtcp.valid());

    // The pinholes: 12 bytes of RTP and an empty RTCP receiver report, from the pair's sockets.
    in_addr loopback{htonl(INADDR_LOOPBACK)};
    // Pair 1 punches from both its sockets. The server's RTP socket gets 12 bytes starting 0x80
    // (RTP version 2), and its RTCP socket gets 8 bytes of packet type 0xC9, a receiver report.
    // The source ports show which socket sent each packet.
    attempt->punch(attempt->ports()[1], RtspUdp::mappedAddress(loopback), portOf(server.get()), portOf(serverRtcp.get()));
    uint8_t got[64];
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    ASSERT_EQ(::recvfrom(server.get(), got, sizeof got, 0, reinterpret_cast<sockaddr*>(&from), &fromLength), 12);
    EXPECT_EQ(got[0], 0x80);
    EXPECT_EQ(ntohs(from.sin_port), attempt->ports()[1]);
    fromLength = sizeof from;
    ASSERT_EQ(::recvfrom(serverRtcp.get(), got, sizeof got, 0, reinterpret_cast<sockaddr*>(&from), &fromLength), 8);
    EXPECT_EQ(got[1], 0xC9);
    EXPECT_EQ(ntohs(from.sin_port), attempt->ports()[1] + 1);
    // A port no pair has sends nothing.
    attempt->punch(1, RtspUdp::mappedAddress(loopback), portOf(server.get()), 0);

    // Only the server's RTP port is heard, once the pair punched towards it: a datagram from
    // another socket of the same host is dropped.
    UniqueFd stranger = udpSocket();
    // Pair 0 now knows the server's RTP port, as pair 1 does from the earlier punch. Datagrams
    // from the stranger to either port must then be dropped.
    attempt->punch(attempt->ports()[0], RtspUdp::mappedAddress(loopback), portOf(server.get()), 0);
    sendTo(stranger.get(), attempt->ports()[0], std::vector<uint8_t>(100, 0x44));
    sendTo(stranger.get(), attempt->ports()[1], std::vector<uint8_t>(100, 0x44));
    sendTo(server.get(), attempt->ports()[1], std::vector<uint8_t>(1400, 0x11));
    // 1403 is one 3-byte header plus the 1400-byte datagram on track 1. Adding 3 plus 200 for
    // track 0 gives 1606. Any more bytes would mean a stranger's datagram was let through.
    ASSERT_TRUE(seen->waitUntil([&] { return seen->bytes.size() >= 1403; }));
    sendTo(server.get(), attempt->ports()[0], std::vector<uint8_t>(200, 0x22));
    ASSERT_TRUE(seen->waitUntil([&] { return seen->bytes.size() >= 1606; }));
    {
        std::lock_guard hold(seen->lock);
        EXPECT_EQ(seen->bytes.size(), 1606u) << "a stranger's datagram got through";
        EXPECT_EQ(seen->bytes[0], 1);
        EXPECT_EQ(seen->bytes[1403], 0);
        // Byte 1405 is the low length byte of the second record: 200 with a zero high byte.
        EXPECT_EQ(seen->bytes[1405], 200);
    }
    const auto port = attempt->ports()[0];
    // cancel() alone must stop the thread. The reset drops the test's own reference. The loop then
    // polls up to 2 s until the port is free, and the thread must have let go within 700 ms.
    attempt->cancel();
    attempt.reset();
    // The thread ends within half a second of the cancel, closes the sockets, reports nothing.
    const auto cancelled = std::chrono::steady_clock::now();
    while (portInUse(port) && std::chrono::steady_clock::now() - cancelled < 2s) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(portInUse(port));
    EXPECT_LE(std::chrono::steady_clock::now() - cancelled, 700ms);
    std::lock_guard hold(seen->lock);
    // A cancelled attempt reports no failure.
    EXPECT_TRUE(seen->failures.empty());
}

TEST(RtspUdpParts, SilenceForTheIdleLimitIsReported) {
    auto attempt = RtspUdp::open(1);
    ASSERT_TRUE(attempt);
    auto seen = std::make_shared<Seen>();
    // Nothing is ever sent, so after 0.3 s of silence the idle failure must come. Its got flag is
    // false because no datagram arrived before it.
    start(attempt, seen, 0.3);
    ASSERT_TRUE(seen->waitUntil([&] { return !seen->failures.empty(); }));
    std::lock_guard hold(seen->lock);
    EXPECT_EQ(seen->failures[0].kind, RtspUdp::Failure::idle);
    EXPECT_FALSE(seen->failures[0].got);
}
