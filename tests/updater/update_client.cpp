// The test bundles' "Orbeline": it hands one request to its bundle's OrbelineUpdater, as the
// application does, and prints the reply ("nil" for success) or the link's problem.
//   update_client ZIP CODE SHA256 SIZE SIGNATURE APP [TIMEOUT]
//   update_client --raw MODE   (a malformed request: big, notjson, nofd, twofds, pipe)
#include "platform/ipc/UpdaterLink.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Resolves the running program's own path through /proc/self/exe and names OrbelineUpdater in that
// same folder; an empty path comes back when realpath fails.
std::filesystem::path serviceBeside() {
    char self[PATH_MAX];
    if (!realpath("/proc/self/exe", self)) return {};
    return std::filesystem::path(self).parent_path() / "OrbelineUpdater";
}

// Sends a malformed request straight on the socket and prints what comes back.
int raw(const std::string& mode) {
    int ends[2];
    // SOCK_SEQPACKET keeps each message whole, so one sendmsg is one request and one recv is one
    // whole reply.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return 2;
    const pid_t pid = fork();
    if (pid == 0) {
        // The child's end becomes descriptor 3; the dup2 copy lacks close-on-exec and survives
        // execl, while both originals, made with SOCK_CLOEXEC, close at exec.
        dup2(ends[1], 3);
        const std::string exe = serviceBeside().string();
        execl(exe.c_str(), exe.c_str(), nullptr);
        _exit(127);
    }
    // The parent drops the child's end so that, once the service closes its side, recv reads end
    // of stream instead of waiting.
    close(ends[1]);
    std::string body = R"({"zip":"a.zip","code":2,"sha256":"00","size":1,"signature":"","app":"/x.app"})";
    // Seventy KiB of leading blanks before an otherwise valid body: still JSON, only far too big.
    if (mode == "big") body = std::string(70 * 1024, ' ') + body;
    if (mode == "notjson") body = "{\"zip\":";
    if (mode == "wrongtype") body = R"({"zip":"a.zip","code":"2","sha256":"00","size":1,"signature":"","app":"/x.app"})";
    std::vector<int> fds;
    int pipeFds[2] = {-1, -1};
    // Modes not matched here, such as "nofd", send the valid body with no descriptor attached.
    if (mode == "twofds") fds = {open("/proc/self/exe", O_RDONLY), open("/proc/self/exe", O_RDONLY)};
    if (mode == "pipe" && pipe(pipeFds) == 0) fds = {pipeFds[0]};
    if (mode == "big" || mode == "notjson" || mode == "wrongtype") fds = {open("/proc/self/exe", O_RDONLY)};
    iovec part{body.data(), body.size()};
    // Sized for two descriptors, the most any mode attaches; alignas keeps the cmsghdr properly
    // aligned inside the char buffer.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 2)] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    if (!fds.empty()) {
        message.msg_control = control;
        // Sized for the descriptors actually sent, so one descriptor gives
        // CMSG_SPACE(sizeof(int)), not the two-descriptor size.
        message.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(header), fds.data(), sizeof(int) * fds.size());
    }
    // MSG_NOSIGNAL turns a send to an already closed service into EPIPE instead of SIGPIPE; the
    // error name is printed and the client still reads.
    if (sendmsg(ends[0], &message, MSG_NOSIGNAL) < 0) std::printf("send %s\n", strerrorname_np(errno));
    char reply[256];
    const ssize_t n = recv(ends[0], reply, sizeof reply, 0);
    std::printf("%s\n", n > 0 ? std::string(reply, size_t(n)).c_str() : "closed");
    // The link closes after the reply.
    const ssize_t after = recv(ends[0], reply, sizeof reply, 0);
    // Only a zero-byte recv, the peer's orderly close, prints "eof"; a second message or an error
    // prints "open".
    std::printf("%s\n", after == 0 ? "eof" : "open");
    int status = 0;
    // Reaps the service; its exit status is not reported, and raw mode always exits 0 once the
    // socketpair exists.
    waitpid(pid, &status, 0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--raw") return raw(argv[2]);
    if (argc < 7) {
        std::fprintf(stderr, "usage: update_client ZIP CODE SHA256 SIZE SIGNATURE APP [TIMEOUT]\n");
        return 2;
    }
    ob::plat::InstallRequest request;
    request.zip = argv[1];
    // std::stoll throws on text that is not a number, which ends the program.
    request.code = std::stoll(argv[2]);
    request.sha256 = argv[3];
    request.size = std::stoll(argv[4]);
    request.signature = argv[5];
    request.app = argv[6];
    const double timeout = argc > 7 ? std::stod(argv[7]) : 60;
    // Opened before the service is spawned, so a missing archive ends with "no archive" and starts
    // no service.
    const int archive = open(request.zip.c_str(), O_RDONLY | O_CLOEXEC);
    if (archive < 0) {
        std::printf("no archive\n");
        return 2;
    }
    auto link = ob::plat::UpdaterLink::spawn(serviceBeside());
    if (!link) {
        std::printf("no service\n");
        return 2;
    }
    const auto outcome = link->exchange(request, archive, timeout);
    close(archive);
    // The reply, or "nil" when none came, then the problem after one space: an empty problem and
    // reply "verify" print "verify"; no reply with problem "x" prints "nil x".
    std::printf("%s%s%s\n", outcome.reply ? outcome.reply->c_str() : "nil", outcome.problem.empty() ? "" : " ",
                outcome.problem.c_str());
    return 0;
}
