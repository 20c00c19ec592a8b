/*
 * Exercises the process-wide slot table of lists, its shifts and keys, and the CompactStore form
 * of a list. ffi_epg_remove_slot trims empty trailing slots, ffi_slot_set_shifts creates slots and
 * reports whether anything changed, and install_list and install_compact replace each other's
 * data. Tests reach into store::list_store() under its mutex to inspect or seed slots.
 */
#include <gtest/gtest.h>

#include <thread>

#include "lists/store.h"
#include "orbeline/ffi.h"

namespace {

// Removes slots 63 down to 0, the range ffi_slot_set_shifts accepts, so earlier tests leave at
// most one slot behind.
void reset_store() {
    for (int slot = 63; slot >= 0; --slot) ffi_epg_remove_slot(static_cast<uint32_t>(slot));
}

// The table is shared with other threads, so its size is read under the store's mutex.
size_t table_size() {
    store::ListStore& s = store::list_store();
    std::lock_guard lock(s.mutex);
    return s.slots.size();
}

playlist::ParsedList one_channel_list(const std::string& name) {
    playlist::ParsedList list;
    playlist::PlaylistChannel channel;
    channel.name = name;
    channel.url = "http://example.test/" + name;
    list.channels.push_back(channel);
    return list;
}

// Resetting both before and after keeps one test's slots from reaching the next.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override { reset_store(); }
    void TearDown() override { reset_store(); }
};

TEST_F(StoreTest, RemovingTrimsEmptyTrailingSlots) {
    store::install_list(2, one_channel_list("a"));
    // Installing into slot 2 grows the table to three slots.
    EXPECT_EQ(table_size(), 3u);
    ffi_epg_remove_slot(2);
    EXPECT_EQ(table_size(), 1u);
    ffi_epg_remove_slot(0);
    // Removing trims only empty trailing slots. Slot 0 stays even when removed, so the table does
    // not shrink below one slot.
    EXPECT_EQ(table_size(), 1u);
}

TEST_F(StoreTest, RemovingBeyondTableOnlyTrims) {
    store::install_list(2, one_channel_list("a"));
    // Slot 70 lies outside the table, so nothing is removed, and the trim stops at slot 2, which
    // still holds a list.
    ffi_epg_remove_slot(70);
    EXPECT_EQ(table_size(), 3u);
    {
        store::ListStore& s = store::list_store();
        std::lock_guard lock(s.mutex);
        // Clearing slot 2 directly leaves it empty, so the next removal, for any slot, trims the
        // table back to one.
        s.slots[2] = store::ListSlot{};
    }
    ffi_epg_remove_slot(10);
    EXPECT_EQ(table_size(), 1u);
}

TEST_F(StoreTest, ShiftsAreClampedAndReportChanges) {
    // 1 means the shifts changed. Setting them on slot 5 creates slots 0 to 5, and setting the
    // same values again answers 0.
    EXPECT_EQ(ffi_slot_set_shifts(5, 3600, -7200), 1);
    EXPECT_EQ(table_size(), 6u);
    EXPECT_EQ(ffi_slot_set_shifts(5, 3600, -7200), 0);
    // 86401 is beyond one day, so it is stored as 0 rather than kept. It still counts as a change
    // from 3600.
    EXPECT_EQ(ffi_slot_set_shifts(5, 86401, 0), 1);
    {
        store::ListStore& s = store::list_store();
        std::lock_guard lock(s.mutex);
        EXPECT_EQ(s.slots[5].guide_shift, 0);
        EXPECT_EQ(s.slots[5].catchup_shift, 0);
    }
    EXPECT_EQ(ffi_slot_set_shifts(5, 86400, -86400), 1);
    // INT32_MIN is also out of range and becomes 0, which changes the guide shift from 86400 and
    // answers 1.
    EXPECT_EQ(ffi_slot_set_shifts(5, INT32_MIN, -86400), 1);
    // Slot 64 is refused without growing the table.
    EXPECT_EQ(ffi_slot_set_shifts(64, 100, 100), 0);
    EXPECT_EQ(table_size(), 6u);
    // The slot-0 shortcut follows the same rules: 1 when the value changes, 0 when it is repeated.
    EXPECT_EQ(ffi_slot0_set_shifts(7200, 0), 1);
    EXPECT_EQ(ffi_slot0_set_shifts(7200, 0), 0);
}

