// The service's end of the installer link: the socket inherited as fd 3. The peer is checked
// before a byte is read: same user, our parent, and running the bundle's own application.
#pragma once

#include "platform/base/Result.h"
#include "platform/base/UniqueFd.h"
#include "platform/ipc/UpdaterProtocol.h"

#include <filesystem>
#include <utility>

namespace ob::plat {

enum class EndpointProblem { notALink, foreignPeer, badRequest, closed };

class UpdaterEndpoint {
public:
    // Takes fd, which must be a connected SOCK_SEQPACKET Unix socket.
    static Result<UpdaterEndpoint, EndpointProblem> adopt(int fd = 3);

    // SO_PEERCRED: our uid and the pid of getppid(); realpath(/proc/<pid>/exe) == expectedExe.
    BasicStatus<EndpointProblem> checkPeer(const std::filesystem::path& expectedExe) const;

    // One request of at most 64 KiB with exactly one regular file's descriptor beside it.
    Result<std::pair<InstallRequest, UniqueFd>, EndpointProblem> receive();

    void reply(const InstallReply& reply);

    int fd() const { return fd_.get(); }

private:
    explicit UpdaterEndpoint(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

}  // namespace ob::plat
