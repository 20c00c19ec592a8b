/*
 * Keeps the PCM chunks handed to the renderer in a vector whose live part starts at `head_`.
 * `append` adds a chunk with its end time and byte cost, then `trim` drops chunks from the head,
 * clearing their sample data. The dead prefix is erased only in batches, so most trims just move
 * the head. `samples` reads the live part without changing it, cutting the first chunk that
 * straddles the requested time.
 */
#include "engine/AudioReplayBuffer.h"

#include <algorithm>
#include <cmath>

namespace ob {

void AudioReplayBuffer::append(const plat::PcmChunk& sample, int64_t end, int64_t bytes, int64_t retentionTime) {
    if (bytes > kMaxBytes) return;
    storage_.push_back(Entry{sample, end, bytes});
    bytes_ += bytes;
    trim(retentionTime);
}

void AudioReplayBuffer::trim(int64_t before) {
    while (head_ < storage_.size()) {
        const Entry& entry = storage_[head_];
        // Stops at the first entry that ends later than 0.1 s before `before`, but only while the
        // total is within the size limit. Over the limit, entries still inside the window are
        // dropped too.
        if (entry.end > before - kKeepTicks && bytes_ <= kMaxBytes) break;
        bytes_ -= entry.bytes;
        storage_[head_].sample.samples = {};
        ++head_;
    }
    // Erases the dead prefix once it is large and is more than half the vector. For example, with
    // head 300 and size 500, 500 < 600, so 300 entries go.
    if (head_ >= kCompactAt && storage_.size() < 2 * head_) {
        storage_.erase(storage_.begin(), storage_.begin() + long(head_));
        head_ = 0;
    }
}

std::vector<plat::PcmChunk> AudioReplayBuffer::samples(int64_t from) const {
    std::vector<plat::PcmChunk> out;
    for (size_t i = head_; i < storage_.size(); ++i) {
        const Entry& entry = storage_[i];
        if (entry.end <= from) continue;
        const int64_t offset = from - entry.sample.pts;
        if (offset <= 0) {
            out.push_back(entry.sample);
            continue;
        }
        const int n = entry.sample.frames();
        const double seconds = entry.sample.rate > 0 ? double(n) / entry.sample.rate : 0;
        if (seconds <= 0 || n <= 0) continue;
        // Converts the tick offset at 90000 per second into a frame count, rounding up. For
        // example, 1024 frames at 48000 Hz last 0.02133 s; an offset of 900 ticks (0.01 s) gives
        // ceil(1024 × 0.469) = 480 frames skipped.
        const auto skip = std::clamp(int(std::ceil(n * ((double(offset) / 90000.0) / seconds))), 0, n);
        if (skip == n) continue;
        out.push_back(entry.sample.slice(skip));
    }
    return out;
}

void AudioReplayBuffer::removeAll() {
    storage_.clear();
    head_ = 0;
    bytes_ = 0;
}

}  // namespace ob
