// The system-player engine against streams made by ffmpeg and served on 127.0.0.1 by a server
// that logs every request with its headers: finite MP4 read by ranges, live HLS, DASH with two
// renditions, two audio tracks, interlaced H.264, a start offset, a text file and a playlist that
// names a local file. Audio goes to a fake sink; the frames reach our renderer.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>

#include <cstring>

extern "C" {
#include <libavutil/frame.h>
}

#include "AppTestSupport.h"
#include "EventLoopWait.h"
#include "PlayerTestEngine.h"
#include "ServedFolder.h"
#include "ffmpeg_fixtures.h"
#include "platform/media/RenderClock.h"
#include "platform/media/SystemPlayer.h"
#include "platform/media/VideoRenderer.h"
#include "platform/ui/QtMainQueue.h"
#include "player/AVPlayerEngine.h"
#include "test_support.h"

namespace ob::test {
namespace {

namespace fs = std::filesystem;
using Kind = EngineEvent::Kind;

using Request = ServedFolder::Request;

// The server and every fixture file are made once for the whole suite; each test builds its own
// engines and records their events.
class SystemPlayerTest : public testing::Test {
protected:
    // Every fixture is made with ffmpeg and copied into the served folder, and the server starts
    // only at the end, so every file exists before the first request.
    static void SetUpTestSuite() {
        application();
        plat::SystemPlayer::setAudioSinkName("fakesink");
        served_ = new ServedFolder("system-player");
        auto made = [](const std::string& name, const std::string& args) {
            fs::path file = ffmpegfixtures::make(name, args);
            ASSERT_FALSE(file.empty()) << name;
            fs::copy_file(file, served_->folder() / name, fs::copy_options::overwrite_existing);
        };
        // Two seconds of video and audio with a keyframe each second; the finite on-demand item
        // used by several tests.
        made("finite.mp4",
             "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 2 "
             "-c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p -c:a aac -b:a 64k -f mp4");
        // Interlaced coding flags, so the stream's sequence parameter set marks it as interlaced.
        made("interlaced.mp4",
             "-f lavfi -i testsrc=size=320x240:rate=25 -t 2 -c:v libx264 -preset ultrafast -flags +ildct+ilme "
             "-x264-params interlaced=1 -pix_fmt yuv420p -f mp4");
        // Odd plane widths (161 chroma samples a row), so the sink's rows are padded past the picture.
        made("narrow.mp4",
             "-f lavfi -i testsrc2=size=322x182:rate=25 -t 1 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -f mp4");
        // 95 s at 5 fps with a keyframe every second, long enough for the 95 s picture-in-picture
        // range and the 90 s start offset.
        made("long.mp4",
             "-f lavfi -i testsrc=size=160x90:rate=5 -t 95 -c:v libx264 -preset ultrafast -g 5 -pix_fmt yuv420p -f mp4");
        // Two audio tracks with different tones and language tags, for listing and switching.
        made("two_audio.mp4",
             "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 "
             "-f lavfi -i sine=frequency=880:sample_rate=48000 -t 3 -map 0:v -map 1:a -map 2:a -c:v libx264 "
             "-preset ultrafast -pix_fmt yuv420p -c:a aac -b:a 64k -metadata:s:a:0 language=eng "
             "-metadata:s:a:1 language=chi -f mp4");
        // Live HLS: 8 s cut into 2 s segments, all kept in the list, with no end tag, so the
        // playlist reads as live and no onDemand is sent.
        const std::string live = (served_->folder() / "live.m3u8").string();
        ASSERT_EQ(testsupport::run("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
                                   "testsrc=size=320x240:rate=25 -t 8 -c:v libx264 -preset ultrafast -g 25 "
                                   "-pix_fmt yuv420p -f hls -hls_time 2 -hls_list_size 0 -hls_flags omit_endlist "
                                   "-hls_segment_filename " + testsupport::shell_quote(served_->folder() / "liveseg%d.ts") + " " + testsupport::shell_quote(live)),
                  0);
        // One source mapped twice and scaled to 640x360 and 1280x720 in one adaptation set, so a
        // resolution cap has a choice. It runs inside the folder so the named init and media
        // segments land beside dash.mpd, and the dashinit requests can be matched.
        ASSERT_EQ(testsupport::run("cd " + testsupport::shell_quote(served_->folder().string()) +
                                   " && ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
                                   "testsrc=size=1280x720:rate=25 -t 4 -map 0:v -map 0:v -s:v:0 640x360 "
                                   "-s:v:1 1280x720 -c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p -f dash -adaptation_sets 'id=0,streams=v' "
                                   "-seg_duration 2 -use_template 1 -use_timeline 0 "
                                   "-init_seg_name 'dashinit-$RepresentationID$.m4s' "
                                   "-media_seg_name 'dashseg-$RepresentationID$-$Number$.m4s' dash.mpd"),
                  0);
        // 4000 bytes of plain text, which no demuxer takes as video.
        writeFile(served_->folder() / "notes.txt", std::string(4000, 'x'));
        // A playlist whose only segment is a file: URL rather than an http one.
        writeFile(served_->folder() / "local.m3u8",
                  "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\nfile:///etc/hostname\n#EXT-X-ENDLIST\n");
        ASSERT_TRUE(served_->start()) << "the stream server did not start";
    }
    static void TearDownTestSuite() {
        delete served_;
    }

