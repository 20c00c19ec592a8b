// TSEngine: construction, the queue, preparation, attach and play, stop and disposal, the
// failure routine, event posting, the watchdog and the end of on-demand input.
#include "engine/TSEngine.h"

#include <ctime>
#include <limits>
#include <set>

#include "bridge/I18n.h"
#include "engine/RtspUdp.h"
#include "platform/media/FrameImage.h"

#include "engine/TSAudioDecoders.h"
#include "bridge/HostHeaders.h"
#include "library/HostRewrite.h"
#include "bridge/RuleFile.h"
#include "platform/exec/Clock.h"
#include "platform/exec/MainQueue.h"
#include "platform/media/FrameImage.h"
#include "platform/net/UrlPolicy.h"
#include "platform/store/Defaults.h"
#include "platform/text/UrlSyntax.h"

namespace ob {

namespace {
double uptime() { return plat::systemClock().uptime(); }

// The codec bits of AC-3 and E-AC-3 in a decodable-codec mask.
constexpr uint32_t kAc3Bit = 1u << 13, kEac3Bit = 1u << 14;

// rtmp(s) and rtsp(s) run over a stream connection, udp and rtp over the UDP receiver,
// everything else over HTTP.
TSEngine::InputKind inputKind(const std::string& url) {
    static const std::set<std::string> kConnection{"rtmp", "rtmps", "rtsp", "rtsps"};
    static const std::set<std::string> kUdp{"udp", "rtp"};
    const auto scheme = plat::urlScheme(url);
    if (!scheme) return TSEngine::InputKind::http;
    if (kConnection.count(*scheme)) return TSEngine::InputKind::connection;
    if (kUdp.count(*scheme)) return TSEngine::InputKind::udp;
    return TSEngine::InputKind::http;
}

// An http(s) address with a host and no control character, space or DEL anywhere in it.
bool isRequestable(const std::string& url) {
    if (plat::hasForbiddenUrlCharacters(url)) return false;
    const auto parts = plat::parseUrl(url);
    return parts && !parts->host.empty() && plat::httpSchemeAllowed(plat::UrlOrigin::streamInput, parts->scheme);
}
}  // namespace

std::atomic<bool> TSEngine::playerMuted{false};
std::atomic<double> TSEngine::idleTimeout{10};

plat::SerialQueue& TSEngine::sharedQueue() {
    static plat::SerialQueue queue("orbeline.ts", plat::Priority::userInitiated);
    return queue;
}

plat::HttpClient& TSEngine::sharedHttp() {
    static plat::HttpClient client(sharedQueue());
    return client;
}

std::shared_ptr<TSEngine> TSEngine::make(Channel channel, bool vod, double start) {
    return std::shared_ptr<TSEngine>(new TSEngine(std::move(channel), vod, start));
}

TSEngine::TSEngine(Channel channel, bool vod, double start)
    : channel_(std::move(channel)),
      vod_(vod),
      startMs_(int64_t(std::max(start, 0.0) * 1000)),
      out_(TSOutput::spare()),
      rtspUdpFirst_(plat::Defaults::standard().lenientBool("rtspUdp")),
      wantedSubtitle_(I18n::subtitleLanguage()),
      preferSurround_(plat::Defaults::standard().lenientBool("surround")),
      startedAt_(int64_t(std::time(nullptr))) {
    bucketSecond_.fill(-1);
    bucketPts_.fill(-1);
    if (vod_) clockPolicy_.maxAhead = TSClockPolicy::kUnlimited;
    // The kernels compile in the background, so the first interlaced frame does not wait for them.
    Deinterlacer::prewarmGPU();
}

TSEngine::~TSEngine() {
    // An engine let go without stop(): its connection holds itself until cancelled, on the queue.
    if (connection_) sharedQueue().async([connection = connection_] { connection->cancel(); });
    if (rtspUdp_) rtspUdp_->cancel();
    ffi_hls_free(hls_);
    ffi_session_free(ts_);
}

void TSEngine::setOnEvent(std::function<void(const EngineEvent&)> handler) { onEvent_ = std::move(handler); }

void TSEngine::post(EngineEvent event) {
    plat::MainQueue::post([self = shared_from_this(), event = std::move(event)] {
        if (self->onEvent_) self->onEvent_(event);
    });
}

void TSEngine::mark(std::optional<double> Timeline::*field, double at) {
    if ((timeline_.*field) || t0_ <= 0) return;
    timeline_.*field = std::max(at - t0_, 0.0) * 1000;
    if (field == &Timeline::firstFrame) checkProgramme();
}

TSEngine::Timeline TSEngine::timeline() {
    return sharedQueue().sync([self = shared_from_this()] { return self->timeline_; });
}

std::shared_ptr<HostRewrite::Trail> TSEngine::addChannelRules(plat::HttpRequest& request, const std::string& url,
                                                              bool (*accepts)(const std::string&)) {
    plat::setHeader(request.headers, "User-Agent", channel_.userAgent.empty() ? "Orbeline" : channel_.userAgent);
    if (!channel_.referer.empty()) plat::setHeader(request.headers, "Referer", channel_.referer);
    for (const auto& header : channel_.headers) plat::setHeader(request.headers, header.name, header.value);
    HostHeaders::apply([&](const std::string& name, const std::string& value) { plat::setHeader(request.headers, name, value); },
                       url, channel_);
    if (!RuleFile::rewrite().isActive()) return nullptr;
    auto trail = std::make_shared<HostRewrite::Trail>();
    std::weak_ptr<TSEngine> weak = weak_from_this();
    trail->onHit = [weak](const std::string& text) {
        if (auto engine = weak.lock()) sharedQueue().async([engine, text] { engine->rewriteHit_ = text; });
    };
    try {
        const std::string rewritten = HostRewrite::apply(url, *trail);
        if (rewritten != url && accepts(rewritten)) request.url = rewritten;
    } catch (const HostRewrite::Loop&) {
        // The request keeps its address.
    }
    return trail;
}

void TSEngine::prepare() {
    if (networkStarted_) return;
    networkStarted_ = true;
    auto self = shared_from_this();
    // Whatever its scheme, an address that is no URL at all starts no input.
    if (!plat::parsesAsUrl(channel_.url)) {
        sharedQueue().async([self] { self->fail("频道地址无效", false); });
        return;
    }
    const InputKind kind = inputKind(channel_.url);
    if (kind == InputKind::connection) {
        // The pull session opens its own connection on the engine queue.
        const double startMark = uptime();
        sharedQueue().async([self, startMark] { self->startInput(plat::HttpTask(), nullptr, startMark, InputKind::connection); });
        return;
    }
    // udp and rtp addresses: a receiver thread instead of a request; the core reads the address.
    if (kind == InputKind::udp) {
        const double startMark = uptime();
        sharedQueue().async([self, startMark] {
            self->startInput(plat::HttpTask(), nullptr, startMark, InputKind::udp);
            if (self->ts_ && !self->disposed_ && !self->halted_) self->startUDP();
        });
        return;
    }
    // No host, or a scheme the HTTP input does not take: nothing is requested at all.
    if (!isRequestable(channel_.url)) {
        sharedQueue().async([self] { self->fail("频道地址无效", false); });
        return;
    }
    plat::HttpRequest request;
    request.url = channel_.url;
    request.idleTimeout = idleTimeout.load();
    request.connectTimeout = 10;
    // The header rule of the channel's own address, as the list gives it (never the rewritten
    // host); applying it is a no-op when the channel already carries that rule.
    std::shared_ptr<HostRewrite::Trail> trail = addChannelRules(request, channel_.url, isRequestable);
    {
        std::lock_guard guard(netLock_);
        session_ = std::make_unique<plat::HttpGroup>(sharedHttp());
    }
    const double startMark = uptime();
    // The request starts on the engine queue once the input is set up: a short answer (a
    // manifest, an error page) can come back before a task queued after the start would run,
    // and its bytes and its end then found no session and the engine waited for ever.
    sharedQueue().async([self, request = std::move(request), trail, startMark]() mutable {
        self->startInput(plat::HttpTask(), trail, startMark, InputKind::http);
        if (self->disposed_ || self->halted_) return;
        std::lock_guard guard(self->netLock_);
        if (!self->session_ || self->netDead_) return;
        self->networkTask_ = self->session_->start(std::move(request), self->makeHttpDelegate());
    });
}

void TSEngine::startInput(plat::HttpTask task, std::shared_ptr<HostRewrite::Trail> trail, double startMark, InputKind kind) {
    if (disposed_ || halted_) return;
    networkTask_ = task;
    streamTrail_ = std::move(trail);
    t0_ = startMark;
    if (attachedAt_) mark(&Timeline::attached, std::max(t0_, *attachedAt_));
    startWatchdog();
    static std::once_flag paramsPath;
    std::call_once(paramsPath, [] {
        if (const char* caches = std::getenv("XDG_CACHE_HOME")) ffi_set_params_path((std::string(caches) + "/io.orbeline.mac").c_str());
        else if (const char* home = std::getenv("HOME")) ffi_set_params_path((std::string(home) + "/.cache/io.orbeline.mac").c_str());
    });
    if (kind == InputKind::connection) {
        startConnection(channel_.url);
        return;
    }
    ts_ = ffi_ts_session_new();
    ffi_session_set_source_key(ts_, channel_.url.c_str());
    applyStreamPreferences();
}

void TSEngine::applyStreamPreferences() {
    if (!ts_) return;
    if (wantAudio_ >= 0) {
        ffi_session_choose_audio(ts_, wantAudio_);
    } else if (preferSurround_) {
        // Only the AC-3 and E-AC-3 bits steer the core's first audio track; without a decoder
        // for either the stream's own first track stays.
        const uint32_t surround = plat::AudioDecoder::systemDecodeMask() & (kAc3Bit | kEac3Bit);
        if (surround != 0) ffi_session_set_decodable_codecs(ts_, surround);
    }
    // A DASH session keeps its own subtitle choice.
    if (!wantedSubtitle_.empty() && !(mode_ == Mode::dash && hlsLanes_.empty()))
        ffi_session_set_subtitle_language(ts_, wantedSubtitle_.c_str());
}

bool TSEngine::isUsable() {
    return sharedQueue().sync([self = shared_from_this()] { return !self->preparationExpired_ && !self->disposed_; });
}

void TSEngine::attach(QWidget* container) {
    mainOut_ = TSOutput::shared();
    attachToContainer(mainOut_->view(), container);
    const double at = uptime();
    sharedQueue().async([self = shared_from_this(), at] {
        self->attachedAt_ = at;
        if (self->t0_ > 0) self->mark(&Timeline::attached, at);
    });
}

void TSEngine::play() {
    // Set before the input starts: samples that come before the attachment below reaches the
    // engine queue are held for it, however long a busy main thread takes to get there.
    if (playCalled_.exchange(true)) return;
    prepare();
    if (!mainOut_) mainOut_ = TSOutput::shared();
    auto output = mainOut_;
    std::weak_ptr<TSEngine> weak = shared_from_this();
    readyListener_ = output->videoRenderer->onReadyForDisplayChanged([weak, output] {
        const double at = uptime();
        plat::MainQueue::post([weak, output, at] {
            auto self = weak.lock();
            if (!self || self->mainOut_ != output || !output->videoRenderer->readyForDisplay()) return;
            sharedQueue().async([self, at] { self->firstFrameShown(at); });
            if (self->onEvent_) self->onEvent_(EngineEvent::of(EngineEvent::Kind::firstFrame));
        });
    });
    flushListener_ = output->audioRenderer->onFlushedAutomatically([weak] {
        if (auto self = weak.lock()) sharedQueue().async([self] { self->refillAudio(); });
    });
    // A renderer that ran dry has the clock step run at once, so that the clock stops where the
    // media ends; the watchdog's step comes up to a second late. One step waits at a time.
    const auto ranDry = [weak] {
        auto self = weak.lock();
        if (!self || self->dryStepQueued_.exchange(true)) return;
        sharedQueue().async([self] {
            self->dryStepQueued_ = false;
            self->stepClock();
        });
    };
    audioDryListener_ = output->audioRenderer->onRanDry(ranDry);
    videoDryListener_ = output->videoRenderer->onRanDry(ranDry);
    const bool muted = playerMuted.load();
    const double at = uptime();
    sharedQueue().async([self = shared_from_this(), output, muted, at] { self->attachOutput(output, muted, at); });
}

void TSEngine::attachOutput(std::shared_ptr<TSOutput> output, bool muted, double at) {
    prewarmed_ = at - t0_ > 0.05;
    if (disposed_ || halted_) return;
    if (preparationExpired_) {
        post(EngineEvent::of(EngineEvent::Kind::preparationExpired));
        return;
    }
    out_ = std::move(output);
    ownsOutput_ = true;
    out_->synchronizer->setRate(0, 0);
    out_->audioRenderer->setMuted(muted);
    // A deinterlacer made during preparation is bound to the spare output: it starts again here.
    if (deinterlacer_) {
        deinterlacer_->stop();
        deinterlacer_.reset();
        setDeinterlacing(true);
    }
    outputAllowed_ = true;
    for (const Prepared& prepared : preparedSamples_) enqueue(prepared);
    preparedSamples_.clear();
    preparedBytes_ = 0;
    stepClock();
    // An input that ended whole during preparation: the decoder now has all of it.
    if (draining_) finishOnDemand();
    else playOut();
}

void TSEngine::enqueue(const Prepared& prepared) {
    if (const auto* video = std::get_if<plat::VideoSample>(&prepared.sample)) {
        if (deinterlacer_) {
            deinterlacer_->enqueue(*video);
            videoSent_ = true;
            mark(&Timeline::videoEnqueued, uptime());
            return;
        }
        out_->videoRenderer->setDecodePath(decodePath_ == VideoDecode::Path::hardware ? plat::DecodePath::hardware
                                                                                     : plat::DecodePath::software);
        out_->videoRenderer->enqueue(*video);
        videoSent_ = true;
        mark(&Timeline::videoEnqueued, uptime());
        return;
    }
    const auto& audio = std::get<plat::PcmChunk>(prepared.sample);
    audioHistory_.append(audio, audio.end(), prepared.bytes, audioRetentionTime_);
    out_->audioRenderer->enqueue(audio);
}

void TSEngine::refillAudio() {
    if (!ownsOutput_ || !outputAllowed_ || disposed_) return;
    const int64_t now = out_->synchronizer->time();
    out_->audioRenderer->flush();
    for (auto& sample : audioHistory_.samples(now)) out_->audioRenderer->enqueue(std::move(sample));
}

void TSEngine::firstFrameShown(double at) {
    if (!ownsOutput_ || disposed_ || !videoSent_) return;
    mark(&Timeline::firstFrame, at);
    firstShown_ = true;
    stepClock();
}

void TSEngine::probeFirstFrame() {
    auto output = out_;
    plat::MainQueue::post([self = shared_from_this(), output] {
        if (!output->videoRenderer->readyForDisplay()) return;
        sharedQueue().async([self, output] {
            if (!self->ownsOutput_ || self->disposed_ || !self->videoSent_ || self->firstShown_ || self->out_ != output)
                return;
            self->mark(&Timeline::firstFrame, uptime());
            self->firstShown_ = true;
            self->stepClock();
            self->post(EngineEvent::of(EngineEvent::Kind::firstFrame));
        });
    });
}

void TSEngine::invalidateNet() {
    plat::HttpGroup* session = nullptr;
    {
        std::lock_guard guard(netLock_);
        netDead_ = true;
        session = session_.get();
    }
    // Outside our lock: the group holds its own lock while it calls the delegate, and the
    // delegate's failure path comes here, so nesting the two would invert their order.
    if (session) session->invalidateAndCancel();
}

void TSEngine::stop() {
    if (mainOut_) mainOut_->audioRenderer->setMuted(true);
    {
        // No request starts from here on; the session itself is let go on the queue.
        std::lock_guard guard(netLock_);
        netDead_ = true;
    }
    if (mainOut_) {
        mainOut_->videoRenderer->removeListener(readyListener_);
        mainOut_->audioRenderer->removeListener(flushListener_);
        mainOut_->audioRenderer->removeListener(audioDryListener_);
        mainOut_->videoRenderer->removeListener(videoDryListener_);
    }
    mainOut_.reset();
    // The group's lock is held through every delivery of bytes, which demuxes and decodes on the
    // queue: let go there, ahead of the teardown, the main thread never waits one out.
    sharedQueue().async([self = shared_from_this(), spare = TSOutput::spare()] {
        self->invalidateNet();
        self->dispose(spare);
    });
}

void TSEngine::dispose(std::shared_ptr<TSOutput> spare) {
    disposed_ = true;
    outputAllowed_ = false;
    out_->synchronizer->setRate(0);
    out_->audioRenderer->setMuted(true);
    preparedSamples_.clear();
    preparedBytes_ = 0;
    audioHistory_.removeAll();
    parked_.clear();
    parkedBytes_ = 0;
    networkTask_ = plat::HttpTask();
    closeConnection();
    stopUDP();
    watchdog_.cancel();
    ffi_session_free(ts_);
    ts_ = nullptr;
    hlsTimer_.cancel();
    cueTimer_.cancel();
    endTimer_.cancel();
    ffi_hls_free(hls_);
    hls_ = nullptr;
    stopAdaptive();
    audioDecoder_.reset();
    if (deinterlacer_) {
        deinterlacer_->stop();
        deinterlacer_.reset();
    }
    out_->videoRenderer->flushAndRemoveImage();
    out_->audioRenderer->flush();
    ownsOutput_ = false;
    out_ = std::move(spare);
}

void TSEngine::fail(const std::string& message, bool disconnected) {
    if (halted_) return;
    halted_ = true;
    out_->synchronizer->setRate(0);
    stopAdaptive();
    invalidateNet();
    networkTask_ = plat::HttpTask();
    closeConnection();
    stopUDP();
    watchdog_.cancel();
    post(EngineEvent::withText(disconnected ? EngineEvent::Kind::disconnected : EngineEvent::Kind::failed, message));
}

void TSEngine::setDeinterlacing(bool on) {
    if (on == (deinterlacer_ != nullptr)) return;
    if (!on) {
        deinterlacer_->stop();
        deinterlacer_.reset();
        return;
    }
    if (hasVideo_) out_->videoRenderer->flush();
    deinterlacer_ = Deinterlacer::make(out_->videoRenderer, out_->synchronizer, decodePath_ == VideoDecode::Path::software);
    std::weak_ptr<TSEngine> weak = weak_from_this();
    deinterlacer_->onError = [weak](const std::string& message) {
        if (auto self = weak.lock()) self->laterOnQueue([message](TSEngine& engine) { engine.failRetryLater(message); });
    };
}

void TSEngine::laterOnQueue(std::function<void(TSEngine&)> work) {
    std::weak_ptr<TSEngine> weak = weak_from_this();
    sharedQueue().async([weak, work = std::move(work)] {
        if (auto self = weak.lock()) work(*self);
    });
}

void TSEngine::failRetryLater(const std::string& message) { fail(message, true); }

void TSEngine::startWatchdog() {
    std::weak_ptr<TSEngine> weak = shared_from_this();
    watchdog_ = sharedQueue().every(1.0, 1.0, 0.1, [weak] {
        if (auto self = weak.lock()) self->watchdogTick();
    });
}

void TSEngine::watchdogTick() {
    if (minFrameGap_ != INT64_MAX) {
        frameDuration_ = minFrameGap_;
        minFrameGap_ = INT64_MAX;
    }
    stepClock();
    if (hasVideo_ && !audioOnly_ && !firstShown_ && videoSent_ && outputAllowed_) probeFirstFrame();
    if (firstShown_ && !audioOnly_ && !halted_) {
        const auto status = out_->videoRenderer->status();
        if (status.failed) {
            const std::string message = "视频解码失败（" + (status.text.empty() ? std::string("解码器出错") : status.text) + "）";
            out_->videoRenderer->flush();
            fail(message, true);
            return;
        }
    }
    bool releasedLast = false;
    if (readSuspended_ || !parked_.empty()) {
        if (!parked_.empty() && parkedBytes_ > 268435456) dropParked();
        bool released = false;
        if (queuedAheadMs() < 15000 || wantsData()) {
            releaseParked();
            released = true;
            // The last parked bytes of an input that already ended: its end is looked at now,
            // not when the long wait for parked data runs out.
            releasedLast = (draining_ || answerEnded_) && parked_.empty();
        }
        if (readSuspended_ && ((released && parked_.empty()) || uptime() - suspendedAt_ >= 8.0)) {
            readSuspended_ = false;
            resumedAt_ = uptime();
            networkTask_.resume();
        }
    }
    connectionWatchdog();
    if (releasedLast) draining_ ? finishOnDemand() : playOut();
}

void TSEngine::playOut() {
    if (!inputComplete()) return;
    // The decoder, or the deinterlacer's field chain, gives up the pictures it holds back for
    // reordering or for their successor; the queue ends with the last of them.
    if (!endSent_ && outputAllowed_) {
        endSent_ = true;
        if (deinterlacer_) deinterlacer_->finish();
        else out_->videoRenderer->endOfStream();
    }
    stepClock();
}

void TSEngine::finishOnDemand() {
    if (!(vod_ || ondemand_) || halted_ || disposed_) return;
    // What a sliced drain left in the demuxer is part of what is queued.
    if (drainQueued_) drain();
    draining_ = true;
    const bool complete = inputComplete();
    playOut();
    const int64_t wait = !parked_.empty() ? 20000 : queuedAheadMs();
    if (complete && wait == 0 && (outputAllowed_ || anchor_ < 0)) {
        // The clock stands at the end of what was queued: every picture is due. `ended` waits
        // until the display took the last of them, or for a second when it takes none (a
        // hidden view, whose passed pictures the renderer lets go but for the last). An engine
        // that never queued anything ends at once, attached or not.
        // The deinterlacer works through its last samples whether a display takes pictures or
        // not: the second starts once it handed over the last of them.
        const double now = uptime();
        const bool handedOver = !deinterlacer_ || deinterlacer_->finished();
        if (endReachedAt_ < 0 || !handedOver) endReachedAt_ = now;
        const bool shown = anchor_ < 0 || !hasVideo_ || audioOnly_ || (handedOver && out_->videoRenderer->idle());
        if (shown || now - endReachedAt_ >= 1.0) {
            endTimer_.cancel();
            watchdog_.cancel();
            halted_ = true;
            post(EngineEvent::of(EngineEvent::Kind::ended));
            return;
        }
    } else {
        endReachedAt_ = -1;
    }
    // Sound still to come (a rendition chosen after the whole stream arrived) ends this wait
    // through the session's next poll; this timer only looks again.
    const int64_t again = complete ? 20 : 200;
    endTimer_.cancel();
    std::weak_ptr<TSEngine> weak = shared_from_this();
    endTimer_ = sharedQueue().after(double(std::max(wait, again)) / 1000.0, [weak] {
        if (auto self = weak.lock()) self->finishOnDemand();
    });
}

std::optional<double> TSEngine::position() {
    return sharedQueue().sync([self = shared_from_this()]() -> std::optional<double> {
        if (!self->vod_ && !self->ondemand_) return std::nullopt;
        int64_t played = self->playedBefore_;
        if (self->anchor_ >= 0 && self->outputAllowed_)
            played += std::max<int64_t>(self->clockTime() - self->anchor_, 0);
        return double(self->startDelta_) / 1000.0 + double(played) / 90000.0;
    });
}

std::optional<plat::VideoFrame> TSEngine::displayedPixelBuffer() {
    if (!mainOut_) return std::nullopt;
    return mainOut_->videoRenderer->displayedFrame();
}

std::shared_ptr<plat::VideoRenderer> TSEngine::pictureInPictureSource() {
    return mainOut_ ? mainOut_->videoRenderer : nullptr;
}

std::weak_ptr<plat::PipPlaybackDelegate> TSEngine::pictureInPicturePlayback() {
    return std::static_pointer_cast<plat::PipPlaybackDelegate>(shared_from_this());
}

void TSEngine::setPlaying(bool playing) {
    sharedQueue().async([self = shared_from_this(), playing] { self->applyPlaying(playing); });
}

bool TSEngine::isPaused() {
    return sharedQueue().sync([self = shared_from_this()] { return self->userPaused_; });
}

std::pair<double, double> TSEngine::timeRange() {
    return {-std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
}

QImage TSEngine::snapshot() {
    auto frame = displayedPixelBuffer();
    return frame ? plat::FrameImage::toImage(*frame) : QImage();
}

PlaybackInfo TSEngine::playbackInfo() {
    return sharedQueue().sync([self = shared_from_this()] { return self->buildPlaybackInfo(); });
}

void TSEngine::requestPlaybackInfo(std::function<void(PlaybackInfo)> done) {
    sharedQueue().async([self = shared_from_this(), done = std::move(done)]() mutable {
        plat::MainQueue::post([info = self->buildPlaybackInfo(), done = std::move(done)]() mutable { done(std::move(info)); });
    });
}

void TSEngine::setMuted(bool muted) {
    sharedQueue().async([self = shared_from_this(), muted] {
        if (self->ownsOutput_) self->out_->audioRenderer->setMuted(muted);
    });
}

QWidget* TSEngine::view() { return mainOut_ ? mainOut_->view() : nullptr; }

}  // namespace ob
