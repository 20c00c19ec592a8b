/*
 * Keeps the time-shift windows of up to 64 stream addresses in one process-wide deque under a
 * mutex, oldest recorded at the front. Recording replaces the address's earlier window, drops
 * expired windows, and evicts the oldest entry when the deque is full. A lookup moves the window's
 * start forward by the wall-clock time elapsed since recording.
 */
#include "lists/timeshift.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <mutex>
#include <string>

#include "base/numeric.h"

namespace timeshift {

namespace {

using numeric::saturating_add;

struct Entry {
    std::string address;
    TimeshiftWindow window;
};

struct Table {
    std::mutex mutex;
    std::deque<Entry> entries;
};

Table& table() {
    static Table instance;
    return instance;
}

int64_t saturating_sub(int64_t a, int64_t b) {
    int64_t out;
    // Overflow needs operands of opposite sign, so a negative b overflows upward and a positive b
    // downward.
    if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return out;
}

int64_t effective_start(const TimeshiftWindow& window, int64_t now_ms) {
    const int64_t elapsed = std::max<int64_t>(0, saturating_sub(now_ms, window.stamp_ms));
    // Example: stamp 100000, now 103000, trailing edge 5000 and window start 1000 give start 8000;
    // a window ending at 7000 has then expired.
    return std::max(window.window_start_ms, saturating_add(elapsed, window.trailing_edge_ms));
}

}  // namespace

void record_window(std::string_view address, const TimeshiftWindow& window) {
    if (address.empty() || address.size() > kMaxAddressBytes) return;
    if (window.depth_ms < 1 || window.window_start_ms >= window.window_end_ms) return;
    Table& t = table();
    std::lock_guard lock(t.mutex);
    std::erase_if(t.entries, [&](const Entry& entry) {
        // Expiry is judged at the new window's stamp, not the current clock.
        return entry.address == address || effective_start(entry.window, window.stamp_ms) >= entry.window.window_end_ms;
    });
    // After pruning, the front holds the oldest recording, and it is evicted to keep at most
    // kMaxEntries.
    if (t.entries.size() >= kMaxEntries) t.entries.pop_front();
    t.entries.push_back({std::string(address), window});
}

void remove_window(std::string_view address) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    std::erase_if(t.entries, [&](const Entry& entry) { return entry.address == address; });
}

std::optional<TimeshiftWindow> lookup_window(std::string_view address, int64_t now_ms) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    for (const Entry& entry : t.entries) {
        if (entry.address != address) continue;
        const int64_t start = effective_start(entry.window, now_ms);
        if (start >= entry.window.window_end_ms) return std::nullopt;
        TimeshiftWindow found = entry.window;
        found.window_start_ms = start;
        return found;
    }
    return std::nullopt;
}

size_t entry_count() {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    return t.entries.size();
}

}  // namespace timeshift
