// Catch-up by time shift against a live DASH channel: ffmpeg writes a live manifest into the
// served folder, the list asks for catch-up by a start time added to the live address, and the
// real built-in engine plays what the server answers for that address.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>

#include <orbeline/ffi.h>

#include <ctime>

#include "AppTestSupport.h"
#include "PlayerTestEngine.h"
#include "ServedFolder.h"
#include "bridge/Core.h"
#include "bridge/CoreRecords.h"
#include "bridge/I18n.h"
#include "engine/TSEngine.h"
#include "engine/TSOutput.h"
#include "peer_process.h"
#include "platform/media/AudioSink.h"
#include "platform/ui/QtMainQueue.h"
#include "test_support.h"
#include "XmltvTime.h"
#include "EventLoopWait.h"

namespace ob::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Whole seconds since 1970, with any part of a second cut off; `at` turns such a count back into a
// time point, so the two round-trip for whole seconds.
int64_t unixOf(TimePoint at) { return std::chrono::duration_cast<seconds>(at.time_since_epoch()).count(); }
TimePoint at(int64_t unix) { return TimePoint(seconds(unix)); }

// Runs the event loop until the condition holds or the limit passes, and reports whether it held.
bool waitFor(const std::function<bool()>& condition, int limitMs = 20000) { return processEventsUntil(condition, limitMs); }

