// UDP and multicast sockets as the receivers need them on Linux: unicast ports without reuse
// flags (SO_REUSEPORT would split one port's datagrams between two readers), multicast
// sockets bound to group:port that see only their own group, protocol-independent joins (no
// code depends on the order of ip_mreq_source's fields) and the multicast interface chosen by
// name rather than by a platform's naming habit.
#pragma once

#include "platform/base/Result.h"
#include "platform/base/UniqueFd.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace ob::plat::udp {

struct Interface {
    std::string name;
    unsigned index = 0;
    in_addr addr{};  // its IPv4 address; 0.0.0.0 when it has none
};

// The steps of opening, for callers whose messages tell a failed socket from a failed bind.
// A new IPv4 socket with the receive buffer asked for and a receive timeout (0: none).
Result<UniqueFd> makeSocket(int rcvbuf = 1 << 20, double timeout = 0.5);
Status bindTo(int fd, in_addr host, uint16_t port);
// What a multicast socket needs before its bind: address reuse, so that every receiver of the
// group gets a copy, and only this socket's own memberships delivered to it.
Status prepareMulticast(int fd);

// Bound to host:port; no reuse flags, so a port in use fails with EADDRINUSE.
Result<UniqueFd> openUnicast(in_addr host, uint16_t port, int rcvbuf = 1 << 20, double timeout = 0.5);
// Bound to group:port, not yet joined; the interface serves outgoing multicast only.
Result<UniqueFd> openMulticast(in_addr group, uint16_t port, const Interface&, int rcvbuf = 1 << 20,
                               double timeout = 0.5);

Status joinGroup(int fd, in_addr group, const Interface&);                        // MCAST_JOIN_GROUP
Status joinSourceGroup(int fd, in_addr group, in_addr source, const Interface&);  // MCAST_JOIN_SOURCE_GROUP
Status leaveGroup(int fd, in_addr group, const Interface&);
Status leaveSourceGroup(int fd, in_addr group, in_addr source, const Interface&);

// Two dual-stack sockets (IPv6, V6ONLY off) on an even port and the next one, for RTP and
// RTCP; the first socket of the pair is the even one.
Result<std::pair<UniqueFd, UniqueFd>> openRtpPair(int tries = 20, int rcvbuf = 1 << 20, double timeout = 0.5);

// Sends and receives only through that interface: SO_BINDTODEVICE, else IP_UNICAST_IF (which
// needs no privilege on kernels before 5.7).
Status bindToInterface(int fd, const Interface&);

// The receive buffer the kernel actually gave (Linux caps the request at net.core.rmem_max
// and doubles it); -1 when it cannot be read.
int effectiveReceiveBuffer(int fd);
// The local port of a bound socket, 0 when unknown.
uint16_t localPort(int fd);

// One datagram without SIGPIPE; answers what sendto answers.
ssize_t sendTo(int fd, std::span<const uint8_t> bytes, const sockaddr_storage& to);
sockaddr_storage ipv4Address(in_addr host, uint16_t port);

// ORBELINE_MCAST_IF when set (taken as given, loopback too), then the interface of the IPv4
// default route, then the first usable interface that is not a container, bridge or tunnel
// device. Usable: up, running, multicast, not loopback, with an IPv4 address. Read anew at
// every call.
std::optional<Interface> chooseMulticastInterface();
// The same rules over given tables, for tests: interfaces in the system's order with their
// flags, and the text of /proc/net/route.
struct InterfaceEntry {
    Interface interface;
    unsigned flags = 0;  // IFF_*
    bool hasIpv4 = false;
};
std::optional<Interface> chooseMulticastInterface(std::span<const InterfaceEntry> entries, std::string_view routes,
                                                  const char* forced);

// The system's text for an errno value.
std::string errorText(int number);

}  // namespace ob::plat::udp
