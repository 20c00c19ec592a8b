/*
 * Does the socket and file work of one pairing request: reading the head, reading a body into
 * memory or into a new file, and writing an answer or a file back. Every read goes through
 * Connection::receive. It waits in poll no longer than both the overall deadline and the idle
 * limit, so a slow or silent peer ends the request instead of holding it. Both kinds of answer say
 * Connection: close and half-close the socket after sending.
 */
#include "pairing/web_http.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include "base/utf8.h"
#include "pairing/web.h"

namespace web {

namespace {

// Each poll waits for the smaller of the time left to the deadline and the idle limit, clamped to
// 0..2^30 to fit poll's int. Example: 5 s to the deadline with a 20 s idle limit gives 5000, and a
// passed deadline gives 0.
int milliseconds_left(Clock::time_point deadline, int64_t idle) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(std::min<int64_t>(left, idle), 0, 1 << 30));
}

// Closes its descriptor when it goes out of scope, on every return path.
class FileCloser {
public:
    explicit FileCloser(int fileFd) : fd(fileFd) {}
    ~FileCloser() {
        if (fd >= 0) ::close(fd);
    }
    FileCloser(const FileCloser&) = delete;
    FileCloser& operator=(const FileCloser&) = delete;

private:
    int fd;
};

// Loops over short writes. An interrupted write is retried, while an error or a zero-byte write
// fails.
bool write_all(int fileFd, const char* bytes, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fileFd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool Connection::configure() {
    timeval timeout{};
    // idle is in milliseconds: 20500 becomes 20 s and 500000 µs. These timeouts bound the blocking
    // send and recv calls themselves.
    timeout.tv_sec = static_cast<time_t>(idle / 1000);
    timeout.tv_usec = static_cast<suseconds_t>((idle % 1000) * 1000);
    return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) == 0 &&
           ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) == 0;
}

long Connection::receive(char* into, size_t maxBytes) {
    for (;;) {
        pollfd waitFor{fd, POLLIN, 0};
        const int timeoutMs = milliseconds_left(deadline, idle);
        // A passed deadline fails before waiting at all.
        if (timeoutMs <= 0) return -1;
        const int ready = ::poll(&waitFor, 1, timeoutMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return -1;
        const ssize_t n = ::recv(fd, into, maxBytes, 0);
        // EAGAIN after poll reported data is retried with a fresh wait; 0 means the peer closed.
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return n < 0 ? -1 : static_cast<long>(n);
    }
}

bool Connection::send_all(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

void Connection::shutdown_write() { ::shutdown(fd, SHUT_WR); }

// Reads and discards incoming bytes for at most two seconds and 1 MiB, stopping early at end of
// stream or an error. This way unread input does not make the close reset the connection before
// the peer has read the answer.
void Connection::drain() {
    constexpr size_t kMaxDrainBytes = 1 << 20;
    const auto until = Clock::now() + std::chrono::seconds(2);
    std::array<char, 8192> sink{};
    size_t drained = 0;
    while (drained < kMaxDrainBytes) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) break;
        pollfd waitFor{fd, POLLIN, 0};
        if (::poll(&waitFor, 1, static_cast<int>(left)) <= 0) break;
        const ssize_t n = ::recv(fd, sink.data(), sink.size(), 0);
        if (n <= 0) break;
        drained += static_cast<size_t>(n);
    }
}

std::optional<ReceivedHead> read_head(Connection& connection) {
    std::string buffer;
    std::array<char, 2048> piece{};
    size_t searchFrom = 0;
    for (;;) {
        const long n = connection.receive(piece.data(), piece.size());
        if (n <= 0) return std::nullopt;
        buffer.append(piece.data(), static_cast<size_t>(n));
        // The search restarts three bytes before the old end so that a terminator split across two
        // reads is still found. After 2048 bytes ending in CR LF CR, the next search starts at
        // 2045.
        if (const auto end = find_head_end(buffer, searchFrom)) {
            ReceivedHead head;
            // The head is decoded lossily, and the bytes read past it are kept in received.
            head.head = utf8::lossy(std::string_view(buffer).substr(0, *end));
            head.received = buffer.substr(*end + 4);
            return head;
        }
        // A head that has not ended within kMaxHeadBytes is refused.
        if (buffer.size() >= kMaxHeadBytes) return std::nullopt;
        searchFrom = buffer.size() >= 3 ? buffer.size() - 3 : 0;
    }
}

// Any status not listed is reported as Service Unavailable.
std::string_view reason_for(uint16_t status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 400: return "Bad Request";
        case 404: return "Not Found";
        case 413: return "Payload Too Large";
        default: return "Service Unavailable";
    }
}

bool write_response(Connection& connection, uint16_t status, std::string_view contentType, std::string_view body) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_for(status)) +
                       "\r\nContent-Type: " + std::string(contentType) +
                       "\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    const bool sent = connection.send_all(head) && connection.send_all(body);
    // Half-closing after a complete answer tells the peer the answer has ended.
    if (sent) connection.shutdown_write();
    return sent;
}

// Bytes that came with the head are used first and cut to length. The rest is read in pieces that
// never go beyond length, and a timeout or a close before the end gives nothing.
std::optional<std::string> read_body(Connection& connection, std::string received, uint64_t length) {
    if (received.size() >= length) {
        received.resize(length);
        return received;
    }
    std::vector<char> piece(8192);
    while (received.size() < length) {
        const size_t want = std::min<uint64_t>(piece.size(), length - received.size());
        const long n = connection.receive(piece.data(), want);
        if (n <= 0) return std::nullopt;
        received.append(piece.data(), static_cast<size_t>(n));
    }
    return received;
}

bool receive_to_file(Connection& connection, std::string_view received, uint64_t length,
                     const std::filesystem::path& path) {
    // O_EXCL and O_NOFOLLOW make the open fail when anything, a link included, already has this
    // name. Only the owner can read the file.
    const int fileFd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fileFd < 0) return false;
    FileCloser closer(fileFd);
    // Bytes that came with the head count toward length, limited to length.
    const size_t already = static_cast<size_t>(std::min<uint64_t>(length, received.size()));
    if (!write_all(fileFd, received.data(), already)) return false;
    uint64_t written = already;
    std::vector<char> piece(65536);
    while (written < length) {
        const size_t want = std::min<uint64_t>(piece.size(), length - written);
        const long n = connection.receive(piece.data(), want);
        if (n <= 0) return false;
        if (!write_all(fileFd, piece.data(), static_cast<size_t>(n))) return false;
        written += static_cast<uint64_t>(n);
    }
    return true;
}

// Takes ownership of fileFd, which is closed on every return. Content-Length comes from fstat
// before anything is sent, and end of file ends the copy loop.
bool send_file(Connection& connection, int fileFd) {
    FileCloser closer(fileFd);
    struct stat info {};
    if (::fstat(fileFd, &info) != 0) return false;
    const auto size = static_cast<uint64_t>(info.st_size);
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
        "Content-Disposition: attachment; filename=\"Orbeline.orbeline\"\r\n"
        "Content-Length: " + std::to_string(size) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    if (!connection.send_all(head)) return false;
    std::vector<char> piece(8192);
    uint64_t sent = 0;
    while (sent < size) {
        const ssize_t n = ::read(fileFd, piece.data(), std::min<uint64_t>(piece.size(), size - sent));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        if (!connection.send_all(std::string_view(piece.data(), static_cast<size_t>(n)))) return false;
        sent += static_cast<uint64_t>(n);
    }
    connection.shutdown_write();
    return true;
}

}  // namespace web
