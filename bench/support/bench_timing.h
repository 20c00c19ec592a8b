// Timing helpers of the benchmarks that compare against another program by interleaved runs.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

namespace benchtiming {

// Seconds the job took; ok receives its answer.
inline double seconds_of(const std::function<bool()>& job, bool& ok) {
    const auto start = std::chrono::steady_clock::now();
    ok = job();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace benchtiming
