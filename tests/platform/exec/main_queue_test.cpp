/*
 * Tests ManualMainQueue, which gives the process-wide MainQueue calls (post, after,
 * afterContinuous, isMainThread) and MainTimer a queue that the test runs by hand against a
 * FakeClock. Building it on the test thread makes that thread the main thread; from then on,
 * posted and delayed work waits until the test calls runPending, which runs what is already due,
 * or advance, which moves the clock and runs work as it falls due, including work scheduled by
 * that work. waitForWork blocks until a post arrives or a timeout passes, without running
 * anything. Once the queue is destroyed, posts from other threads are dropped and after returns an
 * invalid WorkItem.
 */
#include "platform/exec/ManualMainQueue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

using namespace ob::plat;
using namespace std::chrono;

namespace {

TimePoint wallAt(int hour, int minute, int second) {
    return TimePoint(hours(24 * 20000) + hours(hour) + minutes(minute) + seconds(second));
}

}  // namespace

// post only queues the work: runs stays 0 until runPending, and the thread that built the queue
// counts as main while a new thread does not.
TEST(ManualMainQueue, PostedWorkRunsOnlyWhenTheTestRunsTheQueue) {
    FakeClock clock;
    ManualMainQueue main(clock);
    int runs = 0;
    MainQueue::post([&] { ++runs; });
    EXPECT_EQ(runs, 0);
    main.runPending();
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(MainQueue::isMainThread());
    bool otherIsMain = true;
    std::thread([&] { otherIsMain = MainQueue::isMainThread(); }).join();
    EXPECT_FALSE(otherIsMain);
}

TEST(ManualMainQueue, WaitingForWorkWakesOnAPostFromAnotherThread) {
    FakeClock clock;
    ManualMainQueue main(clock);
    main.runPending();
    // The argument is a timeout in seconds, and false means it ran out.
    EXPECT_FALSE(main.waitForWork(0.001));  // nothing arrived: the wait times out
    bool ran = false;
    std::thread poster([&] { MainQueue::post([&] { ran = true; }); });
    EXPECT_TRUE(main.waitForWork(60));
    poster.join();
    EXPECT_TRUE(main.waitForWork(0));  // still unseen until the queue runs
    main.runPending();
    EXPECT_TRUE(ran);
    EXPECT_FALSE(main.waitForWork(0));
}

// A taken value of -1 means the card is never taken. Row one: the release delay set at 0.1 fires
// at 0.4 and cancels the expiry. Row two: taking at 0.2 cancels both before 0.4. Row three:
// advancing 5.0 passes the 2.0 expiry, and no release delay is set because release is not below
// 2.0.
TEST(ManualMainQueue, CancellableDelaysAsATable) {
    // A pressed card's prewarm is let go 0.3 s after release and expires 2.0 s after it started.
    struct Case { double release; double taken; bool expectLetGo; bool expectExpired; };
    const Case cases[] = {
        {0.1, -1, true, false},   // released and not taken: let go at 0.4 s
        {0.1, 0.2, false, false}, // taken before the release delay ends
        {5.0, -1, false, true},   // still held at 2.0 s: expires
    };
    for (const Case& c : cases) {
        FakeClock clock;
        ManualMainQueue main(clock);
        bool letGo = false, expired = false;
        WorkItem expiry = MainQueue::after(2.0, [&] { expired = true; });
        WorkItem release;
        main.advance(c.release);
        if (c.release < 2.0) {
            release = MainQueue::after(0.3, [&] { letGo = true; expiry.cancel(); });
        }
        if (c.taken >= 0) {
            // Advances by the difference, so the clock stands at the taken time when both items
            // are cancelled.
            main.advance(c.taken - c.release);
            release.cancel();
            expiry.cancel();
        }
        // Three more seconds passes every deadline left, so anything not cancelled has fired.
        main.advance(3.0);
        EXPECT_EQ(letGo, c.expectLetGo) << c.release;
        EXPECT_EQ(expired, c.expectExpired) << c.release;
    }
}

