// The guide queries: a channel's programmes, now and next, descriptions and live windows, each
// answered as the JSON text the flat interface hands on.
#include "guide/epg_answers.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <limits>
#include <mutex>

#include "base/json.h"
#include "base/numeric.h"
#include "guide/store_guides.h"

namespace epg {

namespace {

using numeric::saturating_add;
using numeric::floor_div;

// Guide times are kept as uint32 seconds, so every caller time moved into guide time is clamped to
// 0..kU32Max.
constexpr int64_t kU32Max = std::numeric_limits<uint32_t>::max();

// Turns seconds into milliseconds so they can be compared with the timeshift window's bounds; on
// overflow it gives the int64 extreme with the sign of value. For example, 90 gives 90000.
int64_t saturating_mul1000(int64_t value) {
    int64_t out;
    if (__builtin_mul_overflow(value, int64_t{1000}, &out)) {
        return value > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return out;
}

// A caller's time moved back by the shift and clamped to the range of guide times.
uint32_t to_guide_time(int64_t t, int64_t shift) {
    // For example, t=1000 with shift=3600 gives -2600, which clamps to 0.
    return static_cast<uint32_t>(std::clamp<int64_t>(saturating_add(t, -shift), 0, kU32Max));
}

// This is the way back from guide time to shown time. For example, a row start of 7200 with shift
// -3600 is shown at 3600, and a result below 0 clamps to 0.
uint32_t shifted_row_time(uint32_t t, int64_t shift) {
    return static_cast<uint32_t>(std::clamp<int64_t>(static_cast<int64_t>(t) + shift, 0, kU32Max));
}

}  // namespace


// The caller must hold store.mutex. The returned slot pointer points into store.slots, so use it
// only under that same lock. A channel with no matched guide still comes back, with its slot,
// index and shift, but with a null cache and guide_channel 0. That lets the replay window be
// worked out even without guide data.
std::optional<ChannelGuide> channel_guide(store::ListStore& store, int32_t key) {
    const auto parts = store::split_key(store, key);
    if (!parts) return std::nullopt;
    store::ListSlot& slot = store.slots[parts->slot];
    ChannelGuide found;
    found.slot = &slot;
    found.index = parts->index;
    found.shift = store::guide_shift(slot, parts->index);
    // Both conditions are needed: slot_matches must give an answer, and that answer must report
    // found.
    if (const auto match = ffi::slot_matches(slot, parts->index); match && match->found) {
        const uint32_t part = store::guide_ref_part(match->guide_ref);
        // If the guide reference names a part the slot's guide no longer has, the cache is left
        // null instead of indexing out of range.
        if (slot.guide && part < slot.guide->parts.size()) {
            found.cache = slot.guide->parts[part].cache.get();
            found.guide_channel = store::guide_ref_channel(match->guide_ref);
        }
    }
    return found;
}

// A live timeshift window takes priority over catch-up days. If the channel resolves to neither,
// there is no replay at all.
std::optional<ReplayWindow> replay_window(const store::ListSlot& slot, uint32_t index, int64_t now) {
    if (const auto live = store::channel_with_timeshift(slot, index, now)) {
        ReplayWindow window;
        window.timeshift = true;
        window.start_ms = live->window.window_start_ms;
        window.end_ms = live->window.window_end_ms;
        return window;
    }
    if (const auto serving = store::resolve_channel(slot, index)) {
        ReplayWindow window;
        window.days = serving->channel.catchup.days;
        return window;
    }
    return std::nullopt;
}

// start and now are in seconds, while start_ms and end_ms are in milliseconds. With days=0 this
// never holds, because it would need start >= now and start < now at once.
bool ReplayWindow::holds(int64_t start, int64_t now) const {
    // A programme that starts exactly now has not aired yet: replay needs start < now.
    if (start >= now) return false;
    if (timeshift) {
        // The timeshift window is half-open: [start_ms, end_ms).
        const int64_t at_ms = saturating_mul1000(start);
        return at_ms >= start_ms && at_ms < end_ms;
    }
    // days is widened to int64 before multiplying, so even the largest uint32 day count fits. For
    // example, with now=200000 and days=1, starts from 113600 up to 199999 hold.
    return start >= saturating_add(now, -static_cast<int64_t>(days) * 86400);
}

// The query bounds are moved into guide time and the rows found are moved back. For example, with
// shift 3600, the range 10000..20000 looks up 6400..16400, and a row at 6400 is returned as
// starting at 10000.
std::vector<epg::Row> shifted_rows(const ChannelGuide& guide, int64_t from, int64_t to) {
    if (!guide.cache) return {};
    auto rows = epg::programmes_between(*guide.cache, guide.guide_channel, to_guide_time(from, guide.shift),
                                        to_guide_time(to, guide.shift));
    if (guide.shift != 0) {
        for (auto& row : rows) {
            row.start = shifted_row_time(row.start, guide.shift);
            row.stop = shifted_row_time(row.stop, guide.shift);
        }
    }
    return rows;
}


namespace {

// The lock is moved into the caller's unique_lock, so the store stays locked until that caller
// returns. The reference is only to be used while that lock lives.
store::ListStore& locked_store(std::unique_lock<std::mutex>& lock) {
    store::ListStore& store = store::list_store();
    lock = std::unique_lock(store.mutex);
    return store;
}

// The key is written raw, so it must need no escaping. 24 chars fit any int64, which is at most 20
// digits plus a sign, so to_chars cannot run out of room.
void append_number(std::string& out, const char* key, int64_t value) {
    out += '"';
    out += key;
    out += "\":";
    char digits[24];
    const auto written = std::to_chars(std::begin(digits), std::end(digits), value);
    out.append(digits, written.ptr);
}

void append_text(std::string& out, const char* key, std::string_view value) {
    out += '"';
    out += key;
    out += "\":";
    json::escape_into(out, value);
}

// Only items of kind 1 carry a text index into the cache. Any other kind, or a missing cache, gets
// an empty title.
std::string_view item_title(const ChannelGuide& guide, const epg::TimelineItem& item) {
    return item.kind == 1 && guide.cache ? guide.cache->title_of(item.text) : std::string_view();
}

}  // namespace


// An empty path, or a path that no slot's guide uses, gives -1. The lock is held only while the
// (slot, part) pairs are collected. At most one part per slot is noted, because the inner loop
// breaks at the first match. The update calls run after the lock is released.
int32_t count_matched(const std::string& path) {
    if (path.empty()) return -1;
    std::vector<std::pair<uint32_t, uint32_t>> noted;  // slot, part
    {
        store::ListStore& store = store::list_store();
        std::lock_guard lock(store.mutex);
        for (uint32_t number = 0; number < store.slots.size(); ++number) {
            const auto& guide = store.slots[number].guide;
            if (!guide) continue;
            for (uint32_t part = 0; part < guide->parts.size(); ++part) {
                if (guide->parts[part].path == path) {
                    noted.emplace_back(number, part);
                    break;
                }
            }
        }
    }
    if (noted.empty()) return -1;
    uint64_t sum = 0;
    // Each slot adds one element of its update result. The total is cut to 32 bits and read as
    // int32.
    for (const auto& [number, part] : noted) sum += ffi::update_slot_guide(number)[part & 15];
    return static_cast<int32_t>(static_cast<uint32_t>(sum));
}

// The answer is "{}" when the key has no channel or the channel has no replay window. Otherwise it
// is the first timeline item starting no more than 60 s before t and ending after t. For example,
// with t=1000, an item 950..2000 is taken and an item 900..2000 is skipped.
std::string programme_at_json(int32_t key, int64_t t, int64_t now, int32_t tz) {
    std::unique_lock<std::mutex> lock;
    store::ListStore& store = locked_store(lock);
    const auto guide = channel_guide(store, key);
    if (!guide) return std::string("{}");
    const auto window = replay_window(*guide->slot, guide->index, now);
    if (!window) return std::string("{}");
    // Only the scan start is clamped to 0. The filters below still use the caller's t.
    const int64_t from = std::max<int64_t>(t, 0);
    // The scan reaches two hours past the later of now and from.
    const int64_t end = saturating_add(std::max(now, from), 7200);
    const auto rows = shifted_rows(*guide, from, end);
    const auto items = epg::fill_timeline(rows, from, end, tz);
    for (const auto& item : items) {
        if (item.start < saturating_add(t, -60) || item.stop <= t) continue;
        // Items that are not programmes are ignored when shorter than a minute.
        if (item.kind != 1 && item.stop - item.start < 60) continue;
        // Only the first qualifying item is judged. If it is outside the replay window, the answer
        // is "{}" without looking further.
        if (!window->holds(item.start, now)) return std::string("{}");
        std::string out = "{";
        append_number(out, "start", item.start);
        out += ',';
        append_number(out, "stop", item.stop);
        out += ',';
        append_text(out, "title", item_title(*guide, item));
        return std::string(out + "}");
    }
    return std::string("{}");
}

std::string range_json(int32_t key, int64_t from, int64_t to, int64_t now, int32_t tz) {
    std::unique_lock<std::mutex> lock;
    store::ListStore& store = locked_store(lock);
    const int64_t f = std::max<int64_t>(from, 0);
    const int64_t e = std::max<int64_t>(to, 0);
    // The bounds are widened to whole local hours, with tz as an offset in seconds: range_start
    // rounds down and range_end rounds up. For example, f=5000 and tz=3600 give range_start 3600,
    // and e=5000 gives range_end 7200.
    const int64_t range_start = std::max<int64_t>(0, floor_div(saturating_add(f, tz), 3600) * 3600 - tz);
    const int64_t range_end =
        std::max<int64_t>(0, floor_div(saturating_add(saturating_add(e, 3599), tz), 3600) * 3600 - tz);
    // A key with no channel still gets a timeline, built from no rows and with empty titles.
    const auto guide = channel_guide(store, key);
    std::optional<ReplayWindow> window;
    std::vector<epg::Row> rows;
    if (guide) {
        window = replay_window(*guide->slot, guide->index, now);
        rows = shifted_rows(*guide, range_start, range_end);
    }
    const auto items = epg::fill_timeline(rows, range_start, range_end, tz);
    std::string out = "{\"programmes\":[";
    bool first = true;
    for (const auto& item : items) {
        // Items are cut by the caller's clamped bounds, not the hour-widened ones. The widening
        // only feeds fill_timeline.
        if (item.stop <= f || item.start >= e) continue;
        if (!first) out += ',';
        first = false;
        out += '{';
        append_number(out, "start", item.start);
        out += ',';
        append_number(out, "stop", item.stop);
        out += ',';
        append_text(out, "title", guide ? item_title(*guide, item) : std::string_view());
        // Only the presence of a description is flagged here; programme_desc_json returns its
        // text.
        if (item.kind == 1 && guide && guide->cache && !guide->cache->description_of(item.text).empty()) {
            out += ",\"desc\":true";
        }
        // catchup is 2 for a replayable programme still running at now and 1 for one that has
        // ended. It is absent when there is no window or the window does not hold the start.
        if (window && window->holds(item.start, now)) out += now < item.stop ? ",\"catchup\":2" : ",\"catchup\":1";
        out += '}';
    }
    return std::string(out + "]}");
}

// The answer has one array element per key, in key order. An element is null when there is no
// guide data or when there is neither a current nor a next programme. A null keys pointer gives
// "[]".
std::string now_next_json(const int32_t* keys, uint64_t count, int64_t now) {
    std::unique_lock<std::mutex> lock;
    store::ListStore& store = locked_store(lock);
    if (!keys) count = 0;
    std::string out = "[";
    // Room for a null per key; the answer of a whole scope then grows a few times, not dozens.
    out.reserve(static_cast<size_t>(std::min<uint64_t>(count, 1u << 24)) * 5 + 2);
    for (uint64_t i = 0; i < count; ++i) {
        if (i > 0) out += ',';
        const auto guide = channel_guide(store, keys[i]);
        if (!guide || !guide->cache) {
            out += "null";
            continue;
        }
        const epg::Guide& cache = *guide->cache;
        const auto rows = cache.channel_rows(guide->guide_channel);
        // now is moved into guide time the same way as in to_guide_time.
        const uint32_t t = static_cast<uint32_t>(std::clamp<int64_t>(saturating_add(now, -guide->shift), 0, kU32Max));
        // after is the first row starting strictly after t. For example, with starts 100, 200 and
        // 300 and t=200, it is the row at 300. This relies on each channel's rows being sorted by
        // start.
        const auto after = std::upper_bound(rows.begin(), rows.end(), t,
                                            [](uint32_t value, const epg::Row& row) { return value < row.start; });
        // The current programme is the latest-starting one still running; with overlapping
        // rows it need not be the row just before the next one.
        const epg::Row* current = nullptr;
        // The backward walk ends at the first row still running, or at a row whose start plus span
        // is at or before t. A channel beyond max_span gets span 0, which stops the walk at the
        // first ended row.
        const uint32_t span = guide->guide_channel < cache.max_span.size() ? cache.max_span[guide->guide_channel] : 0;
        for (auto it = after; it != rows.begin();) {
            --it;
            if (it->stop > t) {
                current = &*it;
                break;
            }
            if (static_cast<int64_t>(it->start) + span <= t) break;
        }
        const epg::Row* next = after != rows.end() ? &*after : nullptr;
        if (!current && !next) {
            out += "null";
            continue;
        }
        out += '{';
        if (current) {
            append_text(out, "title", cache.title_of(current->text));
            out += ',';
            // These times are shifted back without the clamp that shifted_row_time applies.
            append_number(out, "start", static_cast<int64_t>(current->start) + guide->shift);
            out += ',';
            append_number(out, "stop", static_cast<int64_t>(current->stop) + guide->shift);
        }
        if (next) {
            if (current) out += ',';
            append_text(out, "next", cache.title_of(next->text));
            out += ',';
            append_number(out, "next_start", static_cast<int64_t>(next->start) + guide->shift);
        }
        out += '}';
    }
    out += ']';
    return out;
}

// start is in shown time. Only a row starting exactly there is taken, and the first such row
// decides. An empty description gives "{}".
std::string programme_desc_json(int32_t key, int64_t start) {
    std::unique_lock<std::mutex> lock;
    store::ListStore& store = locked_store(lock);
    const auto guide = channel_guide(store, key);
    if (!guide || !guide->cache) return std::string("{}");
    const int64_t s = saturating_add(start, -guide->shift);
    if (s < 0 || s > kU32Max) return std::string("{}");
    const auto guide_start = static_cast<uint32_t>(s);
    // At UINT32_MAX the range cannot be widened by one without wrapping, so it is left zero-width
    // there.
    const uint32_t guide_end = guide_start == UINT32_MAX ? guide_start : guide_start + 1;
    for (const auto& row : epg::programmes_between(*guide->cache, guide->guide_channel, guide_start, guide_end)) {
        if (row.start != guide_start) continue;
        const std::string_view desc = guide->cache->description_of(row.text);
        if (desc.empty()) break;
        std::string out = "{";
        append_text(out, "desc", desc);
        return std::string(out + "}");
    }
    return std::string("{}");
}

// Reports the timeshift window in whole seconds. from is rounded up and to is rounded down, so
// both lie inside the millisecond window. For example, 1500..9999 ms gives from 2 and to 9.
std::string window_json(int32_t key, int64_t now) {
    std::unique_lock<std::mutex> lock;
    store::ListStore& store = locked_store(lock);
    const auto parts = store::split_key(store, key);
    if (!parts) return std::string("{}");
    const auto live = store::channel_with_timeshift(store.slots[parts->slot], parts->index, now);
    if (!live) return std::string("{}");
    std::string out = "{";
    append_number(out, "from", saturating_add(live->window.window_start_ms, 999) / 1000);
    out += ',';
    append_number(out, "to", live->window.window_end_ms / 1000);
    return std::string(out + "}");
}

}  // namespace epg
