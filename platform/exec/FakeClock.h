// A clock that moves only when a test tells it to; queues that run on it re-check their
// timers each time it moves.
#pragma once

#include "platform/exec/Clock.h"

#include <map>
#include <mutex>

namespace ob::plat {

class FakeClock final : public Clock {
public:
    explicit FakeClock(TimePoint wallStart = TimePoint{}, double uptimeStart = 1000.0);

    double uptime() const override;
    uint64_t momentNs() const override;
    TimePoint wall() const override;
    uint64_t subscribe(std::function<void()> moved) const override;
    void unsubscribe(uint64_t token) const override;

    // Moves every reading forward by the same amount, as a running machine would.
    void advance(double seconds);
    // Moves only the moment clock and wall time, as a suspend of that length would.
    void sleepSystem(double seconds);
    void setWall(TimePoint wall);

private:
    void notify();

    mutable std::mutex mutex_;
    double uptime_;
    double moment_;
    TimePoint wall_;
    mutable uint64_t nextToken_ = 1;
    mutable std::map<uint64_t, std::function<void()>> listeners_;
};

}  // namespace ob::plat
