/*
 * Holds one media clock as a media anchor, a host anchor and a rate, all behind one mutex. time()
 * extrapolates from the anchors using the injected host clock. Both forms of setRate move the
 * anchors under the lock and then run the listeners once it is released.
 */
#include "platform/media/RenderClock.h"

#include <ctime>

namespace ob::plat {

int64_t monotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

RenderClock::RenderClock(HostClock host) : host_(std::move(host)) {}

void RenderClock::setRate(double rate, Ticks at) {
    {
        std::lock_guard guard(lock_);
        hostAnchorNs_ = host_();
        mediaAnchor_ = at;
        rate_ = rate > 0 ? rate : 0;
    }
    notify();
}

void RenderClock::setRate(double rate) {
    {
        std::lock_guard guard(lock_);
        const int64_t now = host_();
        // The new media anchor must be read from the old anchors before the host anchor moves;
        // swapping these two lines would snap the time back to the old media anchor.
        mediaAnchor_ = timeAtLocked(now);
        hostAnchorNs_ = now;
        rate_ = rate > 0 ? rate : 0;
    }
    notify();
}

Ticks RenderClock::time() const { return timeAt(host_()); }

Ticks RenderClock::timeAt(int64_t hostNs) const {
    std::lock_guard guard(lock_);
    return timeAtLocked(hostNs);
}

Ticks RenderClock::timeAtLocked(int64_t hostNs) const {
    // Nanoseconds become ticks at 90000 per second. One second past the anchor adds 90000 ticks at
    // rate 1 and 45000 at rate 0.5.
    const double elapsedTicks = double(hostNs - hostAnchorNs_) * rate_ * 9e4 / 1e9;
    return mediaAnchor_ + Ticks(elapsedTicks);
}

double RenderClock::rate() const {
    std::lock_guard guard(lock_);
    return rate_;
}

void RenderClock::onChange(std::function<void()> listener) {
    std::lock_guard guard(lock_);
    listeners_.push_back(std::move(listener));
}

void RenderClock::notify() {
    std::vector<std::function<void()>> listeners;
    {
        std::lock_guard guard(lock_);
        // Listeners run on a copy taken under the lock, so a listener that reads the clock or adds
        // a listener does not deadlock; one added meanwhile runs from the next change.
        listeners = listeners_;
    }
    for (auto& listener : listeners) listener();
}

}  // namespace ob::plat
