// A main queue for tests that run the engine in their own process: work posted from any thread
// runs on the test's thread when it calls run(). Plain locks, so ThreadSanitizer sees every
// hand-over.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/exec/Clock.h"
#include "platform/exec/MainQueue.h"
#include "platform/exec/SerialQueue.h"

namespace ob::test {

class TestMainQueue final : public ob::plat::MainQueueBackend {
public:
    TestMainQueue() : timers_("test.main.timers") {}
    void post(std::function<void()> work) override {
        {
            std::lock_guard guard(lock_);
            work_.push_back(std::move(work));
        }
        wake_.notify_one();
    }
    ob::plat::WorkItem after(double seconds, std::function<void()> work) override {
        auto state = std::make_shared<ob::plat::WorkState>();
        timers_.after(seconds, [this, state, work = std::move(work)]() mutable {
            if (!state->cancelled) post(std::move(work));
        });
        return ob::plat::WorkItem(state);
    }
    ob::plat::WorkItem afterContinuous(double seconds, std::function<void()> work) override {
        return after(seconds, std::move(work));
    }
    ob::plat::WorkItem repeat(ob::plat::TimePoint, double, double, std::function<void()>) override {
        return ob::plat::WorkItem(std::make_shared<ob::plat::WorkState>());
    }
    bool isMainThread() const override { return std::this_thread::get_id() == main_; }
    // Runs what was posted, waiting up to the given seconds for the first item.
    void run(double seconds) {
        std::deque<std::function<void()>> ready;
        {
            std::unique_lock held(lock_);
            wake_.wait_for(held, std::chrono::duration<double>(seconds), [this] { return !work_.empty(); });
            ready.swap(work_);
        }
        for (auto& work : ready) work();
    }
    // Runs posted work until the condition holds (true) or the seconds pass (false): the deadline
    // only guards against a fault.
    bool runUntil(const std::function<bool()>& condition, double seconds) {
        const double deadline = ob::plat::systemClock().uptime() + seconds;
        while (!condition()) {
            if (ob::plat::systemClock().uptime() > deadline) return false;
            run(0.02);
        }
        return true;
    }

private:
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> work_;
    const std::thread::id main_ = std::this_thread::get_id();
    ob::plat::SerialQueue timers_;
};

}  // namespace ob::test
