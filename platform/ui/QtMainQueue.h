// The main queue on Qt's event loop. Queued calls and timers also run inside nested loops
// (menus, drags, slider tracking). Continuous waits use one CLOCK_BOOTTIME timerfd, since
// QTimer runs on CLOCK_MONOTONIC and would not count a suspend.
#pragma once

#include "platform/base/UniqueFd.h"
#include "platform/exec/MainQueue.h"

#include <memory>
#include <mutex>
#include <vector>

class QObject;
class QSocketNotifier;

namespace ob::plat {

class QtMainQueue final : public MainQueueBackend {
public:
    // Needs a QCoreApplication; installs itself as the main queue until destroyed.
    QtMainQueue();
    ~QtMainQueue() override;

    void post(std::function<void()> work) override;
    WorkItem after(double seconds, std::function<void()> work) override;
    WorkItem afterContinuous(double seconds, std::function<void()> work) override;
    WorkItem repeat(TimePoint firstFire, double interval, double tolerance,
                    std::function<void()> work) override;
    bool isMainThread() const override;

private:
    struct ContinuousWait {
        uint64_t dueNs;
        uint64_t sequence;
        std::shared_ptr<WorkState> state;
        std::shared_ptr<std::function<void()>> work;
    };
    void addContinuous(ContinuousWait wait);
    void fireContinuous();
    void armContinuous();

    std::unique_ptr<QObject> context_;  // owns every QTimer; deleting it stops them all
    UniqueFd bootTimer_;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::mutex mutex_;
    std::vector<ContinuousWait> waits_;  // heap, earliest first
    uint64_t nextSequence_ = 0;
};

}  // namespace ob::plat
