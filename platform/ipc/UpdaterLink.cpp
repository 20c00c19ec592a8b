/*
 * Spawns the installer service and runs its single request and reply with it. spawn makes a
 * SOCK_SEQPACKET socketpair, starts the service with one end placed on fd 3 and a filtered
 * environment, and keeps the other end plus a pidfd for the child. exchange sends the encoded
 * request with the archive descriptor attached, waits up to a deadline for one reply and decodes
 * it. It then calls endChild, which closes the socket, may wait for the child to exit, and kills
 * and reaps it if it still runs. endChild sets pid_ to -1, so any later call, the destructor's
 * included, does nothing.
 */
#include "platform/ipc/UpdaterLink.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

extern char** environ;

namespace ob::plat {
namespace {

// strerrorname_np gives the symbolic name such as "EPIPE" and null for a number it does not know,
// which becomes "E" plus the number, e.g. 4242 gives "E4242".
std::string errnoName(int number) {
    const char* name = strerrorname_np(number);
    return name ? name : "E" + std::to_string(number);
}

// Returns the poll revents when the fd is ready, 0 when the deadline passes and a negative value
// on any error other than EINTR. The remaining time is recomputed after each interruption; a
// passed deadline gives a zero timeout, which polls once without waiting.
int pollFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd item{fd, events, 0};
        // The timeout is clamped into [0, INT32_MAX] milliseconds so that a huge or negative
        // remainder still fits poll's int argument.
        const int n = poll(&item, 1, int(std::max<int64_t>(0, std::min<int64_t>(left.count(), INT32_MAX))));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n;
        return item.revents;
    }
}

}  // namespace

std::vector<std::string> updaterEnvironment() {
    std::vector<std::string> kept;
    for (char** item = environ; item && *item; ++item) {
        const std::string_view entry(*item);
        // The prefixes include '=', so a name such as HOMEDIR is not kept; any variable starting
        // with XDG_ is.
        if (entry.starts_with("HOME=") || entry.starts_with("PATH=") || entry.starts_with("LANG=") ||
            entry.starts_with("XDG_"))
            kept.emplace_back(entry);
#ifdef ORBELINE_TEST_HOOKS
        // A test names the step where the service is to die.
        if (entry.starts_with("OB_TEST_UPDATER_STOP=")) kept.emplace_back(entry);
#endif
    }
    return kept;
}

Result<UpdaterLink> UpdaterLink::spawn(const std::filesystem::path& serviceExe) {
    int ends[2];
    // Both ends are close-on-exec, so neither leaks into the child except through the dup2 below.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return SysError{errno};
    UniqueFd ours(ends[0]);
    UniqueFd theirs(ends[1]);

    const auto kept = updaterEnvironment();
    std::vector<char*> envp;
    // The pointers borrow from kept, which lives until this function returns, past posix_spawn.
    for (const auto& entry : kept) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    const std::string program = serviceExe.string();
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 onto 3 clears close-on-exec there; everything else of ours is closed.
    posix_spawn_file_actions_adddup2(&actions, theirs.get(), 3);
    // Closes every descriptor from 4 up in the child, so fd 3 is its only link back.
    posix_spawn_file_actions_addclosefrom_np(&actions, 4);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    // SIGPIPE goes back to its default action and the signal mask is emptied, so the child does
    // not inherit whatever disposition or blocked signals this process has.
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (failed) return SysError{failed};
    // pidfd_open can fail and give -1; endChild then skips the grace wait and goes straight to
    // waitpid.
    UniqueFd pidFd(int(syscall(SYS_pidfd_open, pid, 0)));
    // theirs is closed when this returns, leaving the child as the only holder of that end, so the
    // child's death reads as "closed" on ours.
    return UpdaterLink(std::move(ours), std::move(pidFd), pid);
}

UpdaterLink::UpdaterLink(UpdaterLink&& other) noexcept
    : socket_(std::move(other.socket_)), pidFd_(std::move(other.pidFd_)), pid_(std::exchange(other.pid_, -1)) {}

UpdaterLink::~UpdaterLink() { endChild(0); }

void UpdaterLink::endChild(double graceSeconds) {
    if (pid_ <= 0) return;
    // Closing our end shows the service end-of-file.
    socket_.reset();
    // A service that has replied exits at once; one that does not within the grace is killed.
    if (graceSeconds > 0 && pidFd_.valid()) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(graceSeconds);
        // A pidfd turns readable once the process exits, so this returns as soon as the child ends
        // or when the grace runs out.
        pollFor(pidFd_.get(), POLLIN, std::chrono::time_point_cast<std::chrono::steady_clock::duration>(deadline));
    }
    // WNOHANG returns 0 while the child still runs; otherwise it has just reaped the exited child
    // and no kill is sent.
    if (waitpid(pid_, nullptr, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    pid_ = -1;
}

LinkOutcome UpdaterLink::exchange(const InstallRequest& request, int archiveFd, double timeoutSeconds) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(timeoutSeconds));
    const std::string text = encodeInstallRequest(request);
    iovec part{const_cast<char*>(text.data()), text.size()};
    // Zeroed control space for one SCM_RIGHTS message carrying the single archive descriptor.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &archiveFd, sizeof archiveFd);

    // Starts with the "failed" reply, which every early return keeps.
    LinkOutcome outcome{std::string("failed"), {}};
    ssize_t sent;
    do {
        // MSG_NOSIGNAL turns a dead peer into EPIPE here instead of a SIGPIPE in this process.
        sent = sendmsg(socket_.get(), &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        outcome.problem = errnoName(errno);
        endChild(0);
        return outcome;
    }
    const int events = pollFor(socket_.get(), POLLIN, deadline);
    if (events == 0) {
        outcome.problem = "timed out";
        outcome.noReply = true;
        endChild(0);
        return outcome;
    }
    // One byte over the limit: on a SEQPACKET socket a larger reply is cut to this size, and
    // decodeInstallReply then refuses it as too long.
    std::vector<uint8_t> buffer(kMaxUpdaterRequestBytes + 1);
    ssize_t n;
    do {
        // MSG_DONTWAIT keeps recv from blocking past the deadline when poll reported something
        // other than data, such as a hang-up or an error.
        n = recv(socket_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        outcome.problem = n == 0 ? "closed" : errnoName(errno);
        outcome.noReply = true;
        endChild(0);
        return outcome;
    }
    auto reply = decodeInstallReply(std::span(buffer.data(), size_t(n)));
    // A message did arrive, so noReply stays false.
    if (!reply) {
        outcome.problem = "bad reply";
        endChild(0);
        return outcome;
    }
    outcome.reply = *reply;
    // After a good reply the service gets five seconds to exit on its own before it is killed.
    endChild(5);
    return outcome;
}

}  // namespace ob::plat
