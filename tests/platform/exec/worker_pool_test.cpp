#include "platform/exec/WorkerPool.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace ob::plat;

namespace {

// A flag threads can wait on, with a deadline so that a fault fails the test instead of hanging it.
class Gate {
public:
    void open() {
        {
            std::lock_guard hold(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    bool wait() {
        std::unique_lock hold(mutex_);
        return changed_.wait_for(hold, std::chrono::seconds(20), [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

class Counter {
public:
    void add() {
        {
            std::lock_guard hold(mutex_);
            ++count_;
        }
        changed_.notify_all();
    }
    bool waitFor(int count) {
        std::unique_lock hold(mutex_);
        return changed_.wait_for(hold, std::chrono::seconds(20), [&] { return count_ >= count; });
    }
    int value() {
        std::lock_guard hold(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

}  // namespace

TEST(WorkerPool, RunsEveryJobOnItsOwnNamedThreads) {
    Counter done;
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::set<std::string> names;
    {
        WorkerPool pool("orbeline.work", 2);
        EXPECT_FALSE(pool.isCurrent());
        for (int i = 0; i < 200; ++i)
            pool.async([&] {
                char name[16] = {};
                pthread_getname_np(pthread_self(), name, sizeof name);
                {
                    std::lock_guard hold(mutex);
                    threads.insert(std::this_thread::get_id());
                    names.insert(name);
                }
                EXPECT_TRUE(pool.isCurrent());
                done.add();
            });
        ASSERT_TRUE(done.waitFor(200));
    }
    EXPECT_LE(threads.size(), 2u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
    EXPECT_EQ(names, std::set<std::string>{"orbeline.work"});
}

TEST(WorkerPool, JobsRunSideBySide) {
    // Each of the two jobs waits for the other to have started: one thread alone would fail.
    Counter started;
    Counter finished;
    std::atomic<int> sawBoth{0};
    WorkerPool pool("orbeline.work", 2);
    for (int i = 0; i < 2; ++i)
        pool.async([&] {
            started.add();
            if (started.waitFor(2)) ++sawBoth;
            finished.add();
        });
    ASSERT_TRUE(finished.waitFor(2));
    EXPECT_EQ(sawBoth.load(), 2);
}

TEST(WorkerPool, DestroyingWaitsForRunningWork) {
    Gate release;
    Gate running;
    std::atomic<bool> firstFinished{false};
    std::atomic<int> laterRuns{0};
    auto pool = std::make_unique<WorkerPool>("orbeline.work", 1);
    pool->async([&] {
        running.open();
        release.wait();
        firstFinished = true;
    });
    // The one thread is busy, so these wait in the list.
    for (int i = 0; i < 50; ++i) pool->async([&] { ++laterRuns; });
    ASSERT_TRUE(running.wait());
    std::thread destroyer([&] { pool.reset(); });
    release.open();
    destroyer.join();
    // The running job ended before the destructor returned; jobs still waiting touch the
    // counter only while the pool lives (sanitizers see any later touch).
    EXPECT_TRUE(firstFinished.load());
}

TEST(WorkerPool, ManyProducersPostSafely) {
    Counter done;
    {
        WorkerPool pool("orbeline.work", 2);
        std::vector<std::thread> producers;
        for (int p = 0; p < 4; ++p)
            producers.emplace_back([&] {
                for (int i = 0; i < 250; ++i) pool.async([&] { done.add(); });
            });
        for (auto& producer : producers) producer.join();
        ASSERT_TRUE(done.waitFor(1000));
    }
    EXPECT_EQ(done.value(), 1000);
}

TEST(WorkerPool, APoolItsOwnWorkDestroysEndsWithoutDeadlock) {
    auto holder = std::make_shared<std::unique_ptr<WorkerPool>>(std::make_unique<WorkerPool>("orbeline.work", 2));
    // The gate is shared: the detached thread may still be inside open() when the test ends.
    auto gone = std::make_shared<Gate>();
    (*holder)->async([holder, gone] {
        holder->reset();
        gone->open();
    });
    EXPECT_TRUE(gone->wait());
}

TEST(WorkerPool, TheProcessPoolIsTheWorkPool) {
    auto ran = std::make_shared<Gate>();
    EXPECT_EQ(WorkerPool::work().label(), "orbeline.work");
    WorkerPool::work().async([ran] { ran->open(); });
    EXPECT_TRUE(ran->wait());
}
