// The main thread's queue. The application installs the Qt event loop behind it; tests install
// a ManualMainQueue and run it by hand on a fake clock.
#pragma once

#include "platform/exec/Clock.h"
#include "platform/exec/WorkItem.h"

#include <functional>

namespace ob::plat {

class MainQueueBackend {
public:
    virtual ~MainQueueBackend() = default;
    virtual void post(std::function<void()> work) = 0;
    virtual WorkItem after(double seconds, std::function<void()> work) = 0;
    // Counts suspended time (CLOCK_BOOTTIME): a wait that falls due during a suspend fires at resume.
    virtual WorkItem afterContinuous(double seconds, std::function<void()> work) = 0;
    // Repeats every interval after a first fire at a wall-clock time; tolerance lets the loop
    // coalesce wake-ups.
    virtual WorkItem repeat(TimePoint firstFire, double interval, double tolerance,
                            std::function<void()> work) = 0;
    virtual bool isMainThread() const = 0;
};

// Installs the backend every MainQueue call goes to; nullptr removes it. The caller keeps it alive.
void installMainQueue(MainQueueBackend* backend);

struct MainQueue {
    static void post(std::function<void()> work);
    static WorkItem after(double seconds, std::function<void()> work);
    static WorkItem afterContinuous(double seconds, std::function<void()> work);
    static bool isMainThread();
};

// A repeating main-thread timer that keeps firing inside nested loops (menus, drags).
class MainTimer {
public:
    MainTimer() = default;
    ~MainTimer() { stop(); }
    MainTimer(const MainTimer&) = delete;
    MainTimer& operator=(const MainTimer&) = delete;

    void start(TimePoint firstFire, double interval, double tolerance, std::function<void()> work);
    void stop();
    bool isRunning() const { return !item_.isCancelled(); }

private:
    WorkItem item_;
};

}  // namespace ob::plat
