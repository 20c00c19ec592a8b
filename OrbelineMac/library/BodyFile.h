// A downloaded body written to its file and hashed, each on a thread of its own, so that the
// network thread only copies each chunk and goes back to receiving, and neither the disk nor the
// digest waits for the other. At most a few buffers wait: when the slower of the two falls
// behind, the network thread waits for room.
#pragma once

#include "platform/base/UniqueFd.h"
#include "platform/crypto/Sha256.h"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

namespace ob {

class BodyFile {
public:
    explicit BodyFile(plat::UniqueFd file);
    // Stops writing and closes the file; what was not written yet is dropped.
    ~BodyFile();
    BodyFile(const BodyFile&) = delete;
    BodyFile& operator=(const BodyFile&) = delete;

    // Called from one thread at a time.
    void append(std::span<const uint8_t> bytes);
    // True once a write failed; later bytes are dropped.
    bool failed() const;
    // Writes what is left, closes the file and answers the SHA-256 of every byte appended, or
    // none when a write failed.
    std::optional<std::array<uint8_t, 32>> finish();

private:
    void hand(std::vector<uint8_t> buffer);
    // Runs one stage over every handed buffer in order; `done` counts the buffers it finished.
    void runStage(uint64_t BodyFile::*done, const std::function<bool(std::span<const uint8_t>)>& step);
    void recycleFinished();
    void stop(bool drop);

    plat::UniqueFd file_;
    plat::Sha256 hasher_;  // used by the hashing thread only
    std::vector<uint8_t> filling_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    // Handed buffers not yet both written and hashed, oldest first; the stages only read them,
    // and a deque keeps their addresses while newer ones are added.
    std::deque<std::vector<uint8_t>> queued_;
    uint64_t firstQueued_ = 0;  // the number of queued_.front() among all handed buffers
    uint64_t handed_ = 0;
    uint64_t written_ = 0;
    uint64_t hashed_ = 0;
    std::vector<std::vector<uint8_t>> spare_;
    bool closing_ = false;
    bool dropping_ = false;
    bool failed_ = false;
    std::thread writer_;
    std::thread hashing_;
};

}  // namespace ob
