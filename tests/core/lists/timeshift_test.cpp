/*
 * Checks the process-wide table of timeshift windows keyed by exact address. record_window refuses
 * bad arguments, keeps at most 64 entries and sweeps expired ones. lookup_window returns a window
 * whose start moves forward with the time since the stamp, and remove_window deletes an entry.
 * Tests share one table, so each uses its own addresses and removes them at the end.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "lists/timeshift.h"

namespace {

// The table is process-wide: each test uses addresses of its own and checks through lookups.
timeshift::TimeshiftWindow window(int64_t start, int64_t end, int64_t stamp, int64_t depth = 60000) {
    // Fields are start, end, depth, stamp and trailing edge. The trailing edge here is the end
    // minus the depth.
    return {start, end, depth, stamp, end - depth};
}

TEST(Timeshift, RecordingChecksItsArguments) {
    const int64_t now = 1000000;
    // An empty address is ignored. Addresses up to 4096 characters are kept and longer ones
    // refused.
    timeshift::record_window("", window(0, 10, now));
    timeshift::record_window(std::string(4097, 'a'), window(0, 100000, now));
    EXPECT_FALSE(timeshift::lookup_window(std::string(4097, 'a'), now));
    timeshift::record_window(std::string(4096, 'b'), window(0, 100000, now));
    EXPECT_TRUE(timeshift::lookup_window(std::string(4096, 'b'), now));
    // A depth of 0 or a window whose start equals its end is not found afterwards.
    timeshift::record_window("depth0", {0, 100000, 0, now, 0});
    timeshift::record_window("equal", {5, 5, 10, now, 0});
    EXPECT_FALSE(timeshift::lookup_window("depth0", now));
    EXPECT_FALSE(timeshift::lookup_window("equal", now));
    timeshift::record_window("x", window(0, 100000, now));
    EXPECT_TRUE(timeshift::lookup_window("x", now));
    timeshift::remove_window("x");
    timeshift::remove_window(std::string(4096, 'b'));
}

TEST(Timeshift, EffectiveStartMovesWithTheClock) {
    const int64_t stamp = 5000000;
    timeshift::record_window("http://a/live.mpd", {1000000, 2000000, 600000, stamp, 1400000});
    // Before the stamp: the larger of the window start and the trailing edge.
    auto found = timeshift::lookup_window("http://a/live.mpd", stamp - 100);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->window_start_ms, 1400000);
    EXPECT_EQ(found->window_end_ms, 2000000);
    // 500000 ms after the stamp, the trailing edge has moved from 1400000 to 1900000.
    found = timeshift::lookup_window("http://a/live.mpd", stamp + 500000);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->window_start_ms, 1900000);
    // At 600000 ms the edge reaches the end, 2000000, and an empty window is not found.
    EXPECT_FALSE(timeshift::lookup_window("http://a/live.mpd", stamp + 600000));
    // Addresses match exactly: case and a trailing slash both count.
    EXPECT_FALSE(timeshift::lookup_window("http://A/live.mpd", stamp));
    EXPECT_FALSE(timeshift::lookup_window("http://a/live.mpd/", stamp));
    timeshift::remove_window("http://a/live.mpd");
    EXPECT_FALSE(timeshift::lookup_window("http://a/live.mpd", stamp));
}

TEST(Timeshift, SaturatesInsteadOfOverflowing) {
    constexpr int64_t low = std::numeric_limits<int64_t>::min();
    constexpr int64_t high = std::numeric_limits<int64_t>::max();
    // The elapsed time from INT64_MIN to INT64_MAX overflows. It saturates instead, pushing the
    // edge past the end, so the window is not found.
    timeshift::record_window("sat", {0, 100, 10, low, 90});
    EXPECT_FALSE(timeshift::lookup_window("sat", high));
    timeshift::remove_window("sat");
}

TEST(Timeshift, KeepsSixtyFourNewestAndSweepsExpired) {
    const int64_t stamp = 9000000;
    // At the stamp this entry is 10000 ms old with depth 500 and end 1000, so its edge is long
    // past its end and the sweep removes it.
    timeshift::record_window("expiring", window(0, 1000, stamp - 10000, 500));
    for (int i = 0; i < 65; ++i) timeshift::record_window("s" + std::to_string(i), window(0, 10000000, stamp));
    EXPECT_LE(timeshift::entry_count(), 64u);
    // After 65 insertions the oldest, s0, has been evicted.
    EXPECT_FALSE(timeshift::lookup_window("s0", stamp));
    EXPECT_TRUE(timeshift::lookup_window("s1", stamp));
    EXPECT_TRUE(timeshift::lookup_window("s64", stamp));
    // Re-recording replaces and moves to the back: s1 survives one more insertion.
    timeshift::record_window("s1", window(0, 20000000, stamp));
    timeshift::record_window("t", window(0, 10000000, stamp));
    ASSERT_TRUE(timeshift::lookup_window("s1", stamp));
    EXPECT_EQ(timeshift::lookup_window("s1", stamp)->window_end_ms, 20000000);
    // The new entry t pushes out the oldest remaining entry, which is now s2.
    EXPECT_FALSE(timeshift::lookup_window("s2", stamp));
    for (int i = 0; i < 65; ++i) timeshift::remove_window("s" + std::to_string(i));
    timeshift::remove_window("t");
    timeshift::remove_window("nothing");
    EXPECT_EQ(timeshift::entry_count(), 0u);
}

}  // namespace