    // The request log is cleared so requests() sees only what this test's items asked for.
    void SetUp() override {
        mainQueue();
        served_->forgetRequests();
    }
    // Every engine is stopped, then events are processed once so queued posts are delivered before
    // the next test.
    void TearDown() override {
        for (auto& engine : engines_) engine->stop();
        engines_.clear();
        QCoreApplication::processEvents();
    }

    static std::string url(const std::string& path) { return served_->url(path); }

    // Each event is recorded in events_, and the engine is kept in engines_ so TearDown stops it
    // even if the test fails early.
    std::shared_ptr<AVPlayerEngine> engineFor(Channel channel, bool vod = false, double start = 0) {
        auto engine = AVPlayerEngine::make(std::move(channel), vod, start);
        engine->setOnEvent([this](const EngineEvent& event) { events_.push_back(event); });
        engines_.push_back(engine);
        return engine;
    }

    bool waitFor(const std::function<bool()>& condition, int limitMs = 20000) {
        return processEventsUntil(condition, limitMs);
    }

    bool saw(Kind kind) const {
        return std::any_of(events_.begin(), events_.end(), [&](const EngineEvent& e) { return e.kind == kind; });
    }
    int count(Kind kind) const {
        return static_cast<int>(std::count_if(events_.begin(), events_.end(), [&](const EngineEvent& e) { return e.kind == kind; }));
    }
    // Returns null if no such event was seen; the pointer points into events_ and is good only
    // until it grows.
    const EngineEvent* first(Kind kind) const {
        for (const auto& event : events_)
            if (event.kind == kind) return &event;
        return nullptr;
    }

    // The requests the server logged since the test began. An item stopped by the previous test is
    // taken down off the main thread and may still ask for its next segment meanwhile; `only`
    // keeps the requests of this test's item.
    static std::vector<Request> requests(const std::string& only = "") {
        // An empty `only` keeps every request, since find("") returns 0 for any path.
        std::vector<Request> seen = served_->requests();
        std::erase_if(seen, [&](const Request& request) { return request.path.find(only) == std::string::npos; });
        return seen;
    }

