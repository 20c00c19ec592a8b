/*
 * Runs a test's main queue by hand: post() queues work and add() records timers due on the
 * FakeClock, and nothing runs until runPending() or advance() is called. runPending() alternates
 * between draining the posted batch and running the single earliest due timer, so work a timer
 * posts runs before the next timer. advance() cuts the requested time into steps that end at each
 * timer's due time, so timers fire in due order at the clock reading they asked for. An arrivals
 * counter, compared with the value recorded when runPending() last ran dry, lets waitForWork()
 * wake a pump for work handed over from other threads.
 */
#include "platform/exec/ManualMainQueue.h"

#include <algorithm>
#include <limits>

namespace ob::plat {

// Registering here means MainQueue calls reach this queue from the start; the destructor
// uninstalls it, after which MainQueue calls drop their work instead of aborting.
ManualMainQueue::ManualMainQueue(FakeClock& clock) : clock_(clock), mainThread_(std::this_thread::get_id()) {
    installMainQueue(this);
}

ManualMainQueue::~ManualMainQueue() { installMainQueue(nullptr); }

void ManualMainQueue::post(std::function<void()> work) {
    // Signalled under the lock: a test that sees the work may destroy the queue at once.
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(work));
    ++arrivals_;
    arrived_.notify_all();
}

// Continuous timers are measured on the moment clock, converted from nanoseconds to seconds; the
// others use uptime, which FakeClock::sleepSystem leaves unchanged.
double ManualMainQueue::now(bool continuous) const {
    return continuous ? double(clock_.momentNs()) / 1e9 : clock_.uptime();
}

WorkItem ManualMainQueue::add(double delay, bool continuous, double interval, std::function<void()> work) {
    auto state = std::make_shared<WorkState>();
    {
        std::lock_guard lock(mutex_);
        // The sequence breaks ties between timers with equal due times, in the order they were
        // added.
        timers_.push_back({now(continuous) + delay, continuous, nextSequence_++, interval, state,
                           std::make_shared<std::function<void()>>(std::move(work))});
        ++arrivals_;
        arrived_.notify_all();
    }
    return WorkItem(state);
}

WorkItem ManualMainQueue::after(double seconds, std::function<void()> work) {
    return add(seconds, false, 0, std::move(work));
}

WorkItem ManualMainQueue::afterContinuous(double seconds, std::function<void()> work) {
    return add(seconds, true, 0, std::move(work));
}

WorkItem ManualMainQueue::repeat(TimePoint firstFire, double interval, double, std::function<void()> work) {
    // The wall-clock first fire becomes a delay from the fake wall time; a time already past, such
    // as 2 s ago giving -2, is clamped to 0 and fires on the next run. The tolerance is unused.
    const double delay = std::chrono::duration<double>(firstFire - clock_.wall()).count();
    return add(std::max(0.0, delay), false, interval, std::move(work));
}

bool ManualMainQueue::isMainThread() const { return std::this_thread::get_id() == mainThread_; }

bool ManualMainQueue::runOneDue() {
    std::shared_ptr<std::function<void()>> work;
    {
        std::lock_guard lock(mutex_);
        std::erase_if(timers_, [](const Timer& t) { return t.state->cancelled.load(); });
        auto best = timers_.end();
        for (auto it = timers_.begin(); it != timers_.end(); ++it) {
            if (it->due > now(it->continuous)) continue;
            if (best == timers_.end() || it->due < best->due ||
                (it->due == best->due && it->sequence < best->sequence)) {
                best = it;
            }
        }
        if (best == timers_.end()) return false;
        // Only the shared function is copied out; it is called after the lock is released, so the
        // work can post or add timers without deadlocking.
        work = best->work;
        // A repeating timer stays in the list with its due time moved one interval on and a fresh
        // sequence, so it sorts behind timers already waiting at that new time.
        if (best->interval > 0) {
            best->due += best->interval;
            best->sequence = nextSequence_++;
        } else {
            timers_.erase(best);
        }
    }
    (*work)();
    return true;
}

void ManualMainQueue::runPending() {
    for (;;) {
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard lock(mutex_);
            batch.swap(posted_);
        }
        for (auto& work : batch) work();
        const bool ranTimer = runOneDue();
        std::lock_guard lock(mutex_);
        // Checked under the lock so seen_ records exactly the arrivals this final pass found
        // nothing for; a post from another thread after this makes waitForWork() return at once.
        if (!ranTimer && posted_.empty()) {
            seen_ = arrivals_;
            return;
        }
    }
}

bool ManualMainQueue::waitForWork(double seconds) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return arrivals_ != seen_; });
}

void ManualMainQueue::advance(double seconds) {
    runPending();
    double remaining = seconds;
    while (remaining > 0) {
        double step = remaining;
        {
            std::lock_guard lock(mutex_);
            for (const Timer& t : timers_) {
                if (t.state->cancelled.load()) continue;
                // With 5 s to go and timers due in 2 s and 3 s, the steps are 2, 1 and 2 seconds,
                // with runPending() after each; an overdue timer gives 0 here, which the next line
                // raises to 1 ns.
                step = std::min(step, std::max(0.0, t.due - now(t.continuous)));
            }
        }
        // The moment clock counts whole nanoseconds: never step by less, or rounding could stall.
        step = std::min(remaining, std::max(step, 1e-9));
        clock_.advance(step);
        remaining -= step;
        runPending();
    }
}

size_t ManualMainQueue::pendingTimers() {
    std::lock_guard lock(mutex_);
    return size_t(std::count_if(timers_.begin(), timers_.end(),
                                [](const Timer& t) { return !t.state->cancelled.load(); }));
}

}  // namespace ob::plat
