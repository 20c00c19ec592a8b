// The one clock of an output: media time = media anchor + (host now - host anchor) x rate.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/media/MediaTypes.h"

namespace ob::plat {

// CLOCK_MONOTONIC in nanoseconds ("system uptime", which stops during sleep).
int64_t monotonicNs();

class RenderClock {
public:
    using HostClock = std::function<int64_t()>;
    explicit RenderClock(HostClock host = monotonicNs);

    // Sets rate and time together; rate 0 freezes the time at the given point.
    void setRate(double rate, Ticks at);
    // Changes the rate and keeps the time where it is now.
    void setRate(double rate);
    // Media time now, in ticks truncated toward zero.
    Ticks time() const;
    Ticks timeAt(int64_t hostNs) const;
    double rate() const;
    int64_t hostNow() const { return host_(); }
    // Called after every change, on the thread that made it. Not removed: owners outlive it.
    void onChange(std::function<void()>);

private:
    Ticks timeAtLocked(int64_t hostNs) const;
    void notify();
    HostClock host_;
    mutable std::mutex lock_;
    int64_t hostAnchorNs_ = 0;
    Ticks mediaAnchor_ = 0;
    double rate_ = 0;
    std::vector<std::function<void()>> listeners_;
};

}  // namespace ob::plat
