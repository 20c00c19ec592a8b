// The latency store: what is recorded for an address, and who is told.
#include <gtest/gtest.h>

#include "platform/exec/FakeClock.h"
#include "network/LatencyStore.h"

using namespace ob;

TEST(LatencyStore, AnEqualResultStampsTheDateButTellsNobody) {
    LatencyStore store;
    const std::string address = "http://127.0.0.1:1/a.ts";
    EXPECT_FALSE(store.measuredAt(address));
    EXPECT_FALSE(store.slot(address).value());
    int told = 0;
    // Each call arms the tracking again, so the watch armed before the second record also counts
    // the third.
    auto watch = [&] {
        withObservationTracking([&] { (void)store.slot(address).value(); }, [&] { ++told; });
    };
    watch();
    // The first result fills an empty slot, so the watcher is told once and a measuring time
    // appears.
    store.record(Latency::of(120), address);
    EXPECT_EQ(told, 1);
    const auto first = store.measuredAt(address);
    ASSERT_TRUE(first);
    watch();
    // The same 120 ms again leaves told at 1, while measuredAt may only stay or move forward.
    store.record(Latency::of(120), address);
    EXPECT_EQ(told, 1);
    EXPECT_GE(*store.measuredAt(address), *first);
    // A timeout differs from 120 ms, so the watch armed before the second record counts it.
    store.record(Latency::timedOut(), address);
    EXPECT_EQ(told, 2);
    EXPECT_EQ(store.slot(address).value(), Latency::timedOut());
    // Each address has its own slot, and b.ts was never recorded.
    EXPECT_FALSE(store.slot("http://127.0.0.1:1/b.ts").value());
}

TEST(LatencyStore, MulticastCountsAsReachableFor600SecondsAfterData) {
    plat::FakeClock clock(plat::TimePoint{} + std::chrono::hours(24 * 365 * 50));
    struct Case {
        const char* what;
        const char* address;
        std::optional<Latency> value;
        double secondsAgo;
        bool reachable;
    };
    // The cases pin the edge at 600 s (599 counts, 600 does not) and need a measured value, a udp
    // or rtp scheme in any case, and a multicast host.
    const Case cases[] = {
        {"multicast udp, 599 s ago", "udp://239.1.1.1:5000", Latency::of(40), 599, true},
        {"multicast udp, 600 s ago", "udp://239.1.1.1:5000", Latency::of(40), 600, false},
        {"multicast udp that timed out", "udp://239.1.1.1:5000", Latency::timedOut(), 10, false},
        {"upper-case multicast rtp", "RTP://239.1.1.2:5000", Latency::of(40), 10, true},
        {"unicast udp", "udp://127.0.0.1:5000", Latency::of(40), 10, false},
        {"multicast-looking http", "http://239.1.1.1:5000/", Latency::of(40), 10, false},
        {"nothing recorded", nullptr, std::nullopt, 0, false},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh store on the shared clock, so earlier records cannot carry over.
        LatencyStore store(clock);
        if (c.address) {
            store.record(*c.value, c.address);
            // Advancing after recording makes the record secondsAgo old when it is checked.
            clock.advance(c.secondsAgo);
        }
        EXPECT_EQ(store.multicastRecentlyReachable(), c.reachable) << c.what;
    }
}
