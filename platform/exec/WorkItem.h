// A handle on scheduled work: cancelling it before it runs means it never runs. Cancelling on
// the thread that would run it is final; from elsewhere a run that already began completes.
#pragma once

#include <atomic>
#include <memory>

namespace ob::plat {

struct WorkState {
    std::atomic<bool> cancelled{false};
};

class WorkItem {
public:
    WorkItem() = default;
    explicit WorkItem(std::shared_ptr<WorkState> state) : state_(std::move(state)) {}

    void cancel() {
        if (state_) state_->cancelled.store(true);
    }
    bool isCancelled() const { return !state_ || state_->cancelled.load(); }
    bool valid() const { return state_ != nullptr; }

private:
    std::shared_ptr<WorkState> state_;
};

}  // namespace ob::plat
