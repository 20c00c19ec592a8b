// A fixed set of threads taking work from one FIFO list, for blocking jobs (copies, hashing,
// secrets, rule files) that must not hold up a serial queue. Work may run side by side and in
// any order across threads. Destroying the pool drops work not yet started, lets running work
// finish and joins every thread, so nothing posted to it outlives it.
#pragma once

#include "platform/exec/Priority.h"

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace ob::plat {

namespace detail {
struct PoolCore;
}

class WorkerPool {
public:
    WorkerPool(std::string label, unsigned threads, Priority priority = Priority::utility);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void async(std::function<void()> work);

    // True on one of this pool's threads.
    bool isCurrent() const;
    const std::string& label() const { return label_; }

    // The process's pool for blocking work: "orbeline.work", two threads at utility priority.
    // It lives until the process exits, when it is destroyed like any other pool.
    static WorkerPool& work();

private:
    std::string label_;
    std::shared_ptr<detail::PoolCore> core_;
    std::vector<std::thread> threads_;
};

}  // namespace ob::plat
