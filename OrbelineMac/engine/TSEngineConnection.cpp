// TSEngine's RTSP and RTMP(S) input: a stream connection whose bytes go into the core's pull
// session, whose output goes back out, with redirects, keep-alives and a silence watch.
#include <algorithm>

#include "engine/RtspUdp.h"
#include "engine/TSEngine.h"
#include "library/HostRewrite.h"
#include "network/LatencyStore.h"
#include "bridge/RuleFile.h"
#include "platform/exec/Clock.h"
#include "platform/exec/MainQueue.h"
#include "platform/net/UrlPolicy.h"

namespace ob {

namespace {

double uptime() { return plat::systemClock().uptime(); }

constexpr size_t kReceiveMax = 262144;
constexpr double kSilenceLimit = 10.0;
constexpr int kMaxRedirects = 5;

std::string takeText(char* text) {
    if (!text) return {};
    std::string copy(text);
    ffi_free_string(text);
    return copy;
}

}  // namespace

// A rewrite trail is created once and kept, so later calls and the HTTP redirects that reuse
// streamTrail_ add to the same trail. Its hit callback holds the engine weakly and stores the hit
// text on the shared queue.
void TSEngine::startConnection(const std::string& requested) {
    std::string address = requested;
    if (RuleFile::rewrite().isActive()) {
        if (!streamTrail_) {
            streamTrail_ = std::make_shared<HostRewrite::Trail>();
            std::weak_ptr<TSEngine> weak = weak_from_this();
            streamTrail_->onHit = [weak](const std::string& text) {
                if (auto engine = weak.lock()) sharedQueue().async([engine, text] { engine->rewriteHit_ = text; });
            };
        }
        // A rewrite loop ends the attempt with fail(..., false) before any session or connection
        // is opened, so the previous ts_ stays in place.
        try {
            address = HostRewrite::apply(address, *streamTrail_);
        } catch (const HostRewrite::Loop& loop) {
            fail(loop.localizedDescription(), false);
            return;
        }
    }
    const auto parts = plat::parseUrl(address);
    if (!parts || parts->host.empty()) {
        fail("地址无效", false);
        return;
    }
    // The old session is freed only once the new pull opens, so both a bad address and a refused
    // open leave ts_ untouched.
    SessionHandle* pull = ffi_pull_open(address.c_str());
    if (!pull) {
        fail("地址无效", false);
        return;
    }
    ffi_session_free(ts_);
    ts_ = pull;
    applyStreamPreferences();

    const std::string& scheme = parts->scheme;
    // Any scheme starting with "rtsp" (rtsp, rtsps) selects the RTSP path. Every other parsed
    // scheme is handled as RTMP.
    mode_ = scheme.starts_with("rtsp") ? Mode::rtsp : Mode::rtmp;
    rtspOverUdp_ = false;
    if (mode_ == Mode::rtsp) {
        // UDP is offered to the pull only when TCP-only is off: either preferred or merely
        // allowed. rtspOverUdp_ is reset above and becomes true later, once the pull reports it
        // really uses UDP.
        if (!rtspTcpOnly_) {
            if (rtspUdpFirst_) ffi_rtsp_prefer_udp(ts_);
            else ffi_rtsp_allow_udp(ts_);
        }
    } else if (!vod_) {
        clockPolicy_.maxAhead = 900000;
    }

    plat::StreamConnection::Params params;
    params.host = parts->host;
    // TLS is chosen by the scheme's last letter, so "rtsps" and "rtmps" both turn it on.
    params.tls = scheme.ends_with("s");
    // Without a port the scheme's own: rtsp 554, rtsps 322, rtmps 443, rtmp 1935.
    const int port = std::clamp(parts->port, 0, 65535);
    params.port = uint16_t(port == 0 ? 1935 : port);
    params.connectTimeout = 10;
    params.noDelay = true;

    std::weak_ptr<TSEngine> weak = weak_from_this();
    auto holder = std::make_shared<std::weak_ptr<plat::StreamConnection>>();
    connection_ = plat::StreamConnection::open(
        sharedQueue(), params, [weak, holder](plat::StreamConnection::State state, std::optional<plat::ConnError> error) {
            auto self = weak.lock();
            auto connection = holder->lock();
            if (self && connection) self->connectionStateChanged(connection, state, error);
        });
    *holder = connection_;
    // The silence watch counts from the start of the connect, not from the first byte.
    lastReceived_ = uptime();
}

void TSEngine::connectionStateChanged(const std::shared_ptr<plat::StreamConnection>& connection,
                                      plat::StreamConnection::State state, std::optional<plat::ConnError> error) {
    // Callbacks from a replaced or closed connection, or from a disposed engine, are dropped here.
    // Without this check, a late failure of an old connection would report a disconnect for the
    // new one.
    if (connection != connection_ || disposed_) return;
    if (state == plat::StreamConnection::State::failed) {
        closeConnection();
        post(EngineEvent::withText(EngineEvent::Kind::disconnected,
                                   plat::connErrorText(error.value_or(plat::ConnError{plat::ConnError::posix, 0}))));
        return;
    }
    if (state != plat::StreamConnection::State::ready) return;
    mark(&Timeline::headers, uptime());
    // Output the pull session produced before the socket was ready is written first. Only then
    // does the read loop start.
    sendPendingOutput();
    receiveConnection(connection);
}

void TSEngine::receiveConnection(const std::shared_ptr<plat::StreamConnection>& connection) {
    std::weak_ptr<TSEngine> weak = weak_from_this();
    // Only one receive is outstanding at a time: each completion re-arms by calling
    // receiveConnection again, asking for 1 to kReceiveMax bytes.
    connection->receive(1, kReceiveMax, [weak, connection](std::span<const uint8_t> chunk, bool eof,
                                                           std::optional<plat::ConnError> error) {
        auto self = weak.lock();
        if (!self || connection != self->connection_ || self->disposed_ || self->preparationExpired_) return;
        // The chunk is handed on before the error and end checks, so the last bytes that come with
        // an EOF are still fed. A false answer from connectionReceived ends the loop without
        // re-arming.
        if (!chunk.empty() && !self->connectionReceived(chunk)) return;
        if (error) {
            self->closeConnection();
            self->post(EngineEvent::withText(EngineEvent::Kind::disconnected, plat::connErrorText(*error)));
            return;
        }
        if (eof) {
            self->closeConnection();
            if (self->vod_) self->finishOnDemand();
            else self->post(EngineEvent::withText(EngineEvent::Kind::disconnected, "连接已断开"));
            return;
        }
        // On-demand servers send ahead of real time: reading waits while enough is queued,
        // and the watchdog picks it up again.
        if ((self->vod_ || self->ondemand_) && !self->wantsData()) {
            self->connectionHeld_ = true;
            return;
        }
        self->receiveConnection(connection);
    });
}

// Feeds one received chunk to the pull session, writes the session's replies and acts on its
// state. Returns whether the read loop should go on.
bool TSEngine::connectionReceived(std::span<const uint8_t> chunk) {
    if (!ts_) return false;
    lastReceived_ = uptime();
    if (!timeline_.firstByte) {
        mark(&Timeline::firstByte, uptime());
        const int ms = int(timeline_.firstByte.value_or(0));
        // The first-byte latency is stored on the main queue against the channel address. Later
        // chunks skip this because timeline_.firstByte is then set.
        plat::MainQueue::post([address = channel_.url, ms] { LatencyStore::shared().record(Latency::of(ms), address); });
    }
    countBytes(chunk.size());
    feed(chunk);
    // Feeding and draining can end the session and clear ts_, so it is checked again before asking
    // the pull anything.
    if (!ts_) return false;

    int32_t state = ffi_pull_state(ts_);
    // In state 4 the UDP sockets are set up, and the state is read again so the switch below sees
    // what follows the setup.
    if (state == 4) {
        setUpRtspUdp();
        state = ffi_pull_state(ts_);
    }
    if (rtspUdp_) {
        if (ffi_rtsp_uses_udp(ts_)) {
            rtspOverUdp_ = true;
            applyRtspTransport();
        } else {
            // The pull went back to interleaved TCP: the sockets' thread ends by itself.
            rtspUdp_->cancel();
            rtspUdp_.reset();
            rtspOverUdp_ = false;
        }
    }
    // Output is sent after the UDP handling, so whatever the session queued for this chunk reaches
    // the server before any redirect or close below.
    sendPendingOutput();

    switch (state) {
        // redirects_ is not reset on a new connection, so it counts across the whole chain. With
        // kMaxRedirects 5, the sixth redirect fails, as does a redirect with an empty target.
        case 3: {
            const std::string target = takeText(ffi_rtsp_redirect_url(ts_));
            closeConnection();
            ++redirects_;
            if (!target.empty() && redirects_ <= kMaxRedirects) startConnection(target);
            else fail("重定向次数过多", false);
            return false;
        }
        case 2:
            closeConnection();
            if (vod_) finishOnDemand();
            else post(EngineEvent::withText(EngineEvent::Kind::disconnected, "直播已结束"));
            return false;
        case -1: {
            const std::string text = takeText(ffi_pull_error_text(ts_));
            fail(text.empty() ? "连接失败" : text, false);
            return false;
        }
        // Other states keep reading unless the engine has been halted.
        default: return !halted_;
    }
}

void TSEngine::sendPendingOutput() {
    if (!ts_ || !connection_) return;
    uint64_t length = 0;
    const uint8_t* bytes = ffi_pull_take_output(ts_, &length);
    if (!bytes || length == 0) return;
    // The core's output is copied into a new byte buffer before the send.
    connection_->send(plat::Bytes(bytes, bytes + length));
}

void TSEngine::closeConnection() {
    connectionHeld_ = false;
    if (rtspUdp_) {
        // rtspUdp_ is moved out first, so no later callback or the teardown path below sees a
        // half-cancelled UDP attempt.
        std::shared_ptr<RtspUdp> attempt = std::move(rtspUdp_);
        rtspUdp_.reset();
        attempt->cancel();
        if (ts_ && connection_) {
            // TEARDOWN ends the server's UDP session; the connection closes once it is written,
            // or a second later at the latest.
            ffi_rtsp_teardown(ts_);
            uint64_t length = 0;
            const uint8_t* bytes = ffi_pull_take_output(ts_, &length);
            if (bytes && length > 0) {
                // The connection leaves connection_ before the send, so the engine already counts
                // as disconnected. The closure keeps the connection alive until it is cancelled,
                // either when the send completes or after 1 second, whichever comes first.
                std::shared_ptr<plat::StreamConnection> connection = std::move(connection_);
                connection_.reset();
                connection->send(plat::Bytes(bytes, bytes + length),
                                 [connection](std::optional<plat::ConnError>) { connection->cancel(); });
                sharedQueue().after(1.0, [connection] { connection->cancel(); });
                return;
            }
        }
    }
    if (connection_) {
        connection_->cancel();
        connection_.reset();
    }
}

void TSEngine::connectionWatchdog() {
    if (!connection_ || !ts_) return;
    if (connectionHeld_) {
        // Not reading is our choice, not the server's silence.
        lastReceived_ = uptime();
        if (wantsData()) {
            connectionHeld_ = false;
            // Resuming here re-arms the loop that receiveConnection left unarmed when it held.
            receiveConnection(connection_);
        }
    }
    // For example, with the last byte at uptime 100.0, a watchdog run at 110.5 closes the
    // connection and reports silence, while a run at 110.0 does not, because the comparison is
    // strictly greater than.
    if (uptime() - lastReceived_ > kSilenceLimit) {
        closeConnection();
        post(EngineEvent::withText(EngineEvent::Kind::disconnected, "服务器长时间无数据"));
        return;
    }
    // The keep-alive is given the uptime in milliseconds. Whatever request it produces is written
    // right after.
    ffi_rtsp_keepalive(ts_, int64_t(plat::systemClock().uptime() * 1000));
    sendPendingOutput();
}

}  // namespace ob
