// TSEngine's RTSP media over UDP: the socket pairs the pull asks for, the pinholes towards the
// server's ports, the batches the receive thread hands over, and the fallbacks either way.
#include <arpa/inet.h>

#include <nlohmann/json.hpp>

#include "engine/RtspUdp.h"
#include "engine/TSEngine.h"
#include "platform/exec/Clock.h"

namespace ob {

namespace {

// Seconds without UDP data before the receiver reports the pull idle; the failure message below
// also says 10 seconds.
constexpr double kUdpIdleLimit = 10.0;

// A missing or non-integer field gives 0, and values outside 0..65535 are clamped: for example,
// 70000 becomes 65535.
uint16_t portOf(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_number_integer()) return 0;
    return uint16_t(std::clamp<int64_t>(found->get<int64_t>(), 0, 65535));
}

}  // namespace

// Each batch is drained whole, with no time budget.
void TSEngine::feedRtp(std::span<const uint8_t> batch) {
    if (!ts_ || halted_) return;
    ffi_rtsp_feed_udp(ts_, batch.data(), batch.size());
    drain();
}

// Opens as many local sockets as the pull asks for, gives their ports to SETUP and starts
// receiving. Both callbacks hold only weak references and move onto the engine queue, where the
// attempt must still be the current one.
void TSEngine::setUpRtspUdp() {
    if (!ts_ || rtspUdp_) return;
    const int32_t count = ffi_rtsp_udp_ports_needed(ts_);
    std::shared_ptr<RtspUdp> attempt = count > 0 ? RtspUdp::open(size_t(count)) : nullptr;
    // A zero count, or a failed open, sends SETUP with no ports.
    if (!attempt) {
        // The pull fails with its own message.
        ffi_rtsp_setup_play(ts_, nullptr, 0);
        return;
    }
    rtspUdp_ = attempt;
    ffi_rtsp_setup_play(ts_, attempt->ports().data(), attempt->ports().size());
    std::weak_ptr<TSEngine> weakEngine = weak_from_this();
    std::weak_ptr<RtspUdp> weakAttempt = attempt;
    attempt->start(
        [weakEngine, weakAttempt](std::vector<uint8_t> batch) {
            auto engine = weakEngine.lock();
            if (!engine) return;
            sharedQueue().async([engine, weakAttempt, batch = std::move(batch)]() mutable {
                if (auto attempt = weakAttempt.lock()) engine->rtspUdpDelivered(attempt, std::move(batch));
            });
        },
        [weakEngine, weakAttempt](RtspUdp::Failure failure) {
            auto engine = weakEngine.lock();
            if (!engine) return;
            sharedQueue().async([engine, weakAttempt, failure] {
                if (auto attempt = weakAttempt.lock())
                    engine->rtspUdpFailed(attempt, failure.kind == RtspUdp::Failure::idle, failure.got, failure.message);
            });
        },
        kUdpIdleLimit);
}

// For each entry of the transport reply, sends a pinhole from the local port to the server's RTP
// and RTCP ports. The entry's own source address is used first, otherwise the control connection's
// peer (mapped to IPv6 when it is IPv4). An entry with neither is skipped.
void TSEngine::applyRtspTransport() {
    if (!ts_ || !rtspUdp_) return;
    char* text = ffi_rtsp_transport_json(ts_);
    if (!text) return;
    const auto list = nlohmann::json::parse(text, nullptr, false);
    ffi_free_string(text);
    if (!list.is_array()) return;

    std::optional<in6_addr> fallback;
    if (connection_) {
        if (const auto remote = connection_->remoteEndpoint()) {
            if (remote->family() == AF_INET)
                fallback = RtspUdp::mappedAddress(reinterpret_cast<const sockaddr_in*>(&remote->storage)->sin_addr);
            else if (remote->family() == AF_INET6)
                fallback = reinterpret_cast<const sockaddr_in6*>(&remote->storage)->sin6_addr;
        }
    }
    for (const auto& entry : list) {
        if (!entry.is_object()) continue;
        std::optional<in6_addr> address;
        const auto source = entry.find("source");
        if (source != entry.end() && source->is_string() && !source->get<std::string>().empty()) {
            const std::string named = source->get<std::string>();
            in6_addr v6;
            in_addr v4;
            // IPv6 text is tried first, then IPv4, which is mapped into IPv6 form.
            if (inet_pton(AF_INET6, named.c_str(), &v6) == 1) address = v6;
            else if (inet_pton(AF_INET, named.c_str(), &v4) == 1) address = RtspUdp::mappedAddress(v4);
        }
        if (!address) address = fallback;
        if (!address) continue;
        rtspUdp_->punch(portOf(entry, "port"), *address, portOf(entry, "server_rtp"), portOf(entry, "server_rtcp"));
    }
}

void TSEngine::rtspUdpDelivered(const std::shared_ptr<RtspUdp>& attempt, std::vector<uint8_t> batch) {
    // Batches from a replaced attempt, or arriving after dispose, halt or expiry, are dropped.
    if (attempt != rtspUdp_ || !ts_ || disposed_ || halted_ || preparationExpired_) return;
    lastReceived_ = plat::systemClock().uptime();
    countBytes(batch.size());
    feedRtp(batch);
}

void TSEngine::rtspUdpFailed(const std::shared_ptr<RtspUdp>& attempt, bool idle, bool got, const std::string& message) {
    if (attempt != rtspUdp_ || disposed_ || halted_) return;
    // A failure that isn't idleness ends playback with the receiver's message.
    if (!idle) {
        fail(message, false);
        return;
    }
    // Idleness after data has arrived is a disconnect for the owner to handle, not a failure.
    if (got) {
        closeConnection();
        post(EngineEvent::withText(EngineEvent::Kind::disconnected, "服务器长时间无数据"));
        return;
    }
    if (rtspUdpFirst_ && !rtspTcpOnly_) {
        // UDP was asked for first and nothing came through: once, quietly, over TCP only.
        rtspTcpOnly_ = true;
        closeConnection();
        // The reconnect starts again from the channel's own URL, with the redirect count reset.
        streamTrail_.reset();
        redirects_ = 0;
        startConnection(channel_.url);
        return;
    }
    fail("10 秒未收到 UDP 数据\n可能被路由器或防火墙拦截", false);
}

}  // namespace ob
