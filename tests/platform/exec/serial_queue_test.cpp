/*
 * Tests SerialQueue, a named queue that runs work one item at a time, in posting order, on a
 * thread of its own. async posts, sync posts and blocks until the work has run, returning its
 * result, after and every schedule one-off and repeating work against a clock (the system clock,
 * or a FakeClock passed with a priority), and watch calls back on the queue when a file descriptor
 * is ready. Most tests use sync([] {}) as a barrier: because work runs in order, and the tests
 * rely on timer work that is already due having run by the time it returns, the test thread can
 * then read plain variables the queue wrote. Calling sync from one queue's thread onto another
 * aborts.
 */
#include "platform/exec/FakeClock.h"
#include "platform/exec/SerialQueue.h"

#include "PlatTestSupport.h"

#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <pthread.h>
#include <set>
#include <vector>

using namespace ob::plat;

// seen and threads need no lock: every push happens on the queue's single thread, and the sync
// barrier comes before the test reads them.
TEST(SerialQueue, RunsPostedWorkInOrderOnOneThread) {
    SerialQueue queue("orbeline.test");
    std::vector<int> seen;
    std::set<std::thread::id> threads;
    for (int i = 0; i < 1000; ++i) {
        queue.async([&, i] {
            seen.push_back(i);
            threads.insert(std::this_thread::get_id());
        });
    }
    queue.sync([] {});
    ASSERT_EQ(seen.size(), 1000u);
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(seen[size_t(i)], i);
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_NE(*threads.begin(), std::this_thread::get_id());
}

// Producers interleave, so only each producer's own order is checked: its i values must rise by
// one from 0, which last starting at -1 encodes; 4 times 500 gives 2000 in all.
TEST(SerialQueue, OrderHoldsAcrossProducerThreads) {
    SerialQueue queue("orbeline.test");
    std::vector<std::pair<int, int>> seen;
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < 500; ++i) queue.async([&, p, i] { seen.emplace_back(p, i); });
        });
    }
    for (auto& t : producers) t.join();
    queue.sync([] {});
    std::vector<int> last(4, -1);
    for (auto [p, i] : seen) {
        EXPECT_EQ(i, last[size_t(p)] + 1);
        last[size_t(p)] = i;
    }
    EXPECT_EQ(seen.size(), 2000u);
}

TEST(SerialQueue, SyncReturnsTheResultAndKnowsItsThread) {
    SerialQueue queue("orbeline.test");
    EXPECT_FALSE(queue.isCurrent());
    // isCurrent is false on the test thread and true inside the queue's work, and onAnyQueue is
    // false on a thread that belongs to no queue.
    EXPECT_EQ(queue.sync([&] { return queue.isCurrent() ? 42 : 0; }), 42);
    EXPECT_FALSE(SerialQueue::onAnyQueue());
}

TEST(SerialQueue, ThreadGetsItsOsName) {
    SerialQueue queue("orbeline.preview.decode");
    // The buffer is larger than the 16 bytes, NUL included, that a thread name can hold on Linux;
    // the label is expected to become the shortened name.
    const std::string name = queue.sync([] {
        char buffer[32] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        return std::string(buffer);
    });
    EXPECT_EQ(name, "ob.preview.dec");
}

TEST(SerialQueueDeathTest, SyncFromAQueueThreadAborts) {
    // The threadsafe style runs the death statement in a freshly started copy of the test binary,
    // which is needed once queue threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            SerialQueue a("orbeline.a");
            SerialQueue b("orbeline.b");
            a.sync([&] { b.sync([] {}); });
        },
        "queue thread");
}

// Items due at the same time fire in posting order ("one" before "one-again"), the cancelled 1.5 s
// item never fires, and "two" waits until the clock reaches 2.0.
TEST(SerialQueue, DelayedWorkRunsInDueOrderAndCancelledWorkNever) {
    FakeClock clock;
    SerialQueue queue("orbeline.test", Priority::userInitiated, clock);
    std::vector<std::string> fired;
    queue.after(2.0, [&] { fired.push_back("two"); });
    queue.after(1.0, [&] { fired.push_back("one"); });
    WorkItem cancelled = queue.after(1.5, [&] { fired.push_back("cancelled"); });
    queue.after(1.0, [&] { fired.push_back("one-again"); });
    cancelled.cancel();
    clock.advance(1.0);
    queue.sync([] {});
    EXPECT_EQ(fired, (std::vector<std::string>{"one", "one-again"}));
    clock.advance(1.0);
    queue.sync([] {});
    EXPECT_EQ(fired, (std::vector<std::string>{"one", "one-again", "two"}));
    EXPECT_TRUE(cancelled.isCancelled());
}

