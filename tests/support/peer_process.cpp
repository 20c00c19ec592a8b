/*
 * Lets protocol tests run local peers. ChildProcess forks a shell command into its own process
 * group, hands the group to the reaper, and on stop signals the whole group, first with TERM and
 * then with KILL. Ports come from binding port 0 on loopback. start_on_free_port pairs that with
 * wait_listening, which checks through /proc that the started process itself holds the listening
 * socket, and tries another port when the first was taken meanwhile. TcpClient and UdpSocket wrap
 * loopback sockets and give their reads a deadline through poll.
 */
#include "peer_process.h"

#include "peer_reaper.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

namespace testsupport {

bool ChildProcess::start(const std::string& command, const std::string& logPath) {
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // The child leads its own group, so kill(-pid_) in stop reaches the shell and everything
        // it started.
        setpgid(0, 0);
        // stdout and stderr both go to the log. If the log cannot be opened, the child keeps the
        // test's own output. stdin is /dev/null.
        const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (log >= 0) {
            dup2(log, 1);
            dup2(log, 2);
        }
        const int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        // Reached only when exec of the shell fails.
        _exit(127);
    }
    pid_ = pid;
    // The group is registered at once, so it is ended even if the test program dies before stop
    // runs.
    reap_group_with_program(pid);
    return true;
}

