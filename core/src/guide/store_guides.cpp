/*
 * Loads guide caches for list slots, matches each slot's channels to guide channels, and resolves
 * the channel that serves catch-up or time-shift for an index. Loading runs in stages:
 * load_slot_guides splits the path text and ffi::load_guide_cache removes duplicate paths and
 * records them as the slot's guide_files under the store mutex. It then reads, without the lock,
 * only the paths that no slot already holds, and relocks to build_guide_set and install_guide.
 * Every slot keeps a guide_match table that is reset whenever a guide is installed. Compact stores
 * also keep a match_done bitmap, so entries can be filled one at a time or all at once, while list
 * slots fill the whole table in one pass.
 */
#include "guide/store_guides.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "base/json.h"
#include "guide/epg.h"

namespace store {

namespace {

// Saturates into the uint32_t range: -5 gives 0 and 5000000000 gives 4294967295.
uint32_t clamp_to_u32(int64_t value) {
    return static_cast<uint32_t>(std::clamp<int64_t>(value, 0, std::numeric_limits<uint32_t>::max()));
}

// Reuses a cache already loaded from the same path so one file is never read twice; the first
// match in slot order wins, and null means no slot holds it.
std::shared_ptr<const GuideCache> held_guide(const ListStore& store, const std::string& path) {
    for (const ListSlot& slot : store.slots) {
        if (!slot.guide) continue;
        for (const GuidePart& part : slot.guide->parts) {
            if (part.path == path) return part.cache;
        }
    }
    return nullptr;
}

// A list takes precedence over a compact store; an index out of range, or a slot with neither,
// gives nothing.
std::optional<playlist::PlaylistChannel> channel_at(const ListSlot& slot, uint32_t index) {
    if (slot.list) {
        if (index >= slot.list->channels.size()) return std::nullopt;
        return slot.list->channels[index];
    }
    if (slot.compact) return channel_record(*slot.compact, index);
    return std::nullopt;
}

}  // namespace

// Parts follow the order of guide_files and are capped at kMaxGuideFiles. A fresh cache wins over
// a held one, so a re-read file replaces the old cache, and a path with neither is skipped.
std::shared_ptr<const LoadedGuide> build_guide_set(ListStore& store, uint32_t slot_number,
                                                   const std::vector<GuidePart>& fresh, int64_t now) {
    ListSlot* target = find_slot(store, slot_number);
    if (!target) return nullptr;
    auto set = std::make_shared<LoadedGuide>();
    for (const std::string& path : target->guide_files) {
        if (set->parts.size() >= kMaxGuideFiles) break;
        std::shared_ptr<const GuideCache> cache;
        for (const GuidePart& part : fresh) {
            if (part.path == path) {
                cache = part.cache;
                break;
            }
        }
        if (!cache) cache = held_guide(store, path);
        if (cache) set->parts.push_back({path, std::move(cache)});
    }
    // Null makes the caller report an error and leaves the slot's current guide in place.
    if (set->parts.empty()) return nullptr;
    set->loaded_at = clamp_to_u32(now);
    return set;
}

void install_guide(ListSlot& slot, std::shared_ptr<const LoadedGuide> guide) {
    slot.guide = std::move(guide);
    // The old table and bits describe the previous guide. Clearing the bits makes bit_set read
    // false for every index until start_compact_table sizes the bitmap again.
    slot.guide_match.reset();
    slot.match_done.clear();
}

std::string load_slot_guides(uint32_t slot_number, std::string_view paths_text) {
    // Slot numbers of kSlotCount or more are rejected before any parsing.
    if (slot_number >= kSlotCount) return json::error_object(kTooManySources);
    std::vector<std::string> paths;
    size_t pos = 0;
    // Using <= takes a final line that has no trailing newline. For "a\n\nb" (size 4) this gives
    // "a", an empty line that is dropped, and "b", after which pos is 5 and the loop stops.
    // Duplicates are left for load_guide_cache to remove.
    while (pos <= paths_text.size()) {
        size_t end = paths_text.find('\n', pos);
        if (end == std::string_view::npos) end = paths_text.size();
        const std::string_view line = epg::trim_unicode(paths_text.substr(pos, end - pos));
        if (!line.empty()) paths.emplace_back(line);
        pos = end + 1;
    }
    return ffi::load_guide_cache(slot_number, paths);
}

GuideMatch match_compact_channel(const CompactStore& compact, size_t index, const LoadedGuide& guide) {
    const auto record = channel_record(compact, index);
    const auto name = string_at(compact, index);
    // A missing record gives a default GuideMatch, and a missing name becomes an empty view.
    if (!record) return {};
    epg::ChannelQuery query(record->tvg_id, record->tvg_name, name.value_or(std::string_view()));
    return epg::match_channel(guide, query);
}

int64_t guide_shift(const ListSlot& slot, uint32_t index) {
    // The slot shift plus the channel's own shift: 3600 and -1800 give 1800. A list index out of
    // range adds nothing, and compact channels add a shift only when the store has shifts.
    int64_t shift = slot.guide_shift;
    if (slot.list) {
        if (index < slot.list->channels.size()) shift += slot.list->channels[index].shift_s;
    } else if (slot.compact && slot.compact->has_shifts()) {
        if (const auto record_shift = channel_shift(*slot.compact, index)) shift += *record_shift;
    }
    return shift;
}

// A channel without catch-up borrows it from another channel with the same name and group, and the
// index returned is that other channel's. Lists search in index order and compact stores in
// channels_named order.
std::optional<ResolvedChannel> resolve_channel(const ListSlot& slot, uint32_t index) {
    using catchup::CatchupKind;
    if (slot.list) {
        const auto& channels = slot.list->channels;
        if (index >= channels.size()) return std::nullopt;
        const auto& asked = channels[index];
        if (asked.catchup.kind != CatchupKind::None) return ResolvedChannel{asked, index};
        for (uint32_t i = 0; i < channels.size(); ++i) {
            const auto& other = channels[i];
            if (other.catchup.kind != CatchupKind::None && other.name == asked.name && other.group == asked.group) {
                return ResolvedChannel{other, i};
            }
        }
        return std::nullopt;
    }
    if (!slot.compact) return std::nullopt;
    const CompactStore& compact = *slot.compact;
    auto asked = channel_record(compact, index);
    if (!asked) return std::nullopt;
    if (asked->catchup.kind != CatchupKind::None) return ResolvedChannel{std::move(*asked), index};
    const auto name = string_at(compact, index);
    const auto group = varint_record_at(compact, index);
    // Without a name or group record there is no fallback search.
    if (!name || !group) return std::nullopt;
    for (const uint32_t other : compact.channels_named(*name)) {
        if (varint_record_at(compact, other) != group) continue;
        auto record = channel_record(compact, other);
        if (record && record->catchup.kind != CatchupKind::None) return ResolvedChannel{std::move(*record), other};
    }
    return std::nullopt;
}

std::optional<ChannelWindow> channel_with_timeshift(const ListSlot& slot, uint32_t index, int64_t now) {
    int64_t now_ms;
    // Converts seconds to milliseconds and saturates to the int64 limit of the same sign on
    // overflow.
    if (__builtin_mul_overflow(now, int64_t{1000}, &now_ms)) {
        now_ms = now > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    auto channel = channel_at(slot, index);
    // Channels that have catch-up of their own give nothing here.
    if (!channel || channel->catchup.kind != catchup::CatchupKind::None) return std::nullopt;
    const auto window = timeshift::lookup_window(channel->url, now_ms);
    if (!window) return std::nullopt;
    return ChannelWindow{std::move(*channel), *window};
}

}  // namespace store

namespace ffi {

namespace {

using store::GuideMatch;
using store::ListSlot;

int64_t wall_clock_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

// Lists query by tvg_id, tvg_name and display name, the same keys used for compact channels.
GuideMatch match_list_channel(const playlist::PlaylistChannel& channel, const store::LoadedGuide& guide) {
    epg::ChannelQuery query(channel.tvg_id, channel.tvg_name, channel.name);
    return epg::match_channel(guide, query);
}

// Index 70 reads word 1, bit 6. Reads beyond the bitmap give false and writes beyond it are
// ignored.
bool bit_set(const std::vector<uint64_t>& bits, size_t index) {
    return index / 64 < bits.size() && (bits[index / 64] >> (index % 64) & 1) != 0;
}

void set_bit(std::vector<uint64_t>& bits, size_t index) {
    if (index / 64 < bits.size()) bits[index / 64] |= uint64_t{1} << (index % 64);
}

// Starts an empty table of a compact store's slot: every entry not found, none computed.
void start_compact_table(ListSlot& slot) {
    // Every entry starts as a default GuideMatch, and the bitmap is rounded up to whole words, so
    // 65 channels need 2 words.
    const size_t count = slot.compact->size();
    slot.guide_match.emplace(count);
    slot.match_done.assign((count + 63) / 64, 0);
}

// A list slot's table is complete once it exists, because it is always built whole; a compact
// table also needs every done bit set.
bool table_complete(const ListSlot& slot) {
    if (!slot.guide_match) return false;
    if (!slot.compact) return true;
    const size_t count = slot.compact->size();
    for (size_t i = 0; i < count; ++i) {
        if (!bit_set(slot.match_done, i)) return false;
    }
    return true;
}

// Any stat failure counts as absent, not only a missing file.
bool file_exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

// Fills only the compact entries not yet done, so every bit is set on return. The pointer stays
// valid while the lock is held and until install_guide resets the table.
const std::vector<GuideMatch>* all_slot_matches(ListSlot& slot) {
    if (!slot.guide || !slot.has_channels()) return nullptr;
    if (slot.list) {
        if (!slot.guide_match) {
            std::vector<GuideMatch> table;
            table.reserve(slot.list->channels.size());
            for (const auto& channel : slot.list->channels) table.push_back(match_list_channel(channel, *slot.guide));
            slot.guide_match = std::move(table);
        }
        return &*slot.guide_match;
    }
    if (!slot.guide_match) start_compact_table(slot);
    auto& table = *slot.guide_match;
    for (size_t i = 0; i < table.size(); ++i) {
        if (bit_set(slot.match_done, i)) continue;
        table[i] = store::match_compact_channel(*slot.compact, i, *slot.guide);
        set_bit(slot.match_done, i);
    }
    return &table;
}

std::optional<GuideMatch> slot_matches(ListSlot& slot, uint32_t index) {
    // For lists one lookup builds the whole table; for compact stores only this entry is computed.
    if (!slot.guide || !slot.has_channels() || index >= slot.channel_count()) return std::nullopt;
    if (slot.list) {
        const auto* table = all_slot_matches(slot);
        return table && index < table->size() ? std::optional((*table)[index]) : std::nullopt;
    }
    if (!slot.guide_match) start_compact_table(slot);
    auto& table = *slot.guide_match;
    if (index >= table.size()) return std::nullopt;
    if (!bit_set(slot.match_done, index)) {
        table[index] = store::match_compact_channel(*slot.compact, index, *slot.guide);
        set_bit(slot.match_done, index);
    }
    return table[index];
}

std::array<uint64_t, 16> update_slot_guide(uint32_t slot_number) {
    std::array<uint64_t, 16> counts{};
    store::ListStore& store = store::list_store();
    std::unique_lock lock(store.mutex);
    ListSlot* slot = store::find_slot(store, slot_number);
    if (!slot) return counts;
    // Counts found matches per guide part, masking the part number to the 16 entries of the array.
    const auto count_table = [&counts](const std::vector<GuideMatch>& table) {
        for (const GuideMatch& match : table) {
            if (match.found) ++counts[store::guide_ref_part(match.guide_ref) & 15];
        }
    };
    // Runs only when a compact table still has work; the shared pointers keep the store and guide
    // alive after unlocking.
    if (slot->compact && slot->guide && !table_complete(*slot)) {
        // Matching a large compact store takes a while: do it without holding the store.
        const auto compact = slot->compact;
        const auto guide = slot->guide;
        lock.unlock();
        std::vector<GuideMatch> table(compact->size());
        for (size_t i = 0; i < table.size(); ++i) table[i] = store::match_compact_channel(*compact, i, *guide);
        count_table(table);
        lock.lock();
        // After relocking, only the first slot sharing this compact store is checked. It takes the
        // table only if it still holds the same guide, otherwise the table is discarded, but the
        // counts are returned either way.
        for (ListSlot& holder : store.slots) {
            if (holder.compact != compact) continue;
            if (holder.guide == guide) {
                holder.guide_match = std::move(table);
                holder.match_done.assign((compact->size() + 63) / 64, ~uint64_t{0});
            }
            break;
        }
        return counts;
    }
    // List slots and compact tables that are already complete are counted under the lock.
    if (const auto* table = all_slot_matches(*slot)) count_table(*table);
    return counts;
}

std::string guide_match_stats(uint32_t slot_number, uint64_t ms) {
    // Takes a guide snapshot in its own lock scope because update_slot_guide takes the mutex
    // itself.
    std::shared_ptr<const store::LoadedGuide> guide;
    {
        store::ListStore& store = store::list_store();
        std::lock_guard lock(store.mutex);
        if (const ListSlot* slot = store::find_slot(store, slot_number)) guide = slot->guide;
    }
    const auto counts = update_slot_guide(slot_number);
    uint64_t matched = 0;
    for (const uint64_t count : counts) matched += count;
    uint64_t channels = 0;
    uint64_t programmes = 0;
    bool truncated = false;
    const size_t parts = guide ? guide->parts.size() : 0;
    for (size_t i = 0; i < parts; ++i) {
        // When anything matched, parts with no matches are left out of the totals: counts {5,0}
        // with two parts sum part 0 only. When nothing matched, every part counts.
        if (matched > 0 && (i >= counts.size() || counts[i] == 0)) continue;
        const auto& cache = *guide->parts[i].cache;
        channels += cache.channel_count();
        programmes += cache.rows.size();
        truncated = truncated || cache.truncated;
    }
    return "{\"channels\":" + std::to_string(channels) + ",\"programmes\":" + std::to_string(programmes) +
           ",\"matched\":" + std::to_string(matched) + ",\"ms\":" + std::to_string(ms) +
           ",\"truncated\":" + (truncated ? "true" : "false") + ",\"parts\":" + std::to_string(parts) + "}";
}

std::string load_guide_cache(uint32_t slot_number, const std::vector<std::string>& paths) {
    const auto started = std::chrono::steady_clock::now();
    // Keeps the first occurrence of each path in order and ignores any distinct paths beyond
    // kMaxGuideFiles.
    std::vector<std::string> distinct;
    for (const auto& path : paths) {
        if (distinct.size() >= store::kMaxGuideFiles) break;
        if (std::find(distinct.begin(), distinct.end(), path) == distinct.end()) distinct.push_back(path);
    }
    store::ListStore& store = store::list_store();
    std::vector<std::string> to_load;
    {
        std::lock_guard lock(store.mutex);
        // The file list is recorded even if no cache loads.
        store::slot(store, slot_number).guide_files = distinct;
        for (const auto& path : distinct) {
            bool held = false;
            for (const ListSlot& slot : store.slots) {
                if (!slot.guide) continue;
                // Paths another slot already holds are not read; build_guide_set picks them up
                // from that slot.
                for (const auto& part : slot.guide->parts) held = held || part.path == path;
            }
            if (!held) to_load.push_back(path);
        }
    }
    std::vector<store::GuidePart> fresh;
    bool damaged = false;
    // Files are read and rewritten without the lock held.
    for (const auto& path : to_load) {
        auto read = epg::read_guide_cache(path);
        if (!read) {
            // Only an existing file that fails to read marks the load damaged; missing files are
            // skipped silently.
            damaged = damaged || file_exists(path);
            continue;
        }
        auto guide = read->guide;
        // A rewritten cache replaces the one read.
        if (read->needs_rewrite) guide = epg::write_guide_cache(std::move(guide), path);
        fresh.push_back({path, std::move(guide)});
    }
    {
        std::lock_guard lock(store.mutex);
        auto set = store::build_guide_set(store, slot_number, fresh, wall_clock_seconds());
        // Fails only when no part was found at all, and damaged selects which of the two messages
        // is sent.
        if (!set) return json::error_object(damaged ? "节目单缓存损坏" : "无节目单缓存");
        store::install_guide(store::slot(store, slot_number), std::move(set));
    }
    // Runs after the lock is released because guide_match_stats locks the store mutex itself.
    return guide_match_stats(slot_number, elapsed_ms(started));
}

}  // namespace ffi