TEST(SerialQueue, CancelOnTheQueueThreadStopsAFireThatIsAlreadyDue) {
    FakeClock clock;
    SerialQueue queue("orbeline.test", Priority::userInitiated, clock);
    int fires = 0;
    WorkItem second;
    // Both fall due in the same round; the first cancels the second on the queue's own thread.
    queue.after(1.0, [&] { second.cancel(); });
    second = queue.after(1.0, [&] { ++fires; });
    // Five seconds puts both items past due in one round, so the second is already due when the
    // first cancels it.
    clock.advance(5.0);
    queue.sync([] {});
    EXPECT_EQ(fires, 0);
}

TEST(SerialQueue, RepeatingTimerKeepsItsRhythmFromTheFirstFire) {
    FakeClock clock;
    SerialQueue queue("orbeline.test", Priority::userInitiated, clock);
    std::vector<double> at;
    const double start = clock.uptime();
    // Stepping the clock in half seconds with a barrier after each step shows firings only at 1, 2
    // and 3 s after the start, never at the half steps; after cancel, a 5 s advance adds none.
    WorkItem watchdog = queue.every(1.0, 1.0, 0.1, [&] { at.push_back(clock.uptime() - start); });
    for (int i = 0; i < 3; ++i) {
        clock.advance(0.5);
        queue.sync([] {});
        clock.advance(0.5);
        queue.sync([] {});
    }
    EXPECT_EQ(at, (std::vector<double>{1.0, 2.0, 3.0}));
    watchdog.cancel();
    clock.advance(5.0);
    queue.sync([] {});
    EXPECT_EQ(at.size(), 3u);
}

TEST(SerialQueue, RealTimersFireOnTheKernelClock) {
    SerialQueue queue("orbeline.test");
    std::atomic<int> fires{0};
    std::latch done(1);
    const double start = systemClock().uptime();
    double firedAt = 0;
    // firedAt is a plain double: it is written before count_down and read after done.wait, which
    // orders the two.
    queue.after(0.02, [&] {
        firedAt = systemClock().uptime();
        done.count_down();
    });
    // fires is atomic because the test thread reads it while the queue thread is still adding to
    // it.
    WorkItem repeating = queue.every(0.001, 0.001, 0, [&] { ++fires; });
    done.wait();
    EXPECT_GE(firedAt - start, 0.02);
    EXPECT_TRUE(plattest::waitFor([&] { return fires.load() >= 5; }));
    repeating.cancel();
}

TEST(SerialQueue, WatchCallsBackOnTheQueueUntilCancelled) {
    SerialQueue queue("orbeline.test");
    // Writing 8 bytes makes the eventfd readable; the callback's read resets the counter, so one
    // write stands for one readiness.
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::atomic<int> calls{0};
    std::atomic<bool> onQueue{false};
    Watch watch = queue.watch(fd, EPOLLIN, [&](uint32_t events) {
        uint64_t value;
        [[maybe_unused]] ssize_t n = read(fd, &value, sizeof value);
        onQueue = queue.isCurrent() && (events & EPOLLIN);
        ++calls;
    });
    ASSERT_TRUE(watch.active());
    const uint64_t one = 1;
    ASSERT_EQ(write(fd, &one, sizeof one), 8);
    ASSERT_TRUE(plattest::waitFor([&] { return calls.load() == 1; }));
    EXPECT_TRUE(onQueue.load());
    // Cancelling on the queue's own thread; the write that follows must then bring no call, and
    // the two barriers give any stray callback time to show up.
    queue.sync([&] { watch.cancel(); });
    ASSERT_EQ(write(fd, &one, sizeof one), 8);
    queue.sync([] {});
    queue.sync([] {});
    EXPECT_EQ(calls.load(), 1);
    close(fd);
}

TEST(SerialQueue, DestroyedOnItsOwnThreadDoesNotDeadlock) {
    auto queue = std::make_shared<SerialQueue>("orbeline.test");
    std::atomic<bool> destroyed{false};
    SerialQueue other("orbeline.other");
    // mutable, so the captured pointer can be moved out into the next job.
    queue->async([&, q = queue]() mutable {
        other.async([&, keep = std::move(q)]() mutable {
            keep.reset();
            destroyed = true;
        });
    });
    queue.reset();
    EXPECT_TRUE(plattest::waitFor([&] { return destroyed.load(); }));
}
