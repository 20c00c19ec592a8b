// The preview scheduler through its entries: settle and result delays, the job limit,
// forced refreshes, scrolling, cancellation and modes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "orbeline/ffi.h"

namespace {

// Lets the unique_ptr below release the scheduler through ffi_sched_free.
struct SchedulerFree {
    void operator()(PreviewScheduler* s) const { ffi_sched_free(s); }
};

class Scheduler : public ::testing::Test {
protected:
    std::unique_ptr<PreviewScheduler, SchedulerFree> s{ffi_sched_create()};

    // Copies the returned JSON before freeing it; a null answer becomes "<null>", so a failing
    // entry shows as a mismatch instead of building a std::string from a null pointer.
    std::string plan(int64_t now) {
        char* text = ffi_sched_plan_json(s.get(), now);
        std::string out = text ? text : "<null>";
        ffi_free_string(text);
        return out;
    }
    // Takes the cards by value so a test can pass a braced list; the scheduler gets a pointer and
    // count into that copy, valid for this call only.
    void show(std::vector<int32_t> cards, int64_t now) { ffi_sched_set_visible(s.get(), cards.data(), cards.size(), now); }
};

// Shown at 1000, the cards may start at 1400, so at 1200 the plan asks to be woken in 200. Starts
// are pairs of card and job number, the numbers counting up from 1. Two jobs run at once, and a
// third waits until job 1 finishes; finishing job 99, which never ran, frees nothing.
TEST_F(Scheduler, SettlesThenStartsUpToTheLimit) {
    show({10, 11, 12}, 1000);
    EXPECT_EQ(plan(1200), R"({"start":[],"cancel":[],"wake":200})");
    EXPECT_EQ(plan(1400), R"({"start":[[10,1],[11,2]],"cancel":[],"wake":-1})");
    EXPECT_EQ(plan(1500), R"({"start":[],"cancel":[],"wake":-1})");
    ffi_sched_job_finished(s.get(), 1, 1, 1600);
    ffi_sched_job_finished(s.get(), 99, 1, 1600);  // not running: nothing
    EXPECT_EQ(plan(1600), R"({"start":[[12,3]],"cancel":[],"wake":-1})");
}

TEST_F(Scheduler, ResultsHoldCardsBackUntilTheyReturnLater) {
    ffi_sched_picture_set(s.get(), 7, 5000);
    show({7}, 200000);
    EXPECT_EQ(plan(200400), R"({"start":[],"cancel":[],"wake":-1})");
    EXPECT_EQ(plan(400000), R"({"start":[],"cancel":[],"wake":-1})");
    show({}, 300000);
    // The card comes back at 305000, 300000 after its picture at 5000, and settles again: 305000 +
    // 400 = 305400.
    show({7}, 305000);
    EXPECT_EQ(plan(305000), R"({"start":[],"cancel":[],"wake":400})");
    EXPECT_EQ(plan(305400), R"({"start":[[7,1]],"cancel":[],"wake":-1})");

    // A failure waits ten minutes.
    ffi_sched_job_finished(s.get(), 1, 0, 310000);
    show({}, 310000);
    // The failure at 310000 holds the card until 910000, and 909999 is one short; the hold is
    // judged when the card is shown, so even planning at 950000 starts nothing.
    show({7}, 909999);
    EXPECT_EQ(plan(950000), R"({"start":[],"cancel":[],"wake":-1})");
    show({}, 950000);
    show({7}, 910000 + 50000);
    EXPECT_EQ(plan(970000), R"({"start":[[7,2]],"cancel":[],"wake":-1})");

    // A lost picture makes the card eligible again at once.
    ffi_sched_job_finished(s.get(), 2, 1, 980000);
    // Losing the picture lifts the hold of the success just reported; the card, shown since
    // 960000, has long settled and starts as job 3.
    ffi_sched_picture_lost(s.get(), 7);
    EXPECT_EQ(plan(980000), R"({"start":[[7,3]],"cancel":[],"wake":-1})");
}

TEST_F(Scheduler, ScrollingDelaysStarts) {
    show({1}, 0);
    // While paused, the plan neither starts anything nor asks to be woken.
    ffi_sched_set_paused(s.get(), 1, 100);
    EXPECT_EQ(plan(5000), R"({"start":[],"cancel":[],"wake":-1})");
    ffi_sched_set_paused(s.get(), 0, 6000);
    // The settle restarts at the unpause: 6000 + 400 = 6400, which is 300 after 6100.
    EXPECT_EQ(plan(6100), R"({"start":[],"cancel":[],"wake":300})");
    EXPECT_EQ(plan(6400), R"({"start":[[1,1]],"cancel":[],"wake":-1})");
}

TEST_F(Scheduler, ForcedCardsStartBeyondTheLimit) {
    show({1, 2, 3}, 0);
    EXPECT_EQ(plan(400), R"({"start":[[1,1],[2,2]],"cancel":[],"wake":-1})");
    ffi_sched_refresh(s.get(), 8);
    ffi_sched_refresh(s.get(), 9);
    // Refreshing card 9 twice still yields one job, and forced cards start without any settle.
    ffi_sched_refresh(s.get(), 9);
    EXPECT_EQ(plan(500), R"({"start":[[8,3],[9,4]],"cancel":[],"wake":-1})");
    // Forced jobs do not count against the visible cards' limit.
    ffi_sched_job_finished(s.get(), 1, 1, 600);
    EXPECT_EQ(plan(600), R"({"start":[[3,5]],"cancel":[],"wake":-1})");
    // Leaving the screen cancels unforced jobs only; the cancel is reported once.
    show({}, 700);
    EXPECT_EQ(plan(700), R"({"start":[],"cancel":[2,5],"wake":-1})");
    EXPECT_EQ(plan(800), R"({"start":[],"cancel":[],"wake":-1})");
}

TEST_F(Scheduler, ModesFlushAndLimits) {
    show({1, 2}, 0);
    ffi_sched_refresh(s.get(), 3);
    EXPECT_EQ(plan(400), R"({"start":[[3,1],[1,2],[2,3]],"cancel":[],"wake":-1})");
    ffi_sched_set_mode(s.get(), 2);
    // Mode 2 cancels the jobs of visible cards 1 and 2 but keeps forced job 1; mode 7 then cancels
    // job 1 as well and starts nothing, not even for a new refresh.
    EXPECT_EQ(plan(500), R"({"start":[],"cancel":[2,3],"wake":-1})");
    ffi_sched_set_mode(s.get(), 7);
    EXPECT_EQ(plan(600), R"({"start":[],"cancel":[1],"wake":-1})");
    ffi_sched_refresh(s.get(), 4);
    EXPECT_EQ(plan(700), R"({"start":[],"cancel":[],"wake":-1})");
    ffi_sched_set_mode(s.get(), 0);
    // Back in mode 0 the two visible cards fill the limit of two, and both forced cards start on
    // top of them.
    EXPECT_EQ(plan(800), R"({"start":[[3,4],[4,5],[1,6],[2,7]],"cancel":[],"wake":-1})");
    ffi_sched_flush(s.get());
    EXPECT_EQ(plan(900), R"({"start":[],"cancel":[4,5,6,7],"wake":-1})");

    ffi_sched_set_limits(s.get(), 0, 0, -5, 0);
    show({1, 2, 3}, 1000);
    // Despite the zero and negative values just set, two jobs start 400 after showing, as under
    // the earlier limits.
    EXPECT_EQ(plan(1400), R"({"start":[[1,8],[2,9]],"cancel":[],"wake":-1})");
    ffi_sched_set_limits(s.get(), 3, 1, 50, 1);
    EXPECT_EQ(plan(1400), R"({"start":[[3,10]],"cancel":[],"wake":-1})");
}

TEST(SchedulerEntries, NullScheduler) {
    char* text = ffi_sched_plan_json(nullptr, 0);
    // Even without a scheduler the plan is an error object that must be freed; every entry below
    // accepts null, including a null card list with a count of 3.
    EXPECT_STREQ(text, R"({"error":"没有调度器"})");
    ffi_free_string(text);
    ffi_sched_set_visible(nullptr, nullptr, 3, 0);
    ffi_sched_set_limits(nullptr, 1, 1, 1, 1);
    ffi_sched_set_mode(nullptr, 1);
    ffi_sched_set_paused(nullptr, 1, 0);
    ffi_sched_job_finished(nullptr, 1, 1, 0);
    ffi_sched_picture_set(nullptr, 1, 0);
    ffi_sched_picture_lost(nullptr, 1);
    ffi_sched_refresh(nullptr, 1);
    ffi_sched_flush(nullptr);
    ffi_sched_free(nullptr);
}

}  // namespace
