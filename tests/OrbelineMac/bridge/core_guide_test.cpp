// Guide and catch-up operations against the real core with a small XMLTV guide.
#include <gtest/gtest.h>

#include <orbeline/ffi.h>

#include <ctime>

#include "AppTestSupport.h"
#include "bridge/Core.h"
#include "bridge/I18n.h"
#include "diag/Diag.h"
#include "XmltvTime.h"

namespace ob::Core {
namespace {

using test::xmltvTime;

// Each test starts from a two-channel list parsed into slot kSlot and a three-programme guide
// imported into the cache file `cache`. The programmes are laid out around the current hour.
class CoreGuide : public testing::Test {
protected:
    void SetUp() override {
        // Installing zh-Hans with an empty table leaves the core's messages in their source
        // wording, which the Chinese expectations below compare against.
        I18n::install("zh-Hans", "");
        const auto folder = test::scratch("guide");
        const int64_t now = unixSeconds(std::chrono::system_clock::now());
        // Rounds down to the start of the hour, for example 7265 becomes 7200, so the guide holds
        // Earlier [hour−3600, hour), Now [hour, hour+3600) and Later [hour+3600, hour+7200).
        hour = now - now % 3600;
        // Only channel "one" carries catch-up attributes and a tvg-id that the guide lists; "two"
        // has neither guide entries nor catch-up.
        test::writeFile(folder / "list.m3u",
                        "#EXTM3U\n"
                        "#EXTINF:-1 tvg-id=\"one\" catchup=\"default\" catchup-days=\"3\" "
                        "catchup-source=\"http://replay.test/{utc}\",One\nhttp://live.test/1.m3u8\n"
                        "#EXTINF:-1 tvg-id=\"two\",Two\nhttp://live.test/2.m3u8\n");
        std::string guide = "<?xml version=\"1.0\"?><tv><channel id=\"one\"><display-name>One</display-name></channel>";
        guide += "<programme channel=\"one\" start=\"" + xmltvTime(hour - 3600) + "\" stop=\"" + xmltvTime(hour) +
                 "\"><title>Earlier</title><desc>About earlier</desc></programme>";
        guide += "<programme channel=\"one\" start=\"" + xmltvTime(hour) + "\" stop=\"" + xmltvTime(hour + 3600) +
                 "\"><title>Now</title></programme>";
        guide += "<programme channel=\"one\" start=\"" + xmltvTime(hour + 3600) + "\" stop=\"" +
                 xmltvTime(hour + 7200) + "\"><title>Later</title></programme></tv>";
        test::writeFile(folder / "guide.xml", guide);
        cache = folder / "guide.bin";

        const auto list = parsePlaylist(folder / "list.m3u", kSlot);
        ASSERT_TRUE(list.ok()) << localizedDescription(list.failure());
        channels = list->channels;
        // The import is checked only for giving decodable stats; the tests read the programmes
        // back through loadEpg on the same cache file.
        char* imported = ffi_epg_import(kSlot, (folder / "guide.xml").c_str(), cache.c_str(), now, 3);
        ASSERT_TRUE(decodeStats(imported).ok());
    }

