// A downloaded body written to its file and hashed on a thread of its own, so that the network
// thread only copies each chunk and goes back to receiving. At most a few buffers wait: when
// the disk falls behind, the network thread waits for room.
#pragma once

#include "platform/base/UniqueFd.h"
#include "platform/crypto/Sha256.h"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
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
    void run();
    void stop(bool drop);

    plat::UniqueFd file_;
    plat::Sha256 hasher_;  // used by the writing thread only
    std::vector<uint8_t> filling_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<uint8_t>> full_;
    std::vector<std::vector<uint8_t>> spare_;
    bool closing_ = false;
    bool dropping_ = false;
    bool failed_ = false;
    std::thread writer_;
};

}  // namespace ob