bool ChildProcess::running() {
    if (pid_ <= 0) return false;
    int status;
    // With WNOHANG, r equals pid_ only once the child has ended and been reaped. pid_ is then
    // cleared so it is never waited for again. Any other result answers true.
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

bool ChildProcess::wait_exit(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (running()) {
        // Checked every 20 ms, so the wait can overrun timeoutMs by up to one sleep.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

void ChildProcess::stop() {
    if (pid_ <= 0) return;
    // TERM goes to the whole group first. A group still running after 3 s gets KILL, and a
    // blocking waitpid then reaps the leader.
    kill(-pid_, SIGTERM);
    if (!wait_exit(3000)) {
        kill(-pid_, SIGKILL);
        int status;
        waitpid(pid_, &status, 0);
    }
    // Only after the leader is reaped is the reaper told to forget the group, since its number may
    // then be reused.
    forget_group(pid_);
    pid_ = -1;
}

ChildProcess::~ChildProcess() { stop(); }

// The kernel picks a port for port 0. The socket is closed before returning, so another program
// may take the port before the caller binds it, which start_on_free_port allows for. Failures of
// bind or getsockname are not checked.
uint16_t free_tcp_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

bool wait_for_port(uint16_t port, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        // A fresh client for each try; its destructor closes the socket at the end of each
        // iteration.
        TcpClient probe;
        if (probe.connect_to(port)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

namespace {

// Inodes of the sockets process pid holds open.
std::set<uint64_t> socket_inodes(int pid) {
    std::set<uint64_t> inodes;
    std::error_code error;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    // The error_code overloads mean that a process which vanished ends the loop with what was
    // found so far, instead of throwing.
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string target = std::filesystem::read_symlink(it->path(), error).string();
        if (error) {
            error.clear();
            continue;
        }
        // A socket link reads like socket:[12345]. The digits after the 8-character prefix are
        // parsed, and strtoull stops at the closing bracket.
        if (target.starts_with("socket:[")) inodes.insert(std::strtoull(target.c_str() + 8, nullptr, 10));
    }
    return inodes;
}

}  // namespace

std::string read_proc_file(const std::string& path) {
    std::string text;
    // Reads until end of file or an error other than EINTR, keeping whatever arrived before it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            text.append(buffer, static_cast<size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        break;
    }
    ::close(fd);
    return text;
}

bool process_listens_on(int pid, uint16_t port) {
    if (pid <= 0) return false;
    const std::set<uint64_t> inodes = socket_inodes(pid);
    if (inodes.empty()) return false;
    // Reads the TCP tables of the process's own network namespace, both the IPv4 and the IPv6
    // table.
    for (const char* table : {"tcp", "tcp6"}) {
        std::istringstream in(read_proc_file("/proc/" + std::to_string(pid) + "/net/" + table));
        std::string line;
        std::getline(in, line);  // the column names
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
            uint64_t inode = 0;
            // The tenth column is the socket inode. Lines that do not parse into ten fields are
            // skipped.
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
            const size_t colon = local.rfind(':');
            if (state != "0A" || colon == std::string::npos) continue;  // 0A: listening
            // The local address is hex address:hex port, so 0100007F:1F90 gives port 8080. The
            // port must match and the inode must be one of the process's own sockets, so another
            // program on that port does not count.
            if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port && inodes.contains(inode)) return true;
        }
    }
    return false;
}

bool wait_listening(int pid, uint16_t port, const std::function<bool()>& alive, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        // Listening is checked before liveness, so a process that ended returns false at the next
        // poll instead of waiting out the timeout.
        if (process_listens_on(pid, port)) return true;
        if (!alive()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

uint16_t start_on_free_port(const std::function<int(uint16_t)>& start, const std::function<bool()>& alive,
                            const std::function<void()>& stop, int timeoutMs) {
    // At most five ports are tried.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const uint16_t port = free_tcp_port();
        const int pid = start(port);
        // A launch that failed ends the search at once, with 0.
        if (pid <= 0) return 0;
        if (wait_listening(pid, port, alive, timeoutMs)) return port;
        // Liveness is read before stop, since stop ends the process either way. Only a process
        // that ended by itself counts as a taken port worth retrying.
        const bool ended = !alive();
        stop();
        if (!ended) return 0;  // it ran but never listened: a fault, not a taken port
    }
    return 0;
}

bool TcpClient::connect_to(uint16_t port) {
    // On failure the socket is closed again, leaving fd_ at -1.
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close();
        return false;
    }
    return true;
}

bool TcpClient::send_all(const uint8_t* data, size_t length) {
    while (length > 0) {
        // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE. Short sends loop
        // until every byte is written, and a send result of 0 or less answers false.
        const ssize_t n = ::send(fd_, data, length, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

std::vector<uint8_t> TcpClient::receive(int timeoutMs) {
    std::vector<uint8_t> out;
    // Once the peer has closed, no further read is tried.
    if (fd_ < 0 || closed_) return out;
    pollfd p{fd_, POLLIN, 0};
    // A timeout or a poll error answers empty without marking the connection closed, so callers
    // use closed() to tell the two apart.
    if (poll(&p, 1, timeoutMs) <= 0) return out;
    out.resize(65536);
    const ssize_t n = recv(fd_, out.data(), out.size(), 0);
    // recv of 0 (orderly close) or an error marks the client closed. At most 65536 bytes are taken
    // in one read.
    if (n <= 0) {
        closed_ = true;
        out.clear();
        return out;
    }
    out.resize(static_cast<size_t>(n));
    return out;
}

void TcpClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

TcpClient::~TcpClient() { close(); }

bool UdpSocket::bind_any() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd_ < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binds loopback with port 0 and reads back the port the kernel chose into port_.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Asks for a 4 MiB receive buffer. The kernel may grant another size, and the result is not
    // checked.
    const int size = 4 * 1024 * 1024;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    return true;
}

std::vector<uint8_t> UdpSocket::receive(int timeoutMs) {
    std::vector<uint8_t> out;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return out;
    out.resize(65536);
    const ssize_t n = recv(fd_, out.data(), out.size(), 0);
    // An empty datagram and an error both answer empty, like a timeout.
    if (n <= 0) {
        out.clear();
        return out;
    }
    out.resize(static_cast<size_t>(n));
    return out;
}

std::optional<Datagram> UdpSocket::receive_from(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
    Datagram datagram;
    datagram.bytes.resize(65536);
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t n = recvfrom(fd_, datagram.bytes.data(), datagram.bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
    // n of 0 is kept as an empty datagram, unlike receive.
    if (n < 0) return std::nullopt;
    datagram.bytes.resize(static_cast<size_t>(n));
    datagram.port = ntohs(from.sin_port);
    return datagram;
}

bool UdpSocket::send_to(uint16_t port, const std::vector<uint8_t>& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    // True only when the whole datagram went out in one call.
    return sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(bytes.size());
}

UdpSocket::~UdpSocket() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace testsupport