TEST(ManualMainQueue, ReconnectBackoffFiresAtOneTwoFour) {
    FakeClock clock;
    ManualMainQueue main(clock);
    const double start = clock.uptime();
    std::vector<double> attempts;
    // A std::function, so the callback can call schedule again; it stops after three attempts.
    std::function<void(int)> schedule = [&](int n) {
        if (n == 3) return;
        // Delays of 1 << n are 1, 2 and 4 seconds, each counted from the previous attempt, giving
        // attempts at 1, 3 and 7; n is copied because each call's own n is gone by the time its
        // callback runs.
        MainQueue::after(double(1 << n), [&, n] {
            attempts.push_back(clock.uptime() - start);
            schedule(n + 1);
        });
    };
    schedule(0);
    // A single advance of 10 is enough because advance also runs the attempts scheduled from
    // inside earlier callbacks.
    main.advance(10);
    EXPECT_EQ(attempts, (std::vector<double>{1, 3, 7}));
}

TEST(ManualMainQueue, MinuteTimerFirstFiresHalfASecondPastTheNextMinute) {
    FakeClock clock(wallAt(10, 15, 42));
    ManualMainQueue main(clock);
    std::vector<TimePoint> fires;
    const auto now = clock.wall();
    const auto sinceEpoch = duration_cast<seconds>(now.time_since_epoch()).count();
    // Flooring to the minute and adding 60 seconds: from 10:15:42 this gives 10:16:00, plus 500
    // ms.
    const TimePoint first = TimePoint(seconds(sinceEpoch / 60 * 60 + 60)) + milliseconds(500);
    MainTimer timer;
    timer.start(first, 60, 2, [&] { fires.push_back(clock.wall()); });
    // Firings come 18.5, 78.5, 138.5 and 198.5 s after 10:15:42, all within 200 s, hence four; the
    // next, at 258.5, is out of range.
    main.advance(200);
    ASSERT_EQ(fires.size(), 4u);
    // Absolute difference in seconds, checked against one microsecond.
    auto offBy = [](TimePoint a, TimePoint b) { return std::abs(duration<double>(a - b).count()); };
    EXPECT_LT(offBy(fires[0], wallAt(10, 16, 0) + milliseconds(500)), 1e-6);
    EXPECT_LT(offBy(fires[1], wallAt(10, 17, 0) + milliseconds(500)), 1e-6);
    // After stop, a further 200 s adds no firing.
    timer.stop();
    main.advance(200);
    EXPECT_EQ(fires.size(), 4u);
}

TEST(ManualMainQueue, ContinuousWaitsCountASuspendAndUptimeWaitsDoNot) {
    FakeClock clock;
    ManualMainQueue main(clock);
    bool continuous = false, uptime = false;
    MainQueue::afterContinuous(3.0, [&] { continuous = true; });
    MainQueue::after(3.0, [&] { uptime = true; });
    // The simulated suspend moves the continuous clock by 10 s but not uptime, so runPending alone
    // runs the 3 s continuous wait, while the uptime wait still needs the 3 s advance that
    // follows.
    clock.sleepSystem(10.0);
    main.runPending();
    EXPECT_TRUE(continuous);
    EXPECT_FALSE(uptime);
    main.advance(3.0);
    EXPECT_TRUE(uptime);
}

// A worker that finishes after the program's main queue is gone (the program is ending) hands
// its result to nobody instead of stopping the program.
TEST(ManualMainQueue, WorkHandedOverAfterTheQueueIsGoneIsDropped) {
    {
        // The queue is gone before the worker thread posts anything.
        FakeClock clock;
        ManualMainQueue main(clock);
    }
    bool ran = false;
    std::thread([&] {
        MainQueue::post([&] { ran = true; });
        EXPECT_FALSE(MainQueue::after(1.0, [&] { ran = true; }).valid());
        EXPECT_FALSE(MainQueue::isMainThread());
    }).join();
    EXPECT_FALSE(ran);
}
