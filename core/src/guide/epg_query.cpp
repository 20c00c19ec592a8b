// Guide rows of one channel in a time range, and the timeline with fillers between them.
#include <algorithm>
#include <limits>

#include "base/numeric.h"
#include "guide/epg.h"

namespace epg {

namespace {

using numeric::floor_div;
using numeric::saturating_add;

void append_fillers(std::vector<TimelineItem>& items, int64_t from, int64_t to, int64_t tz) {
    int64_t cursor = from;
    while (cursor < to) {
        const int64_t local = saturating_add(cursor, tz);
        const int64_t boundary = saturating_add(saturating_add(floor_div(local, 3600) * 3600, -tz), 3600);
        const int64_t end = std::min(std::max(boundary, cursor + 1), to);
        items.push_back({0, 0, cursor, end});
        cursor = end;
    }
}

}  // namespace

std::vector<Row> programmes_between(const Guide& guide, uint32_t channel, uint32_t from, uint32_t to) {
    const auto rows = guide.channel_rows(channel);
    if (rows.empty()) return {};
    // Rows overlapping `from` start at most the channel's longest programme before it, so the
    // search stays right when overlapping rows leave the stops out of order.
    const uint32_t span = channel < guide.max_span.size() ? guide.max_span[channel] : UINT32_MAX;
    const uint32_t lowest = from > span ? from - span : 0;
    const auto by_start = [](const Row& row, uint32_t t) { return row.start < t; };
    const auto first = std::lower_bound(rows.begin(), rows.end(), lowest, by_start);
    const auto end = std::lower_bound(first, rows.end(), to, by_start);
    std::vector<Row> out;
    for (auto it = first; it < end; ++it) {
        if (it->stop > from) out.push_back(*it);
    }
    return out;
}

std::vector<TimelineItem> fill_timeline(std::span<const Row> rows, int64_t from, int64_t to, int64_t tz) {
    constexpr int64_t kMaxFillSeconds = 5356800;  // 62 days
    const int64_t limit = std::min(to, saturating_add(from, kMaxFillSeconds));
    std::vector<TimelineItem> items;
    int64_t cursor = from;
    for (const Row& row : rows) {
        const int64_t start = row.start;
        if (cursor < start && cursor < limit) append_fillers(items, cursor, std::min<int64_t>(start, limit), tz);
        items.push_back({1, row.text, start, static_cast<int64_t>(row.stop)});
        cursor = std::max<int64_t>(cursor, row.stop);
    }
    if (cursor < limit) append_fillers(items, cursor, limit, tz);
    return items;
}

}  // namespace epg
