// The latency store: what is recorded for an address, and who is told.
#include <gtest/gtest.h>

#include "previews/LatencyStore.h"

using namespace ob;

TEST(LatencyStore, AnEqualResultStampsTheDateButTellsNobody) {
    LatencyStore store;
    const std::string address = "http://127.0.0.1:1/a.ts";
    EXPECT_FALSE(store.measuredAt(address));
    EXPECT_FALSE(store.slot(address).value());
    int told = 0;
    // Tracking is armed again before each record, and the onChange callback counts each change it
    // is told of.
    auto watch = [&] {
        withObservationTracking([&] { (void)store.slot(address).value(); }, [&] { ++told; });
    };
    watch();
    store.record(Latency::of(120), address);
    EXPECT_EQ(told, 1);
    const auto first = store.measuredAt(address);
    ASSERT_TRUE(first);
    watch();
    // An equal latency does not fire the watch armed just above, so that watch is still armed when
    // the timed-out record fires it.
    store.record(Latency::of(120), address);
    EXPECT_EQ(told, 1);
    // The date is stamped again; GE allows for a clock that has not moved.
    EXPECT_GE(*store.measuredAt(address), *first);
    store.record(Latency::timedOut(), address);
    EXPECT_EQ(told, 2);
    EXPECT_EQ(store.slot(address).value(), Latency::timedOut());
    EXPECT_FALSE(store.slot("http://127.0.0.1:1/b.ts").value());
}
