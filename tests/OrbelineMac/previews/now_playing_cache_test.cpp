// The now/next memo on a guide the core imports, with the core's guide queries counted.
#include <gtest/gtest.h>

#include <orbeline/ffi.h>

#include <ctime>

#include "AppTestSupport.h"
#include "bridge/Core.h"
#include "bridge/I18n.h"
#include "previews/NowPlayingCache.h"
#include "XmltvTime.h"

namespace ob {
namespace {

using test::xmltvTime;

// Each test gets three channels, the first two with guide ids and the third without. It also gets
// a guide in which each of the first two has a programme for the current hour and one for the hour
// after, imported and loaded into the core before the body runs.
class NowPlaying : public testing::Test {
protected:
    void SetUp() override {
        I18n::install("zh-Hans", "");
        const auto folder = test::scratch("now-playing");
        const int64_t now = unixSeconds(std::chrono::system_clock::now());
        // Rounds the clock down to the hour so the first programme covers now: now = 7300 gives
        // hour = 7200, "Now" spanning 7200 to 10800 and "Next" 10800 to 14400.
        hour = now - now % 3600;
        test::writeFile(folder / "list.m3u",
                        "#EXTM3U\n#EXTINF:-1 tvg-id=\"one\",One\nhttp://live.test/1.ts\n"
                        "#EXTINF:-1 tvg-id=\"two\",Two\nhttp://live.test/2.ts\n"
                        "#EXTINF:-1,Three\nhttp://live.test/3.ts\n");
        std::string guide = "<?xml version=\"1.0\"?><tv>";
        for (const char* id : {"one", "two"}) {
            guide += std::string("<programme channel=\"") + id + "\" start=\"" + xmltvTime(hour) + "\" stop=\"" +
                     xmltvTime(hour + 3600) + "\"><title>Now " + id + "</title></programme>";
            guide += std::string("<programme channel=\"") + id + "\" start=\"" + xmltvTime(hour + 3600) +
                     "\" stop=\"" + xmltvTime(hour + 7200) + "\"><title>Next " + id + "</title></programme>";
        }
        guide += "</tv>";
        test::writeFile(folder / "guide.xml", guide);
        // The third entry has no tvg-id, so no programme matches it and it must be absent from
        // every answer.
        const auto list = Core::parsePlaylist(folder / "list.m3u", 0);
        ASSERT_TRUE(list.ok());
        channels = list->channels;
        ASSERT_EQ(channels.size(), 3u);
        const auto cache = folder / "guide.bin";
        ASSERT_TRUE(Core::decodeStats(ffi_epg_import(0, (folder / "guide.xml").c_str(), cache.c_str(), now, 3)).ok());
        ASSERT_TRUE(Core::loadEpg(0, {cache}).ok());
    }

    // Wraps the core's real now/next query so a test can count how often the cache asks and see
    // the instant it passed; the callback captures this, so the cache must not outlive the
    // fixture.
    NowPlayingCache countingCache() {
        return NowPlayingCache([this](const std::vector<int64_t>& ids, TimePoint at) {
            ++queries;
            lastAt = at;
            return Core::nowNext(ids, at);
        });
    }

    int64_t hour = 0;
    int queries = 0;
    TimePoint lastAt;
    std::vector<Channel> channels;
};

TEST_F(NowPlaying, OneQueryPerMinuteVersionAndChannelList) {
    NowPlayingCache cache = countingCache();
    // Ten minutes and 250 ms into the first programme: the current titles are the "Now" ones, and
    // the fraction of a second shows whether the cache rounds the time it hands on.
    const TimePoint at = fromUnixSeconds(hour + 600) + std::chrono::milliseconds(250);
    const auto& first = cache.lookup(channels, at, 1);
    EXPECT_EQ(queries, 1);
    EXPECT_EQ(lastAt, at);  // the exact date, not the minute
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first.at(channels[0].id).title, "Now one");
    EXPECT_EQ(first.at(channels[1].id).next, "Next two");
    EXPECT_FALSE(first.count(channels[2].id));  // no guide data, no entry

