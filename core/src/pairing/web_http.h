// The pairing server's HTTP side of one connection: receiving with deadlines, answers and files.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace web {

using Clock = std::chrono::steady_clock;

// A connected socket (not owned) and the deadline of the request part being read.
class Connection {
public:
    // idleMs: the longest silence of the peer within a request.
    Connection(int socketFd, int64_t idleMs) : fd(socketFd), idle(idleMs) {}
    // Send time-out and no SIGPIPE; false when the socket refuses the options.
    bool configure();
    void set_deadline_in(std::chrono::milliseconds span) { deadline = Clock::now() + span; }
    // Up to maxBytes; >0 received, 0 the peer closed, -1 failure or time-out.
    long receive(char* into, size_t maxBytes);
    bool send_all(std::string_view bytes);
    void shutdown_write();
    // After the answer: reads and drops what the peer still sends for a short while, so closing
    // with unread bytes does not reset the connection before the peer has read the answer.
    void drain();
    int socket() const { return fd; }

private:
    int fd;
    int64_t idle;
    Clock::time_point deadline = Clock::now();
};

struct ReceivedHead {
    std::string head;      // the bytes before CR LF CR LF, as lossy UTF-8
    std::string received;  // body bytes that arrived with the head
};
std::optional<ReceivedHead> read_head(Connection& connection);

std::string_view reason_for(uint16_t status);
bool write_response(Connection& connection, uint16_t status, std::string_view contentType, std::string_view body);
std::optional<std::string> read_body(Connection& connection, std::string received, uint64_t length);
// Creates the file exclusively (0600, no links followed) and streams the body into it.
bool receive_to_file(Connection& connection, std::string_view received, uint64_t length,
                     const std::filesystem::path& path);
// Answers with the open file as the backup download; the file descriptor is closed here.
bool send_file(Connection& connection, int fileFd);

}  // namespace web
