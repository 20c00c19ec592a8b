// UDP and multicast sockets against the kernel, in a private network namespace whose lo carries
// multicast: ports, reuse, memberships as /proc/net/igmp and /proc/net/mcfilter show them.
#include "platform/net/Udp.h"

#include "net_namespace.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

using namespace ob::plat;

ORBELINE_PRIVATE_NETWORK_PROGRAM;

namespace {

// The result is in network byte order, as in_addr holds it.
in_addr address(const char* text) {
    in_addr value{};
    inet_pton(AF_INET, text, &value);
    return value;
}

// The interface by name, its kernel index and its address, 127.0.0.1.
udp::Interface loopback() { return {"lo", if_nametoindex("lo"), address("127.0.0.1")}; }

std::string procText(const char* path) {
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The group as /proc/net/igmp writes it: the address's bytes as one host-order hex word.
std::string igmpGroup(const char* group) {
    char text[9];
    std::snprintf(text, sizeof text, "%08X", address(group).s_addr);
    return text;
}

void sendFrom(const char* from, const char* to, uint16_t port, const std::vector<uint8_t>& bytes) {
    // Port 0 lets the kernel pick the sending port. An ASSERT in a void helper returns only from
    // the helper, so the calling test keeps running.
    auto fd = udp::openUnicast(address(from), 0, 0, 0);
    ASSERT_TRUE(fd) << udp::errorText(fd.error().number);
    ASSERT_EQ(udp::sendTo(fd->get(), bytes, udp::ipv4Address(address(to), port)), ssize_t(bytes.size()));
}

// One datagram within timeoutMs, else nothing.
std::optional<std::vector<uint8_t>> receiveOne(int fd, int timeoutMs = 1000) {
    pollfd item{fd, POLLIN, 0};
    // poll answers 1 only when this one fd is readable. A timeout (0) and an error (-1) both give
    // nullopt.
    if (::poll(&item, 1, timeoutMs) != 1) return std::nullopt;
    std::vector<uint8_t> bytes(2048);
    // MSG_DONTWAIT keeps recv from blocking even if the datagram has gone. A datagram longer than
    // 2048 bytes would be cut short.
    const ssize_t length = ::recv(fd, bytes.data(), bytes.size(), MSG_DONTWAIT);
    if (length < 0) return std::nullopt;
    bytes.resize(size_t(length));
    return bytes;
}

udp::InterfaceEntry entry(const char* name, unsigned flags, bool ipv4 = true) {
    return {udp::Interface{name, 1, address("10.0.0.1")}, flags, ipv4};
}

}  // namespace

TEST(UdpInterface, ChoiceFollowsTheEnvironmentThenTheDefaultRouteThenTheFirstUsable) {
    // eth0 lacks IFF_RUNNING and enp3s0 has no IPv4, so neither is usable. The first usable entry
    // that is not loopback, docker or veth is wlp2s0.
    const unsigned good = IFF_UP | IFF_RUNNING | IFF_MULTICAST;
    const std::vector<udp::InterfaceEntry> entries{
        entry("lo", good | IFF_LOOPBACK), entry("docker0", good),  entry("veth1a2b", good), entry("eth0", IFF_UP | IFF_MULTICAST),
        entry("wlp2s0", good),            entry("enp3s0", good, false), entry("eno1", good),
    };
    // Text in the layout of /proc/net/route. A destination of 00000000 marks the default route,
    // and Iface names its interface.
    const std::string heading = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    const std::string viaEno = heading + "eno1\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";
    const std::string viaEth = heading + "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";
    struct Case { std::string routes; const char* forced; const char* expected; };
    const Case cases[] = {
        {viaEno, nullptr, "eno1"},     // the default route's interface
        {viaEth, nullptr, "wlp2s0"},   // the routed one is not running: the first usable, not docker or veth
        {heading, nullptr, "wlp2s0"},  // no default route
        {viaEno, "lo", "lo"},          // the environment wins, loopback included
        {viaEno, "docker0", "docker0"},
        {viaEno, "nosuch0", nullptr},
    };
    for (const Case& c : cases) {
        // forced stands in for the environment's choice. A forced name that no entry has gives no
        // interface, not a fallback.
        const auto chosen = udp::chooseMulticastInterface(entries, c.routes, c.forced);
        if (!c.expected) {
            EXPECT_FALSE(chosen) << c.forced;
            continue;
        }
        ASSERT_TRUE(chosen) << c.expected;
        EXPECT_EQ(chosen->name, c.expected);
    }
    // With only loopback, a tunnel and a bridge, and no default route, nothing is chosen.
    const std::vector<udp::InterfaceEntry> none{entry("lo", good | IFF_LOOPBACK), entry("tun0", good), entry("br-1", good)};
    EXPECT_FALSE(udp::chooseMulticastInterface(none, heading, nullptr));
}

TEST(UdpInterface, TheEnvironmentNamesLoopbackInTheNamespace) {
    ORBELINE_REQUIRE_PRIVATE_NETWORK();
    // With no arguments the real interfaces and environment are read, and in the namespace the
    // environment names lo.
    const auto chosen = udp::chooseMulticastInterface();
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->name, "lo");
    EXPECT_EQ(chosen->index, if_nametoindex("lo"));
    EXPECT_EQ(chosen->addr.s_addr, address("127.0.0.1").s_addr);
}