    static inline ServedFolder* served_ = nullptr;
    // One main queue for the whole program, never taken down: engines stopped at the end of a test
    // finish on their own queues and may still post their last events after it.
    static plat::QtMainQueue& mainQueue() {
        static plat::QtMainQueue& queue = *new plat::QtMainQueue();
        return queue;
    }
    std::vector<std::shared_ptr<AVPlayerEngine>> engines_;
    std::vector<EngineEvent> events_;
};

// Every request of an item carries the User-Agent, the Referer and the channel's headers.
void expectHeaders(const std::vector<Request>& seen, const std::string& userAgent, const std::string& referer,
                   const std::string& token) {
    // An empty list would let the loop pass with nothing checked.
    ASSERT_FALSE(seen.empty());
    for (const auto& request : seen) {
        SCOPED_TRACE(request.path);
        // A missing header reads as "", which is what the callers expect when the channel sets no
        // Referer.
        EXPECT_EQ(request.headers.value("User-Agent", ""), userAgent);
        EXPECT_EQ(request.headers.value("Referer", ""), referer);
        EXPECT_EQ(request.headers.value("X-Token", ""), token);
    }
}

// The channel repeats X-Token and the requests carry the later value, "second"; with no user agent
// set they carry "Orbeline". One onDemand of about 2 s, one playing, and a position past 1.5 s at
// the end.
TEST_F(SystemPlayerTest, AFiniteMP4IsOnDemandOnceThenEndsAndEveryRangeRequestCarriesTheHeaders) {
    Channel channel = channelAt(url("finite.mp4"));
    channel.referer = "http://portal.example/";
    channel.headers = {{"X-Token", "first"}, {"X-Token", "second"}};
    auto engine = engineFor(channel);
    engine->play();
    ASSERT_TRUE(waitFor([&] { return saw(Kind::ended) || saw(Kind::failed); }));
    ASSERT_FALSE(saw(Kind::failed)) << first(Kind::failed)->text;
    EXPECT_EQ(count(Kind::onDemand), 1);
    EXPECT_NEAR(first(Kind::onDemand)->duration, 2.0, 0.2);
    EXPECT_EQ(count(Kind::playing), 1);
    expectHeaders(requests("/finite.mp4"), "Orbeline", "http://portal.example/", "second");
    EXPECT_GT(engine->position().value_or(0), 1.5);
}

// Waits for at least two segment requests so the headers are checked on segments as well as on the
// playlist; a live item has no position.
TEST_F(SystemPlayerTest, LiveHlsSendsNoOnDemandAndEveryPlaylistAndSegmentRequestCarriesTheHeaders) {
    Channel channel = channelAt(url("live.m3u8"));
    channel.userAgent = "TestAgent/1.0";
    channel.headers = {{"X-Token", "live"}};
    auto engine = engineFor(channel);
    engine->play();
    ASSERT_TRUE(waitFor([&] { return saw(Kind::playing) || saw(Kind::failed); }));
    ASSERT_FALSE(saw(Kind::failed)) << first(Kind::failed)->text;
    ASSERT_TRUE(waitFor([&] {
        auto seen = requests();
        return std::count_if(seen.begin(), seen.end(), [](const Request& r) { return r.path.find("liveseg") != std::string::npos; }) >= 2;
    }));
    EXPECT_FALSE(saw(Kind::onDemand));
    EXPECT_FALSE(engine->position().has_value());
    expectHeaders(requests("/live"), "TestAgent/1.0", "", "live");
}

// Under the 640x360 cap the reported width is 640, from the smaller rendition, and a dashinit
// request shows an init segment was fetched with the headers too.
TEST_F(SystemPlayerTest, DashUnderA640By360CapPicksTheSmallRenditionWithTheHeadersOnEveryRequest) {
    Channel channel = channelAt(url("dash.mpd"));
    channel.headers = {{"X-Token", "dash"}};
    auto engine = engineFor(channel);
    engine->setMaxResolution(640, 360);
    engine->play();
    ASSERT_TRUE(waitFor([&] { return saw(Kind::playing) || saw(Kind::failed); }));
    ASSERT_FALSE(saw(Kind::failed)) << first(Kind::failed)->text;
    ASSERT_TRUE(waitFor([&] { return engine->playbackInfo().width > 0; }, 10000));
    EXPECT_EQ(engine->playbackInfo().width, 640);
    auto seen = requests("/dash");
    expectHeaders(seen, "Orbeline", "", "dash");
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const Request& r) { return r.path.find("dashinit") != std::string::npos; }));
}

TEST_F(SystemPlayerTest, ATextFileIsNotAVideo) {
    auto engine = engineFor(channelAt(url("notes.txt")));
    engine->play();
    ASSERT_TRUE(waitFor([&] { return saw(Kind::failed); }));
    EXPECT_EQ(first(Kind::failed)->text, "无法识别的格式\n源返回的可能不是视频");
}

