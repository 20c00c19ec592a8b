/*
 * Receives UDP or RTP datagrams on a detached thread per receiver, strips them to transport-stream
 * bytes and hands them to the owner in batches. start() registers the shared state with a
 * process-wide registry and launches run(), which opens the socket, either directly or through a
 * fast-channel-change phase, then loops in receiveLoop() until cancelled, idle or failed. cancel()
 * and the thread meet only in Shared, under its lock: cancel() leaves the multicast group on the
 * live descriptor, and the thread notices the flag at its next receive timeout. At process exit
 * the registry cancels every receiver still running and waits briefly for them.
 */
#include "engine/UdpReceiver.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <orbeline/ffi.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <memory>
#include <thread>

#include "engine/FccPhase.h"
#include "platform/exec/Clock.h"
#include "platform/exec/Priority.h"
#include "platform/exec/SignalStack.h"
#include "platform/exec/ThreadName.h"

namespace ob {

namespace {

// Seconds since boot; idle and batching times are measured against it.
double uptime() { return plat::systemClock().uptime(); }

// Text that inet_pton cannot read as IPv4, the empty string included, becomes INADDR_ANY.
in_addr addressOf(const std::string& dotted) {
    in_addr address{};
    if (::inet_pton(AF_INET, dotted.c_str(), &address) != 1) address.s_addr = INADDR_ANY;
    return address;
}

// Leaves the group the socket joined; the interface is looked up again, as at the join.
void dropMembership(int fd, const UdpReceiver::Source& group) {
    // If no interface can be chosen now, nothing is left; the membership then stays until the
    // socket closes.
    const auto interface = UdpReceiver::multicastInterface();
    if (!interface) return;
    if (!group.source.empty())
        plat::udp::leaveSourceGroup(fd, addressOf(group.host), addressOf(group.source), *interface);
    else
        plat::udp::leaveGroup(fd, addressOf(group.host), *interface);
}

// Receive threads run detached. At exit they are cancelled and awaited before the statics they
// post to (the engine queue) are destroyed: the handler is registered after those statics were
// made, so it runs before their destructors.
struct LiveThreads {
    std::mutex lock;
    std::condition_variable ended;
    // Weak, so a finished receiver's state is freed with its last owner and is only skipped here.
    std::vector<std::weak_ptr<UdpReceiver::Shared>> running;

