// TSEngine: the UDP and RTP input. A receiver thread gathers the transport stream of a unicast
// port or a multicast group and hands batches to the engine queue; the engine feeds them to the
// demuxer like the bytes of an HTTP answer.
#include "engine/TSEngine.h"

#include "diag/Diag.h"
#include "platform/exec/Clock.h"
#include "platform/exec/MainQueue.h"

namespace ob {

namespace {
constexpr double kEagerPeriod = 1.5;  // every datagram goes on at once while the picture starts
}  // namespace

std::atomic<double> TSEngine::udpIdleLimit{10};

void TSEngine::startUDP() {
    auto parsed = UdpReceiver::Source::parse(channel_.url);
    if (const auto* message = std::get_if<std::string>(&parsed)) {
        fail(*message, false);
        return;
    }
    auto source = std::get<UdpReceiver::Source>(std::move(parsed));
    udpMulticast_ = source.multicast;
    auto receiver = std::make_shared<UdpReceiver>();
    udp_ = receiver;
    mark(&Timeline::headers, plat::systemClock().uptime());
    // Neither closure keeps the engine or the receiver alive; both hop onto the engine queue
    // before they look at either.
    std::weak_ptr<TSEngine> engine = weak_from_this();
    std::weak_ptr<UdpReceiver> weakReceiver = receiver;
    auto deliver = [engine, weakReceiver](std::vector<uint8_t> batch) {
        sharedQueue().async([engine, weakReceiver, batch = std::move(batch)]() mutable {
            auto self = engine.lock();
            auto from = weakReceiver.lock();
            if (self && from) self->udpDelivered(std::move(batch), from);
        });
    };
    auto failed = [engine, weakReceiver](UdpReceiver::Failure failure) {
        sharedQueue().async([engine, weakReceiver, failure = std::move(failure)] {
            auto self = engine.lock();
            auto from = weakReceiver.lock();
            if (self && from) self->udpFailed(failure, from);
        });
    };
    receiver->start(std::move(source), std::move(deliver), std::move(failed), udpIdleLimit.load(), kEagerPeriod);
}

void TSEngine::udpDelivered(std::vector<uint8_t> batch, const std::shared_ptr<UdpReceiver>& from) {
    if (from != udp_ || !ts_ || disposed_ || halted_ || preparationExpired_) return;
    if (udpReceiveBuffer_ < 0) {
        // Linux caps the buffer at net.core.rmem_max; a small one loses high-rate multicast.
        udpReceiveBuffer_ = from->receiveBuffer();
        if (Diag::feedbackActive())
            plat::MainQueue::post([kib = udpReceiveBuffer_ / 1024] {
                Diag::logLine("UDP 接收缓冲 " + std::to_string(kib) + " KiB（net.core.rmem_max）");
            });
    }
    receiveStream(batch);
}

void TSEngine::udpFailed(const UdpReceiver::Failure& failure, const std::shared_ptr<UdpReceiver>& from) {
    if (from != udp_ || disposed_ || halted_) return;
    udp_.reset();
    if (failure.kind == UdpReceiver::Failure::Kind::open) {
        fail(failure.message, false);
    } else if (!timeline_.firstByte) {
        fail(udpMulticast_ ? "10 秒未收到组播数据\n需开启 IGMP 代理且在同一局域网" : "10 秒未收到数据", false);
    } else {
        // The feed stopped after it had played: the owner decides whether to reconnect.
        post(EngineEvent::withText(EngineEvent::Kind::disconnected, "组播中断"));
    }
}

void TSEngine::stopUDP() {
    if (!udp_) return;
    udp_->cancel();
    udp_.reset();
}

}  // namespace ob
