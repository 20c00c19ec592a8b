// A serial queue on one thread: posted work runs in FIFO order, timers keep a min-heap on a
// CLOCK_MONOTONIC timerfd, and file descriptors watched with epoll call back on the same thread.
// Destroying the queue stops its thread; work still waiting is dropped without running.
#pragma once

#include "platform/exec/Clock.h"
#include "platform/exec/Priority.h"
#include "platform/exec/WorkItem.h"

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>

namespace ob::plat {

namespace detail {
struct QueueCore;
// Aborts when the calling thread runs any SerialQueue: a queue waiting on a queue can deadlock.
void assertNotOnQueueThread(const char* what);
}  // namespace detail

// A file descriptor registered with a queue's epoll. Destroying or cancelling it removes the
// registration; after cancel() returns on the queue's thread no callback of it begins.
class Watch {
public:
    Watch() = default;
    Watch(std::weak_ptr<detail::QueueCore> core, uint64_t id) : core_(std::move(core)), id_(id) {}
    Watch(Watch&& other) noexcept;
    Watch& operator=(Watch&& other) noexcept;
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch() { cancel(); }

    bool modify(uint32_t epollEvents);
    void cancel();
    bool active() const { return id_ != 0; }

private:
    std::weak_ptr<detail::QueueCore> core_;
    uint64_t id_ = 0;
};

class SerialQueue {
public:
    explicit SerialQueue(std::string label, Priority priority = Priority::userInitiated,
                         const Clock& clock = systemClock());
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void async(std::function<void()> work);

    // Runs work on the queue and waits for its result. The caller must not be a queue thread.
    template <class F>
    auto sync(F&& work) -> std::invoke_result_t<F> {
        detail::assertNotOnQueueThread("SerialQueue::sync");
        using R = std::invoke_result_t<F>;
        std::packaged_task<R()> task(std::forward<F>(work));
        auto result = task.get_future();
        async([&task] { task(); });
        return result.get();
    }

    WorkItem after(double seconds, std::function<void()> work);
    // Fires first after `first` seconds, then every `interval` seconds counted from the planned
    // fire time. Leeway is accepted and ignored: the kernel timer is exact enough.
    WorkItem every(double first, double interval, double leeway, std::function<void()> work);
    Watch watch(int fd, uint32_t epollEvents, std::function<void(uint32_t)> callback);

    bool isCurrent() const;
    const std::string& label() const { return label_; }
    const Clock& clock() const { return clock_; }

    static bool onAnyQueue();

private:
    std::string label_;
    const Clock& clock_;
    std::shared_ptr<detail::QueueCore> core_;
    std::thread thread_;
};

}  // namespace ob::plat
