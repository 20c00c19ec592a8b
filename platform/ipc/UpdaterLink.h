// The application's end of the installer link. Each installation spawns the bundle's own
// OrbelineUpdater with the other end of a socketpair as its fd 3, a scrubbed environment (HOME,
// PATH, LANG and XDG_* only) and no other descriptors; sends one request with the archive's
// descriptor; waits for one reply up to a deadline; then the child is reaped, or killed and reaped.
#pragma once

#include "platform/base/Result.h"
#include "platform/base/UniqueFd.h"
#include "platform/ipc/UpdaterProtocol.h"

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace ob::plat {

struct LinkOutcome {
    InstallReply reply;   // "failed" whenever the service gave no reply
    std::string problem;  // empty when the service answered; else why not (an errno name or a word)
    bool noReply = false; // the request went out and no reply came: time-out, close or reset
};

class UpdaterLink {
public:
    static Result<UpdaterLink> spawn(const std::filesystem::path& serviceExe);

    UpdaterLink(UpdaterLink&&) noexcept;
    UpdaterLink& operator=(UpdaterLink&&) = delete;
    UpdaterLink(const UpdaterLink&) = delete;
    ~UpdaterLink();  // a child still running is killed and reaped

    // Blocking: sends the request and the archive's descriptor, waits at most timeoutSeconds for
    // the reply, and ends the child. Call once, off the main thread.
    LinkOutcome exchange(const InstallRequest& request, int archiveFd, double timeoutSeconds);

    pid_t pid() const { return pid_; }

private:
    UpdaterLink(UniqueFd socket, UniqueFd pidFd, pid_t pid) : socket_(std::move(socket)), pidFd_(std::move(pidFd)), pid_(pid) {}
    void endChild(double graceSeconds);

    UniqueFd socket_;
    UniqueFd pidFd_;
    pid_t pid_ = -1;
};

// The environment the service starts with: HOME, PATH, LANG and XDG_* of ours, nothing else.
std::vector<std::string> updaterEnvironment();

}  // namespace ob::plat
