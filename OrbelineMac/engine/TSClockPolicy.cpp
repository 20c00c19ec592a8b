#include "engine/TSClockPolicy.h"

#include <cstdlib>

namespace ob {

bool TSSplice::observe(int64_t raw, int stream) {
    const int64_t previous = last[size_t(stream)];
    last[size_t(stream)] = raw;
    return previous >= 0 && std::llabs(raw - previous) > 270000;
}

int64_t TSSplice::map(int64_t raw, int stream, bool isKey) {
    const auto s = size_t(stream);
    const int64_t mapped = raw + shift[s];
    if (floor[s] >= 0) {
        const bool passes = stream == 0 ? (isKey && mapped > floor[s]) : mapped >= floor[s];
        if (!passes) return -1;
        floor[s] = -1;
    }
    return mapped;
}

}  // namespace ob
