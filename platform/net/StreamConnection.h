// One TCP connection, with TLS when asked, driven by a serial queue's epoll: names resolve on
// the "orbeline.dns" pool, every address is tried under one deadline, and every callback runs
// on the owner's queue. Used by the engine's RTSP and RTMP pulls and by the preview grabs.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/base/Bytes.h"
#include "platform/base/UniqueFd.h"
#include "platform/exec/SerialQueue.h"

namespace ob::plat {

// Why a connection failed: an errno, a getaddrinfo code, or a TLS failure (the OpenSSL reason
// or the verification result). Numbers are Linux's; texts compare errno by name.
struct ConnError {
    enum Kind { posix, dns, tls } kind;
    int code;
    friend bool operator==(const ConnError&, const ConnError&) = default;
};

// The user-visible text of a connection failure.
std::string connErrorText(const ConnError& error);

// The peer's address as the kernel gives it (IPv4 or IPv6).
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family() const { return storage.ss_family; }
};

class StreamConnection : public std::enable_shared_from_this<StreamConnection> {
public:
    enum class State { preparing, ready, failed, cancelled };
    struct Params {
        std::string host;
        uint16_t port = 0;
        bool tls = false;
        double connectTimeout = 10;  // seconds, for resolving, connecting and the TLS handshake together
        bool noDelay = true;
    };
    using StateHandler = std::function<void(State, std::optional<ConnError>)>;
    using ReceiveHandler = std::function<void(std::span<const uint8_t>, bool eof, std::optional<ConnError>)>;
    using SendHandler = std::function<void(std::optional<ConnError>)>;

    // Starts connecting at once. Call on any thread; the handler runs on `queue`, which must
    // outlive the connection.
    static std::shared_ptr<StreamConnection> open(SerialQueue& queue, Params params, StateHandler handler);
    ~StreamConnection();
    StreamConnection(const StreamConnection&) = delete;
    StreamConnection& operator=(const StreamConnection&) = delete;

    // At most one receive outstanding: it completes with between min and max bytes, or fewer
    // with eof or an error. Call on the queue once ready.
    void receive(size_t min, size_t max, ReceiveHandler handler);
    // Sends are written in order; each completion runs once its bytes went to the kernel.
    void send(Bytes bytes, SendHandler completion = nullptr);
    // Closes at once; no callback begins afterwards except the state handler's `cancelled`.
    // Call on the queue.
    void cancel();
    std::optional<SocketAddress> remoteEndpoint() const;
    State state() const { return state_; }

private:
    struct Tls;
    StreamConnection(SerialQueue& queue, Params params, StateHandler handler);
    void start();
    void resolved(std::vector<SocketAddress> addresses, std::optional<ConnError> error);
    void connectNext();
    void onEvents(uint32_t events);
    void finishConnect();
    void stepHandshake();
    void becomeReady();
    void pump();
    bool flushSends();
    bool fillReceive();
    void updateInterest();
    void failWith(ConnError error);
    void failIo(ConnError error);
    void closeSocket();
    void report(State state, std::optional<ConnError> error);

    SerialQueue& queue_;
    const Params params_;
    StateHandler handler_;
    State state_ = State::preparing;
    std::vector<SocketAddress> addresses_;
    size_t next_ = 0;
    std::optional<ConnError> lastError_;
    UniqueFd fd_;
    Watch watch_;
    WorkItem deadline_;
    std::unique_ptr<Tls> tls_;
    bool connecting_ = false, handshaking_ = false, tlsWantsWrite_ = false, tlsWantsRead_ = false;
    bool resolvedOnce_ = false;
    std::optional<SocketAddress> remote_;

    struct PendingSend {
        Bytes bytes;
        size_t offset = 0;
        SendHandler completion;
    };
    std::deque<PendingSend> sends_;
    struct PendingReceive {
        size_t min = 1, max = 0;
        Bytes data;
        ReceiveHandler handler;
    };
    std::optional<PendingReceive> receive_;
    bool eof_ = false;
};

}  // namespace ob::plat
