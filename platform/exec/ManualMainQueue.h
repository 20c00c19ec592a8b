// A main queue for tests: nothing runs until the test calls runPending() or advance(), and all
// waits are measured on a FakeClock, so timing rules become tables without sleeps.
#pragma once

#include "platform/exec/FakeClock.h"
#include "platform/exec/MainQueue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace ob::plat {

class ManualMainQueue final : public MainQueueBackend {
public:
    // Installs itself as the main queue; the constructing thread counts as the main thread.
    explicit ManualMainQueue(FakeClock& clock);
    ~ManualMainQueue() override;

    void post(std::function<void()> work) override;
    WorkItem after(double seconds, std::function<void()> work) override;
    WorkItem afterContinuous(double seconds, std::function<void()> work) override;
    WorkItem repeat(TimePoint firstFire, double interval, double tolerance,
                    std::function<void()> work) override;
    bool isMainThread() const override;

    // Runs posted work and every timer that is due, until nothing more is runnable now.
    void runPending();
    // Moves the clock forward in steps that stop at each timer due on the way, running them in
    // time order, as a real loop would.
    void advance(double seconds);
    // Timers that are neither cancelled nor fired.
    size_t pendingTimers();
    // Sleeps until work was posted or a timer added since runPending() last found nothing to
    // do, or the seconds pass; a pump that waits here leaves the processor to the threads it
    // waits for, as a real main loop does. Answers whether something arrived.
    bool waitForWork(double seconds);

private:
    struct Timer {
        double due;         // in the fake clock's uptime
        bool continuous;    // measured on the moment clock
        uint64_t sequence;
        double interval;
        std::shared_ptr<WorkState> state;
        std::shared_ptr<std::function<void()>> work;
    };
    WorkItem add(double delay, bool continuous, double interval, std::function<void()> work);
    double now(bool continuous) const;
    bool runOneDue();

    FakeClock& clock_;
    std::thread::id mainThread_;
    std::mutex mutex_;
    std::deque<std::function<void()>> posted_;
    std::vector<Timer> timers_;
    uint64_t nextSequence_ = 0;
    std::condition_variable arrived_;
    uint64_t arrivals_ = 0;  // posts and timers added
    uint64_t seen_ = 0;      // arrivals_ when runPending() last ran out of work
};

}  // namespace ob::plat
