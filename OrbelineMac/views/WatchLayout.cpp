/*
 * Stateless helpers for the watch screen: box geometry, matching the playing channel to a list
 * entry, wrapping zap arithmetic and clamped skip targets.
 */
#include "views/WatchLayout.h"

#include <algorithm>
#include <cmath>

namespace ob {

// Example: 1000×600 with inset 40 gives h 560, w 995, vh 559 (w·9/16 floored), x 2 and y 41,
// because the spare point of an odd gap goes above the box; the margin is 1 + 5 = 6.
VideoBox videoBox(int width, int height, int topInset) {
    const int h = std::max(0, height - topInset);
    const int w = std::min(int(std::floor(h * 16.0 / 9.0)), width);
    const int vh = int(std::floor(w * 9 * 0.0625));
    const int x = int(std::floor((width - w) / 2.0));
    const int yUp = int(std::floor((h - vh) / 2.0));
    return {QRect(x, height - yUp - vh, w, vh), (h - vh) + (width - w)};
}

bool sameListEntry(const Channel& entry, const Channel& playing) {
    return ((entry.id ^ playing.id) < 0x1000000) && entry.name == playing.name && entry.group == playing.group;
}

std::optional<size_t> listIndexOf(const ChannelList& list, const Channel& playing) {
    for (size_t i = 0; i < list.size(); ++i)
        if (sameListEntry(list[i], playing)) return i;
    return std::nullopt;
}

// The double modulo keeps negative steps in range: with 5 entries, position 0 and step −1 it gives
// ((−1 % 5) + 5) % 5 = 4.
size_t zapIndex(const ChannelList& list, const Channel& playing, int step) {
    const auto count = int64_t(list.size());
    const auto position = int64_t(listIndexOf(list, playing).value_or(0));
    return size_t((((position + step) % count) + count) % count);
}

double secondsBetween(TimePoint from, TimePoint to) {
    return std::chrono::duration<double>(to - from).count();
}

TimePoint addSeconds(TimePoint time, double seconds) {
    // The seconds are converted with duration_cast, which truncates toward zero at the TimePoint's
    // tick.
    return time + std::chrono::duration_cast<TimePoint::duration>(std::chrono::duration<double>(seconds));
}

// Example: base 20:00:00 plus 30 s, programme 19:00–20:00, now 21:00: the upper bound is 19:59:55,
// so the target 20:00:30 becomes 19:59:55.
TimePoint skipTarget(TimePoint base, double seconds, const Programme& programme, TimePoint now) {
    const TimePoint upper = std::min(addSeconds(now, -10), addSeconds(programme.stop, -5));
    TimePoint target = addSeconds(base, seconds);
    if (target < programme.start) target = programme.start;
    if (target > upper) target = upper;
    return target;
}

}  // namespace ob
