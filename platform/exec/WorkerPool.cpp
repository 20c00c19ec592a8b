#include "platform/exec/WorkerPool.h"

#include "platform/exec/SignalStack.h"
#include "platform/exec/ThreadName.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace ob::plat {

namespace detail {

namespace {
thread_local const PoolCore* tlsCurrentPool = nullptr;
}

struct PoolCore {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> items;
    bool stopping = false;

    void run(const std::string& label, Priority priority) {
        setCurrentThreadName(label);
        ensureSignalStack();
        setCurrentThreadPriority(priority);
        tlsCurrentPool = this;
        for (;;) {
            std::function<void()> work;
            {
                std::unique_lock hold(mutex);
                wake.wait(hold, [&] { return stopping || !items.empty(); });
                if (stopping) break;
                work = std::move(items.front());
                items.pop_front();
            }
            work();
        }
        tlsCurrentPool = nullptr;
    }
};

}  // namespace detail

WorkerPool::WorkerPool(std::string label, unsigned threads, Priority priority)
    : label_(std::move(label)), core_(std::make_shared<detail::PoolCore>()) {
    if (threads == 0) threads = 1;
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i)
        threads_.emplace_back([core = core_, label = label_, priority] { core->run(label, priority); });
}

WorkerPool::~WorkerPool() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard hold(core_->mutex);
        core_->stopping = true;
        dropped.swap(core_->items);
    }
    core_->wake.notify_all();
    // Dropped work is destroyed here, outside the lock, before the threads are joined.
    dropped.clear();
    for (auto& thread : threads_) {
        // A pool destroyed by its own work cannot join that thread: it ends by itself once the
        // work returns, holding its own reference to the shared state.
        if (thread.get_id() == std::this_thread::get_id()) thread.detach();
        else thread.join();
    }
}

void WorkerPool::async(std::function<void()> work) {
    // Woken under the lock: once the work is queued it may destroy this pool, so nothing of
    // the pool object is read after the lock is released.
    detail::PoolCore& core = *core_;
    std::lock_guard hold(core.mutex);
    if (core.stopping) return;
    core.items.push_back(std::move(work));
    core.wake.notify_one();
}

bool WorkerPool::isCurrent() const { return detail::tlsCurrentPool == core_.get(); }

WorkerPool& WorkerPool::work() {
    static WorkerPool pool("orbeline.work", 2, Priority::utility);
    return pool;
}

}  // namespace ob::plat
