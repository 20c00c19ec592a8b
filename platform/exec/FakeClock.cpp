/*
 * Implements a test clock whose three readings move only when the test calls it, each guarded by
 * one mutex. Each method that changes the time updates the readings under the lock and then
 * notifies the subscribed listeners. Listeners are called after the lock is released.
 */
#include "platform/exec/FakeClock.h"

#include <vector>

namespace ob::plat {

namespace {
// duration_cast truncates toward zero, so fractions below the system clock's tick are lost.
std::chrono::system_clock::duration toDuration(double seconds) {
    return std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::duration<double>(seconds));
}
}  // namespace

// Uptime and the moment clock start at the same value; the wall clock starts separately.
FakeClock::FakeClock(TimePoint wallStart, double uptimeStart)
    : uptime_(uptimeStart), moment_(uptimeStart), wall_(wallStart) {}

double FakeClock::uptime() const {
    std::lock_guard lock(mutex_);
    return uptime_;
}

uint64_t FakeClock::momentNs() const {
    std::lock_guard lock(mutex_);
    // Seconds become nanoseconds and are truncated: 1.5 gives 1500000000.
    return uint64_t(moment_ * 1e9);
}

TimePoint FakeClock::wall() const {
    std::lock_guard lock(mutex_);
    return wall_;
}

uint64_t FakeClock::subscribe(std::function<void()> moved) const {
    std::lock_guard lock(mutex_);
    // Each call gives a new token, so unsubscribe removes only that one listener.
    const uint64_t token = nextToken_++;
    listeners_.emplace(token, std::move(moved));
    return token;
}

void FakeClock::unsubscribe(uint64_t token) const {
    std::lock_guard lock(mutex_);
    listeners_.erase(token);
}

void FakeClock::advance(double seconds) {
    {
        std::lock_guard lock(mutex_);
        uptime_ += seconds;
        moment_ += seconds;
        wall_ += toDuration(seconds);
    }
    notify();
}

// Models a suspend: the moment and wall readings move while uptime stays still, as CLOCK_MONOTONIC
// does.
void FakeClock::sleepSystem(double seconds) {
    {
        std::lock_guard lock(mutex_);
        moment_ += seconds;
        wall_ += toDuration(seconds);
    }
    notify();
}

void FakeClock::setWall(TimePoint wall) {
    {
        std::lock_guard lock(mutex_);
        wall_ = wall;
    }
    notify();
}

void FakeClock::notify() {
    std::vector<std::function<void()>> listeners;
    {
        std::lock_guard lock(mutex_);
        // Listeners are copied under the lock and called outside it, so a listener may read the
        // clock or change subscriptions, and one removed after the copy still runs this once.
        for (auto& [token, listener] : listeners_) listeners.push_back(listener);
    }
    for (auto& listener : listeners) listener();
}

}  // namespace ob::plat
