// The guides of list slots: installing guide sets, matching slot channels to guide channels,
// and the per-channel lookups the guide and replay queries are built from.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lists/playlist.h"
#include "lists/store.h"
#include "lists/timeshift.h"

namespace store {

// Under the store's mutex: a new guide set for the slot, built from its guide files as they
// stand (fresh parts first, else parts any slot already holds); nothing when none is found.
std::shared_ptr<const LoadedGuide> build_guide_set(ListStore& store, uint32_t slot_number,
                                                   const std::vector<GuidePart>& fresh, int64_t now);
// Installs a set into the slot and drops its match table.
void install_guide(ListSlot& slot, std::shared_ptr<const LoadedGuide> guide);

// Newline-separated cache paths for a slot; the statistics answer or an error answer.
std::string load_slot_guides(uint32_t slot_number, std::string_view paths_text);

GuideMatch match_compact_channel(const CompactStore& compact, size_t index, const LoadedGuide& guide);

// The effective guide shift of a channel: the slot's plus the channel's own.
int64_t guide_shift(const ListSlot& slot, uint32_t index);

struct ResolvedChannel {
    playlist::PlaylistChannel channel;
    uint32_t index = 0;
};
// The channel whose catch-up serves the indexed one, or nothing.
std::optional<ResolvedChannel> resolve_channel(const ListSlot& slot, uint32_t index);

struct ChannelWindow {
    playlist::PlaylistChannel channel;
    timeshift::TimeshiftWindow window;
};
// A channel without catch-up of its own, with the live time-shift window of its address.
std::optional<ChannelWindow> channel_with_timeshift(const ListSlot& slot, uint32_t index, int64_t now);

}  // namespace store

namespace ffi {

// Guide statistics of a slot: {"channels","programmes","matched","ms","truncated","parts"}.
std::string guide_match_stats(uint32_t slot_number, uint64_t elapsed_ms);
// Loads the slot's guides from cache files (at most 16 distinct paths).
std::string load_guide_cache(uint32_t slot_number, const std::vector<std::string>& paths);
// Channels of the slot matched to each guide part; computes and keeps the match table.
std::array<uint64_t, 16> update_slot_guide(uint32_t slot_number);
// Under the store's mutex: the complete match table, or null without guides or channels.
const std::vector<store::GuideMatch>* all_slot_matches(store::ListSlot& slot);
// Under the store's mutex: the match of one channel, computing only what it needs.
std::optional<store::GuideMatch> slot_matches(store::ListSlot& slot, uint32_t index);

}  // namespace ffi
