/*
 * Opens and configures the UDP sockets the receivers read from, and picks the interface used for
 * multicast. Each setup step answers a Status or a Result that carries the errno of the call that
 * failed, so a caller can tell a failed socket from a failed bind or join. A multicast socket goes
 * through makeSocket, prepareMulticast and bindTo, which openMulticast does in that order, before
 * joinGroup or joinSourceGroup adds memberships. The interface choice runs over a table merged
 * from getifaddrs and the text of /proc/net/route, so tests can drive the same rules through the
 * overload that takes both.
 */
#include "platform/net/Udp.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

namespace ob::plat::udp {

namespace {

// Reads errno at once, so it has to run right after the failing system call and before anything
// else that could overwrite errno.
SysError lastError() { return SysError{errno}; }

Status setInt(int fd, int level, int name, int value) {
    if (::setsockopt(fd, level, name, &value, sizeof value) != 0) return lastError();
    return {};
}

// Zero or a negative value sets no timeout at all. The seconds are split into whole seconds and
// rounded microseconds: 0.5 gives tv_sec 0 and tv_usec 500000, and 2.25 gives 2 and 250000.
Status setTimeout(int fd, double seconds) {
    if (seconds <= 0) return {};
    timeval tv{};
    tv.tv_sec = time_t(seconds);
    tv.tv_usec = suseconds_t(std::lround((seconds - double(tv.tv_sec)) * 1e6));
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return lastError();
    return {};
}

// The host is already in network order, as in_addr holds it; only the port arrives in host order
// and is converted here.
sockaddr_in v4(in_addr host, uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr = host;
    address.sin_port = htons(port);
    return address;
}

// The level is IPPROTO_IP because the groups are IPv4. The request's size comes from its own type,
// so one template serves both the group and the group-and-source shapes.
template <class Request>
Status membership(int fd, int option, const Request& request) {
    if (::setsockopt(fd, IPPROTO_IP, option, &request, sizeof request) != 0) return lastError();
    return {};
}

// The group is copied into gr_group as a whole sockaddr_in with port 0, the form the MCAST_*
// requests take; the interface is named only by its index.
group_req groupRequest(in_addr group, const Interface& interface) {
    group_req request{};
    request.gr_interface = interface.index;
    const sockaddr_in address = v4(group, 0);
    std::memcpy(&request.gr_group, &address, sizeof address);
    return request;
}

// Like groupRequest, with the one source whose datagrams the membership admits copied in as well.
group_source_req sourceRequest(in_addr group, in_addr source, const Interface& interface) {
    group_source_req request{};
    request.gsr_interface = interface.index;
    const sockaddr_in groupAddress = v4(group, 0);
    const sockaddr_in sourceAddress = v4(source, 0);
    std::memcpy(&request.gsr_group, &groupAddress, sizeof groupAddress);
    std::memcpy(&request.gsr_source, &sourceAddress, sizeof sourceAddress);
    return request;
}

// Used only by openRtpPair. Turning IPV6_V6ONLY off lets the socket also receive IPv4 datagrams,
// as v4-mapped addresses, and a failure there aborts, unlike the buffer size. Port 0 lets the
// kernel pick a free port.
Result<UniqueFd> makeV6Socket(int rcvbuf, double timeout, uint16_t port) {
    UniqueFd fd(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
    if (!fd.valid()) return lastError();
    if (auto status = setInt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, 0); !status) return status.error();
    if (rcvbuf > 0) setInt(fd.get(), SOL_SOCKET, SO_RCVBUF, rcvbuf);
    if (auto status = setTimeout(fd.get(), timeout); !status) return status.error();
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(port);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return lastError();
    return fd;
}

// Matches only the start of the name: "docker0", "veth1a2b" and "br-abc" are excluded, while
// "eth0" and "enp3s0" pass.
bool excludedName(std::string_view name) {
    static constexpr std::array<std::string_view, 7> kPrefixes{"docker", "veth", "br-", "virbr", "tun", "tap", "wg"};
    for (const auto prefix : kPrefixes)
        if (name.starts_with(prefix)) return true;
    return false;
}

// All three of up, running and multicast must be set, which is checked by masking with their
// union; an interface that is up but not running fails.
bool usable(const InterfaceEntry& entry) {
    const unsigned wanted = IFF_UP | IFF_RUNNING | IFF_MULTICAST;
    return entry.hasIpv4 && (entry.flags & wanted) == wanted && !(entry.flags & IFF_LOOPBACK);
}

// The interface of the IPv4 default route in /proc/net/route, if any.
std::string defaultRouteInterface(std::string_view routes) {
    // Each line after the heading holds whitespace-separated columns: name, destination, gateway,
    // flags, refcount, use, metric and mask. A line with fewer fields is skipped. All of these
    // values are hexadecimal, so a default route reads 00000000 for both destination and mask.
    std::istringstream lines{std::string(routes)};
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string name, destination, gateway, flags, refs, use, metric, mask;
        if (!(fields >> name >> destination >> gateway >> flags >> refs >> use >> metric >> mask)) continue;
        const unsigned long flagBits = std::strtoul(flags.c_str(), nullptr, 16);
        // The first default route that is up wins. For example, "eth0 00000000 00000000 0003 0 0
        // 100 00000000" gives eth0 because flags 0x3 include the up bit, while the same line with
        // flags 0000 is passed over.
        if (destination == "00000000" && mask == "00000000" && (flagBits & 0x1 /* RTF_UP */)) return name;
    }
    return {};
}

// getifaddrs lists one item per address, so one interface appears several times. Items are merged
// by name into one entry, in the order the interfaces first appear; flags come from the first item
// and the first IPv4 address found is kept. When getifaddrs fails the table is empty.
std::vector<InterfaceEntry> systemInterfaces() {
    std::vector<InterfaceEntry> entries;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return entries;
    for (ifaddrs* item = list; item; item = item->ifa_next) {
        if (!item->ifa_name) continue;
        InterfaceEntry* entry = nullptr;
        for (auto& known : entries)
            if (known.interface.name == item->ifa_name) entry = &known;
        if (!entry) {
            // if_nametoindex answers 0 for a name it no longer knows.
            entries.push_back({Interface{item->ifa_name, ::if_nametoindex(item->ifa_name), {}}, item->ifa_flags, false});
            entry = &entries.back();
        }
        if (item->ifa_addr && item->ifa_addr->sa_family == AF_INET && !entry->hasIpv4) {
            entry->interface.addr = reinterpret_cast<const sockaddr_in*>(item->ifa_addr)->sin_addr;
            entry->hasIpv4 = true;
        }
    }
    ::freeifaddrs(list);
    return entries;
}

// A file that cannot be opened yields empty text, and defaultRouteInterface then finds no route.
std::string readRoutes() {
    std::ifstream file("/proc/net/route");
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace

// The answer is copied into the std::string before buffer goes out of scope.
std::string errorText(int number) {
    char buffer[256];
    // The GNU form answers a pointer that may or may not be the buffer.
    return ::strerror_r(number, buffer, sizeof buffer);
}

Result<UniqueFd> makeSocket(int rcvbuf, double timeout) {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
    if (!fd.valid()) return lastError();
    // The kernel caps the buffer at net.core.rmem_max; a smaller buffer is no reason to fail.
    if (rcvbuf > 0) setInt(fd.get(), SOL_SOCKET, SO_RCVBUF, rcvbuf);
    if (auto status = setTimeout(fd.get(), timeout); !status) return status.error();
    return fd;
}

Status bindTo(int fd, in_addr host, uint16_t port) {
    const sockaddr_in address = v4(host, port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return lastError();
    return {};
}

// Both options must be set before bindTo. If the first one fails, the second is not tried.
Status prepareMulticast(int fd) {
    if (auto status = setInt(fd, SOL_SOCKET, SO_REUSEADDR, 1); !status) return status;
    // Without this a socket bound to group:port still receives other groups this host joined.
    return setInt(fd, IPPROTO_IP, IP_MULTICAST_ALL, 0);
}

Result<UniqueFd> openUnicast(in_addr host, uint16_t port, int rcvbuf, double timeout) {
    auto fd = makeSocket(rcvbuf, timeout);
    if (!fd) return fd;
    if (auto status = bindTo(fd->get(), host, port); !status) return status.error();
    return fd;
}

// Reuse and IP_MULTICAST_ALL are set before the bind, because a second receiver's bind to the same
// group:port succeeds only when every socket on it set SO_REUSEADDR. IP_MULTICAST_IF takes an
// ip_mreqn that names the outgoing interface by index.
Result<UniqueFd> openMulticast(in_addr group, uint16_t port, const Interface& interface, int rcvbuf, double timeout) {
    auto fd = makeSocket(rcvbuf, timeout);
    if (!fd) return fd;
    if (auto status = prepareMulticast(fd->get()); !status) return status.error();
    ip_mreqn outgoing{};
    outgoing.imr_ifindex = int(interface.index);
    ::setsockopt(fd->get(), IPPROTO_IP, IP_MULTICAST_IF, &outgoing, sizeof outgoing);
    if (auto status = bindTo(fd->get(), group, port); !status) return status.error();
    return fd;
}

Status joinGroup(int fd, in_addr group, const Interface& interface) {
    return membership(fd, MCAST_JOIN_GROUP, groupRequest(group, interface));
}

Status joinSourceGroup(int fd, in_addr group, in_addr source, const Interface& interface) {
    return membership(fd, MCAST_JOIN_SOURCE_GROUP, sourceRequest(group, source, interface));
}

// A leave has to name the same group, source and interface the join used, so callers keep the
// Interface they joined with.
Status leaveGroup(int fd, in_addr group, const Interface& interface) {
    return membership(fd, MCAST_LEAVE_GROUP, groupRequest(group, interface));
}

Status leaveSourceGroup(int fd, in_addr group, in_addr source, const Interface& interface) {
    return membership(fd, MCAST_LEAVE_SOURCE_GROUP, sourceRequest(group, source, interface));
}

// The kernel gives the first socket a port, and that port's parity decides where the partner goes.
// If the kernel gives 50001, which is odd, the partner binds 50000 and the pair answers as (50000,
// 50001); if it gives 50000, the partner binds 50001. A partner port already in use, or an even
// 65534, drops both sockets and tries again, up to tries times. When every try fails, the answer
// is the partner's last error, or EADDRINUSE if none was seen. A first socket that cannot be made
// ends the loop at once.
Result<std::pair<UniqueFd, UniqueFd>> openRtpPair(int tries, int rcvbuf, double timeout) {
    SysError last{EADDRINUSE};
    for (int attempt = 0; attempt < tries; ++attempt) {
        auto first = makeV6Socket(rcvbuf, timeout, 0);
        if (!first) return first.error();
        const uint16_t port = localPort(first->get());
        // Zero from localPort means the bound port could not be read.
        if (port == 0) return SysError{EADDRNOTAVAIL};
        // An odd port serves as RTCP with the even one below it; an even one as RTP with the next.
        const bool even = port % 2 == 0;
        if (even && port == 65534) continue;
        auto second = makeV6Socket(rcvbuf, timeout, even ? uint16_t(port + 1) : uint16_t(port - 1));
        if (!second) {
            last = second.error();
            continue;
        }
        if (even) return std::pair{std::move(*first), std::move(*second)};
        return std::pair{std::move(*second), std::move(*first)};
    }
    return last;
}

// SO_BINDTODEVICE takes the name without its terminating zero. When it is refused, IP_UNICAST_IF
// is tried next, and its error is the one answered.
Status bindToInterface(int fd, const Interface& interface) {
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, interface.name.c_str(), socklen_t(interface.name.size())) == 0)
        return {};
    // The kernel wants the index in network order here.
    const uint32_t index = htonl(interface.index);
    if (::setsockopt(fd, IPPROTO_IP, IP_UNICAST_IF, &index, sizeof index) != 0) return lastError();
    return {};
}

// The kernel reports the doubled value: a request of 1048576 under a high enough cap reads back as
// 2097152.
int effectiveReceiveBuffer(int fd) {
    int value = 0;
    socklen_t length = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &value, &length) != 0) return -1;
    return value;
}

