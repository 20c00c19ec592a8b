/*
 * Passes appended bytes in 1 MiB buffers to two threads, one writing them to the file and one
 * hashing them. hand queues each full buffer under one mutex, blocking while kQueuedBuffers are
 * waiting. Each stage counts its progress against handed_, and a buffer leaves queued_ once both
 * counts pass it, with its storage reused through spare_. finish must come last: it hands the tail
 * and drains both stages, whereas the destructor drops whatever is still queued.
 */
#include "library/BodyFile.h"

#include "platform/base/WriteAll.h"
#include "platform/exec/SignalStack.h"

#include <algorithm>

namespace ob {

namespace {

// Large writes and hashing runs; enough of them may wait to ride out a stage being descheduled
// for a few milliseconds, at 9 MiB a transfer at most.
constexpr size_t kBufferBytes = 1 << 20;
constexpr size_t kQueuedBuffers = 8;

}  // namespace

BodyFile::BodyFile(plat::UniqueFd file) : file_(std::move(file)) {
    filling_.reserve(kBufferBytes);
    writer_ = std::thread([this] {
        plat::ensureSignalStack();
        runStage(&BodyFile::written_, [this](std::span<const uint8_t> bytes) {
            return bool(plat::writeAll(file_.get(), bytes));
        });
    });
    hashing_ = std::thread([this] {
        plat::ensureSignalStack();
        runStage(&BodyFile::hashed_, [this](std::span<const uint8_t> bytes) {
            hasher_.update(bytes);
            return true;
        });
    });
}

BodyFile::~BodyFile() { stop(true); }

void BodyFile::append(std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        // With 0.3 MiB already buffered, a 1 MiB append takes 0.7 MiB, hands the full buffer and
        // puts the last 0.3 MiB in the next one.
        const size_t take = std::min(kBufferBytes - filling_.size(), bytes.size());
        filling_.insert(filling_.end(), bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(take));
        bytes = bytes.subspan(take);
        if (filling_.size() == kBufferBytes) hand(std::move(filling_));
    }
}

bool BodyFile::failed() const {
    std::lock_guard lock(mutex_);
    return failed_;
}

void BodyFile::hand(std::vector<uint8_t> buffer) {
    std::unique_lock lock(mutex_);
    // After a write failure this no longer blocks, and the buffer is discarded rather than queued.
    changed_.wait(lock, [&] { return queued_.size() < kQueuedBuffers || failed_; });
    if (!failed_) {
        queued_.push_back(std::move(buffer));
        ++handed_;
    }
    if (!spare_.empty()) {
        filling_ = std::move(spare_.back());
        spare_.pop_back();
    } else {
        filling_ = {};
        filling_.reserve(kBufferBytes);
    }
    filling_.clear();
    lock.unlock();
    changed_.notify_all();
}

void BodyFile::runStage(uint64_t BodyFile::*done, const std::function<bool(std::span<const uint8_t>)>& step) {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return this->*done < handed_ || closing_ || dropping_; });
        // Dropping quits with buffers still unprocessed; closing quits only once this stage has
        // caught up with handed_.
        if (dropping_ || this->*done == handed_) return;
        const std::vector<uint8_t>& buffer = queued_[size_t(this->*done - firstQueued_)];
        const bool skip = failed_;
        lock.unlock();
        // The step runs unlocked. deque push_back keeps element references valid, and this buffer
        // is not popped before this stage has counted it. After a failure the step is skipped but
        // still counted, so the queue keeps draining.
        const bool ok = skip || step(buffer);
        lock.lock();
        if (!ok) failed_ = true;
        ++(this->*done);
        recycleFinished();
        changed_.notify_all();
    }
}

// Called with the lock held: buffers both stages are through with go back to the spares.
void BodyFile::recycleFinished() {
    // With written_ 5, hashed_ 3 and firstQueued_ 2, exactly one buffer is popped.
    const uint64_t finished = std::min(written_, hashed_);
    while (firstQueued_ < finished) {
        std::vector<uint8_t> buffer = std::move(queued_.front());
        queued_.pop_front();
        ++firstQueued_;
        buffer.clear();
        if (!failed_ && spare_.size() < kQueuedBuffers) spare_.push_back(std::move(buffer));
    }
}

void BodyFile::stop(bool drop) {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        dropping_ = dropping_ || drop;
    }
    changed_.notify_all();
    if (writer_.joinable()) writer_.join();
    if (hashing_.joinable()) hashing_.join();
    file_.reset();
}

std::optional<std::array<uint8_t, 32>> BodyFile::finish() {
    if (!filling_.empty()) hand(std::move(filling_));
    stop(false);
    if (failed_) return std::nullopt;
    return hasher_.finish();
}

}  // namespace ob
