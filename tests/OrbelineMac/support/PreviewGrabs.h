// What the preview loader's grab tests keep of its answers: every result per job, when the last
// one came, and a wait for the first.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "previews/PreviewLoader.h"

namespace ob::test {

class Grabs {
public:
    using Clock = std::chrono::steady_clock;

    void attach(PreviewLoader& loader) {
        loader.setOnFinish([this](uint64_t job, PreviewResult result) {
            std::lock_guard guard(lock_);
            results_[job].push_back(std::move(result));
            at_[job] = Clock::now();
            changed_.notify_all();
        });
    }
    // The job's first result; a guard against a hang, not a pace.
    PreviewResult wait(uint64_t job) {
        std::unique_lock guard(lock_);
        const bool came = changed_.wait_for(guard, std::chrono::seconds(30), [&] { return results_.count(job) != 0; });
        EXPECT_TRUE(came) << "job " << job << " never finished";
        return came ? results_[job].front() : PreviewResult{};
    }
    Clock::time_point finishedAt(uint64_t job) {
        std::lock_guard guard(lock_);
        return at_[job];
    }
    size_t count(uint64_t job) {
        std::lock_guard guard(lock_);
        return results_.count(job) ? results_[job].size() : 0;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::map<uint64_t, std::vector<PreviewResult>> results_;
    std::map<uint64_t, Clock::time_point> at_;
};

// The message of a summary without the trailing elapsed time.
inline std::string message(const PreviewResult& result) {
    return result.summary.substr(0, result.summary.rfind("，"));
}

}  // namespace ob::test
