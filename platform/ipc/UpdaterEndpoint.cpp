/*
 * Wraps an inherited socket for install requests. adopt() accepts only a SOCK_SEQPACKET socket and
 * marks it close-on-exec. checkPeer() requires the peer to be this process's parent, run by the
 * same user, from expectedExe. receive() reads one request packet that must carry exactly one
 * regular-file descriptor. reply() sends the encoded answer back on the same socket.
 */
#include "platform/ipc/UpdaterEndpoint.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace ob::plat {

Result<UpdaterEndpoint, EndpointProblem> UpdaterEndpoint::adopt(int fd) {
    int type = 0;
    socklen_t length = sizeof type;
    struct stat info{};
    // Sequenced packets keep message boundaries, so each recvmsg sees exactly one request.
    if (fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode) ||
        getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_SEQPACKET)
        return EndpointProblem::notALink;
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    return UpdaterEndpoint(UniqueFd(fd));
}

BasicStatus<EndpointProblem> UpdaterEndpoint::checkPeer(const std::filesystem::path& expectedExe) const {
    ucred peer{};
    socklen_t length = sizeof peer;
    if (getsockopt(fd_.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer)
        return EndpointProblem::foreignPeer;
    // The peer credentials must match both the same user and this process's parent.
    if (peer.uid != getuid() || peer.pid != getppid()) return EndpointProblem::foreignPeer;
    const std::string exe = "/proc/" + std::to_string(peer.pid) + "/exe";
    char resolved[PATH_MAX];
    if (!realpath(exe.c_str(), resolved)) return EndpointProblem::foreignPeer;
    // realpath resolves the /proc link, and the test is exact path equality, so expectedExe must
    // be given in resolved form.
    if (std::filesystem::path(resolved) != expectedExe) return EndpointProblem::foreignPeer;
    return {};
}

Result<std::pair<InstallRequest, UniqueFd>, EndpointProblem> UpdaterEndpoint::receive() {
    // One byte beyond the limit lets an oversized request be seen and refused rather than silently
    // accepted.
    std::vector<uint8_t> buffer(kMaxUpdaterRequestBytes + 1);
    // Room for more descriptors than we accept, so a sender of several is seen and refused.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
    iovec part{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n;
    do {
        // MSG_CMSG_CLOEXEC marks received descriptors close-on-exec as they arrive.
        n = recvmsg(fd_.get(), &message, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    // On a seqpacket socket, zero bytes means the peer closed its end.
    if (n == 0) return EndpointProblem::closed;
    if (n < 0) return EndpointProblem::badRequest;

    // Every descriptor is owned before any check can refuse the message.
    std::vector<UniqueFd> received;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
        // Payload length over int size, e.g. two descriptors give CMSG_LEN(8) minus CMSG_LEN(0),
        // so count is 2.
        const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
            received.emplace_back(fd);
        }
    }
    // Cut-off data or control means part of the request or its descriptors was lost.
    if (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) return EndpointProblem::badRequest;
    if (size_t(n) > kMaxUpdaterRequestBytes || received.size() != 1) return EndpointProblem::badRequest;
    struct stat info{};
    // Pipes, sockets and devices are refused; only a regular file passes.
    if (fstat(received[0].get(), &info) != 0 || !S_ISREG(info.st_mode)) return EndpointProblem::badRequest;
    auto request = decodeInstallRequest(std::span(buffer.data(), size_t(n)));
    if (!request) return EndpointProblem::badRequest;
    return std::pair{std::move(*request), std::move(received[0])};
}

void UpdaterEndpoint::reply(const InstallReply& reply) {
    const std::string text = encodeInstallReply(reply);
    ssize_t n;
    do {
        // MSG_NOSIGNAL makes a closed peer fail the send instead of raising SIGPIPE; the result is
        // not used beyond retrying interruptions.
        n = send(fd_.get(), text.data(), text.size(), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
}

}  // namespace ob::plat