TEST(UdpSockets, UnicastPortsAreExclusiveAndReceive) {
    ORBELINE_REQUIRE_PRIVATE_NETWORK();
    auto first = udp::openUnicast(address("0.0.0.0"), 5000);
    ASSERT_TRUE(first) << udp::errorText(first.error().number);
    EXPECT_EQ(udp::localPort(first->get()), 5000);
    // No reuse flag: a second reader of the port would get half its datagrams.
    auto second = udp::openUnicast(address("0.0.0.0"), 5000);
    ASSERT_FALSE(second);
    // With no reuse flag, a second bind to the same port fails with EADDRINUSE.
    EXPECT_EQ(second.error().number, EADDRINUSE);
    sendFrom("127.0.0.1", "127.0.0.1", 5000, {0x47, 1, 2});
    const auto got = receiveOne(first->get());
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (std::vector<uint8_t>{0x47, 1, 2}));
    // The kernel doubles what it grants; the request is capped by net.core.rmem_max.
    EXPECT_GT(udp::effectiveReceiveBuffer(first->get()), 65536);
}

TEST(UdpSockets, TheReceiveTimeoutEndsABlockingWait) {
    ORBELINE_REQUIRE_PRIVATE_NETWORK();
    // The last argument sets a 0.1 s receive timeout on a socket with a one-mebibyte receive
    // buffer.
    auto fd = udp::openUnicast(address("127.0.0.1"), 0, 1 << 20, 0.1);
    ASSERT_TRUE(fd);
    uint8_t byte = 0;
    // With nothing sent, a blocking recv gives up after the timeout and returns -1.
    EXPECT_LT(::recv(fd->get(), &byte, 1, 0), 0);
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
}

