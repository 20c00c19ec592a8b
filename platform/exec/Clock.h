// Time sources: "system uptime" stops while the machine sleeps, the moment clock keeps
// counting through sleep, and wall time is what the user's clock shows.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace ob::plat {

using TimePoint = std::chrono::system_clock::time_point;

class Clock {
public:
    virtual ~Clock() = default;
    // CLOCK_MONOTONIC in seconds: stops during suspend.
    virtual double uptime() const = 0;
    // CLOCK_BOOTTIME in nanoseconds: counts suspended time, for continuous waits.
    virtual uint64_t momentNs() const = 0;
    virtual TimePoint wall() const = 0;

    // Timers driven by this clock must be re-examined when it moves by itself rather than with
    // real time; the system clock never calls the listener. Answers a token for unsubscribe.
    virtual uint64_t subscribe(std::function<void()> moved) const;
    virtual void unsubscribe(uint64_t token) const;
    // True when real time drives the clock, so kernel timers can stand in for it.
    virtual bool isSystem() const { return false; }
};

const Clock& systemClock();

// The clock whose wall time is "now" for the views and the guide queries: the system clock
// unless another is installed (tests show a chosen present while the event loop runs in real
// time). The caller keeps an installed clock alive until it is replaced; nullptr restores the
// system clock.
const Clock& wallClock();
void installWallClock(const Clock* clock);
inline TimePoint wallNow() { return wallClock().wall(); }

}  // namespace ob::plat
