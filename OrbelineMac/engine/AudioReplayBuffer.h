// The audio handed to the renderer, kept until it has played, so that it can be handed again
// after the sink lost it. A queue with a moving head, trimmed by time and size.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/media/AudioDecoder.h"

namespace ob {

class AudioReplayBuffer {
public:
    static constexpr int64_t kMaxBytes = 33554432;  // 32 MiB
    static constexpr int64_t kKeepTicks = 9000;     // 0.1 s behind the clock
    static constexpr size_t kCompactAt = 257;

    struct Entry {
        plat::PcmChunk sample;
        int64_t end = 0;
        int64_t bytes = 0;
    };

    // Samples larger than the size limit are never kept.
    void append(const plat::PcmChunk& sample, int64_t end, int64_t bytes, int64_t retentionTime);
    void trim(int64_t before);
    // What is still ahead of t; a sample that started before t is cut to start there.
    std::vector<plat::PcmChunk> samples(int64_t from) const;
    void removeAll();

    int64_t bytes() const { return bytes_; }
    size_t liveCount() const { return storage_.size() - head_; }
    size_t storageCount() const { return storage_.size(); }

private:
    std::vector<Entry> storage_;
    size_t head_ = 0;
    int64_t bytes_ = 0;
};

}  // namespace ob