TEST(UdpSockets, MulticastReceiversShareAGroupAndSeeOnlyTheirOwn) {
    ORBELINE_REQUIRE_PRIVATE_NETWORK();
    const auto lo = loopback();
    // Unlike unicast, two sockets bind the same group and port. A third socket shares the port for
    // another group.
    auto a = udp::openMulticast(address("239.1.1.1"), 5002, lo);
    auto b = udp::openMulticast(address("239.1.1.1"), 5002, lo);
    auto other = udp::openMulticast(address("239.1.1.2"), 5002, lo);
    ASSERT_TRUE(a && b && other);
    ASSERT_TRUE(udp::joinGroup(a->get(), address("239.1.1.1"), lo));
    ASSERT_TRUE(udp::joinGroup(b->get(), address("239.1.1.1"), lo));
    ASSERT_TRUE(udp::joinGroup(other->get(), address("239.1.1.2"), lo));
    EXPECT_NE(procText("/proc/net/igmp").find(igmpGroup("239.1.1.1")), std::string::npos);

    sendFrom("127.0.0.1", "239.1.1.1", 5002, {1});
    EXPECT_TRUE(receiveOne(a->get()));
    EXPECT_TRUE(receiveOne(b->get()));
    EXPECT_FALSE(receiveOne(other->get(), 200));

    ASSERT_TRUE(udp::leaveGroup(a->get(), address("239.1.1.1"), lo));
    ASSERT_TRUE(udp::leaveGroup(b->get(), address("239.1.1.1"), lo));
    // Once both members leave, .1 disappears from /proc/net/igmp, while .2 stays because other is
    // still joined.
    EXPECT_EQ(procText("/proc/net/igmp").find(igmpGroup("239.1.1.1")), std::string::npos);
    EXPECT_NE(procText("/proc/net/igmp").find(igmpGroup("239.1.1.2")), std::string::npos);
}

TEST(UdpSockets, SourceSpecificJoinsFilterBySender) {
    ORBELINE_REQUIRE_PRIVATE_NETWORK();
    const auto lo = loopback();
    auto fd = udp::openMulticast(address("232.1.1.1"), 5004, lo);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(udp::joinSourceGroup(fd->get(), address("232.1.1.1"), address("127.0.0.1"), lo));
    const std::string filter = procText("/proc/net/mcfilter");
    EXPECT_NE(filter.find("0xe8010101"), std::string::npos) << filter;
    EXPECT_NE(filter.find("0x7f000001"), std::string::npos) << filter;

    sendFrom("127.0.0.2", "232.1.1.1", 5004, {2});
    EXPECT_FALSE(receiveOne(fd->get(), 200));
    sendFrom("127.0.0.1", "232.1.1.1", 5004, {1});
    EXPECT_TRUE(receiveOne(fd->get()));

    ASSERT_TRUE(udp::leaveSourceGroup(fd->get(), address("232.1.1.1"), address("127.0.0.1"), lo));
    EXPECT_EQ(procText("/proc/net/mcfilter").find("0xe8010101"), std::string::npos);
}

TEST(UdpSockets, RtpPairsAreEvenThenOddAndTakeIpv4) {
    ORBELINE_REQUIRE_PRIVATE_NETWORK();
    // Four pairs in a row: each pair starts on an even port with the odd port right after.
    for (int i = 0; i < 4; ++i) {
        auto pair = udp::openRtpPair();
        ASSERT_TRUE(pair) << udp::errorText(pair.error().number);
        const uint16_t rtp = udp::localPort(pair->first.get());
        EXPECT_EQ(rtp % 2, 0);
        EXPECT_EQ(udp::localPort(pair->second.get()), rtp + 1);
        // A datagram sent to the odd port reaches the pair's second socket.
        sendFrom("127.0.0.1", "127.0.0.1", rtp + 1, {9});
        EXPECT_TRUE(receiveOne(pair->second.get()));
    }
}

TEST(UdpSockets, BoundToAnInterfaceAndSendingWithoutSignals) {
    ORBELINE_REQUIRE_PRIVATE_NETWORK();
    // A bare socket is bound to lo before its address is bound, then sends with sendTo, which
    // answers the byte count.
    auto fd = udp::makeSocket();
    ASSERT_TRUE(fd);
    EXPECT_TRUE(udp::bindToInterface(fd->get(), loopback()));
    ASSERT_TRUE(udp::bindTo(fd->get(), address("0.0.0.0"), 0));
    auto peer = udp::openUnicast(address("127.0.0.1"), 0);
    ASSERT_TRUE(peer);
    const std::vector<uint8_t> bytes{1, 2, 3};
    EXPECT_EQ(udp::sendTo(fd->get(), bytes, udp::ipv4Address(address("127.0.0.1"), udp::localPort(peer->get()))), 3);
    EXPECT_TRUE(receiveOne(peer->get()));
}