    static constexpr uint32_t kSlot = 5;
    int64_t hour = 0;
    std::filesystem::path cache;
    std::vector<Channel> channels;
};

TEST_F(CoreGuide, LoadNowNextRangeAndDescription) {
    // Three programmes and one matched channel, since the guide names only "one".
    const auto stats = loadEpg(kSlot, {cache});
    ASSERT_TRUE(stats.ok()) << localizedDescription(stats.failure());
    EXPECT_EQ(stats->programmes, 3);
    EXPECT_EQ(stats->matched, 1);
    EXPECT_GE(stats->parts, 1);

    // One minute into the current hour, so "Now" is airing and "Later" is next, starting at
    // hour+3600.
    const auto now = fromUnixSeconds(hour + 60);
    const auto entries = nowNext({channels[0].id, channels[1].id}, now);
    ASSERT_EQ(entries.size(), 2u);
    ASSERT_TRUE(entries[0]);
    EXPECT_EQ(entries[0]->title, "Now");
    EXPECT_EQ(entries[0]->next, "Later");
    EXPECT_EQ(entries[0]->nextStart, fromUnixSeconds(hour + 3600));
    // A channel without guide data still takes its place in the answer, as an empty entry; no ids
    // give no entries.
    EXPECT_FALSE(entries[1]);
    EXPECT_TRUE(nowNext({}, now).empty());

    // The range covers all three programmes, which are classed by time: Earlier has ended, Now is
    // airing and Later, still to come, has no catch-up.
    const auto list = programmes(channels[0].id, fromUnixSeconds(hour - 3600), fromUnixSeconds(hour + 7200));
    ASSERT_GE(list.size(), 3u);
    EXPECT_EQ(list[0].title, "Earlier");
    EXPECT_TRUE(list[0].hasDesc);
    EXPECT_EQ(list[0].catchup, Programme::Catchup::ended);
    EXPECT_EQ(list[1].catchup, Programme::Catchup::airing);
    EXPECT_EQ(list[2].catchup, Programme::Catchup::none);
    // The description is fetched separately from the listing; a programme without one gives empty
    // text.
    EXPECT_EQ(description(channels[0].id, list[0]), "About earlier");
    EXPECT_EQ(description(channels[0].id, list[1]), "");
}

TEST_F(CoreGuide, ProgrammeAtAndGap) {
    ASSERT_TRUE(loadEpg(kSlot, {cache}).ok());
    // Looking a programme up by time reports hasDesc false even for Earlier, which the range
    // listing marks true.
    const auto earlier = programme(channels[0], fromUnixSeconds(hour - 3600));
    ASSERT_TRUE(earlier);
    EXPECT_EQ(earlier->title, "Earlier");
    EXPECT_FALSE(earlier->hasDesc);
    EXPECT_FALSE(programme(channels[1], fromUnixSeconds(hour)));
    EXPECT_FALSE(gapProgramme(channels[0]));  // no time-shift window recorded
}

// Diagnostic lines are collected through the sink while feedback is on, and delivered only when
// the main queue runs.
TEST_F(CoreGuide, CatchupKeepsTheChannelsOwnAgent) {
    test::MainQueueFixture mainQueue;
    std::vector<std::string> lines;
    Diag::setLineSink([&](std::string line) { lines.push_back(std::move(line)); });
    Diag::setFeedbackActive(true);

    Channel channel = channels[0];
    channel.userAgent = "A";
    // The replay URL comes from the channel's catch-up source, so it differs from the live URL,
    // while the channel's own user agent and id are kept.
    const auto replay = catchup(channel, fromUnixSeconds(hour - 3600), fromUnixSeconds(hour));
    ASSERT_TRUE(replay.ok()) << localizedDescription(replay.failure());
    EXPECT_EQ(replay->channel.userAgent, "A");
    EXPECT_EQ(replay->channel.id, channel.id);
    EXPECT_NE(replay->channel.url, channel.url);
    EXPECT_EQ(replay->startMs, 0);
    EXPECT_TRUE(lines.empty());  // posted to the main queue, not written at once
    mainQueue.runPending();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("回看 One：")) << lines[0];

    // Channel "two" has no catch-up attributes, so the core refuses and no diagnostic line
    // follows.
    const auto refused = catchup(channels[1], fromUnixSeconds(hour - 3600), fromUnixSeconds(hour));
    ASSERT_TRUE(refused.coreError());
    EXPECT_EQ(refused.coreError()->message, "本频道不支持回看");
    mainQueue.runPending();
    EXPECT_EQ(lines.size(), 1u);  // no line for a failure

    // With feedback off, a replay log call adds nothing to the sink.
    Diag::setFeedbackActive(false);
    Diag::logReplay("x", "y");
    EXPECT_EQ(lines.size(), 1u);
    Diag::setLineSink(nullptr);
}

TEST_F(CoreGuide, FailuresGiveTheirFallbacks) {
    // Slot 64 is refused with the same message parsePlaylist gives. Unknown ids at time zero still
    // give one entry per id.
    EXPECT_EQ(loadEpg(64, {}).coreError()->message, "播放源太多");
    const auto empty = nowNext({1, 2, 3}, fromUnixSeconds(0));
    EXPECT_EQ(empty.size(), 3u);
    // A programme flagged as having no description yields empty text.
    const Programme noDesc{fromUnixSeconds(hour), fromUnixSeconds(hour + 1), "t", Programme::Catchup::none, false};
    EXPECT_EQ(description(channels[0].id, noDesc), "");
}

// zoneOffset gives seconds east of UTC for an instant in the zone named by TZ. Berlin is 3600 in
// winter and 7200 in summer; New York is −18000 in January. tzset follows each setenv so the C
// library rereads TZ, and unsetting TZ at the end restores the default zone for later tests.
TEST(CoreGuideZone, OffsetFollowsDaylightSaving) {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    EXPECT_EQ(detail::zoneOffset(fromUnixSeconds(1704067200)), 3600);  // 2024-01-01
    EXPECT_EQ(detail::zoneOffset(fromUnixSeconds(1719792000)), 7200);  // 2024-07-01
    setenv("TZ", "America/New_York", 1);
    tzset();
    EXPECT_EQ(detail::zoneOffset(fromUnixSeconds(1704067200)), -18000);
    unsetenv("TZ");
    tzset();
}

}  // namespace
}  // namespace ob::Core