// A 404, a 500 and an HTML page each fail with one of two fixed texts, and no text may contain the
// server's address.
TEST_F(SystemPlayerTest, MissingAndBrokenAnswersFailWithFixedTexts) {
    for (const std::string path : {"status/404", "status/500", "page.html"}) {
        SCOPED_TRACE(path);
        events_.clear();
        auto engine = engineFor(channelAt(url(path)));
        engine->play();
        ASSERT_TRUE(waitFor([&] { return saw(Kind::failed); }));
        const std::string& text = first(Kind::failed)->text;
        EXPECT_TRUE(text.rfind("AVPlayer 无法播放此源\n", 0) == 0 || text == "无法识别的格式\n源返回的可能不是视频") << text;
        EXPECT_EQ(text.find("127.0.0.1"), std::string::npos) << text;
    }
}

TEST_F(SystemPlayerTest, APlaylistNamingALocalFileFailsWithoutReadingIt) {
    auto engine = engineFor(channelAt(url("local.m3u8")));
    engine->play();
    ASSERT_TRUE(waitFor([&] { return saw(Kind::failed); }));
    EXPECT_FALSE(saw(Kind::playing));
}

// The track list comes back through a callback with the first track selected; the switch also
// lands later, so the test waits on the player's selection.
TEST_F(SystemPlayerTest, TwoAudioTracksAreListedAndSwitched) {
    auto engine = engineFor(channelAt(url("two_audio.mp4")));
    engine->play();
    ASSERT_TRUE(waitFor([&] { return saw(Kind::playing) || saw(Kind::failed); }));
    ASSERT_FALSE(saw(Kind::failed)) << first(Kind::failed)->text;
    std::optional<AudioTracks> listed;
    engine->audioTracks([&](AudioTracks tracks) { listed = tracks; });
    ASSERT_TRUE(waitFor([&] { return listed.has_value(); }));
    ASSERT_EQ(listed->labels.size(), 2u);
    EXPECT_EQ(listed->selected, 0);
    engine->selectAudioTrack(1);
    ASSERT_TRUE(waitFor([&] { return engine->player()->selectedAudio() == 1; }));
}

// The picture-in-picture window's play/pause button plays and pauses the item itself; a finite
// item's range is its length.
TEST_F(SystemPlayerTest, PictureInPicturePausesAndPlaysTheItem) {
    auto engine = engineFor(channelAt(url("long.mp4")));
    engine->play();
    ASSERT_TRUE(waitFor([&] { return saw(Kind::playing) || saw(Kind::failed); }));
    ASSERT_FALSE(saw(Kind::failed)) << first(Kind::failed)->text;
    // The range is read only after onDemand, once the item's length is known; it should be 0 to
    // about 95 s.
    ASSERT_TRUE(waitFor([&] { return saw(Kind::onDemand); }));
    auto playback = engine->pictureInPicturePlayback().lock();
    ASSERT_TRUE(playback);
    EXPECT_FALSE(playback->isPaused());
    playback->setPlaying(false);
    EXPECT_TRUE(playback->isPaused());
    playback->setPlaying(true);
    EXPECT_FALSE(playback->isPaused());
    const auto range = playback->timeRange();
    EXPECT_EQ(range.first, 0);
    EXPECT_NEAR(range.second, 95, 0.5);
}

