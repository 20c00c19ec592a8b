/*
 * Tests the Qt-backed main queue. Work posted from another thread must run on the main thread in
 * posting order. Plain and continuous-clock delays must fire, and cancelled work must not. A
 * repeating timer must stop firing once stopped. Each test keeps a QtMainQueue alive from SetUp to
 * TearDown, posts through the static MainQueue and MainTimer calls, and runs the Qt event loop
 * with spinUntil until the expected effects show up.
 */
#include "platform/ui/QtMainQueue.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace ob::plat;

namespace {

class QtMainQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "qt_main_queue_test";
        static char* argv[] = {name, nullptr};
        // The application is made once per process and never deleted, so later tests reuse it;
        // argc and argv are static because Qt keeps referring to them for the application's
        // lifetime.
        if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
        queue_ = std::make_unique<QtMainQueue>();
    }
    void TearDown() override { queue_.reset(); }

    // Runs the event loop until the condition holds or five seconds pass.
    bool spinUntil(const std::function<bool()>& condition) {
        QEventLoop loop;
        QTimer poll;
        // The 1 ms poll checks the condition from inside the loop, and the 5000 ms single shot
        // ends the loop even if the condition never holds, so a failing test gets false instead of
        // hanging.
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            if (condition()) loop.quit();
        });
        poll.start(1);
        QTimer::singleShot(5000, &loop, &QEventLoop::quit);
        // Entering the loop is skipped when the condition already holds; the final check is the
        // answer either way.
        if (!condition()) loop.exec();
        return condition();
    }

    std::unique_ptr<QtMainQueue> queue_;
};

}  // namespace

TEST_F(QtMainQueueTest, WorkPostedFromAnotherThreadRunsOnMainInOrder) {
    std::vector<int> seen;
    std::atomic<bool> ranOnMain{true};
    // The thread is joined before spinning, so all 100 posts are made before the event loop is
    // entered.
    std::thread([&] {
        for (int i = 0; i < 100; ++i) {
            MainQueue::post([&, i] {
                // Every item folds its thread check into one flag, so a single item run off the
                // main thread leaves it false.
                ranOnMain = ranOnMain && MainQueue::isMainThread();
                seen.push_back(i);
            });
        }
    }).join();
    ASSERT_TRUE(spinUntil([&] { return seen.size() == 100; }));
    for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[size_t(i)], i);
    EXPECT_TRUE(ranOnMain.load());
}

TEST_F(QtMainQueueTest, DelaysFireAndCancelledOnesDoNot) {
    bool fired = false, cancelledFired = false, continuous = false;
    MainQueue::after(0.01, [&] { fired = true; });
    WorkItem cancelled = MainQueue::after(0.005, [&] { cancelledFired = true; });
    // Cancelled before the event loop is entered, well before its 5 ms delay can elapse.
    cancelled.cancel();
    WorkItem boot = MainQueue::afterContinuous(0.01, [&] { continuous = true; });
    ASSERT_TRUE(spinUntil([&] { return fired && continuous; }));
    EXPECT_FALSE(cancelledFired);
}

TEST_F(QtMainQueueTest, RepeatingTimerFiresUntilStopped) {
    int fires = 0;
    MainTimer timer;
    timer.start(std::chrono::system_clock::now() + std::chrono::milliseconds(5), 0.01, 0.002, [&] { ++fires; });
    ASSERT_TRUE(spinUntil([&] { return fires >= 3; }));
    timer.stop();
    const int atStop = fires;
    bool later = false;
    // The 0.05 delay spans several periods of the stopped timer; fires must not change during it.
    MainQueue::after(0.05, [&] { later = true; });
    ASSERT_TRUE(spinUntil([&] { return later; }));
    EXPECT_EQ(fires, atStop);
}