// A trailing slot with only shifts counts as empty; one with a list stays, shifts and all.
TEST_F(StoreTest, TrailingSlotHoldingOnlyShiftsIsTrimmed) {
    ffi_slot_set_shifts(5, 3600, 0);
    // With only shifts set, slot 5 counts as empty, so removing another slot trims the table down
    // to one.
    ffi_epg_remove_slot(4);
    EXPECT_EQ(table_size(), 1u);
    store::install_list(5, one_channel_list("a"));
    ffi_slot_set_shifts(5, 3600, 0);
    ffi_epg_remove_slot(4);
    // Once slot 5 also holds a list, it is kept together with its shifts.
    EXPECT_EQ(table_size(), 6u);
}

TEST_F(StoreTest, InstallingListKeepsGuideFilesAndShifts) {
    ffi_slot_set_shifts(3, 3600, 60);
    {
        store::ListStore& s = store::list_store();
        std::lock_guard lock(s.mutex);
        store::slot(s, 3).guide_files = {"/tmp/a.bin"};
        store::slot(s, 3).guide_match = std::vector<store::GuideMatch>(1);
        store::slot(s, 3).buffer = {1, 2, 3};
    }
    // Installing twice shows that each install replaces the list. Guide files and shifts survive
    // both installs, while guide_match and buffer are cleared.
    store::install_list(3, one_channel_list("a"));
    store::install_list(3, one_channel_list("b"));
    store::ListStore& s = store::list_store();
    std::lock_guard lock(s.mutex);
    const store::ListSlot& slot = s.slots[3];
    ASSERT_TRUE(slot.list);
    EXPECT_EQ(slot.list->channels.at(0).name, "b");
    EXPECT_EQ(slot.guide_files.size(), 1u);
    EXPECT_FALSE(slot.guide_match);
    EXPECT_TRUE(slot.buffer.empty());
    EXPECT_EQ(slot.guide_shift, 3600);
    EXPECT_EQ(slot.catchup_shift, 60);
}

TEST_F(StoreTest, KeysNameSlotsInTheTable) {
    store::ListStore& s = store::list_store();
    std::lock_guard lock(s.mutex);
    // The slot goes above bit 24 and the index below it: 1 × 16777216 + 5 = 16777221.
    EXPECT_EQ(store::make_key(1, 5), 16777221);
    store::slot(s, 0);
    // With only slot 0 in the table, a key naming slot 1 does not split, and neither does a
    // negative key.
    EXPECT_FALSE(store::split_key(s, 16777221));
    EXPECT_FALSE(store::split_key(s, -1));
    const auto parts = store::split_key(s, 5);
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->slot, 0u);
    EXPECT_EQ(parts->index, 5u);
    store::slot(s, 1);
    // Once slot 1 exists, the same key splits.
    EXPECT_TRUE(store::split_key(s, 16777221));
}

TEST_F(StoreTest, ConcurrentWritersKeepTheTableConsistent) {
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 8; ++t) {
        // Each thread installs into its own slot in 0–7 and churns slot t+8. When all have
        // finished, only the eight slots with lists remain, which checks that the concurrent trims
        // agree.
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                store::install_list(t, one_channel_list("c" + std::to_string(i)));
                ffi_slot_set_shifts(t + 8, i, -i);
                ffi_epg_remove_slot(t + 8);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(table_size(), 8u);
}

// Four channels: the name CCTV1 occurs twice, groups alternate A and B, channel 1 carries a shift
// and channel 2 a catchup with a template, days and a correction.
playlist::ParsedList compact_fixture() {
    playlist::ParsedList list;
    const char* names[] = {"CCTV1", "News", "CCTV1", "电影"};
    for (int i = 0; i < 4; ++i) {
        playlist::PlaylistChannel c;
        c.name = names[i];
        c.url = "http://h/" + std::to_string(i);
        c.group = i % 2 ? "B" : "A";
        c.logo = i == 3 ? "http://logo" : "";
        c.ua = "UA";
        c.tvg_id = "id" + std::to_string(i);
        c.shift_s = i == 1 ? -3600 : 0;
        if (i == 2) {
            c.catchup.kind = catchup::CatchupKind::Default;
            c.catchup.templ = std::make_shared<const std::string>("http://replay/{utc}");
            c.catchup.days = 3;
            c.catchup.correction_s = -5400;
        }
        list.channels.push_back(c);
    }
    list.groups = {"A", "B"};
    return list;
}

