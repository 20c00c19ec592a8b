/*
 * Small pure helpers for splice detection, per-stream time shifting and how far the clock can
 * still play.
 */
#include "engine/TSClockPolicy.h"

#include <algorithm>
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
        // Video resumes only at a key frame strictly above the floor, other streams at or above
        // it. The first frame that passes clears the floor.
        const bool passes = stream == 0 ? (isKey && mapped > floor[s]) : mapped >= floor[s];
        if (!passes) return -1;
        floor[s] = -1;
    }
    return mapped;
}

int64_t playableEnd(int64_t queueEnd, int64_t lastAudioPts, bool audioCounts) {
    return audioCounts && lastAudioPts >= 0 && lastAudioPts < queueEnd ? lastAudioPts : queueEnd;
}

int64_t playableAheadMs(int64_t playableEnd, int64_t playhead, int64_t anchor) {
    if (playableEnd < 0 || anchor < 0) return 0;
    // Ticks to milliseconds: 180000 ticks ahead give 2000.
    return std::max<int64_t>(playableEnd - playhead, 0) / 90;
}

}  // namespace ob