// The sink's pictures reach the renderer as the stream has them, plane by plane, and stay readable
// after the player that made them is gone: a held picture or a snapshot may outlive its item.
TEST_F(SystemPlayerTest, PicturesReachTheRendererAsDecodedAndOutliveTheirPlayer) {
    // ffmpeg decodes the first frame to raw yuv420p with tightly packed planes, the reference
    // compared below.
    std::string reference;
    ASSERT_EQ(testsupport::run("ffmpeg -nostdin -hide_banner -loglevel error -i " + testsupport::shell_quote(served_->folder() / "narrow.mp4") +
                                   " -frames:v 1 -f rawvideo -pix_fmt yuv420p -",
                               &reference),
              0);
    constexpr int width = 322, height = 182;
    // 322x182 gives a 58604-byte Y plane and two 161x91 chroma planes of 14651 bytes, 87906 in
    // all.
    ASSERT_EQ(reference.size(), size_t(width * height * 3 / 2));
    // A bare renderer with its own clock, fed by a SystemPlayer with no engine around it.
    auto renderer = std::make_shared<plat::VideoRenderer>(std::make_shared<plat::RenderClock>());
    plat::SystemPlayer::Options options;
    options.url = url("narrow.mp4");
    auto player = std::make_unique<plat::SystemPlayer>(options, renderer);
    bool failed = false;
    player->onReady = [&] { player->play(); };
    player->onFailed = [&](plat::SystemPlayerError) { failed = true; };
    player->load();
    std::optional<plat::VideoFrame> shown;
    // Polls the renderer for the picture due now until one with a frame appears, or the load
    // fails.
    ASSERT_TRUE(waitFor([&] {
        shown = renderer->frameForDisplay(renderer->clock()->hostNow());
        return (shown && shown->frame) || failed;
    }));
    ASSERT_FALSE(failed);
    // Player and renderer are taken down before the frame is read, so its data must live on in the
    // held VideoFrame alone.
    player->stop();
    player.reset();
    renderer->flushAndRemoveImage();
    renderer.reset();
    // Another item plays to ready meanwhile, on the same streaming machinery.
    auto next = engineFor(channelAt(url("finite.mp4")));
    next->play();
    ASSERT_TRUE(waitFor([&] { return saw(Kind::playing) || saw(Kind::failed); }));

    // The sink's rows may be padded, so each row is read at its linesize while the reference moves
    // by the plane width.
    const AVFrame& frame = *shown->frame;
    ASSERT_EQ(frame.width, width);
    ASSERT_EQ(frame.height, height);
    ASSERT_EQ(frame.format, AV_PIX_FMT_YUV420P);
    const char* expected = reference.data();
    for (int plane = 0; plane < 3; ++plane) {
        SCOPED_TRACE(plane);
        // Chroma sizes round up: 322 gives 161 samples a row and 182 gives 91 rows.
        const int planeWidth = plane == 0 ? width : (width + 1) / 2, rows = plane == 0 ? height : (height + 1) / 2;
        ASSERT_GE(frame.linesize[plane], planeWidth);
        for (int row = 0; row < rows; ++row, expected += planeWidth)
            ASSERT_EQ(std::memcmp(frame.data[plane] + row * frame.linesize[plane], expected, size_t(planeWidth)), 0) << "row " << row;
    }
}

// The interlaced flag comes from the H.264 sequence parameter set; the information also names the
// engine and says whether the hardware can decode.
TEST_F(SystemPlayerTest, InterlacedH264IsReportedFromItsSequenceParameterSet) {
    auto engine = engineFor(channelAt(url("interlaced.mp4")));
    engine->play();
    ASSERT_TRUE(waitFor([&] { return saw(Kind::playing) || saw(Kind::failed); }));
    ASSERT_TRUE(waitFor([&] { return engine->playbackInfo().videoCodec.has_value(); }, 5000));
    auto info = engine->playbackInfo();
    EXPECT_EQ(info.videoCodec, "H.264");
    EXPECT_EQ(info.interlaced, true);
    EXPECT_EQ(info.engine, "AVPlayer");
    EXPECT_TRUE(info.hardwareCapable.has_value());
}

// Positions count from the start offset: on this 95 s item, starting 90 s in reads 0 after prepare
// and under 1 s once playing.
TEST_F(SystemPlayerTest, AStartOffsetOf90SecondsReportsPositionZero) {
    auto engine = engineFor(channelAt(url("long.mp4")), true, 90);
    engine->prepare();
    EXPECT_EQ(engine->position(), 0.0);
    engine->play();
    ASSERT_TRUE(waitFor([&] { return saw(Kind::playing) || saw(Kind::failed); }));
    ASSERT_FALSE(saw(Kind::failed)) << first(Kind::failed)->text;
    auto position = engine->position();
    ASSERT_TRUE(position.has_value());
    EXPECT_GE(*position, 0.0);
    EXPECT_LT(*position, 1.0);
}

}  // namespace
}  // namespace ob::test

