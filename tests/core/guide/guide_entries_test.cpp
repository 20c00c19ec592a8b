/*
 * Exercises the C entry points for guides end to end. It covers importing XMLTV into a slot and a
 * cache file, loading cache files into slots, and the JSON answers for programme lookups, ranges,
 * now/next, descriptions and replay windows. Before each test the guides of all 64 slots are
 * removed and slot 0's shifts are set to zero, because the store is shared by the whole process.
 * Every string the entry points return goes through take, which copies it and frees it with
 * ffi_free_string. Keys come from store::make_key with a slot and a channel index.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "guide/epg.h"
#include "guide/store_guides.h"
#include "lists/store.h"
#include "lists/timeshift.h"
#include "orbeline/ffi.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
constexpr int64_t kDay = 1733961600;  // 2024-12-12 00:00 UTC
// kNow is 10:30 on kDay, in the middle of P10.
constexpr int64_t kNow = kDay + 10 * 3600 + 1800;

// A null answer reads as "<null>", so comparisons fail visibly instead of crashing.
std::string take(char* text) {
    std::string out = text ? text : "<null>";
    ffi_free_string(text);
    return out;
}

// Hourly programmes P0..P23 for one channel; even hours carry a description.
std::string day_of_programmes(const std::string& channel, int64_t day = kDay) {
    std::string out;
    for (int h = 0; h < 24; ++h) {
        // gmtime_r gives UTC fields, and the format appends a fixed +0000 offset.
        const auto stamp = [&](int64_t t) {
            char text[32];
            const time_t value = static_cast<time_t>(t);
            std::tm parts{};
            gmtime_r(&value, &parts);
            std::strftime(text, sizeof text, "%Y%m%d%H%M%S +0000", &parts);
            return std::string(text);
        };
        // P{h} runs from hour h to hour h + 1, and only even hours get a desc element.
        out += "<programme start=\"" + stamp(day + h * 3600) + "\" stop=\"" + stamp(day + (h + 1) * 3600) +
               "\" channel=\"" + channel + "\"><title>P" + std::to_string(h) + "</title>" +
               (h % 2 == 0 ? "<desc>About P" + std::to_string(h) + "</desc>" : "") + "</programme>\n";
    }
    return out;
}

playlist::PlaylistChannel channel(std::string name, std::string url, std::string group = "",
                                  catchup::CatchupKind kind = catchup::CatchupKind::None, uint32_t days = 7) {
    playlist::PlaylistChannel c;
    c.name = std::move(name);
    c.url = std::move(url);
    c.group = std::move(group);
    c.catchup.kind = kind;
    c.catchup.days = days;
    // A catch-up template is set only when catch-up is on, and days defaults to 7.
    if (kind != catchup::CatchupKind::None) c.catchup.templ = std::make_shared<const std::string>("?start=${start}");
    return c;
}

void install(uint32_t slot, std::vector<playlist::PlaylistChannel> channels) {
    playlist::ParsedList list;
    list.channels = std::move(channels);
    store::install_list(slot, std::move(list));
}

// The statistics with the milliseconds taken blanked out.
std::string stats_without_ms(std::string stats) {
    // The digits after "ms": are replaced with '_'. Text without that key comes back unchanged.
    const size_t at = stats.find("\"ms\":");
    if (at == std::string::npos) return stats;
    size_t end = at + 5;
    while (end < stats.size() && stats[end] >= '0' && stats[end] <= '9') ++end;
    return stats.replace(at + 5, end - at - 5, "_");
}

class GuideEntries : public ::testing::Test {
protected:
    void SetUp() override {
        // The removal is repeated for each of the 64 slots, since a slot number of 64 is itself
        // rejected.
        for (uint32_t slot = 0; slot < 64; ++slot) ffi_epg_remove_slot(slot);
        ffi_slot_set_shifts(0, 0, 0);
    }
    fs::path dir = testsupport::work_dir("guide_entries_" + std::string(
        ::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::string file(const std::string& name, const std::string& content) const {
        testsupport::write_file(dir / name, content);
        return (dir / name).string();
    }
    std::string path(const std::string& name) const { return (dir / name).string(); }
    // Two channels with 24 programmes each, 48 in all.
    std::string guide_doc() const {
        return "<tv><channel id=\"cctv1\"><display-name>CCTV-1 综合</display-name></channel>"
               "<channel id=\"hunan\"><display-name>湖南卫视</display-name></channel>" +
               day_of_programmes("cctv1") + day_of_programmes("hunan") + "</tv>";
    }
};

TEST_F(GuideEntries, ImportMatchesChannelsAndAnswersStatistics) {
    // "Other" has no guide channel, so two of the three playlist channels are matched.
    install(1, {channel("CCTV1 HD", "http://a/1"), channel("湖南卫视高清", "http://a/2"), channel("Other", "http://a/3")});
    const std::string xml = file("g.xml", guide_doc());
    const std::string stats = take(ffi_epg_import(1, xml.c_str(), path("epg-1.bin").c_str(), kNow, 1));
    EXPECT_EQ(stats_without_ms(stats),
              "{\"channels\":2,\"programmes\":48,\"matched\":2,\"ms\":_,\"truncated\":false,\"parts\":1}");
    EXPECT_TRUE(fs::exists(path("epg-1.bin")));
    // The count is read back from the cache file. An empty path or a missing file gives -1.
    EXPECT_EQ(ffi_epg_count_matched(path("epg-1.bin").c_str()), 2);
    EXPECT_EQ(ffi_epg_count_matched(""), -1);
    EXPECT_EQ(ffi_epg_count_matched(path("other.bin").c_str()), -1);
    // Slot 64 is outside the slot range and gets an error.
    EXPECT_EQ(take(ffi_epg_import(64, xml.c_str(), "", kNow, 1)), "{\"error\":\"播放源太多\"}");
    // rfind at 0 checks that the error starts with the read-failure message.
    EXPECT_EQ(take(ffi_epg_import(1, path("missing.xml").c_str(), "", kNow, 1)).rfind("{\"error\":\"读取节目单失败：", 0), 0u);
}

TEST_F(GuideEntries, LoadingCachePathsSharesAndReportsFailures) {
    const std::string xml = file("g.xml", guide_doc());
    // The same guide is written to two cache files, both through slot 0.
    take(ffi_epg_import(0, xml.c_str(), path("a.bin").c_str(), kNow, 1));
    take(ffi_epg_import(0, xml.c_str(), path("b.bin").c_str(), kNow, 1));
    install(3, {channel("CCTV-1", "http://a/1")});
    // The list mixes CRLF, blank lines, spaces around names and a repeat of a.bin, and the slot
    // keeps a.bin and b.bin once each, in order.
    const std::string list = path("a.bin") + "\r\n\n  " + path("b.bin") + "  \n" + path("a.bin") + "\n";
    const std::string stats = take(ffi_slot_load_guides(3, list.c_str()));
    EXPECT_EQ(stats_without_ms(stats),
              "{\"channels\":2,\"programmes\":48,\"matched\":1,\"ms\":_,\"truncated\":false,\"parts\":2}");
    {
        store::ListStore& store = store::list_store();
        std::lock_guard lock(store.mutex);
        EXPECT_EQ(store.slots[3].guide_files, (std::vector<std::string>{path("a.bin"), path("b.bin")}));
        // The same cache file is one shared guide across slots.
        EXPECT_EQ(store.slots[3].guide->parts[1].cache, store.slots[0].guide->parts[0].cache);
    }
    std::string many;
    // Seventeen paths that do not exist: at most 16 are kept, and with none loadable the answer is
    // that there is no cache.
    for (int i = 0; i < 17; ++i) many += path("p" + std::to_string(i)) + "\n";
    EXPECT_EQ(take(ffi_slot_load_guides_b(4, many.c_str())), "{\"error\":\"无节目单缓存\"}");
    {
        store::ListStore& store = store::list_store();
        std::lock_guard lock(store.mutex);
        EXPECT_EQ(store.slots[4].guide_files.size(), 16u);
    }
    // A few bytes that do not form a valid cache file.
    file("broken.bin", "OBEPG\0\0\4 not really");
    EXPECT_EQ(take(ffi_slot_load_guides(5, path("broken.bin").c_str())), "{\"error\":\"节目单缓存损坏\"}");
    EXPECT_EQ(take(ffi_slot_load_guides(64, "x")), "{\"error\":\"播放源太多\"}");
    // An empty path gives the no-cache error.
    EXPECT_EQ(take(ffi_epg_single("")), "{\"error\":\"无节目单缓存\"}");
    // A failed load leaves the installed guides in place.
    EXPECT_EQ(take(ffi_slot_load_guides(3, path("broken.bin").c_str())), "{\"error\":\"节目单缓存损坏\"}");
    {
        store::ListStore& store = store::list_store();
        std::lock_guard lock(store.mutex);
        // After the failed load, slot 3 still has its two parts.
        EXPECT_EQ(store.slots[3].guide->parts.size(), 2u);
    }
}

TEST_F(GuideEntries, ImportKeepsOtherFilesOfTheSlotAndRefreshesSharers) {
    const std::string xml = file("g.xml", guide_doc());
    take(ffi_epg_import(0, xml.c_str(), path("a.bin").c_str(), kNow, 1));
    take(ffi_epg_import(0, xml.c_str(), path("b.bin").c_str(), kNow, 1));
    // Slot 2 holds a.bin and b.bin, and slot 6 holds a.bin alone.
    take(ffi_slot_load_guides(2, (path("a.bin") + "\n" + path("b.bin")).c_str()));
    take(ffi_slot_load_guides(6, path("a.bin").c_str()));
    const std::string other = file("o.xml", "<tv>" + day_of_programmes("fresh") + "</tv>");
    // Importing a new guide into a.bin through slot 2 keeps the slot's file list and its b.bin
    // part. Slot 6, which shares a.bin, then sees the same new part.
    take(ffi_epg_import(2, other.c_str(), path("a.bin").c_str(), kNow, 1));
    store::ListStore& store = store::list_store();
    {
        std::lock_guard lock(store.mutex);
        EXPECT_EQ(store.slots[2].guide_files, (std::vector<std::string>{path("a.bin"), path("b.bin")}));
        ASSERT_EQ(store.slots[2].guide->parts.size(), 2u);
        EXPECT_EQ(store.slots[2].guide->parts[0].cache->channel_ids, std::vector<std::string>{"fresh"});
        EXPECT_EQ(store.slots[6].guide->parts[0].cache, store.slots[2].guide->parts[0].cache);
    }
    // Importing to a path the slot did not list replaces its files with that one path.
    take(ffi_epg_import(2, other.c_str(), path("c.bin").c_str(), kNow, 1));
    std::lock_guard lock(store.mutex);
    EXPECT_EQ(store.slots[2].guide_files, std::vector<std::string>{path("c.bin")});
    EXPECT_EQ(store.slots[2].guide->parts.size(), 1u);
}

TEST_F(GuideEntries, QueriesAnswerProgrammesWithReplayMarks) {
    // CCTV1 has 7 days of catch-up, the second channel has none, and "Nothing" matches no guide
    // channel.
    install(0, {channel("CCTV1", "http://a/1", "", catchup::CatchupKind::Default, 7), channel("湖南卫视", "http://a/2"),
                channel("Nothing", "http://a/3")});
    take(ffi_epg_import(0, file("g.xml", guide_doc()).c_str(), path("g.bin").c_str(), kNow, 1));
    const int32_t cctv = store::make_key(0, 0);
    const int32_t hunan = store::make_key(0, 1);

    // At 10:00:30 P10 is found, and its answer carries no catchup field.
    EXPECT_EQ(take(ffi_epg_programme_at(cctv, kDay + 10 * 3600 + 30, kNow, 0)),
              "{\"start\":" + std::to_string(kDay + 36000) + ",\"stop\":" + std::to_string(kDay + 39600) +
                  ",\"title\":\"P10\"}");
    EXPECT_EQ(take(ffi_epg_programme_at(cctv, kDay + 10 * 3600 + 1800, kNow, 0)), "{}");  // P11 has not started
    EXPECT_EQ(take(ffi_epg_programme_at(hunan, kDay + 9 * 3600, kNow, 0)), "{}");         // no catch-up
    EXPECT_EQ(take(ffi_epg_programme_at(-1, kDay, kNow, 0)), "{}");

    // The range from 9:30 to 12:00 includes P9, which starts before it. P9 has ended and gets
    // catchup 1, P10 is running and gets 2, and P11 is ahead and has no mark; desc shows only for
    // even hours.
    const std::string range = take(ffi_epg_range(cctv, kDay + 9 * 3600 + 1800, kDay + 12 * 3600, kNow, 0));
    const std::string p9 = "{\"start\":" + std::to_string(kDay + 32400) + ",\"stop\":" + std::to_string(kDay + 36000) +
                           ",\"title\":\"P9\",\"catchup\":1}";
    const std::string p10 = "{\"start\":" + std::to_string(kDay + 36000) + ",\"stop\":" +
                            std::to_string(kDay + 39600) + ",\"title\":\"P10\",\"desc\":true,\"catchup\":2}";
    const std::string p11 = "{\"start\":" + std::to_string(kDay + 39600) + ",\"stop\":" +
                            std::to_string(kDay + 43200) + ",\"title\":\"P11\"}";
    EXPECT_EQ(range, "{\"programmes\":[" + p9 + "," + p10 + "," + p11 + "]}");
    // A channel without guide data gets hour fillers only.
    EXPECT_EQ(take(ffi_epg_range(store::make_key(0, 2), kDay, kDay + 7200, kNow, 0)),
              "{\"programmes\":[{\"start\":" + std::to_string(kDay) + ",\"stop\":" + std::to_string(kDay + 3600) +
                  ",\"title\":\"\"},{\"start\":" + std::to_string(kDay + 3600) + ",\"stop\":" +
                  std::to_string(kDay + 7200) + ",\"title\":\"\"}]}");

    // A valid key, an invalid key and an unmatched channel.
    const int32_t keys[] = {cctv, -1, store::make_key(0, 2)};
    // The last two keys give null, and the first gives P10 with P11 as next.
    EXPECT_EQ(take(ffi_epg_now_next(keys, 3, kNow)),
              "[{\"title\":\"P10\",\"start\":" + std::to_string(kDay + 36000) + ",\"stop\":" +
                  std::to_string(kDay + 39600) + ",\"next\":\"P11\",\"next_start\":" + std::to_string(kDay + 39600) +
                  "},null,null]");
    // A null key array gives an empty list, whatever the count.
    EXPECT_EQ(take(ffi_epg_now_next(nullptr, 5, kNow)), "[]");

    // A description is found only by a programme's exact start. P9 has none, and one second off
    // finds nothing.
    EXPECT_EQ(take(ffi_epg_programme_desc(cctv, kDay + 36000)), "{\"desc\":\"About P10\"}");
    EXPECT_EQ(take(ffi_epg_programme_desc(cctv, kDay + 32400)), "{}");
    EXPECT_EQ(take(ffi_epg_programme_desc(cctv, kDay + 36001)), "{}");

    // A guide shift of one hour moves everything one hour later.
    ffi_slot_set_shifts(0, 3600, 0);
    // With a guide shift of 3600, P10's start moves to 11:00, and at kNow the running programme is
    // P9.
    EXPECT_EQ(take(ffi_epg_programme_desc(cctv, kDay + 36000 + 3600)), "{\"desc\":\"About P10\"}");
    EXPECT_NE(take(ffi_epg_now_next(keys, 1, kNow)).find("\"title\":\"P9\""), std::string::npos);
}

TEST_F(GuideEntries, ProgrammeStartingNowIsNotReplayable) {
    install(0, {channel("CCTV1", "http://a/1", "", catchup::CatchupKind::Default, 7)});
    take(ffi_epg_import(0, file("g.xml", guide_doc()).c_str(), "", kNow, 1));
    // Now is exactly 11:00, the moment P11 starts. The range shows no catch-up mark, and a lookup
    // at now answers {}.
    const int64_t now = kDay + 11 * 3600;
    const std::string range = take(ffi_epg_range(store::make_key(0, 0), kDay + 11 * 3600, kDay + 12 * 3600, now, 0));
    EXPECT_EQ(range.find("catchup"), std::string::npos) << range;
    EXPECT_EQ(take(ffi_epg_programme_at(store::make_key(0, 0), now, now, 0)), "{}");
}

TEST_F(GuideEntries, OverlappingProgrammesAreNotLost) {
    install(0, {channel("CCTV1", "http://a/1")});
    const std::string doc =
        "<tv><channel id=\"CCTV1\"/>"
        "<programme start=\"20241212100000\" stop=\"20241212120000\" channel=\"CCTV1\"><title>Long</title></programme>"
        "<programme start=\"20241212103000\" stop=\"20241212110000\" channel=\"CCTV1\"><title>Inside</title></programme>"
        "<programme start=\"20241212130000\" stop=\"20241212140000\" channel=\"CCTV1\"><title>Next</title></programme>"
        "</tv>";
    take(ffi_epg_import(0, file("o.xml", doc).c_str(), "", kNow, 1));
    const int32_t key = store::make_key(0, 0);
    // At 11:30 the long programme is still running, although the one inside it started later and
    // has ended, and next is the 13:00 programme.
    const std::string now_next = take(ffi_epg_now_next(&key, 1, kDay + 11 * 3600 + 1800));
    EXPECT_NE(now_next.find("\"title\":\"Long\""), std::string::npos) << now_next;
    EXPECT_NE(now_next.find("\"next\":\"Next\""), std::string::npos) << now_next;
    const std::string range = take(ffi_epg_range(key, kDay + 11 * 3600, kDay + 12 * 3600, kNow, 0));
    EXPECT_NE(range.find("Long"), std::string::npos) << range;
}

TEST_F(GuideEntries, LiveTimeshiftWindowOffersReplay) {
    const std::string address = "http://live.example/guide-entries/manifest.mpd";
    // Two channels share a name: the first has no catch-up of its own, and the second has 3 days
    // of it.
    install(0, {channel("CCTV1", address), channel("CCTV1", "http://a/served", "", catchup::CatchupKind::Default, 3)});
    take(ffi_epg_import(0, file("g.xml", guide_doc()).c_str(), "", kNow, 1));
    const int64_t stamp_ms = kNow * 1000;
    // The window is recorded in milliseconds, and ffi_epg_window answers its from and to in
    // seconds.
    timeshift::record_window(address, {(kNow - 7200) * 1000 + 1, kNow * 1000 - 1, 7200000, stamp_ms, (kNow - 7200) * 1000});
    const int32_t key = store::make_key(0, 0);
    EXPECT_EQ(take(ffi_epg_window(key, kNow)),
              "{\"from\":" + std::to_string(kNow - 7200 + 1) + ",\"to\":" + std::to_string(kNow - 1) + "}");
    const std::string range = take(ffi_epg_range(key, kDay + 8 * 3600, kDay + 11 * 3600, kNow, 0));
    // P8 starts 2.5 h back, outside the window; P9 and P10 are inside.
    EXPECT_EQ(range.find("\"title\":\"P8\",\"desc\":true,\"catchup\""), std::string::npos) << range;
    EXPECT_NE(range.find("\"title\":\"P9\",\"catchup\":1"), std::string::npos) << range;
    EXPECT_NE(range.find("\"title\":\"P10\",\"desc\":true,\"catchup\":2"), std::string::npos) << range;
    EXPECT_EQ(take(ffi_epg_window(store::make_key(0, 1), kNow)), "{}");  // has catch-up of its own
    timeshift::remove_window(address);
    // Without the window the same-named channel with catch-up serves it (3 days).
    const std::string served = take(ffi_epg_range(key, kDay + 8 * 3600, kDay + 9 * 3600, kNow, 0));
    // The replay mark now comes from the catch-up of the same-named channel.
    EXPECT_NE(served.find("\"catchup\":1"), std::string::npos) << served;
}

TEST_F(GuideEntries, CompactStoreSlotsMatchLazily) {
    playlist::ParsedList list;
    list.channels = {channel("CCTV-1", "http://a/1"), channel("Nothing", "http://a/2"), channel("湖南卫视", "http://a/3")};
    // The playlist is installed as a compact store instead of through install.
    store::install_compact(7, store::CompactStore::build(list));
    const std::string stats = take(ffi_epg_import(7, file("g.xml", guide_doc()).c_str(), path("c.bin").c_str(), kNow, 1));
    // Two of the three channels match, as with a normal slot.
    EXPECT_NE(stats.find("\"matched\":2"), std::string::npos) << stats;
    const int32_t keys[] = {store::make_key(7, 0), store::make_key(7, 1), store::make_key(7, 2)};
    const std::string now_next = take(ffi_epg_now_next(keys, 3, kNow));
    // The first "null" falls right after the comma of ",null,", so the first entry is not null and
    // the middle one is.
    EXPECT_EQ(now_next.find("null"), now_next.find(",null,") + 1) << now_next;
    // The cache file records the same two matches.
    EXPECT_EQ(ffi_epg_count_matched(path("c.bin").c_str()), 2);
}

}  // namespace
