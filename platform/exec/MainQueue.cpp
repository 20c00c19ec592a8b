#include "platform/exec/MainQueue.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace ob::plat {

namespace {

std::atomic<MainQueueBackend*> installed{nullptr};

MainQueueBackend& backend() {
    MainQueueBackend* current = installed.load();
    if (current == nullptr) {
        std::fprintf(stderr, "MainQueue used before a main queue was installed\n");
        std::abort();
    }
    return *current;
}

}  // namespace

void installMainQueue(MainQueueBackend* backend) { installed.store(backend); }

void MainQueue::post(std::function<void()> work) { backend().post(std::move(work)); }

WorkItem MainQueue::after(double seconds, std::function<void()> work) {
    return backend().after(seconds, std::move(work));
}

WorkItem MainQueue::afterContinuous(double seconds, std::function<void()> work) {
    return backend().afterContinuous(seconds, std::move(work));
}

bool MainQueue::isMainThread() { return backend().isMainThread(); }

void MainTimer::start(TimePoint firstFire, double interval, double tolerance, std::function<void()> work) {
    stop();
    item_ = backend().repeat(firstFire, interval, tolerance, std::move(work));
}

void MainTimer::stop() { item_.cancel(); }

}  // namespace ob::plat
