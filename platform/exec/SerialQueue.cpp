/*
 * Runs each SerialQueue on its own thread around an epoll loop whose state lives in a QueueCore
 * that both the queue object and the thread hold. Posting and scheduling push onto a deque or a
 * timer heap under one mutex, then poke an eventfd to wake the loop. A CLOCK_MONOTONIC timerfd,
 * armed only for the system clock, wakes it at the earliest timer; other clocks wake it through
 * their move notifications. Each round reads events, dispatches fd watches, takes the posted
 * batch, runs due timers, then the batch, and re-arms the timerfd. Watch handles hold the core
 * weakly, so they do nothing once it is gone.
 */
#include "platform/exec/SerialQueue.h"

#include "platform/base/UniqueFd.h"
#include "platform/exec/SignalStack.h"
#include "platform/exec/ThreadName.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace ob::plat {

namespace detail {

namespace {
// epoll user-data ids for the wake eventfd and the timerfd; watch ids start at kFirstWatchId, so
// they never collide with these.
constexpr uint64_t kWakeId = 1;
constexpr uint64_t kTimerId = 2;
constexpr uint64_t kFirstWatchId = 16;

// Set by run() for the queue thread's lifetime; isCurrent(), onAnyQueue() and
// assertNotOnQueueThread() compare against it.
thread_local const QueueCore* tlsCurrentQueue = nullptr;
}  // namespace

struct TimerEntry {
    double due;
    uint64_t sequence;  // keeps FIFO order among timers due at the same time
    double interval;    // 0 for one-shot timers
    std::shared_ptr<WorkState> state;
    std::shared_ptr<std::function<void()>> work;
};

// The std heap functions keep the greatest element at front(), so ordering later-first puts the
// earliest due time, then the lowest sequence, on top.
struct LaterFirst {
    bool operator()(const TimerEntry& a, const TimerEntry& b) const {
        return a.due != b.due ? a.due > b.due : a.sequence > b.sequence;
    }
};

struct WatchEntry {
    int fd;
    std::function<void(uint32_t)> callback;
};

struct QueueCore {
    explicit QueueCore(const Clock& c) : clock(c) {}

    const Clock& clock;
    UniqueFd epoll;
    UniqueFd wake;
    UniqueFd timer;
    std::atomic<bool> stopping{false};
    // True while a wake value is written but not yet read, so many posts between two loop rounds
    // cost a single write.
    std::atomic<bool> wakePending{false};
    uint64_t clockToken = 0;

    std::mutex mutex;
    std::deque<std::function<void()>> items;
    std::vector<TimerEntry> timers;  // heap ordered by LaterFirst
    uint64_t nextSequence = 0;
    std::unordered_map<uint64_t, std::shared_ptr<WatchEntry>> watches;
    uint64_t nextWatchId = kFirstWatchId;
    // The due time the timerfd is set for, or -1 when disarmed; lets armTimer() skip a syscall
    // when nothing changed.
    double armedDue = -1;

    void poke() {
        if (!wakePending.exchange(true)) {
            const uint64_t one = 1;
            [[maybe_unused]] ssize_t n = ::write(wake.get(), &one, sizeof one);
        }
    }

    void post(std::function<void()> work) {
        {
            std::lock_guard lock(mutex);
            items.push_back(std::move(work));
        }
        poke();
    }

    WorkItem schedule(double delay, double interval, std::function<void()> work) {
        auto state = std::make_shared<WorkState>();
        {
            std::lock_guard lock(mutex);
            // Due times are in the clock's uptime; a negative delay counts as zero, so the timer
            // runs in the next round.
            timers.push_back({clock.uptime() + std::max(0.0, delay), nextSequence++, interval, state,
                              std::make_shared<std::function<void()>>(std::move(work))});
            std::push_heap(timers.begin(), timers.end(), LaterFirst{});
        }
        poke();
        return WorkItem(state);
    }

    // Pops one timer at a time under the lock and runs it outside it, so its work can post or
    // schedule more; stops at the first timer not yet due.
    void runDueTimers() {
        for (;;) {
            TimerEntry entry;
            {
                std::lock_guard lock(mutex);
                if (timers.empty()) return;
                const double now = clock.uptime();
                if (timers.front().due > now) return;
                std::pop_heap(timers.begin(), timers.end(), LaterFirst{});
                entry = std::move(timers.back());
                timers.pop_back();
                // A repeating timer is pushed back before its work runs, sharing the same state,
                // so a cancel made from inside the work also stops the next firing.
                if (entry.interval > 0 && !entry.state->cancelled.load()) {
                    TimerEntry next = entry;
                    next.due = entry.due + entry.interval;
                    // A queue that fell behind fires once and keeps the rhythm from now on.
                    if (next.due <= now) next.due = now + entry.interval;
                    next.sequence = nextSequence++;
                    timers.push_back(std::move(next));
                    std::push_heap(timers.begin(), timers.end(), LaterFirst{});
                }
            }
            // A cancelled entry is popped like any other and simply not run.
            if (!entry.state->cancelled.load()) (*entry.work)();
        }
    }

