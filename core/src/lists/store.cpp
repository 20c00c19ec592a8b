/*
 * Keeps a process-wide table of list slots, each slot being a channel source with its guides,
 * guide match tables and two time shifts, all guarded by the store's one mutex. slot() grows the
 * table on demand, while find_slot() and split_key() only look up. The installers swap a slot's
 * channel source under the lock and free the old one after releasing it. remove_slot() resets a
 * slot and trims empty slots off the table's end. Callers of slot, find_slot and split_key must
 * hold the mutex themselves.
 */
#include "lists/store.h"

#include <cstdlib>

namespace store {

size_t ListSlot::channel_count() const {
    // A parsed list wins over a compact store; the installers leave only one of the two set.
    if (list) return list->channels.size();
    if (compact) return compact->size();
    return 0;
}

ListStore& list_store() {
    // Never destroyed: entries may run on other threads while the process exits.
    static ListStore* const instance = new ListStore();
    return *instance;
}

ListSlot& slot(ListStore& store, uint32_t number) {
    // The cast comes before the + 1, so the size is computed in size_t; number 63 grows the table
    // to 64 slots.
    if (store.slots.size() <= number) store.slots.resize(static_cast<size_t>(number) + 1);
    return store.slots[number];
}

ListSlot* find_slot(ListStore& store, uint32_t number) {
    return number < store.slots.size() ? &store.slots[number] : nullptr;
}

std::optional<KeyParts> split_key(const ListStore& store, int32_t key) {
    if (key < 0) return std::nullopt;
    const auto raw = static_cast<uint32_t>(key);
    // A non-negative key such as 0x02000005 splits into slot 2, index 5; bit 31 is always clear
    // here, so the slot part is at most 127.
    const KeyParts parts{raw >> 24, raw & 0xFFFFFFu};
    if (parts.slot >= store.slots.size()) return std::nullopt;
    return parts;
}

namespace {

int64_t clamp_shift(int32_t seconds) {
    const int64_t wide = seconds;
    // The value is widened before llabs so that INT32_MIN has an absolute value that fits. For
    // example, -3600 stays -3600 while 90000 becomes 0.
    return std::llabs(wide) <= kMaxShiftSeconds ? wide : 0;
}

}  // namespace

bool set_slot_shifts(uint32_t number, int32_t guide_shift, int32_t catchup_shift) {
    if (number >= kSlotCount) return false;
    const int64_t guide = clamp_shift(guide_shift);
    const int64_t catchupShift = clamp_shift(catchup_shift);
    ListStore& store = list_store();
    std::lock_guard lock(store.mutex);
    ListSlot& target = slot(store, number);
    // The comparison uses the clamped values, so an out-of-range input matching a stored 0 reports
    // no change.
    const bool changed = target.guide_shift != guide || target.catchup_shift != catchupShift;
    target.guide_shift = guide;
    target.catchup_shift = catchupShift;
    return changed;
}

void remove_slot(uint32_t number) {
    if (number >= kSlotCount) return;
    ListStore& store = list_store();
    std::lock_guard lock(store.mutex);
    // Resetting the whole slot also drops its shifts and match tables.
    if (number < store.slots.size()) store.slots[number] = ListSlot{};
    // Trailing slots without list, guide or guide files go, shifts and match tables with them:
    // the front end sets a source's shifts after its list is in the slot.
    while (store.slots.size() > 1 && store.slots.back().empty()) store.slots.pop_back();
}

void install_list(uint32_t number, playlist::ParsedList list) {
    // The shared list is built before the lock is taken, so the move does not hold up other
    // callers.
    auto shared = std::make_shared<const playlist::ParsedList>(std::move(list));
    std::shared_ptr<const playlist::ParsedList> previousList;
    std::shared_ptr<const CompactStore> previousCompact;
    {
        ListStore& store = list_store();
        std::lock_guard lock(store.mutex);
        ListSlot& target = slot(store, number);
        // The old lists are released after the mutex: freeing a big list takes a while.
        previousList = std::move(target.list);
        previousCompact = std::move(target.compact);
        target.list = std::move(shared);
        target.compact.reset();
        target.buffer.clear();
        // shrink_to_fit frees the buffer's memory; clear alone would keep its capacity.
        target.buffer.shrink_to_fit();
        target.guide_match.reset();
        // The match tables index channels of the old source, so they must go with it.
        target.match_done.clear();
    }
}

void install_compact(uint32_t number, std::shared_ptr<const CompactStore> compact) {
    std::shared_ptr<const playlist::ParsedList> previousList;
    std::shared_ptr<const CompactStore> previousCompact;
    {
        ListStore& store = list_store();
        std::lock_guard lock(store.mutex);
        ListSlot& target = slot(store, number);
        previousList = std::move(target.list);
        previousCompact = std::move(target.compact);
        target.list.reset();
        target.compact = std::move(compact);
        target.guide_match.reset();
        // The kept buffer is left as it is here.
        target.match_done.clear();
    }
}

}  // namespace store
