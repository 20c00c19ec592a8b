/*
 * Runs catch-up resolution end to end through the FFI. SetUp loads a four-entry list, and its
 * entries are then addressed as slot 0. Each test asks ffi_catchup_resolve for a programme's
 * replay address by list key and checks the returned JSON text. Expected replay addresses come
 * from catchup::resolve with an equivalent spec, so these tests check lookup, refusals, shifts and
 * live time-shift windows rather than template expansion itself. Slots and shifts persist in the
 * library between tests, so SetUp clears every slot and resets the shifts first.
 */
#include <gtest/gtest.h>

#include <string>

#include "lists/catchup.h"
#include "lists/store.h"
#include "lists/timeshift.h"
#include "orbeline/ffi.h"

namespace {

// A fixed "now" keeps the tests independent of the clock; programme times below are offsets from
// it.
constexpr int64_t kNow = 1733961600 + 12 * 3600;

// Copies an FFI-returned string and then releases it with ffi_free_string. A null return becomes
// "<null>", so a comparison fails with readable output instead of dereferencing null.
std::string take(char* text) {
    std::string out = text ? text : "<null>";
    ffi_free_string(text);
    return out;
}

// A list as providers write it: the first CCTV1 line has no catch-up, the second has.
constexpr const char* kList =
    "#EXTM3U\n"
    "#EXTINF:-1 tvg-name=\"CCTV1\" group-title=\"央视\",CCTV1\n"
    "http://live.example/cctv1.m3u8\n"
    "#EXTINF:-1 group-title=\"央视\" catchup=\"default\" catchup-days=\"3\" "
    "catchup-source=\"http://replay.example/cctv1?begin={utc}&end={utcend}\",CCTV1\n"
    "#EXTVLCOPT:http-user-agent=Replay/1.0\n"
    "#EXTVLCOPT:http-referrer=http://ref.example/\n"
    "http://live2.example/cctv1.m3u8\n"
    "#EXTINF:-1 group-title=\"其他\",CCTV1\n"
    "http://live.example/other.m3u8\n"
    "#EXTINF:-1 group-title=\"其他\",Live\n"
    "http://live.example/catchup-resolve/live.mpd\n";

class CatchupResolve : public ::testing::Test {
protected:
    // Slots 0 to 63 are removed first so a list from an earlier test cannot answer for these keys.
    // Entry indexes 0 to 3 used below are positions in kList. Slot 0's shifts are zeroed because
    // ShiftsMoveTheTemplateTimes changes them.
    void SetUp() override {
        for (uint32_t slot = 0; slot < 64; ++slot) ffi_epg_remove_slot(slot);
        const std::string list = take(ffi_playlist_text_to_json(kList));
        // ASSERT stops SetUp if the list failed to parse, since every test needs its entries.
        ASSERT_EQ(list.find("\"error\""), std::string::npos) << list;
        ffi_slot_set_shifts(0, 0, 0);
    }
    // The address the template gives for these guide times, as the catch-up module builds it.
    std::string expected_url(int64_t start, int64_t stop, int32_t correction = 0) {
        // Mirrors entry 1: catchup default, three days, its catchup-source and its live address,
        // resolved at kNow with +08:00 given as 28800 seconds.
        catchup::CatchupSpec spec;
        spec.kind = catchup::CatchupKind::Default;
        spec.templ = std::make_shared<const std::string>("http://replay.example/cctv1?begin={utc}&end={utcend}");
        spec.days = 3;
        spec.correction_s = correction;
        return catchup::resolve(spec, "http://live2.example/cctv1.m3u8", start, stop, kNow, 28800).url;
    }
};

TEST_F(CatchupResolve, SameNameAndGroupLendsCatchup) {
    const int64_t start = kNow - 7200;
    // Entry 0 has no catch-up attributes, so the answer borrows entry 1, the CCTV1 entry in the
    // same group. That is why index is 1 and why ua and referer come from entry 1's EXTVLCOPT
    // lines.
    const std::string answer = take(ffi_catchup_resolve(store::make_key(0, 0), start, start + 3600, kNow, 28800));
    const std::string prefix = "{\"url\":\"" + expected_url(start, start + 3600) + "\",\"index\":1,\"note\":\"";
    EXPECT_EQ(answer.substr(0, prefix.size()), prefix) << answer;
    EXPECT_NE(answer.find("\",\"ua\":\"Replay/1.0\",\"referer\":\"http://ref.example/\"}"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("inferred"), std::string::npos);
    // Same name in another group: no catch-up.
    EXPECT_EQ(take(ffi_catchup_resolve(store::make_key(0, 2), start, start + 3600, kNow, 0)),
              "{\"error\":\"本频道不支持回看\"}");
}

TEST_F(CatchupResolve, RefusesWhatCannotBeReplayed) {
    const int32_t key = store::make_key(0, 1);
    // A programme starting at now is refused as not yet aired, and so is an empty span (start
    // equal to stop) in the past.
    EXPECT_EQ(take(ffi_catchup_resolve(key, kNow, kNow + 3600, kNow, 0)), "{\"error\":\"尚未播出\"}");
    EXPECT_EQ(take(ffi_catchup_resolve(key, kNow - 100, kNow - 100, kNow, 0)), "{\"error\":\"尚未播出\"}");
    // The three-day limit is inclusive: a start one second older than now minus 3 days is refused,
    // while exactly now minus 3 days is accepted.
    EXPECT_EQ(take(ffi_catchup_resolve(key, kNow - 3 * 86400 - 1, kNow - 3 * 86400 + 3600, kNow, 0)),
              "{\"error\":\"仅可回看 3 天内的节目\"}");
    EXPECT_EQ(take(ffi_catchup_resolve(key, kNow - 3 * 86400, kNow - 3 * 86400 + 3600, kNow, 0)).find("error"),
              std::string::npos);
    // A slot holding no list and a negative key both give the no-catch-up error.
    EXPECT_EQ(take(ffi_catchup_resolve(store::make_key(9, 0), kNow - 60, kNow - 1, kNow, 0)),
              "{\"error\":\"本频道不支持回看\"}");
    EXPECT_EQ(take(ffi_catchup_resolve(-1, kNow - 60, kNow - 1, kNow, 0)), "{\"error\":\"本频道不支持回看\"}");
}

TEST_F(CatchupResolve, ShiftsMoveTheTemplateTimes) {
    const int32_t key = store::make_key(0, 1);
    const int64_t start = kNow - 7200;
    // A guide shift of -3600 s moves the template times one hour later, to start + 3600, and the
    // note records the shift. find returns 1 because the url field follows the opening brace.
    ffi_slot_set_shifts(0, -3600, 0);
    std::string answer = take(ffi_catchup_resolve(key, start, start + 3600, kNow, 28800));
    EXPECT_EQ(answer.find("\"url\":\"" + expected_url(start + 3600, start + 7200) + "\""), 0u + 1) << answer;
    EXPECT_NE(answer.find("（节目单挪 -3600 秒）\""), std::string::npos) << answer;
    // The third value instead reaches the template as a -120 s correction and adds no guide-shift
    // note.
    ffi_slot_set_shifts(0, 0, 120);
    answer = take(ffi_catchup_resolve(key, start, start + 3600, kNow, 28800));
    EXPECT_EQ(answer.find("\"url\":\"" + expected_url(start, start + 3600, -120) + "\""), 0u + 1) << answer;
    EXPECT_EQ(answer.find("节目单挪"), std::string::npos);
}

TEST_F(CatchupResolve, LiveTimeshiftWindow) {
    const std::string address = "http://live.example/catchup-resolve/live.mpd";
    const int64_t now = 1900;
    // Entry 3 has no catch-up attributes; only this recorded window for its address lets it be
    // replayed.
    timeshift::record_window(address, {1000000, 2000000, 1000000, now * 1000, 1000000});
    const int32_t key = store::make_key(0, 3);
    // Inside the window the answer is the live address itself, with start_ms = 1500 s × 1000, not
    // a rebuilt URL.
    EXPECT_EQ(take(ffi_catchup_resolve(key, 1500, 1600, now, 0)),
              "{\"url\":\"" + address + "\",\"index\":" + std::to_string(key) +
                  ",\"start_ms\":1500000,\"note\":\"DASH 时移回看\"}");
    // A start at 900 s lies before the window when now is 1900.
    EXPECT_EQ(take(ffi_catchup_resolve(key, 900, 1000, now, 0)), "{\"error\":\"回看位置已超出可用范围\"}");
    // A hundred seconds later the trailing edge has moved past 1,050,000 ms.
    EXPECT_EQ(take(ffi_catchup_resolve(key, 1050, 1100, 2000, 0)), "{\"error\":\"回看位置已超出可用范围\"}");
    // Even with a window, a start at now is still refused as not yet aired.
    EXPECT_EQ(take(ffi_catchup_resolve(key, now, now + 10, now, 0)), "{\"error\":\"尚未播出\"}");
    // Windows are keyed by address and outlive the test, so this one is removed here.
    timeshift::remove_window(address);
}

}  // namespace
