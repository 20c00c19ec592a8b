// TSEngine with adaptive streams, in this process: the engine queue's pumps and fetches, the
// renderers' threads and the main thread's synchronous questions meet here, so this program
// also runs under ThreadSanitizer. The streams are ffmpeg's, served over HTTP on loopback.
#include <gtest/gtest.h>

#include <thread>

#include "AppTestSupport.h"
#include "engine/TSEngine.h"
#include "engine/TSOutput.h"
#include "platform/exec/Clock.h"
#include "platform/media/AudioSink.h"
#include "platform/exec/MainQueue.h"
#include "ServedFolder.h"
#include "TestMainQueue.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

using ob::test::TestMainQueue;

class EngineAdaptive : public testing::Test {
protected:
    static void SetUpTestSuite() {
        mainQueue_ = new TestMainQueue();
        ob::plat::installMainQueue(mainQueue_);
        served_ = new ob::test::ServedFolder("adaptive-served");
        const std::string sources =
            "ffmpeg -loglevel error -y -f lavfi -i testsrc=size=192x108:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 "
            "-t 3 -c:v libx264 -g 25 -bf 2 -pix_fmt yuv420p -c:a aac -b:a 64k -bitexact ";
        fs::create_directories(served_->folder() / "hls");
        fs::create_directories(served_->folder() / "dash");
        ASSERT_EQ(testsupport::run("cd " + testsupport::shell_quote(served_->folder() / "hls") + " && " + sources +
                                   "-f hls -hls_time 1 -hls_playlist_type vod index.m3u8"),
                  0);
        ASSERT_EQ(testsupport::run("cd " + testsupport::shell_quote(served_->folder() / "dash") + " && " + sources + "-f dash -seg_duration 1 manifest.mpd"), 0);
        ASSERT_TRUE(served_->start()) << "the stream server did not start";
        ob::TSOutput::setSinkFactory([] { return std::make_unique<ob::plat::CaptureAudioSink>(); });
    }
    static void TearDownTestSuite() {
        delete served_;
        ob::plat::installMainQueue(nullptr);
        delete mainQueue_;
    }

    struct Run {
        std::vector<ob::EngineEvent> events;
        ob::PlaybackInfo info;
        ob::AudioTracks audio, subtitles;
        ob::VideoTracks video;
        int infoAsked = 0;
        ob::TSEngine::Timeline marks;
    };

    // Plays the address to its end, asking for the information and the menus from this (the
    // main) thread all along, as the watch window's panel does.
    static Run play(const std::string& path) {
        Run run;
        auto output = ob::TSOutput::shared();
        std::atomic<bool> stop{false};
        std::thread display([renderer = output->videoRenderer, &stop] {
            while (!stop) {
                renderer->frameForDisplay(renderer->clock()->hostNow());
                std::this_thread::sleep_for(std::chrono::milliseconds(4));
            }
        });
        ob::Channel channel;
        channel.url = served_->url(path);
        auto engine = ob::TSEngine::make(channel, false, 0);
        bool finished = false;
        auto menus = std::make_shared<Run>();
        engine->setOnEvent([&](const ob::EngineEvent& event) {
            run.events.push_back(event);
            using Kind = ob::EngineEvent::Kind;
            if (event.kind == Kind::ended || event.kind == Kind::failed || event.kind == Kind::notTS ||
                event.kind == Kind::disconnected)
                finished = true;
        });
        engine->prepare();
        engine->play();
        const double deadline = ob::plat::systemClock().uptime() + 20;
        while (!finished && ob::plat::systemClock().uptime() < deadline) {
            mainQueue_->run(0.02);
            run.info = engine->playbackInfo();
            ++run.infoAsked;
            // Answers may come after this run ended: they write into a record of their own.
            engine->audioTracks([menus](ob::AudioTracks tracks) { menus->audio = tracks; });
            engine->subtitleTracks([menus](ob::AudioTracks tracks) { menus->subtitles = tracks; });
            engine->videoTracks([menus](ob::VideoTracks tracks) { menus->video = tracks; });
        }
        run.info = engine->playbackInfo();
        run.marks = engine->timeline();
        engine->selectSubtitleTrack(-1);  // a choice after the end changes nothing
        engine->stop();
        engine->setOnEvent({});  // events still on their way find no one
        // The disposal and the menus' answers run out before the engine goes.
        for (int i = 0; i < 10; ++i) mainQueue_->run(0.02);
        stop = true;
        display.join();
        ob::TSOutput::replaceShared();
        run.audio = menus->audio;
        run.subtitles = menus->subtitles;
        run.video = menus->video;
        return run;
    }

    static std::string described(const Run& run) {
        std::string text;
        for (const auto& event : run.events) text += ob::describe(event) + "; ";
        auto mark = [](const std::optional<double>& value) { return value ? std::to_string(int64_t(*value)) : std::string("-"); };
        return text + "headers " + mark(run.marks.headers) + " firstByte " + mark(run.marks.firstByte) + " firstFrame " +
               mark(run.marks.firstFrame) + " engine " + run.info.engine;
    }

    static bool saw(const Run& run, ob::EngineEvent::Kind kind) {
        return std::any_of(run.events.begin(), run.events.end(), [&](const auto& event) { return event.kind == kind; });
    }

    static inline TestMainQueue* mainQueue_ = nullptr;
    static inline ob::test::ServedFolder* served_ = nullptr;
};

TEST_F(EngineAdaptive, HlsPlaysToItsEndWhileTheOwnerAsks) {
    const Run run = play("hls/index.m3u8");
    ASSERT_TRUE(saw(run, ob::EngineEvent::Kind::ended)) << described(run);
    EXPECT_TRUE(saw(run, ob::EngineEvent::Kind::onDemand));
    EXPECT_FALSE(saw(run, ob::EngineEvent::Kind::failed));
    EXPECT_EQ(run.info.engine, "NativeMedia · HLS（TS 分片）");
    EXPECT_EQ(run.info.width, 192);
    EXPECT_EQ(run.info.videoCodec, "H.264");
    EXPECT_EQ(run.info.audioCodec, "AAC");
    EXPECT_TRUE(run.info.format);
    EXPECT_GT(run.infoAsked, 1);
    // One audio track: an empty menu; no subtitles.
    EXPECT_TRUE(run.audio.labels.empty());
    EXPECT_EQ(run.audio.selected, 0);
    EXPECT_EQ(run.subtitles.selected, -1);
    EXPECT_EQ(run.video.selected, -1);
}

TEST_F(EngineAdaptive, DashPlaysToItsEndWhileTheOwnerAsks) {
    const Run run = play("dash/manifest.mpd");
    ASSERT_TRUE(saw(run, ob::EngineEvent::Kind::ended)) << described(run);
    EXPECT_EQ(run.info.engine, "NativeMedia · DASH（fMP4 分片）");
    EXPECT_EQ(run.info.height, 108);
    ASSERT_TRUE(run.info.bitrate);
    EXPECT_GT(*run.info.bitrate, 0);
}

}  // namespace
