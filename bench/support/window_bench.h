// Helpers of the benchmarks that drive the application's windows on a private X server (they
// build with the application tests' support folder on their include path).
#pragma once

#include "EventLoopWait.h"

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace windowbench {

// Runs the event loop until the condition holds; the limit only guards against a hang.
template <class Condition>
bool until(Condition condition, int timeoutMs = 120000) {
    return ob::test::processEventsUntil(condition, timeoutMs);
}

// This process's resident memory.
inline long rssKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

inline double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size())))];
}

}  // namespace windowbench