// Both families are handled because openRtpPair's sockets are IPv6 while the others are IPv4. The
// port is converted to host order.
uint16_t localPort(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
    return 0;
}

// The length follows the stored family, so a storage built by ipv4Address passes
// sizeof(sockaddr_in). Any family other than AF_INET6 is sent as IPv4.
ssize_t sendTo(int fd, std::span<const uint8_t> bytes, const sockaddr_storage& to) {
    const socklen_t length = to.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    return ::sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), length);
}

sockaddr_storage ipv4Address(in_addr host, uint16_t port) {
    sockaddr_storage storage{};
    const sockaddr_in address = v4(host, port);
    std::memcpy(&storage, &address, sizeof address);
    return storage;
}

// Three rules apply in turn. A forced name that is not empty is looked up without the usable
// check, and a name not in the table answers nullopt with no fallback. Otherwise the default
// route's interface is taken if it is usable, even when its name is on the excluded list. Last
// comes the first usable entry whose name is not excluded. For example, entries lo, docker0 and
// eth0, all up, running and multicast with IPv4 and no default route, give eth0.
std::optional<Interface> chooseMulticastInterface(std::span<const InterfaceEntry> entries, std::string_view routes,
                                                  const char* forced) {
    if (forced && *forced) {
        for (const auto& entry : entries)
            if (entry.interface.name == forced) return entry.interface;
        return std::nullopt;
    }
    const std::string routed = defaultRouteInterface(routes);
    if (!routed.empty()) {
        for (const auto& entry : entries)
            if (entry.interface.name == routed && usable(entry)) return entry.interface;
    }
    for (const auto& entry : entries)
        if (usable(entry) && !excludedName(entry.interface.name)) return entry.interface;
    return std::nullopt;
}

// The system tables and the environment variable are read anew at every call, so interface changes
// show up on the next call.
std::optional<Interface> chooseMulticastInterface() {
    const auto entries = systemInterfaces();
    return chooseMulticastInterface(entries, readRoutes(), std::getenv("ORBELINE_MCAST_IF"));
}

}  // namespace ob::plat::udp