    static LiveThreads& shared() {
        static LiveThreads* threads = [] {
            auto* made = new LiveThreads;  // never destroyed: threads may still reach it at exit
            // The handler runs once, because the static is initialised once.
            std::atexit([] { LiveThreads::shared().cancelAndWait(1.0); });
            return made;
        }();
        return *threads;
    }
    void add(const std::shared_ptr<UdpReceiver::Shared>& state) {
        std::lock_guard guard(lock);
        // Expired entries are pruned on each add, so the list grows only with receivers whose
        // state is still alive.
        std::erase_if(running, [](const auto& weak) { return weak.expired(); });
        running.push_back(state);
    }
    void finished() {
        std::lock_guard guard(lock);
        ended.notify_all();
    }
    // Lock order is registry, then receiver state; run() releases the state lock before calling
    // finished(), so the two never wait on each other. Only the flag is set here, without leaving
    // groups; threads see it within the receive timeout, and the wait gives up after `seconds`
    // either way.
    void cancelAndWait(double seconds) {
        std::unique_lock guard(lock);
        const auto unfinished = [&] {
            for (const auto& weak : running)
                if (auto state = weak.lock()) {
                    std::lock_guard stateGuard(state->lock);
                    if (!state->finished) return true;
                }
            return false;
        };
        for (const auto& weak : running)
            if (auto state = weak.lock()) {
                std::lock_guard stateGuard(state->lock);
                state->cancelled = true;
            }
        ended.wait_for(guard, std::chrono::duration<double>(seconds), [&] { return !unfinished(); });
    }
};

}  // namespace

UdpReceiver::UdpReceiver() : shared_(std::make_shared<Shared>()) {}

UdpReceiver::~UdpReceiver() { cancel(); }

void UdpReceiver::start(Source source, Deliver deliver, Report failure, double idleLimit, double eagerPeriod) {
    // A second start() does nothing; one receiver runs at most one thread.
    if (started_) return;
    started_ = true;
    // The thread holds only the shared state, so it never ends up destroying its owner; it ends
    // by itself within the receive timeout of a cancellation.
    LiveThreads::shared().add(shared_);
    std::thread(run, shared_, std::move(source), std::move(deliver), std::move(failure), idleLimit, eagerPeriod).detach();
}

void UdpReceiver::cancel() {
    std::lock_guard guard(shared_->lock);
    shared_->cancelled = true;
    // The socket stays open, so the descriptor cannot be reused while the thread still receives on
    // it; only the group is left.
    if (shared_->liveFd >= 0 && shared_->liveGroup) dropMembership(shared_->liveFd, *shared_->liveGroup);
    // Cleared so that a later cancel() or the thread's own cleanup does not leave the group twice.
    shared_->liveGroup.reset();
}

bool UdpReceiver::waitFinished(double seconds) {
    std::unique_lock guard(shared_->lock);
    // A receiver that never started has nothing to wait for.
    if (!started_) return true;
    return shared_->ended.wait_for(guard, std::chrono::duration<double>(seconds), [&] { return shared_->finished; });
}

std::optional<size_t> UdpReceiver::payloadOffset(std::span<const uint8_t> datagram) {
    const size_t n = datagram.size();
    if (n == 0) return std::nullopt;
    if (datagram[0] == 0x47) return 0;
    // Not a TS sync byte: only RTP version 2 (top bits 10) is read further. The fixed RTP header
    // is 12 bytes, followed by 4 bytes per CSRC.
    if ((datagram[0] & 0xC0) != 0x80) return std::nullopt;
    const size_t csrcs = datagram[0] & 0x0F;
    size_t offset = 12 + 4 * csrcs;
    if (datagram[0] & 0x10) {
        // When the extension bit is set, bytes 14 and 15 past the CSRCs hold the extension length
        // in 32-bit words; the size check makes both readable. Example: 2 CSRCs and length 1 give
        // 8 + 16 + 4 = 28.
        if (n < 4 * csrcs + 16) return std::nullopt;
        const size_t words = size_t(datagram[4 * csrcs + 14]) << 8 | datagram[4 * csrcs + 15];
        offset = 4 * csrcs + 16 + 4 * words;
    }
    // The payload must begin with a TS sync byte, which also rejects offsets past the end.
    if (offset >= n || datagram[offset] != 0x47) return std::nullopt;
    return offset;
}

std::span<const uint8_t> UdpReceiver::payload(std::span<const uint8_t> datagram) {
    const auto offset = payloadOffset(datagram);
    if (!offset) return {};
    size_t end = datagram.size();
    // Only RTP carries padding; its last byte gives the count to cut. A count larger than the
    // datagram yields nothing.
    if (*offset > 0 && (datagram[0] & 0x20)) {
        const size_t padding = datagram.back();
        if (padding > end) return {};
        end -= padding;
    }
    if (end <= *offset) return {};
    return datagram.subspan(*offset, end - *offset);
}

std::optional<plat::udp::Interface> UdpReceiver::multicastInterface() { return plat::udp::chooseMulticastInterface(); }

std::variant<plat::UniqueFd, std::string> UdpReceiver::openSocket(const Source& source) {
    namespace udp = plat::udp;
    auto made = udp::makeSocket(1 << 20, kReceiveTimeout);
    if (!made) return "无法打开 UDP（" + udp::errorText(made.error().number) + "）";
    plat::UniqueFd fd = std::move(*made);
    // Unicast ports take no reuse flag: a second reader of the port would get half of it.
    if (source.multicast) udp::prepareMulticast(fd.get());
    if (auto bound = udp::bindTo(fd.get(), addressOf(source.host), source.port); !bound)
        return "无法打开 UDP 端口 " + std::to_string(source.port) + "（" + udp::errorText(bound.error().number) + "）";
    // Unicast needs no interface or membership.
    if (!source.multicast) return fd;
    const auto interface = multicastInterface();
    if (!interface) return std::string("未连接 Wi-Fi 或有线网络，无法接收组播");
    const auto joined = source.source.empty()
                            ? udp::joinGroup(fd.get(), addressOf(source.host), *interface)
                            : udp::joinSourceGroup(fd.get(), addressOf(source.host), addressOf(source.source), *interface);
    if (!joined)
        return "加入组播失败：请在系统设置里允许 Orbeline 访问本地网络（" + udp::errorText(joined.error().number) + "）";
    return fd;
}

void UdpReceiver::run(std::shared_ptr<Shared> shared, Source source, Deliver deliver, Report failure, double idleLimit,
                      double eagerPeriod) {
    plat::setCurrentThreadName("orbeline.udp");
    plat::ensureSignalStack();
    plat::setCurrentThreadPriority(plat::Priority::userInitiated);
    const double s0 = uptime();
    std::variant<plat::UniqueFd, Failure> opened = Failure::idle();
    // A session exists only for multicast sources that carry an FCC address; FccPhase then returns
    // either a socket already receiving the group or a failure. Times are handed to it in
    // milliseconds.
    FccSession* session = source.multicast && !source.fcc.empty() ? ffi_mcast_new(source.url.c_str()) : nullptr;
    if (session) {
        FccPhase phase(session, source, *shared, int64_t(idleLimit * 1000), deliver, int64_t(eagerPeriod * 1000),
                       int64_t(s0 * 1000));
        opened = phase.run();
    } else {
        auto plain = openSocket(source);
        if (auto* fd = std::get_if<plat::UniqueFd>(&plain)) opened = std::move(*fd);
        else opened = Failure::open(std::get<std::string>(plain));
    }
    plat::UniqueFd fd;
    if (auto* failed = std::get_if<Failure>(&opened)) {
        // A failure caused by cancellation is not reported.
        if (!shared->isCancelled()) failure(*failed);
    } else {
        fd = std::move(std::get<plat::UniqueFd>(opened));
        shared->receiveBuffer = plat::udp::effectiveReceiveBuffer(fd.get());
        {
            std::lock_guard guard(shared->lock);
            // The descriptor is published only while not cancelled; otherwise receiveLoop() still
            // runs, but its loop test sees the flag and returns at once.
            if (!shared->cancelled) {
                shared->liveFd = fd.get();
                if (source.multicast) shared->liveGroup = source;
            } else if (source.multicast) {
                // Cancelled while opening: the membership goes before the socket does.
                dropMembership(fd.get(), source);
            }
        }
        receiveLoop(*shared, fd.get(), deliver, failure, idleLimit, eagerPeriod, s0);
        std::lock_guard guard(shared->lock);
        // Cleared under the lock before the socket closes below, so cancel() can never leave a
        // group on a closed or reused descriptor number.
        shared->liveFd = -1;
        shared->liveGroup.reset();
    }
    fd.reset();
    // The closures may hold the last references of what they captured: they go here, on this
    // thread, before the end is announced.
    deliver = nullptr;
    failure = nullptr;
    {
        std::lock_guard guard(shared->lock);
        shared->finished = true;
        shared->ended.notify_all();
    }
    // Wakes the exit handler, which then rechecks every state's finished flag.
    LiveThreads::shared().finished();
}

void UdpReceiver::receiveLoop(Shared& shared, int fd, const Deliver& deliver, const Report& failure, double idleLimit,
                              double eagerPeriod, double s0) {
    // 65536 bytes holds any UDP datagram, so none is truncated.
    std::vector<uint8_t> buffer(65536);
    std::vector<uint8_t> batch;
    batch.reserve(kBatchReserve);
    double lastRecv = uptime(), lastDeliver = lastRecv;
    // Moves the batch out and starts a fresh reserved one before calling deliver, so the closure
    // owns its bytes. lastDeliver advances even when there was nothing to send.
    const auto flush = [&](double now) {
        if (!batch.empty()) {
            std::vector<uint8_t> full = std::move(batch);
            batch = {};
            batch.reserve(kBatchReserve);
            deliver(std::move(full));
        }
        lastDeliver = now;
    };
    while (!shared.isCancelled()) {
        const ssize_t length = ::recv(fd, buffer.data(), buffer.size(), 0);
        // Read at once, before uptime() can change errno.
        const int error = errno;
        const double now = uptime();
        if (length >= 0) {
            const auto data = payload(std::span<const uint8_t>(buffer.data(), size_t(length)));
            // Any datagram, even one without a TS payload, keeps the idle timer from expiring.
            lastRecv = now;
            if (!data.empty()) {
                batch.insert(batch.end(), data.begin(), data.end());
                // Delivered at once during the eager period, above the size limit, or 20 ms after
                // the last delivery. Example: 1316-byte payloads (7 TS packets) pass 32767 at the
                // 25th datagram (32900 bytes); the reserve leaves room for that overshoot.
                if (now - s0 < eagerPeriod || batch.size() > kBatchLimit || now - lastDeliver >= 0.02) flush(now);
            }
        } else if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) {
            // recv returns EAGAIN after each receive timeout of 0.5 s, so with idleLimit 3 about
            // six or seven timeouts in a row end reception as idle.
            if (now - lastRecv > idleLimit) {
                flush(now);
                failure(Failure::idle());
                return;
            }
            flush(now);
        } else {
            // A socket error after cancellation ends the loop without a report.
            if (shared.isCancelled()) return;
            failure(Failure::open("收包出错（" + plat::udp::errorText(error) + "）"));
            return;
        }
    }
}

}  // namespace ob