// One live DASH writer, one server, two parsed channels and one imported guide are shared by every
// test here; each test gets only a fresh controller, so tests must not depend on the live edge
// standing still.
class PlayerTimeshiftTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        application();
        TSOutput::setSinkFactory([] { return std::make_unique<plat::NullAudioSink>(); });
        installPullingViews();
        served_ = new ServedFolder("timeshift-player");
        const fs::path live = served_->folder() / "live";
        fs::create_directories(live);
        writer_ = new testsupport::ChildProcess();
        // With -re ffmpeg reads its input at its own rate, so one 1-second segment appears about
        // each second; the manifest keeps 10 segments and 2 more stay on disk, and -t 60 stops the
        // writer after about a minute of input.
        ASSERT_TRUE(writer_->start("cd " + testsupport::shell_quote(live) +
                                       " && exec ffmpeg -loglevel error -y -re -f lavfi -i testsrc=size=192x108:rate=25 "
                                       "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 60 -map 0:v -map 1:a "
                                       "-c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p -c:a aac -b:a 64k "
                                       "-f dash -seg_duration 1 -window_size 10 -extra_window_size 2 channel.mpd",
                                   (live / "ffmpeg.log").string()));
        ASSERT_TRUE(served_->start()) << "the stream server did not start";

        const int64_t real = unixOf(std::chrono::system_clock::now());
        // Rounds down to the hour, e.g. real 7300 gives hour_ 7200, so "Earlier" spans 3600 to
        // 7200 and "Now" spans 7200 to 10800, and the current time always falls in "Now".
        hour_ = real - real % 3600;
        // The catchup="shift" header and catchup-days on tvg-id "one" make this channel's replays
        // go by a shifted address; plain.m3u below names the same manifest with no catch-up at
        // all.
        writeFile(served_->folder() / "list.m3u", "#EXTM3U catchup=\"shift\"\n#EXTINF:-1 tvg-id=\"one\" catchup-days=\"1\",One\n" +
                                                      served_->url("live/channel.mpd") + "\n");
        writeFile(served_->folder() / "guide.xml",
                  "<?xml version=\"1.0\"?><tv><channel id=\"one\"><display-name>One</display-name></channel>"
                  "<programme channel=\"one\" start=\"" + xmltvTime(hour_ - 3600) + "\" stop=\"" + xmltvTime(hour_) +
                      "\"><title>Earlier</title></programme>"
                  "<programme channel=\"one\" start=\"" + xmltvTime(hour_) + "\" stop=\"" + xmltvTime(hour_ + 3600) +
                      "\"><title>Now</title></programme></tv>");
        // Each playlist is parsed into its own slot, kSlot or kPlainSlot, so the two channels and
        // the guide for "one" stay apart in the core.
        const auto list = Core::parsePlaylist(served_->folder() / "list.m3u", kSlot);
        ASSERT_TRUE(list.ok()) << localizedDescription(list.failure());
        channel_ = new Channel(list->channels.at(0));
        writeFile(served_->folder() / "plain.m3u", "#EXTM3U\n#EXTINF:-1,Two\n" + served_->url("live/channel.mpd") + "\n");
        const auto plain = Core::parsePlaylist(served_->folder() / "plain.m3u", kPlainSlot);
        ASSERT_TRUE(plain.ok()) << localizedDescription(plain.failure());
        plain_ = new Channel(plain->channels.at(0));
        const auto cache = served_->folder() / "guide.bin";
        // The guide is imported into a cache file for kSlot at the current time, and that cache is
        // then loaded; both steps must succeed before any test asks for programmes.
        char* imported = ffi_epg_import(kSlot, (served_->folder() / "guide.xml").c_str(), cache.c_str(), real, 3);
        ASSERT_TRUE(Core::decodeStats(imported).ok());
        ASSERT_TRUE(Core::loadEpg(kSlot, {cache}).ok());

        // A few segments exist before a replay is asked for.
        ASSERT_TRUE(waitFor([&] {
            // Counts the .m4s segments written so far; the wait ends at ten, about ten seconds of
            // stream, or when the writer exits early.
            size_t found = 0;
            for (const auto& entry : fs::directory_iterator(live)) found += entry.path().extension() == ".m4s";
            return found >= 10 || !writer_->running();
        }, 30000));
        // Tells an early writer exit apart from a full live window, and shows ffmpeg's log when it
        // happened.
        ASSERT_TRUE(writer_->running()) << readFile(live / "ffmpeg.log");
    }
    static void TearDownTestSuite() {
        delete channel_;
        delete plain_;
        delete writer_;
        delete served_;
    }

    // The shared main queue is made before the first controller, and the server forgets earlier
    // requests so each test sees only its own.
    void SetUp() override {
        mainQueue();
        PlayerHooks::reset();
        served_->forgetRequests();
        controller_ = std::make_unique<PlayerController>();
        controller_->view()->show();
    }
    // Lets events the destroyed controller left posted run before the next test starts.
    void TearDown() override {
        controller_.reset();
        QCoreApplication::processEvents();
    }

    // The addresses asked for the manifest, in order.
    static std::vector<std::string> manifestRequests() {
        std::vector<std::string> paths;
        for (const ServedFolder::Request& request : served_->requests())
            if (request.path.rfind("/live/channel.mpd", 0) == 0) paths.push_back(request.path);
        return paths;
    }

    // Returns the value of `key` in the query, or -1 when there is no query or no such key. For
    // "/live/channel.mpd?utc=100&lutc=160" the key "lutc" gives 160, and "utc" gives 100, since a
    // pair must begin with the key.
    static int64_t parameter(const std::string& path, const std::string& key) {
        const auto query = path.find('?');
        if (query == std::string::npos) return -1;
        for (size_t at = query + 1; at < path.size();) {
            size_t end = path.find('&', at);
            if (end == std::string::npos) end = path.size();
            const std::string pair = path.substr(at, end - at);
            if (pair.rfind(key + "=", 0) == 0) return std::stoll(pair.substr(key.size() + 1));
            at = end + 1;
        }
        return -1;
    }

    // The number of the segment of the live manifest that holds the instant (seconds since 1970).
    static int64_t segmentAt(int64_t instant) {
        // Reads the manifest ffmpeg is writing now, so the answer follows its current
        // availabilityStartTime.
        const std::string manifest = readFile(served_->folder() / "live" / "channel.mpd");
        const auto found = manifest.find("availabilityStartTime=\"");
        if (found == std::string::npos) return -1;
        struct tm utc {};
        // The 19 characters after the attribute's quote are the date and time, parsed as UTC with
        // timegm; atof then reads the fraction after them, e.g. ".5" gives 0.5, and gives 0 when
        // none follows.
        if (!strptime(manifest.c_str() + found + 23, "%Y-%m-%dT%H:%M:%S", &utc)) return -1;
        const double fraction = std::atof(manifest.c_str() + found + 23 + 19);
        // Segments count from 1, one per second: a start of 1000.5 and an instant of 1003 give
        // int64(2.5) + 1 = 3.
        return int64_t(double(instant) - (double(timegm(&utc)) + fraction)) + 1;
    }

    // The earliest video segment asked for from the request numbered `from` on. The live engine
    // being replaced may still ask for one at the live edge, never for an older one.
    static int64_t earliestVideoSegmentFrom(size_t from) {
        // Looks only at requests from index `from` on, so segments asked for before the replay do
        // not count; returns -1 when no video segment was asked for.
        const std::vector<ServedFolder::Request> requests = served_->requests();
        int64_t earliest = -1;
        for (size_t index = from; index < requests.size(); ++index) {
            const std::string& path = requests[index].path;
            const std::string prefix = "/live/chunk-stream0-";
            if (path.rfind(prefix, 0) != 0) continue;
            // stoll reads the leading number of "<n>.m4s" and stops at the dot.
            const int64_t number = std::stoll(path.substr(prefix.size()));
            if (earliest < 0 || number < earliest) earliest = number;
        }
        return earliest;
    }

    // Used as a mark, taken just before a replay starts.
    static size_t requestCount() { return served_->requests().size(); }

    static constexpr uint32_t kSlot = 9;
    static constexpr uint32_t kPlainSlot = 10;
    static inline Channel* plain_ = nullptr;
    static inline int64_t hour_ = 0;
    static inline Channel* channel_ = nullptr;
    static inline ServedFolder* served_ = nullptr;
    static inline testsupport::ChildProcess* writer_ = nullptr;
    // Made once and never deleted, so engines that finish on their own queues after a test can
    // still post their last events.
    static plat::QtMainQueue& mainQueue() {
        static plat::QtMainQueue& queue = *new plat::QtMainQueue();
        return queue;
    }
    std::unique_ptr<PlayerController> controller_;
};