    void armTimer() {
        if (!clock.isSystem()) return;  // a fake clock wakes the loop when it moves
        double due = -1;
        {
            std::lock_guard lock(mutex);
            if (!timers.empty()) due = timers.front().due;
        }
        if (due == armedDue) return;
        armedDue = due;
        itimerspec spec{};
        // An empty heap leaves spec all zero, which disarms the timerfd.
        if (due >= 0) {
            double whole = 0;
            const double fraction = std::modf(due, &whole);
            spec.it_value.tv_sec = time_t(whole);
            spec.it_value.tv_nsec = long(fraction * 1e9);
            // A due time of exactly zero becomes 1 ns, because an all-zero value would disarm the
            // timer instead of firing it.
            if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
        }
        timerfd_settime(timer.get(), TFD_TIMER_ABSTIME, &spec, nullptr);
    }

    void dispatchWatch(uint64_t id, uint32_t events) {
        std::shared_ptr<WatchEntry> entry;
        {
            std::lock_guard lock(mutex);
            auto found = watches.find(id);
            if (found == watches.end()) return;  // removed earlier in this round
            // The entry is copied out so the callback runs without the lock and stays alive even
            // if it cancels its own watch.
            entry = found->second;
        }
        entry->callback(events);
    }

    void run(const std::string& label, Priority priority) {
        setCurrentThreadName(label);
        ensureSignalStack();
        setCurrentThreadPriority(priority);
        tlsCurrentQueue = this;
        // Up to 64 events per wait; further ready events are returned by the next epoll_wait.
        std::vector<epoll_event> events(64);
        std::deque<std::function<void()>> batch;
        while (!stopping.load()) {
            // No timeout: only the timerfd, a poke or a watched fd ends the wait.
            const int count = epoll_wait(epoll.get(), events.data(), int(events.size()), -1);
            // An interrupted wait starts a new round; any other failure ends the loop and the
            // thread.
            if (count < 0 && errno != EINTR) break;
            for (int i = 0; i < count && !stopping.load(); ++i) {
                const uint64_t id = events[i].data.u64;
                if (id == kWakeId) {
                    uint64_t value;
                    [[maybe_unused]] ssize_t n = ::read(wake.get(), &value, sizeof value);
                    wakePending.store(false);
                } else if (id == kTimerId) {
                    uint64_t expirations;
                    [[maybe_unused]] ssize_t n = ::read(timer.get(), &expirations, sizeof expirations);
                    // Cleared so armTimer() re-arms the expired timerfd even when the earliest due
                    // time has not changed.
                    armedDue = -1;
                } else {
                    dispatchWatch(id, events[i].events);
                }
            }
            // Items are taken before timers are examined, so work posted after the clock moved
            // runs after the timers that movement made due.
            {
                std::lock_guard lock(mutex);
                batch.swap(items);
            }
            if (!stopping.load()) runDueTimers();
            // Once stopping is set, the rest of the batch is cleared without running.
            while (!batch.empty() && !stopping.load()) {
                auto work = std::move(batch.front());
                batch.pop_front();
                work();
            }
            batch.clear();
            armTimer();
        }
        tlsCurrentQueue = nullptr;
    }
};

void assertNotOnQueueThread(const char* what) {
    if (tlsCurrentQueue != nullptr) {
        std::fprintf(stderr, "%s called from a queue thread: waiting there can deadlock\n", what);
        std::abort();
    }
}

}  // namespace detail

using detail::QueueCore;

