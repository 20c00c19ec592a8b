// Catch-up and on-demand playback: a list with a catch-up template and an XMLTV guide are made at
// test time and loaded into the real core; stand-in engines record the addresses they get.
#include <gtest/gtest.h>

#include <orbeline/ffi.h>

#include <ctime>

#include "AppTestSupport.h"
#include "PlayerTestEngine.h"
#include "bridge/Core.h"
#include "bridge/CoreRecords.h"
#include "bridge/I18n.h"
#include "library/History.h"
#include "XmltvTime.h"

namespace ob::test {
namespace {

using Kind = EngineEvent::Kind;
using std::chrono::seconds;

// Converts a TimePoint to whole seconds since 1970, and at converts back.
int64_t unixOf(TimePoint at) { return std::chrono::duration_cast<seconds>(at.time_since_epoch()).count(); }
TimePoint at(int64_t unix) { return TimePoint(seconds(unix)); }

class PlayerReplayTest : public testing::Test {
protected:
    // Runs once for the suite. The list carries a catch-up template whose {utc} and {utcend} take
    // the range. The guide has three one-hour programmes: Earlier (hour_−2h to hour_−1h), Previous
    // (hour_−1h to hour_) and Now (hour_ to hour_+1h), so Now is airing while the tests run.
    static void SetUpTestSuite() {
        application();
        const auto folder = scratch("replay");
        const int64_t real = unixOf(std::chrono::system_clock::now());
        // Rounds down to the hour boundary: a real value of 7300 gives 7200.
        hour_ = real - real % 3600;
        writeFile(folder / "list.m3u",
                  "#EXTM3U\n#EXTINF:-1 tvg-id=\"one\" catchup=\"default\" catchup-days=\"3\" "
                  "catchup-source=\"http://127.0.0.1:9/replay.ts?start={utc}&end={utcend}\",One\n"
                  "http://127.0.0.1:9/live.ts\n");
        std::string guide = "<?xml version=\"1.0\"?><tv><channel id=\"one\"><display-name>One</display-name></channel>";
        const char* titles[] = {"Earlier", "Previous", "Now"};
        for (int i = 0; i < 3; ++i) {
            guide += "<programme channel=\"one\" start=\"" + xmltvTime(hour_ + (i - 2) * 3600) + "\" stop=\"" +
                     xmltvTime(hour_ + (i - 1) * 3600) + "\"><title>" + titles[i] + "</title></programme>";
        }
        guide += "</tv>";
        writeFile(folder / "guide.xml", guide);
        const auto list = Core::parsePlaylist(folder / "list.m3u", kSlot);
        ASSERT_TRUE(list.ok()) << localizedDescription(list.failure());
        // Copied to the heap so it outlives the parse result, and freed in TearDownTestSuite.
        channel_ = new Channel(list->channels.at(0));
        const auto cache = folder / "guide.bin";
        char* imported = ffi_epg_import(kSlot, (folder / "guide.xml").c_str(), cache.c_str(), real, 3);
        ASSERT_TRUE(Core::decodeStats(imported).ok());
        ASSERT_TRUE(Core::loadEpg(kSlot, {cache}).ok());
    }
    static void TearDownTestSuite() { delete channel_; }

    // The query from hour_−2h to hour_+1h must return exactly the three programmes the tests index
    // into.
    void SetUp() override {
        PlayerHooks::reset();
        installTestEngines(engines);
        controller = std::make_unique<PlayerController>(clock);
        controller->view()->show();
        programmes = Core::programmes(channel_->id, at(hour_ - 7200), at(hour_ + 3600));
        ASSERT_EQ(programmes.size(), 3u);
    }
    void TearDown() override {
        controller.reset();
        PlayerController::engineBuilder = &PlayerController::buildRealEngine;
    }

    // The start and end a catch-up address names, in seconds since 1970.
    static std::pair<int64_t, int64_t> rangeOf(const std::string& url) {
        // Finds "key=" and parses the digits after it, with stoll stopping at the following '&'. A
        // missing key gives -1.
        auto value = [&](const std::string& key) {
            auto found = url.find(key + "=");
            return found == std::string::npos ? -1 : std::stoll(url.substr(found + key.size() + 1));
        };
        return {value("start"), value("end")};
    }

