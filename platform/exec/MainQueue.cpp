#include "platform/exec/MainQueue.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace ob::plat {

namespace {

std::atomic<MainQueueBackend*> installed{nullptr};
// Whether a queue was ever installed: once the program's queue is gone (it is ending), work that
// a background thread hands over late is dropped; before any queue, a use is a programming error.
std::atomic<bool> everInstalled{false};

MainQueueBackend* backend() {
    MainQueueBackend* current = installed.load();
    if (current == nullptr && !everInstalled.load()) {
        std::fprintf(stderr, "MainQueue used before a main queue was installed\n");
        std::abort();
    }
    return current;
}

}  // namespace

void installMainQueue(MainQueueBackend* backend) {
    if (backend) everInstalled.store(true);
    installed.store(backend);
}

void MainQueue::post(std::function<void()> work) {
    if (MainQueueBackend* queue = backend()) queue->post(std::move(work));
}

WorkItem MainQueue::after(double seconds, std::function<void()> work) {
    MainQueueBackend* queue = backend();
    return queue ? queue->after(seconds, std::move(work)) : WorkItem();
}

WorkItem MainQueue::afterContinuous(double seconds, std::function<void()> work) {
    MainQueueBackend* queue = backend();
    return queue ? queue->afterContinuous(seconds, std::move(work)) : WorkItem();
}

bool MainQueue::isMainThread() {
    MainQueueBackend* queue = backend();
    return queue && queue->isMainThread();
}

void MainTimer::start(TimePoint firstFire, double interval, double tolerance, std::function<void()> work) {
    stop();
    if (MainQueueBackend* queue = backend()) item_ = queue->repeat(firstFire, interval, tolerance, std::move(work));
}

void MainTimer::stop() { item_.cancel(); }

}  // namespace ob::plat
