/*
 * Supplies the real-time clock and a replaceable process-wide wall clock that all readers reach
 * through wallClock. The system clock reads the kernel's monotonic, boot-time and wall clocks
 * directly and never moves by itself, so it has no listeners. Another clock can be swapped in
 * through an atomic pointer, and nullptr brings back the system clock.
 */
#include "platform/exec/Clock.h"

#include <time.h>

#include <atomic>

namespace ob::plat {

// The default subscribe keeps nothing and answers token 0, so the matching unsubscribe has nothing
// to remove.
uint64_t Clock::subscribe(std::function<void()>) const { return 0; }
void Clock::unsubscribe(uint64_t) const {}

namespace {

uint64_t readNs(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    // For example, 2 s and 5 ns give 2000000005.
    return uint64_t(ts.tv_sec) * 1'000'000'000u + uint64_t(ts.tv_nsec);
}

class SystemClock final : public Clock {
public:
    double uptime() const override { return double(readNs(CLOCK_MONOTONIC)) / 1e9; }
    uint64_t momentNs() const override { return readNs(CLOCK_BOOTTIME); }
    TimePoint wall() const override { return std::chrono::system_clock::now(); }
    bool isSystem() const override { return true; }
};

}  // namespace

const Clock& systemClock() {
    // Never destroyed: queue threads that outlive static destruction still read it.
    static const SystemClock* clock = new SystemClock();
    // The object is allocated once and never freed, so it stays valid after static destruction.
    return *clock;
}

namespace {
std::atomic<const Clock*> installedWall{nullptr};
}  // namespace

const Clock& wallClock() {
    const Clock* clock = installedWall.load(std::memory_order_acquire);
    return clock ? *clock : systemClock();
}

// The release store pairs with the acquire load in wallClock, so a reader sees the installed clock
// fully built.
void installWallClock(const Clock* clock) { installedWall.store(clock, std::memory_order_release); }

}  // namespace ob::plat