SerialQueue::SerialQueue(std::string label, Priority priority, const Clock& clock)
    : label_(std::move(label)), clock_(clock), core_(std::make_shared<QueueCore>(clock)) {
    core_->epoll.reset(epoll_create1(EPOLL_CLOEXEC));
    core_->wake.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    core_->timer.reset(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    // The queue cannot run without all three descriptors, so a failure to open any of them aborts.
    if (!core_->epoll.valid() || !core_->wake.valid() || !core_->timer.valid()) {
        std::fprintf(stderr, "SerialQueue: out of file descriptors (%d)\n", errno);
        std::abort();
    }
    epoll_event wakeEvent{EPOLLIN, {.u64 = detail::kWakeId}};
    epoll_ctl(core_->epoll.get(), EPOLL_CTL_ADD, core_->wake.get(), &wakeEvent);
    epoll_event timerEvent{EPOLLIN, {.u64 = detail::kTimerId}};
    epoll_ctl(core_->epoll.get(), EPOLL_CTL_ADD, core_->timer.get(), &timerEvent);

    // The subscription captures only a weak pointer, so it does not keep the core alive.
    std::weak_ptr<QueueCore> weak = core_;
    core_->clockToken = clock.subscribe([weak] {
        if (auto core = weak.lock()) core->poke();
    });
    // The thread owns its own shared pointer to the core, so the core outlives the SerialQueue
    // until run() returns.
    thread_ = std::thread([core = core_, label = label_, priority] { core->run(label, priority); });
}

SerialQueue::~SerialQueue() {
    // Unsubscribing first stops clock notifications from poking during teardown; the flag plus one
    // poke then ends the wait.
    clock_.unsubscribe(core_->clockToken);
    core_->stopping.store(true);
    core_->poke();
    // The thread holds its own reference to the core; destroyed on its own thread the queue
    // lets it finish the current item and end by itself.
    if (isCurrent()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

void SerialQueue::async(std::function<void()> work) { core_->post(std::move(work)); }

WorkItem SerialQueue::after(double seconds, std::function<void()> work) {
    return core_->schedule(seconds, 0, std::move(work));
}

WorkItem SerialQueue::every(double first, double interval, double, std::function<void()> work) {
    // Raised to at least a microsecond, because an interval of 0 would make the timer one-shot.
    return core_->schedule(first, std::max(interval, 1e-6), std::move(work));
}

Watch SerialQueue::watch(int fd, uint32_t epollEvents, std::function<void(uint32_t)> callback) {
    uint64_t id;
    {
        std::lock_guard lock(core_->mutex);
        id = core_->nextWatchId++;
        // Recorded before epoll_ctl so an event that arrives at once finds its entry; on failure
        // the record is removed and an inactive Watch is returned.
        core_->watches.emplace(id, std::make_shared<detail::WatchEntry>(detail::WatchEntry{fd, std::move(callback)}));
    }
    epoll_event event{epollEvents, {.u64 = id}};
    if (epoll_ctl(core_->epoll.get(), EPOLL_CTL_ADD, fd, &event) != 0) {
        std::lock_guard lock(core_->mutex);
        core_->watches.erase(id);
        return Watch();
    }
    return Watch(core_, id);
}

bool SerialQueue::isCurrent() const { return detail::tlsCurrentQueue == core_.get(); }

bool SerialQueue::onAnyQueue() { return detail::tlsCurrentQueue != nullptr; }

Watch::Watch(Watch&& other) noexcept : core_(std::move(other.core_)), id_(std::exchange(other.id_, 0)) {}

Watch& Watch::operator=(Watch&& other) noexcept {
    if (this != &other) {
        // The current registration is removed before the other's is taken over.
        cancel();
        core_ = std::move(other.core_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

bool Watch::modify(uint32_t epollEvents) {
    auto core = core_.lock();
    // Fails for a moved-from or cancelled handle, or when the queue is gone.
    if (!core || id_ == 0) return false;
    int fd;
    {
        std::lock_guard lock(core->mutex);
        auto found = core->watches.find(id_);
        if (found == core->watches.end()) return false;
        fd = found->second->fd;
    }
    epoll_event event{epollEvents, {.u64 = id_}};
    return epoll_ctl(core->epoll.get(), EPOLL_CTL_MOD, fd, &event) == 0;
}

void Watch::cancel() {
    // id_ is cleared first, so a second cancel, including the destructor's, returns without doing
    // anything.
    const uint64_t id = std::exchange(id_, 0);
    auto core = core_.lock();
    if (!core || id == 0) return;
    std::shared_ptr<detail::WatchEntry> entry;
    {
        std::lock_guard lock(core->mutex);
        auto found = core->watches.find(id);
        if (found == core->watches.end()) return;
        entry = std::move(found->second);
        core->watches.erase(found);
    }
    // The fd may already be closed by its owner, in which case the kernel dropped it already.
    epoll_ctl(core->epoll.get(), EPOLL_CTL_DEL, entry->fd, nullptr);
}

}  // namespace ob::plat
