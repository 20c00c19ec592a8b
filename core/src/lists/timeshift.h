// The time-shift windows of live adaptive streams, kept process-wide by stream address so
// that guide and replay queries can offer replay inside a live buffer.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace timeshift {

struct TimeshiftWindow {
    int64_t window_start_ms = 0;
    int64_t window_end_ms = 0;
    int64_t depth_ms = 0;
    int64_t stamp_ms = 0;          // local wall clock at recording
    int64_t trailing_edge_ms = 0;  // stream time of the buffer's trailing edge at recording
};

inline constexpr size_t kMaxEntries = 64;
inline constexpr size_t kMaxAddressBytes = 4096;

// Records the newest window of an address; invalid windows and addresses are ignored.
void record_window(std::string_view address, const TimeshiftWindow& window);
void remove_window(std::string_view address);
// The window with its start moved up to the effective start at now_ms; nothing once expired.
std::optional<TimeshiftWindow> lookup_window(std::string_view address, int64_t now_ms);

// Number of entries held (for tests and diagnostics).
size_t entry_count();

}  // namespace timeshift