    struct Step {
        const char* what;
        std::vector<Channel> list;
        TimePoint at;
        int64_t version;
        int queriesAfter;
    };
    const std::vector<Channel> reversed{channels.rbegin(), channels.rend()};
    // queriesAfter is the running total. The first lookup was 600.25 s past the hour, so +34 s
    // (634.25 s) is still minute ten and +60 s (660.25 s) is minute eleven. Going back to the
    // first order costs a query again, so only the latest key is remembered. Every answer has two
    // entries because the third channel has no guide data.
    const std::vector<Step> steps{
        {"same minute, version and list", channels, at + std::chrono::seconds(30), 1, 1},
        {"another order", reversed, at + std::chrono::seconds(31), 1, 2},
        {"order back again", channels, at + std::chrono::seconds(32), 1, 3},
        {"a guide reload within the minute", channels, at + std::chrono::seconds(33), 2, 4},
        {"unchanged again", channels, at + std::chrono::seconds(34), 2, 4},
        {"the next minute", channels, at + std::chrono::seconds(60), 2, 5},
        {"a channel fewer", {channels[0], channels[1]}, at + std::chrono::seconds(61), 2, 6},
    };
    for (const Step& step : steps) {
        const auto& answer = cache.lookup(step.list, step.at, step.version);
        EXPECT_EQ(queries, step.queriesAfter) << step.what;
        EXPECT_EQ(answer.size(), 2u) << step.what;
    }
}

TEST_F(NowPlaying, EmptyListsAndCoreFailuresAreMemoisedToo) {
    NowPlayingCache cache = countingCache();
    // An empty channel list yields an empty map; the query count is not checked here.
    EXPECT_TRUE(cache.lookup({}, fromUnixSeconds(hour), 1).empty());

    int failing = 0;
    // Answers every id with nothing. The second lookup 59 s later keeps the same minute, version
    // and list, so the empty answer is reused and failing stays at 1.
    NowPlayingCache failed([&](const std::vector<int64_t>& ids, TimePoint) {
        ++failing;
        return NowNext::emptyList(ids.size());
    });
    EXPECT_TRUE(failed.lookup(channels, fromUnixSeconds(hour), 1).empty());
    EXPECT_TRUE(failed.lookup(channels, fromUnixSeconds(hour + 59), 1).empty());
    EXPECT_EQ(failing, 1);

    // A duplicate id: the later answer wins; answers shorter than the ids stop the walk.
    int calls = 0;
    NowPlayingCache shortAnswers([&](const std::vector<int64_t>&, TimePoint) {
        ++calls;
        std::vector<std::optional<NowNext>> answers(2);
        answers[0].emplace();
        answers[0]->title = "first";
        answers[1].emplace();
        answers[1]->title = "second";
        return answers;
    });
    // Ids c0, c0, c1 meet two answers: the first sets c0 to "first", the second overwrites it with
    // "second", and c1 has no answer left, so one entry remains.
    const auto& items = shortAnswers.lookup({channels[0], channels[0], channels[1]}, fromUnixSeconds(hour), 1);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items.at(channels[0].id).title, "second");
}

TEST_F(NowPlaying, ALongListIsAskedInPartsWithTheSameAnswer) {
    // Ids past one part, each answered with its own id as the title; one in three has no guide.
    std::vector<int64_t> ids;
    // 2 × kQueryPart + 5 ids counted from 0, so the lookup must split into two full parts and a
    // part of five.
    for (int64_t id = 0; id < int64_t(NowPlayingCache::kQueryPart) * 2 + 5; ++id) ids.push_back(id);
    std::vector<size_t> asked;
    NowPlayingCache parts([&](const std::vector<int64_t>& part, TimePoint) {
        asked.push_back(part.size());
        std::vector<std::optional<NowNext>> answers(part.size());
        for (size_t i = 0; i < part.size(); ++i)
            if (part[i] % 3 != 0) answers[i] = NowNext{std::to_string(part[i]), {}, {}, {}, {}};
        return answers;
    });
    const auto& items = parts.lookupIds(ids, fromUnixSeconds(hour), 1);
    EXPECT_EQ(asked, (std::vector<size_t>{NowPlayingCache::kQueryPart, NowPlayingCache::kQueryPart, 5}));
    size_t expected = 0;
    for (int64_t id : ids) {
        if (id % 3 == 0) {
            EXPECT_FALSE(items.count(id)) << id;
            continue;
        }
        ++expected;
        ASSERT_TRUE(items.count(id)) << id;
        EXPECT_EQ(items.at(id).title, std::to_string(id));
    }
    // Matching the count shows that nothing beyond the answered ids was added.
    EXPECT_EQ(items.size(), expected);
    // Memoised as one list.
    (void)parts.lookupIds(ids, fromUnixSeconds(hour + 30), 1);
    EXPECT_EQ(asked.size(), 3u);
}

TEST_F(NowPlaying, TheDefaultCacheAsksTheCore) {
    NowPlayingCache cache;
    // With no callback the cache queries the core itself; two entries match the two guided
    // channels.
    const auto& items = cache.lookup(channels, fromUnixSeconds(hour + 5), 7);
    EXPECT_EQ(items.size(), 2u);
}

}  // namespace
}  // namespace ob
