#include "library/BodyFile.h"

#include "platform/base/WriteAll.h"

#include <algorithm>

namespace ob {

namespace {

// Large writes and hashing runs; enough of them may wait to ride out the writing thread being
// descheduled for a few milliseconds, at 9 MiB a transfer at most.
constexpr size_t kBufferBytes = 1 << 20;
constexpr size_t kQueuedBuffers = 8;

}  // namespace

BodyFile::BodyFile(plat::UniqueFd file) : file_(std::move(file)) {
    filling_.reserve(kBufferBytes);
    writer_ = std::thread([this] { run(); });
}

BodyFile::~BodyFile() { stop(true); }

void BodyFile::append(std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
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
    changed_.wait(lock, [&] { return full_.size() < kQueuedBuffers || failed_; });
    if (!failed_) full_.push_back(std::move(buffer));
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

void BodyFile::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return !full_.empty() || closing_; });
        if (dropping_ || (full_.empty() && closing_)) return;
        std::vector<uint8_t> buffer = std::move(full_.front());
        full_.pop_front();
        const bool skip = failed_;
        lock.unlock();
        bool written = skip;
        if (!skip) {
            hasher_.update(buffer);
            written = bool(plat::writeAll(file_.get(), buffer));
        }
        buffer.clear();
        lock.lock();
        if (!written) {
            failed_ = true;
            full_.clear();
        }
        if (spare_.size() < kQueuedBuffers) spare_.push_back(std::move(buffer));
        changed_.notify_all();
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
    file_.reset();
}

std::optional<std::array<uint8_t, 32>> BodyFile::finish() {
    if (!filling_.empty()) hand(std::move(filling_));
    stop(false);
    if (failed_) return std::nullopt;
    return hasher_.finish();
}

}  // namespace ob