#include "bridge/RuleFile.h"

namespace ob::test {
namespace {

TEST_F(SystemPlayerTest, ARewriteMovesTheEntryAddressAndShowsItsRow) {
    ASSERT_TRUE(RuleFile::rewrite().save("entry.test 127.0.0.1\n").contains("rules"));
    Channel channel = channelAt("http://entry.test:" + std::to_string(served_->port()) + "/live.m3u8");
    auto engine = engineFor(channel);
    engine->play();
    ASSERT_TRUE(waitFor([&] { return saw(Kind::playing) || saw(Kind::failed); }));
    RuleFile::rewrite().save("");
    ASSERT_FALSE(saw(Kind::failed)) << first(Kind::failed)->text;
    // The row shows the entry host and port, the address it moved to, and that only the entry was
    // rewritten.
    const std::string expected = "entry.test:" + std::to_string(served_->port()) + " → 127.0.0.1:" + std::to_string(served_->port()) + "（仅入口）";
    auto info = engine->playbackInfo();
    EXPECT_TRUE(std::any_of(info.extra.begin(), info.extra.end(), [&](const PlaybackInfoRow& row) {
        return row.title == "自定义跳转" && row.value == expected;
    }));
    EXPECT_TRUE(std::any_of(info.extra.begin(), info.extra.end(), [](const PlaybackInfoRow& row) { return row.title == "丢帧"; }));
}

// Waits until the server has taken the request for "/silent", then stop must return at once with
// no player and no position left.
TEST_F(SystemPlayerTest, StoppingAnItemWhoseServerStallsReturnsAndLeavesNothingRunning) {
    auto engine = engineFor(channelAt(url("silent")));
    engine->play();
    ASSERT_TRUE(waitFor([&] {
        auto seen = requests();
        return std::any_of(seen.begin(), seen.end(), [](const Request& r) { return r.path == "/silent"; });
    }));
    engine->stop();
    EXPECT_FALSE(engine->player());
    EXPECT_FALSE(engine->position());
    // A later item plays normally after it.
    auto next = engineFor(channelAt(url("finite.mp4")));
    next->play();
    ASSERT_TRUE(waitFor([&] { return saw(Kind::playing) || saw(Kind::failed); }));
    EXPECT_TRUE(saw(Kind::playing));
}

// Stops land at every moment of an item's life: before its first answer (the source still starting,
// its transfer's delegate about to complete the start), while it prerolls, and while its streaming
// threads post to the bus and hand pictures over. None hangs the teardown, and a later item plays.
TEST_F(SystemPlayerTest, StopsAtEveryMomentOfAnItemReturnAndLeaveTheNextItemPlaying) {
    // The six rounds cover both items at all three moments: round % 2 picks finite or live, round
    // % 3 stops at once, after the first request, or after playing; rounds 0 to 5 are finite-now,
    // live-request, finite-playing, live-now, finite-request, live-playing.
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        events_.clear();
        auto engine = engineFor(channelAt(url(round % 2 ? "live.m3u8" : "finite.mp4")));
        engine->play();
        if (round % 3 == 1) {
            ASSERT_TRUE(waitFor([&] { return !requests().empty(); }));
        } else if (round % 3 == 2) {
            ASSERT_TRUE(waitFor([&] { return saw(Kind::playing) || saw(Kind::failed); }));
        }
        engine->stop();
        EXPECT_FALSE(engine->player());
        // Clears the log so the next round's wait for a first request is not met by this round's.
        served_->forgetRequests();
    }
    events_.clear();
    // After all six stops, a fresh item must still reach playing.
    auto next = engineFor(channelAt(url("finite.mp4")));
    next->play();
    ASSERT_TRUE(waitFor([&] { return saw(Kind::playing) || saw(Kind::failed); }));
    EXPECT_TRUE(saw(Kind::playing));
}

}  // namespace
}  // namespace ob::test