TEST_F(PlayerTimeshiftTest, APastProgrammeIsAskedForByItsStartAndPlaysFromThere) {
    const auto programmes = Core::programmes(channel_->id, at(hour_ - 3600), at(hour_ + 3600));
    ASSERT_EQ(programmes.size(), 2u);
    const Programme& earlier = programmes[0];
    // With hour_ 7200, "Earlier" starts at 3600 and the replay is asked from 4200, ten minutes in.
    const TimePoint from = earlier.start + seconds(600);
    // Taken before the replay starts, to check the lutc the engine sends to within two seconds.
    const int64_t asked = unixOf(std::chrono::system_clock::now());
    controller_->startReplay(earlier, *channel_, from);

    ASSERT_TRUE(controller_->replay().has_value());
    // A shift catch-up goes by the address alone, not through the live window, so the replay is
    // not a DASH one.
    EXPECT_FALSE(controller_->replay()->dash);
    ASSERT_TRUE(std::dynamic_pointer_cast<TSEngine>(controller_->engine()));
    ASSERT_TRUE(waitFor([&] { return controller_->playingSince() > 0 || controller_->messageBox()->isVisible(); }));
    EXPECT_FALSE(controller_->messageBox()->isVisible()) << controller_->messageText();

    // The live address with the replay's start and the time it was asked at.
    const auto requests = manifestRequests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(parameter(requests.front(), "utc"), unixOf(from)) << requests.front();
    EXPECT_NEAR(double(parameter(requests.front(), "lutc")), double(asked), 2.0) << requests.front();

    // The answer plays on from the replay's start: the replay time runs forward from it.
    ASSERT_TRUE(waitFor([&] { return controller_->replayTime() && *controller_->replayTime() >= from + seconds(1); }));
    EXPECT_LT(*controller_->replayTime(), from + seconds(30));
    EXPECT_TRUE(controller_->replay()->played);
    EXPECT_FALSE(controller_->messageBox()->isVisible()) << controller_->messageText();
}

