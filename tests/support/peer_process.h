// Local peers for protocol tests: a child process that is stopped when it goes out of
// scope, a free loopback port, and a blocking TCP client with a read deadline.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell_quote.h"

namespace testsupport {

class ChildProcess {
public:
    ChildProcess() = default;
    // Starts /bin/sh -c command (its paths quoted by shell_quote, shell_quote.h) with its output
    // sent to logPath; answers false when fork fails.
    bool start(const std::string& command, const std::string& logPath);
    bool running();
    // Waits for the process to end by itself; answers false if it is still running after timeoutMs.
    bool wait_exit(int timeoutMs);
    void stop();
    int pid() const { return pid_; }
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

private:
    int pid_ = -1;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
uint16_t free_tcp_port();
// Polls until something accepts connections on the loopback port or timeoutMs passes.
bool wait_for_port(uint16_t port, int timeoutMs);
// The text of a /proc file, or as much of it as could be read: a process that ends while its
// files are read yields a short text, never an exception.
std::string read_proc_file(const std::string& path);
// Whether process pid itself holds a socket listening on the TCP port: a connection that
// succeeds may reach another program that took a port picked a moment before.
bool process_listens_on(int pid, uint16_t port);
// Polls until process pid listens on the port (true), or alive() turns false or timeoutMs passes.
bool wait_listening(int pid, uint16_t port, const std::function<bool()>& alive, int timeoutMs);
// Starts a server on a port the OS picked a moment ago and retries on another port when the
// server ended before listening (the port was taken meanwhile). start(port) launches it and
// answers its pid (-1: failed); alive() tells whether it still runs; stop() ends it before a
// retry. Answers the port, or 0.
uint16_t start_on_free_port(const std::function<int(uint16_t)>& start, const std::function<bool()>& alive,
                            const std::function<void()>& stop, int timeoutMs);

class TcpClient {
public:
    bool connect_to(uint16_t port);
    bool send_all(const uint8_t* data, size_t length);
    // Reads what is available within timeoutMs; empty on timeout; closed() after the peer closed.
    std::vector<uint8_t> receive(int timeoutMs);
    bool closed() const { return closed_; }
    void close();
    ~TcpClient();

private:
    int fd_ = -1;
    bool closed_ = false;
};

// One datagram and the loopback port it came from.
struct Datagram {
    std::vector<uint8_t> bytes;
    uint16_t port = 0;
};

// A UDP socket bound to a loopback port; the RTSP tests receive RTP on it.
class UdpSocket {
public:
    bool bind_any();
    uint16_t port() const { return port_; }
    int fd() const { return fd_; }
    // One datagram if one arrives within timeoutMs, else empty.
    std::vector<uint8_t> receive(int timeoutMs);
    // As receive, but an empty datagram is told apart from none and the sender is known.
    std::optional<Datagram> receive_from(int timeoutMs);
    // Sends one datagram (empty allowed) to a loopback port.
    bool send_to(uint16_t port, const std::vector<uint8_t>& bytes);
    ~UdpSocket();

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

}  // namespace testsupport
