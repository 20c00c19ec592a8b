// The guide queries behind the guide entries, and what they share with the replay entries: a
// channel's guide data and its replay window.
#pragma once

#include <cstdint>
#include <string>
#include <optional>
#include <vector>

#include "guide/epg.h"
#include "lists/store.h"

namespace epg {

// One channel key's slot, its effective guide shift and its guide channel, if any.
struct ChannelGuide {
    store::ListSlot* slot = nullptr;
    uint32_t index = 0;
    int64_t shift = 0;
    const epg::Guide* cache = nullptr;  // null when the channel has no guide data
    uint32_t guide_channel = 0;
};

// Under the store's mutex: nothing for a negative key or a slot beyond the table.
std::optional<ChannelGuide> channel_guide(store::ListStore& store, int32_t key);

// Where a channel's programmes can be replayed: inside a live time-shift window, or within
// the serving channel's catch-up days.
struct ReplayWindow {
    bool timeshift = false;
    int64_t start_ms = 0;
    int64_t end_ms = 0;
    uint32_t days = 0;

    bool holds(int64_t start, int64_t now) const;
};
std::optional<ReplayWindow> replay_window(const store::ListSlot& slot, uint32_t index, int64_t now);

// The channel's rows overlapping [from, to) in shown time, moved by the shift.
std::vector<epg::Row> shifted_rows(const ChannelGuide& guide, int64_t from, int64_t to);

// Channels of all slots matched to the guide of one cache file, or -1 when no slot uses it.
int32_t count_matched(const std::string& path);
// The answers of the guide query entries (their JSON texts); each takes the store's lock.
std::string programme_at_json(int32_t key, int64_t t, int64_t now, int32_t tz);
std::string range_json(int32_t key, int64_t from, int64_t to, int64_t now, int32_t tz);
std::string now_next_json(const int32_t* keys, uint64_t count, int64_t now);
std::string programme_desc_json(int32_t key, int64_t start);
std::string window_json(int32_t key, int64_t now);

}  // namespace epg
