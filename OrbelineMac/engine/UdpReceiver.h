// Reception of transport streams over UDP and RTP, raw or RTP-wrapped, from a unicast port or a
// multicast group (any source or one source), optionally started by a fast channel change. One
// receiver owns one socket and one thread "orbeline.udp"; batches of transport-stream bytes and
// failures reach its owner through closures called on that thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "network/UdpAddress.h"
#include "platform/base/UniqueFd.h"
#include "platform/net/Udp.h"

namespace ob {

class UdpReceiver {
public:
    // A udp: or rtp: address as the core reads it.
    using Source = UdpSource;

    struct Failure {
        enum class Kind { open, idle } kind = Kind::open;
        std::string message;  // open only
        static Failure idle() { return {Kind::idle, {}}; }
        static Failure open(std::string message) { return {Kind::open, std::move(message)}; }
    };

    using Deliver = std::function<void(std::vector<uint8_t>)>;
    using Report = std::function<void(Failure)>;

    // What the receive thread and cancel() share. The thread holds it, never the receiver, so the
    // receiver is never destroyed on its own thread.
    struct Shared {
        std::mutex lock;
        std::condition_variable ended;
        bool cancelled = false;
        bool finished = false;  // the thread has closed its socket and returned
        int liveFd = -1;
        std::optional<Source> liveGroup;
        std::atomic<int> receiveBuffer{-1};  // what the kernel granted the receive socket
        bool isCancelled() {
            std::lock_guard guard(lock);
            return cancelled;
        }
    };

    UdpReceiver();
    // Cancels; the thread ends by itself within the receive timeout.
    ~UdpReceiver();
    UdpReceiver(const UdpReceiver&) = delete;
    UdpReceiver& operator=(const UdpReceiver&) = delete;

    // Starts the thread and returns at once. idleLimit: seconds without a datagram before
    // `idle` (10 for playback, 3 for previews); eagerPeriod: seconds from the start during which
    // every datagram is delivered at once (1.5 for playback, 0 for previews).
    void start(Source source, Deliver deliver, Report failure, double idleLimit, double eagerPeriod);
    // Any thread; never blocks and never closes the socket: it leaves the group at once and
    // the thread ends within 0.5 s.
    void cancel();
    // Waits until the thread has ended (tests, and owners that must know the port is free).
    bool waitFinished(double seconds);
    // The receive buffer the kernel granted (capped by net.core.rmem_max); -1 before the socket.
    int receiveBuffer() const { return shared_->receiveBuffer.load(); }

    // The offset of the transport-stream payload of one datagram (raw TS or RTP version 2 with
    // CSRCs and extension), or nothing.
    static std::optional<size_t> payloadOffset(std::span<const uint8_t> datagram);
    // The payload itself with RTP padding removed; empty when there is none.
    static std::span<const uint8_t> payload(std::span<const uint8_t> datagram);
    // The receive socket of a source: bound, and joined for multicast; or the user's message.
    static std::variant<plat::UniqueFd, std::string> openSocket(const Source& source);
    static std::optional<plat::udp::Interface> multicastInterface();

    // Receive timeout of every socket: the bound on how long cancellation takes.
    static constexpr double kReceiveTimeout = 0.5;
    static constexpr size_t kBatchReserve = 34816;
    static constexpr size_t kBatchLimit = 32767;

private:
    static void run(std::shared_ptr<Shared> shared, Source source, Deliver deliver, Report failure, double idleLimit,
                    double eagerPeriod);
    static void receiveLoop(Shared& shared, int fd, const Deliver& deliver, const Report& failure, double idleLimit,
                            double eagerPeriod, double s0);

    std::shared_ptr<Shared> shared_;
    bool started_ = false;
};

}  // namespace ob