// A channel without catch-up whose live DASH keeps a time-shift buffer: once played live, the
// core knows the window, and a replay inside it opens the built-in engine on the live address
// at the replay instant.
TEST_F(PlayerTimeshiftTest, AReplayInsideTheLiveWindowStartsTheBuiltInEngineAtItsInstant) {
    // Plays the channel live first, so the core learns the live window before any replay is asked
    // for.
    controller_->play(*plain_);
    ASSERT_TRUE(waitFor([&] { return controller_->playingSince() > 0 || controller_->messageBox()->isVisible(); }));
    ASSERT_FALSE(controller_->messageBox()->isVisible()) << controller_->messageText();

    const int64_t now = unixOf(std::chrono::system_clock::now());
    const Programme programme{at(now - 3600), at(now + 3600), "Now", Programme::Catchup::airing, false};
    // Three seconds back lies well inside the ten-segment window the writer keeps.
    const TimePoint from = at(now - 3);
    const size_t before = requestCount();
    controller_->startReplay(programme, *plain_, from);

    ASSERT_TRUE(controller_->replay().has_value());
    EXPECT_FALSE(controller_->messageBox()->isVisible()) << controller_->messageText();
    EXPECT_TRUE(controller_->replay()->dash);
    ASSERT_TRUE(std::dynamic_pointer_cast<TSEngine>(controller_->engine()));
    EXPECT_EQ(controller_->source()->url, plain_->url);
    ASSERT_TRUE(waitFor([&] { return controller_->playingSince() > 0 || controller_->messageBox()->isVisible(); }))
        << readFile(served_->folder() / "requests.log").substr(0, 6000) << readFile(served_->folder() / "live" / "channel.mpd");
    EXPECT_FALSE(controller_->messageBox()->isVisible()) << controller_->messageText();

    // The live address as it stands, and nothing older than the segment holding the instant.
    const auto requests = manifestRequests();
    ASSERT_FALSE(requests.empty());
    // The replay opens the plain live manifest with no time query; the instant is reached through
    // the segments asked for.
    EXPECT_EQ(requests.back(), "/live/channel.mpd");
    const int64_t expected = segmentAt(now - 3);
    ASSERT_GT(expected, 0);
    // Within one segment of the one holding the instant, since segmentAt truncates and the engine
    // may start at either neighbour.
    EXPECT_NEAR(double(earliestVideoSegmentFrom(before)), double(expected), 1.0)
        << readFile(served_->folder() / "requests.log").substr(0, 4000);

    ASSERT_TRUE(waitFor([&] { return controller_->replayTime() && *controller_->replayTime() >= from + seconds(1); }));
    // Playing from three seconds back, the replay time must stay below the instant plus ten
    // seconds.
    EXPECT_LT(*controller_->replayTime(), from + seconds(10));
    EXPECT_FALSE(controller_->messageBox()->isVisible()) << controller_->messageText();
}

// An instant older than the live window is refused before any engine is made.
TEST_F(PlayerTimeshiftTest, AReplayBeforeTheLiveWindowIsRefusedWithItsMessage) {
    controller_->play(*plain_);
    ASSERT_TRUE(waitFor([&] { return controller_->playingSince() > 0 || controller_->messageBox()->isVisible(); }));
    ASSERT_FALSE(controller_->messageBox()->isVisible()) << controller_->messageText();

    const int64_t now = unixOf(std::chrono::system_clock::now());
    const Programme programme{at(now - 3600), at(now + 3600), "Now", Programme::Catchup::airing, false};
    // Ten minutes back is far older than the roughly 12 seconds of segments the writer keeps, so
    // the replay is refused and no engine is built.
    controller_->startReplay(programme, *plain_, at(now - 600));
    EXPECT_FALSE(controller_->engine());
    EXPECT_EQ(controller_->messageText(), I18n::translate(ob::tr("无法回看\n{0}", {"回看位置已超出可用范围"})));
}

}  // namespace
}  // namespace ob::test
