// TSEngine's progressive HTTP input: the transfer's callbacks, the byte intake with the
// first-answer sniffing, the container switch, the end of the download and the byte ring.
#include <ctime>
#include <string_view>

#include "engine/TSEngine.h"
#include "bridge/NetErrorText.h"
#include "bridge/HostHeaders.h"
#include "library/HostRewrite.h"
#include "network/LatencyStore.h"
#include "platform/exec/Clock.h"
#include "platform/exec/MainQueue.h"
#include "platform/net/HttpDate.h"

namespace ob {

namespace {
double uptime() { return plat::systemClock().uptime(); }
// This many head bytes are gathered before the first format probe. Shorter answers are probed when
// the download completes.
constexpr size_t kSniffBytes = 1024;
// The cap on the buffered first playlist is 4 MiB, i.e. 4 × 1024 × 1024 bytes.
constexpr size_t kMaxFirstPlaylist = 4194304;

// The length of the white space and byte-order marks that open the text, as UTF-8: Unicode's
// white space, not only ASCII's (an editor may leave a no-break or an ideographic space).
size_t blankPrefix(std::string_view text) {
    // Only one- to three-byte UTF-8 sequences are decoded. A malformed or four-byte sequence stops
    // the scan, as does the first non-blank character. For example, "\xEF\xBB\xBF #EXTM3U" gives
    // 4: a 3-byte U+FEFF plus a space.
    size_t at = 0;
    while (at < text.size()) {
        const auto byte = [&](size_t i) { return at + i < text.size() ? uint8_t(text[at + i]) : uint8_t(0); };
        const uint8_t lead = byte(0);
        char32_t point = 0;
        size_t length = 1;
        if (lead < 0x80) {
            point = lead;
        } else if ((lead & 0xE0) == 0xC0 && (byte(1) & 0xC0) == 0x80) {
            point = char32_t(lead & 0x1F) << 6 | (byte(1) & 0x3F);
            length = 2;
        } else if ((lead & 0xF0) == 0xE0 && (byte(1) & 0xC0) == 0x80 && (byte(2) & 0xC0) == 0x80) {
            point = char32_t(lead & 0x0F) << 12 | char32_t(byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
            length = 3;
        } else {
            break;
        }
        const bool blank = (point >= 0x09 && point <= 0x0D) || point == 0x20 || point == 0x85 || point == 0xA0 ||
                           point == 0x1680 || (point >= 0x2000 && point <= 0x200A) || point == 0x2028 ||
                           point == 0x2029 || point == 0x202F || point == 0x205F || point == 0x3000 || point == 0xFEFF;
        if (!blank) break;
        at += length;
    }
    return at;
}
}  // namespace

// Delivered on the engine queue; holds the engine weakly. Key 0 is the channel's own request,
// any other key an adaptive fetch.
class TSEngine::HttpDelegate final : public plat::HttpTaskDelegate {
public:
    HttpDelegate(const std::shared_ptr<TSEngine>& engine, uint64_t key) : engine_(engine), key_(key) {}
    // Once the engine is gone, the redirect is refused.
    bool willRedirect(const plat::HttpResponse& response, plat::HttpRequest& next) override {
        auto engine = engine_.lock();
        return engine && engine->redirect(response, next, key_);
    }
    bool didReceiveResponse(const plat::HttpResponse& response) override {
        auto engine = engine_.lock();
        if (!engine) return false;
        // false from the response callback rejects the answer, as received() does for a non-2xx
        // status.
        return key_ == 0 ? engine->received(response, 0) : engine->fetchResponse(response, key_);
    }
    void didReceiveData(std::span<const uint8_t> data) override {
        auto engine = engine_.lock();
        if (!engine) return;
        if (key_ == 0) engine->received(data, 0);
        else engine->fetchData(data, key_);
    }
    void didComplete(std::optional<plat::NetError> error) override {
        auto engine = engine_.lock();
        if (!engine) return;
        if (key_ == 0) engine->completed(error, 0);
        else engine->fetchCompleted(error, key_);
    }

private:
    std::weak_ptr<TSEngine> engine_;
    const uint64_t key_;
};

std::shared_ptr<plat::HttpTaskDelegate> TSEngine::makeHttpDelegate(uint64_t fetchKey) {
    return std::make_shared<HttpDelegate>(shared_from_this(), fetchKey);
}

bool TSEngine::redirect(const plat::HttpResponse& response, plat::HttpRequest& next, uint64_t key) {
    // The channel's own request uses the stream trail. Adaptive fetches use their own trail from
    // trails_, and an unknown key follows the redirect with no rewrite.
    std::shared_ptr<HostRewrite::Trail> trail = streamTrail_;
    if (key != 0) {
        const auto found = trails_.find(key);
        trail = found == trails_.end() ? nullptr : found->second;
    }
    if (trail) {
        std::optional<std::string> location;
        if (auto value = plat::headerValue(response.headers, "Location")) location = std::string(*value);
        try {
            next.url = HostRewrite::follow(next.url, location, *trail);
        } catch (const HostRewrite::Loop& loop) {
            fail(loop.message, false);
            return false;
        }
    }
    // Header rules are chosen by the address before rewriting.
    const std::string target = trail && !trail->hops.empty() ? trail->hops.back().from : next.url;
    HostHeaders::apply([&](const std::string& name, const std::string& value) { plat::setHeader(next.headers, name, value); },
                       target, channel_);
    return true;
}

bool TSEngine::received(const plat::HttpResponse& response, uint64_t) {
    // The server date is kept only while the format is still open or for DASH.
    if (mode_ == Mode::unknown || mode_ == Mode::dash) mainDate_ = httpDate(response);
    if (response.status < 200 || response.status > 299) {
        const int status = response.status;
        // The second argument marks the failure as retryable: 408, 429 and any 5xx are retryable
        // (e.g. 503), while others such as 404 are not.
        fail("服务器返回 " + std::to_string(status), status == 408 || status == 429 || (status >= 500 && status <= 599));
        return false;
    }
    mainFinalUrl_ = response.url;
    mark(&Timeline::headers, uptime());
    return true;
}

void TSEngine::received(std::span<const uint8_t> data, uint64_t) {
    if (!ts_ || disposed_ || halted_ || preparationExpired_ || data.empty()) return;
    if (mode_ == Mode::hls || mode_ == Mode::dash) {
        // Playlist and manifest bytes are only gathered here. The adaptive session takes them when
        // the download completes.
        firstPlaylist_.insert(firstPlaylist_.end(), data.begin(), data.end());
        if (firstPlaylist_.size() > kMaxFirstPlaylist) fail(mode_ == Mode::dash ? "DASH 清单过大" : "HLS 清单过大", false);
        return;
    }
    // Once anything is parked, every later chunk is parked too, so bytes keep their order.
    // On-demand streams park past 20000 ms queued ahead; live streams park while liveFull_ is set.
    const bool park = !parked_.empty() || ((vod_ || ondemand_) ? queuedAheadMs() > 20000 : liveFull_);
    if (park) this->park(data);
    else receiveStream(data);
}

void TSEngine::receiveStream(std::span<const uint8_t> chunk) {
    if (!timeline_.firstByte) {
        mark(&Timeline::firstByte, uptime());
        const int ms = int(timeline_.firstByte.value_or(0));
        plat::MainQueue::post([address = channel_.url, ms] { LatencyStore::shared().record(Latency::of(ms), address); });
    }
    countBytes(chunk.size());
    if (sniffed_) {
        feed(chunk);
        return;
    }
    head_.insert(head_.end(), chunk.begin(), chunk.end());
    // The chunk that crosses kSniffBytes goes into head_ whole, so the probe sees at least 1024
    // bytes, and all of them are fed through applyProbe.
    if (head_.size() < kSniffBytes) return;
    sniffed_ = true;
    applyProbe(ffi_probe_format(head_.data(), head_.size()));
}

void TSEngine::feed(std::span<const uint8_t> bytes) {
    if (!ts_ || halted_) return;
    ffi_session_feed(ts_, bytes.data(), bytes.size());
    drain();
}

void TSEngine::applyProbe(int code) {
    // head_ is emptied before the switch, so a later sniff or completion finds no stale head.
    std::vector<uint8_t> head = std::move(head_);
    head_.clear();
    switch (code) {
        case 1:
            mode_ = Mode::ts;
            feed(head);
            break;
        case 2:
            // The adaptive sessions take the playlist when their work lands.
            mode_ = Mode::hls;
            firstPlaylist_ = std::move(head);
            break;
        case 3:
            mode_ = Mode::flv;
            if (!vod_) clockPolicy_.maxAhead = 900000;
            ffi_session_free(ts_);
            // The old session is replaced by a new one of type 3, and the stream preferences are
            // applied again before the head is fed.
            ts_ = ffi_session_new(3);
            applyStreamPreferences();
            feed(head);
            break;
        case 5: fail("地址返回网页而非视频流", false); break;
        case 6:
            mode_ = Mode::dash;
            firstPlaylist_ = std::move(head);
            break;
        default:
            // Any unlisted code, 0 included, stops the network and hands the code to the owner in
            // a notTS event. mode_ stays as it was.
            invalidateNet();
            post(EngineEvent{EngineEvent::Kind::notTS, {}, int32_t(code)});
            break;
    }
}

void TSEngine::completed(std::optional<plat::NetError> error, uint64_t) {
    if (!ts_ || halted_) return;
    // A cancelled transfer ends quietly, with no disconnect event.
    if (error && error->kind == plat::NetErrorKind::cancelled) return;
    // An answer shorter than kSniffBytes was never probed, so it is probed now from what arrived.
    if (!error && mode_ != Mode::hls && mode_ != Mode::dash && !sniffed_ && !head_.empty()) {
        sniffed_ = true;
        const int code = ffi_probe_format(head_.data(), head_.size());
        if (code == 0) {
            const std::string_view text(reinterpret_cast<const char*>(head_.data()), std::min<size_t>(64, head_.size()));
            // Only the first 64 bytes, after any leading blanks, are checked for the playlist tag.
            // A match is passed on as code 0, so it reaches applyProbe's default branch.
            if (text.substr(blankPrefix(text)).starts_with("#EXTM3U")) {
                applyProbe(0);
            } else {
                fail("源返回的不是视频数据", false);
            }
            return;
        }
        applyProbe(code);
        // If the probe left mode_ unknown (a web page or an unlisted format), the failure or notTS
        // event has already been sent.
        if (mode_ == Mode::unknown) return;
    }
    if (mode_ == Mode::hls || mode_ == Mode::dash) {
        // The adaptive path takes over both the success and the error case.
        startAdaptive(error);
        return;
    }
    if (error) {
        post(EngineEvent::withText(EngineEvent::Kind::disconnected, netErrorText(*error)));
        return;
    }
    // Frames the demuxer held back for more bytes belong to the stream's end.
    ffi_session_finish_input(ts_);
    drain();
    if (vod_) {
        finishOnDemand();
        return;
    }
    // Nothing more comes to this engine: what it queued plays out to the last picture, past the
    // end of the sound, while the owner decides what follows.
    answerEnded_ = true;
    playOut();
    post(EngineEvent::withText(EngineEvent::Kind::disconnected, "连接已断开"));
}

void TSEngine::countBytes(size_t count) {
    const int64_t second = int64_t(std::time(nullptr));
    // This is a 16-slot ring keyed by wall-clock second. For example, second 1000 lands in slot 8.
    // A slot is reset when its stored second differs, so counts older than 16 seconds are
    // overwritten. Each slot also records the PTS seen at the start of its second.
    const auto slot = size_t(second % 16);
    if (bucketSecond_[slot] != second) {
        bucketSecond_[slot] = second;
        buckets_[slot] = 0;
        bucketPts_[slot] = hasVideo_ && !audioOnly_ ? lastVideoPts_ : lastAudioPts_;
    }
    buckets_[slot] += int64_t(count);
    receivedBytes_ += int64_t(count);
}

int64_t TSEngine::httpDate(const plat::HttpResponse& response) {
    const auto date = plat::headerValue(response.headers, "Date");
    if (!date) return 0;
    const auto seconds = plat::parseHttpDate(*date);
    // The date is returned in milliseconds. A missing or unparsable header gives 0.
    return seconds ? *seconds * 1000 : 0;
}

}  // namespace ob
