/*
 * Prepares a playback engine for a channel ahead of time, so the player can take it already
 * started. start makes and prepares an engine keyed by the channel's request fields, buffers its
 * events, and arms an expiry that cancels it. releaseSoon arms a delayed cancel, and take hands
 * over the engine with its buffered events only when the key matches and the engine is usable.
 * Delayed work and the event handler hold weak pointers to alive_ and the engine, so they act only
 * while this object lives and that same engine is still held.
 */
#include "player/Prewarm.h"

#include <QApplication>

#include "platform/exec/MainQueue.h"
#include "platform/ui/AppVisibility.h"
#include "player/PlayerController.h"

namespace ob {

// Two channels with the same url but a different user agent, referer or headers get different keys
// and do not share a warmed engine.
Prewarm::Key Prewarm::Key::of(const Channel& channel) {
    return {channel.url, channel.userAgent, channel.referer, channel.headers};
}

Prewarm& Prewarm::shared() {
    // Never destroyed: its window watcher must not outlive the application object at exit.
    static Prewarm* instance = new Prewarm();
    return *instance;
}

Prewarm::Prewarm() {
    // Without an application object there is no visibility watcher, so hiding the application then
    // cancels nothing.
    if (!QApplication::instance()) return;
    visibility_ = std::make_unique<plat::AppVisibility>();
    QObject::connect(visibility_.get(), &plat::AppVisibility::didHide, visibility_.get(), [this] { cancel(); });
}

Prewarm::~Prewarm() = default;

void Prewarm::start(const Channel& channel) {
    Key key = Key::of(channel);
    // For the same channel the running engine is kept and only a pending release is called off;
    // its expiry timer keeps running.
    if (engine_ && key_ == key) {
        cancelWork_.cancel();
        return;
    }
    cancel();
    // If no engine can be made, nothing is held, because cancel has already cleared the previous
    // state.
    auto engine = PlayerController::makeEngine(channel, false, 0);
    if (!engine) return;
    engine_ = engine;
    key_ = std::move(key);
    std::weak_ptr<bool> alive = alive_;
    std::weak_ptr<PlayerEngine> weakEngine = engine;
    engine->setOnEvent([this, alive, weakEngine](const EngineEvent& event) {
        auto reporting = weakEngine.lock();
        // Events from an engine that has since been cancelled or replaced are dropped.
        if (alive.expired() || !reporting || engine_ != reporting) return;
        events_.push_back(event);
    });
    engine->prepare();
    expiryWork_.cancel();
    expiryWork_ = plat::MainQueue::after(expiry, [this, alive, weakEngine] {
        auto held = weakEngine.lock();
        if (!alive.expired() && held && engine_ == held) cancel();
    });
}

// Each call restarts the delay; with nothing held this does nothing.
void Prewarm::releaseSoon() {
    if (!engine_) return;
    cancelWork_.cancel();
    std::weak_ptr<bool> alive = alive_;
    std::weak_ptr<PlayerEngine> weakEngine = engine_;
    cancelWork_ = plat::MainQueue::after(releaseDelay, [this, alive, weakEngine] {
        auto held = weakEngine.lock();
        if (!alive.expired() && held && engine_ == held) cancel();
    });
}

std::optional<Prewarm::Taken> Prewarm::take(const Channel& channel) {
    // On a mismatch or an unusable engine, whatever is held is released, and the caller starts
    // from scratch.
    if (!engine_ || key_ != Key::of(channel) || !engine_->isUsable()) {
        cancel();
        return std::nullopt;
    }
    cancelWork_.cancel();
    expiryWork_.cancel();
    // After the moves, the fields are reset and cleared, so the object is left empty and a later
    // start begins anew.
    Taken taken{std::move(engine_), std::move(events_)};
    engine_.reset();
    key_.reset();
    events_.clear();
    return taken;
}

void Prewarm::cancel() {
    cancelWork_.cancel();
    expiryWork_.cancel();
    if (engine_) {
        // The handler is removed before stopping, so nothing the engine reports while stopping is
        // added to events_.
        engine_->setOnEvent(nullptr);
        engine_->stop();
    }
    engine_.reset();
    key_.reset();
    events_.clear();
}

}  // namespace ob