    static constexpr uint32_t kSlot = 7;
    static inline int64_t hour_ = 0;
    static inline Channel* channel_ = nullptr;
    // Starts at the real time because the guide was written relative to it, and the replay clamps
    // are checked against clock.wall().
    plat::FakeClock clock{std::chrono::system_clock::now()};
    plat::ManualMainQueue queue{clock};
    std::shared_ptr<EngineLog> engines = std::make_shared<EngineLog>();
    std::unique_ptr<PlayerController> controller;
    std::vector<Programme> programmes;
};

// A start 600 s before the programme is clamped to the programme's start. The engine gets vod at 0
// and an address naming exactly the programme's start and stop. source() is that catch-up address
// while channel() stays the live one, and a start 120 s in moves the address's start by 120.
TEST_F(PlayerReplayTest, StartingBeforeTheProgrammeStartsAtItsStart) {
    const Programme& earlier = programmes[0];
    controller->startReplay(earlier, *channel_, earlier.start - seconds(600));
    auto engine = engines->last();
    ASSERT_TRUE(engine);
    EXPECT_TRUE(engine->vod);
    EXPECT_EQ(engine->start, 0);
    EXPECT_EQ(rangeOf(engine->channel.url), std::make_pair(unixOf(earlier.start), unixOf(earlier.stop)));
    EXPECT_EQ(controller->replay()->from, earlier.start);
    EXPECT_EQ(controller->source()->url, engine->channel.url);
    EXPECT_EQ(controller->channel()->url, channel_->url);

    controller->startReplay(earlier, *channel_, earlier.start + seconds(120));
    EXPECT_EQ(rangeOf(engines->last()->channel.url).first, unixOf(earlier.start) + 120);
}

// A seek past the stop lands 5 s before it, and one before the start lands on the start. For the
// airing programme the seek lands no later than 10 s before the wall clock, with 1 s allowed for
// rounding.
TEST_F(PlayerReplayTest, SeeksAreClampedToTheProgrammeAndTheRecentPast) {
    const Programme& earlier = programmes[0];
    controller->startReplay(earlier, *channel_, std::nullopt);
    controller->seekReplay(earlier.stop + seconds(100));
    EXPECT_EQ(controller->replay()->from, earlier.stop - seconds(5));
    controller->seekReplay(earlier.start - seconds(100));
    EXPECT_EQ(controller->replay()->from, earlier.start);
    // An airing programme: no later than ten seconds ago.
    const Programme& airing = programmes[2];
    controller->startReplay(airing, *channel_, std::nullopt);
    controller->seekReplay(airing.stop);
    auto from = controller->replay()->from;
    EXPECT_LE(from, clock.wall() - seconds(10));
    EXPECT_GE(from, clock.wall() - seconds(11));
}

// Pausing stops and drops the engine, releases the assertion and shows the still. The replay time
// is start + 300 from the engine's position. Resuming builds an engine whose address starts 300 s
// in, and hides the still.
TEST_F(PlayerReplayTest, PauseShowsTheFrozenPictureReleasesTheAssertionAndResumesWhereItStood) {
    QImage frame(32, 18, QImage::Format_RGBA8888);
    frame.fill(Qt::blue);
    const Programme& earlier = programmes[0];
    controller->startReplay(earlier, *channel_, std::nullopt);
    auto engine = engines->last();
    engine->picture = frame;
    engine->positionNow = 300;
    engine->report(EngineEvent::of(Kind::playing));
    EXPECT_TRUE(PlayerController::displayKeptAwake());
    controller->togglePause();
    EXPECT_TRUE(controller->replayPaused());
    EXPECT_TRUE(engine->stopped);
    EXPECT_FALSE(controller->engine());
    EXPECT_FALSE(PlayerController::displayKeptAwake());
    EXPECT_TRUE(controller->still()->isVisibleTo(controller->view()));
    EXPECT_EQ(controller->replayTime(), earlier.start + seconds(300));
    controller->togglePause();
    EXPECT_FALSE(controller->replayPaused());
    EXPECT_EQ(rangeOf(engines->last()->channel.url).first, unixOf(earlier.start) + 300);
    EXPECT_FALSE(controller->still()->isVisibleTo(controller->view()));
}

// ended moves to the next programme in the guide, starting at its start.
TEST_F(PlayerReplayTest, TheEndStartsTheNextProgrammeAndAfterTheLastTheChannelGoesLive) {
    controller->startReplay(programmes[0], *channel_, std::nullopt);
    engines->last()->report(EngineEvent::of(Kind::playing));
    engines->last()->report(EngineEvent::of(Kind::ended));
    ASSERT_TRUE(controller->replay());
    EXPECT_EQ(controller->replay()->programme.title, "Previous");
    EXPECT_EQ(rangeOf(engines->last()->channel.url).first, unixOf(programmes[1].start));

    // The end check also ends a replay whose time stands still near the end.
    auto engine = engines->last();
    // 3600 − 20 = 3580 puts the position 20 s before the end of the one-hour programme. The
    // position never moves while 20 s pass on the queue, and the end check moves on to Now.
    engine->positionNow = 3600 - 20;
    engine->report(EngineEvent::of(Kind::playing));
    queue.advance(20);
    ASSERT_TRUE(controller->replay());
    EXPECT_EQ(controller->replay()->programme.title, "Now");

    // Nothing follows the airing programme in the guide: the channel plays live.
    controller->replayEnded();
    EXPECT_FALSE(controller->replay());
    EXPECT_EQ(engines->last()->channel.url, channel_->url);
    EXPECT_FALSE(engines->last()->vod);
}

TEST_F(PlayerReplayTest, LeavingWithinTenSecondsWritesNoHistory) {
    // The earliest programme: no other test here stays in it long enough to record it.
    auto& history = PlayerController::history();
    const Programme& previous = programmes[0];
    const double start = static_cast<double>(unixOf(previous.start));
    auto recorded = [&]() -> std::optional<History::Entry> {
        for (const auto& entry : history.list())
            if (entry.channel == channel_->name && entry.start == start) return entry;
        return std::nullopt;
    };
    // Supplies the profile that the history entry records.
    PlayerHooks::sourceID = [](const Channel&) { return std::optional<std::string>("source-1"); };
    controller->play(*channel_);
    controller->startReplay(previous, *channel_, std::nullopt);
    clock.advance(5);
    // Leaving for the live channel after only 5 s records nothing.
    controller->play(*channel_);
    EXPECT_FALSE(recorded());
    controller->startReplay(previous, *channel_, std::nullopt);
    engines->last()->positionNow = 42;
    // 11 s in, at position 42, leaving records the programme start + 42.
    clock.advance(11);
    controller->play(*channel_);
    auto entry = recorded();
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->pos, start + 42);
    EXPECT_EQ(entry->profile, "source-1");
    EXPECT_EQ(entry->title, "Earlier");
}

// The first address ends at the programme's stop. A failure brings one silent retry whose end is
// the wall clock's now. A second failure shows the replay failure and builds no further engine.
TEST_F(PlayerReplayTest, AnAiringProgrammeRefusedOnceIsRetriedSilentlyWithItsEndAtNow) {
    const Programme& airing = programmes[2];
    controller->startReplay(airing, *channel_, std::nullopt);
    auto first = engines->last();
    EXPECT_EQ(rangeOf(first->channel.url).second, unixOf(airing.stop));
    first->report(EngineEvent::withText(Kind::failed, "服务器返回 404"));
    auto retried = engines->last();
    ASSERT_NE(retried, first);
    EXPECT_FALSE(controller->messageBox()->isVisibleTo(controller->view()));
    EXPECT_EQ(rangeOf(retried->channel.url).second, unixOf(clock.wall()));
    retried->report(EngineEvent::withText(Kind::failed, "服务器返回 404"));
    EXPECT_EQ(engines->last(), retried);
    EXPECT_EQ(controller->messageText(), I18n::translate(ob::tr("回看失败\n") + "服务器返回 404"));
}

// The reconnect after 1 s asks for the programme's start + 600, the position when the disconnect
// came.
TEST_F(PlayerReplayTest, ADisconnectedReplayReconnectsWhereItStood) {
    controller->startReplay(programmes[0], *channel_, std::nullopt);
    auto engine = engines->last();
    engine->report(EngineEvent::of(Kind::playing));
    engine->positionNow = 600;
    engine->report(EngineEvent::withText(Kind::disconnected, "断了"));
    EXPECT_EQ(controller->messageText(), I18n::translate("连接断开，重连中…"));
    queue.advance(1);
    EXPECT_EQ(rangeOf(engines->last()->channel.url).first, unixOf(programmes[0].start) + 600);
}

// A resume point of 125 is stored for this address. The onDemand report makes it an on-demand
// replay, sends a notice and rebuilds at 125. A failure then deletes the stored point and restarts
// at 0 with no message. After ended the replay stands paused, and resuming starts over at 0.
TEST_F(PlayerReplayTest, AnOnDemandVideoResumesWithANoticeAndRestartsWhenTheResumeFails) {
    std::vector<std::string> notices;
    controller->onNotice = [&](const std::string& text, const std::string& symbol) { notices.push_back(text + "|" + symbol); };
    Channel movie = channelAt("http://127.0.0.1:9/movie.mp4", "Movie");
    PlayerController::vodResume().store(movie.url, 125, 600);
    controller->play(movie);
    EngineEvent finite = EngineEvent::of(Kind::onDemand);
    finite.duration = 600;
    engines->last()->report(finite);
    ASSERT_TRUE(controller->replay());
    EXPECT_TRUE(controller->replay()->ondemand);
    EXPECT_TRUE(controller->resumeTry());
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0], ob::tr("从 {0} 续播", {formatDuration(125)}) + "|clock.arrow.circlepath");
    auto resumed = engines->last();
    EXPECT_TRUE(resumed->vod);
    EXPECT_EQ(resumed->start, 125);
    resumed->report(EngineEvent::withText(Kind::failed, "服务器返回 416"));
    EXPECT_FALSE(PlayerController::vodResume().contains(movie.url));
    EXPECT_EQ(engines->last()->start, 0);
    EXPECT_FALSE(controller->messageBox()->isVisibleTo(controller->view()));
    // Paused at its end and resumed, it starts over.
    engines->last()->report(EngineEvent::of(Kind::playing));
    engines->last()->report(EngineEvent::of(Kind::ended));
    EXPECT_TRUE(controller->replayPaused());
    controller->togglePause();
    EXPECT_EQ(engines->last()->start, 0);
}

}  // namespace
}  // namespace ob::test