TEST(CompactStore, RecordsRoundTrip) {
    const playlist::ParsedList list = compact_fixture();
    const auto compact = store::CompactStore::build(list);
    ASSERT_EQ(compact->size(), 4u);
    EXPECT_TRUE(compact->has_shifts());
    for (size_t i = 0; i < list.channels.size(); ++i) {
        const auto record = store::channel_record(*compact, i);
        ASSERT_TRUE(record);
        const auto& want = list.channels[i];
        EXPECT_EQ(record->name, want.name);
        EXPECT_EQ(record->url, want.url);
        EXPECT_EQ(record->group, want.group);
        EXPECT_EQ(record->logo, want.logo);
        EXPECT_EQ(record->ua, want.ua);
        EXPECT_EQ(record->tvg_id, want.tvg_id);
        EXPECT_EQ(record->shift_s, want.shift_s);
        EXPECT_EQ(store::channel_shift(*compact, i), want.shift_s);
        EXPECT_EQ(record->catchup.kind, want.catchup.kind);
        EXPECT_EQ(record->catchup.template_text(), want.catchup.template_text());
        EXPECT_EQ(record->catchup.days, want.catchup.days);
        EXPECT_EQ(record->catchup.correction_s, want.catchup.correction_s);
        EXPECT_EQ(store::string_at(*compact, i), want.name);
        // The varint record holds the channel's group number, an index into groups, so it is i %
        // 2.
        const auto group = store::varint_record_at(*compact, i);
        ASSERT_TRUE(group);
        EXPECT_TRUE(group->has_group);
        EXPECT_EQ(group->number, i % 2);
    }
    // Every reader answers empty for an index past the last channel.
    EXPECT_FALSE(store::channel_record(*compact, 4));
    EXPECT_FALSE(store::channel_shift(*compact, 4));
    EXPECT_FALSE(store::string_at(*compact, 4));
    EXPECT_FALSE(store::varint_record_at(*compact, 99));
}

TEST(CompactStore, NameIndexListsEveryChannelOfAName) {
    const auto compact = store::CompactStore::build(compact_fixture());
    // Every channel with the name is listed, in channel order.
    const auto cctv = compact->channels_named("CCTV1");
    ASSERT_EQ(cctv.size(), 2u);
    EXPECT_EQ(cctv[0], 0u);
    EXPECT_EQ(cctv[1], 2u);
    EXPECT_EQ(compact->channels_named("电影").size(), 1u);
    EXPECT_TRUE(compact->channels_named("missing").empty());
}

TEST(CompactStore, NoGroupAndNoShifts) {
    playlist::ParsedList list = one_channel_list("x");
    const auto compact = store::CompactStore::build(list);
    EXPECT_FALSE(compact->has_shifts());
    const auto group = store::varint_record_at(*compact, 0);
    ASSERT_TRUE(group);
    EXPECT_FALSE(group->has_group);
    // The empty input hashes to the FNV-1a 64-bit offset basis.
    EXPECT_EQ(store::fnv1a64(""), 0xcbf29ce484222325ull);
    EXPECT_EQ(store::fnv1a64("a"), 0xaf63dc4c8601ec8cull);
}

TEST_F(StoreTest, CompactStoreReplacesAndIsReplacedByLists) {
    store::install_list(1, one_channel_list("a"));
    store::install_compact(1, store::CompactStore::build(compact_fixture()));
    {
        store::ListStore& s = store::list_store();
        std::lock_guard lock(s.mutex);
        // Installing a compact store removes the slot's list, and channel_count then comes from
        // the compact store.
        EXPECT_FALSE(s.slots[1].list);
        EXPECT_EQ(s.slots[1].channel_count(), 4u);
    }
    store::install_list(1, one_channel_list("b"));
    store::ListStore& s = store::list_store();
    std::lock_guard lock(s.mutex);
    // A later list install removes the compact store in turn.
    EXPECT_FALSE(s.slots[1].compact);
    EXPECT_EQ(s.slots[1].channel_count(), 1u);
}

}  // namespace
