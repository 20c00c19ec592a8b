// The player with its real engines against streams served on 127.0.0.1: a relay that drops a
// live stream, an MP4 the built-in engine hands to the system player, and prewarmed presses
// against a server that counts requests.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>


#include "AppTestSupport.h"
#include "PlayerTestEngine.h"
#include "ServedFolder.h"
#include "bridge/I18n.h"
#include "engine/TSEngine.h"
#include "engine/TSOutput.h"
#include "ffmpeg_fixtures.h"
#include "platform/media/AudioSink.h"
#include "platform/media/SystemPlayer.h"
#include "platform/media/RenderClock.h"
#include "platform/ui/PipController.h"
#include "platform/ui/QtMainQueue.h"
#include "player/AVPlayerEngine.h"
#include "player/Prewarm.h"
#include "test_support.h"
#include "EventLoopWait.h"

namespace ob::test {
namespace {

namespace fs = std::filesystem;
using Kind = EngineEvent::Kind;

// Records the events the controller handles, as the diagnostics log sees them.
class RecordingController final : public PlayerController {
public:
    std::vector<std::string> timeline;

protected:
    void timelineChanged() override { timeline.push_back("timeline"); }
};

// The MPEG-2 CRC of a PSI section.
uint32_t sectionCrc(const uint8_t* data, size_t size) {
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < size; ++i) {
        crc ^= uint32_t(data[i]) << 24;
        for (int bit = 0; bit < 8; ++bit) crc = crc & 0x80000000 ? (crc << 1) ^ 0x04C11DB7 : crc << 1;
    }
    return crc;
}

// ffmpeg marks DTS with the Blu-ray stream type 0x82; broadcasts name it 0x8A, as the demuxer
// knows it. Rewrites every programme map of a file so.
void markDtsAsBroadcast(const fs::path& file) {
    std::string bytes = readFile(file);
    for (size_t at = 0; at + 188 <= bytes.size(); at += 188) {
        auto* packet = reinterpret_cast<uint8_t*>(bytes.data() + at);
        const bool start = packet[1] & 0x40;
        if (packet[0] != 0x47 || !start || (packet[3] & 0x20)) continue;
        uint8_t* section = packet + 5 + packet[4];
        if (section >= packet + 188 - 12 || section[0] != 0x02) continue;
        const size_t length = size_t(section[1] & 0x0F) << 8 | section[2];
        if (section + 3 + length > packet + 188 || length < 13) continue;
        const size_t infoLength = size_t(section[10] & 0x0F) << 8 | section[11];
        for (size_t entry = 12 + infoLength; entry + 5 <= 3 + length - 4;) {
            if (section[entry] == 0x82) section[entry] = 0x8A;
            entry += 5 + (size_t(section[entry + 3] & 0x0F) << 8 | section[entry + 4]);
        }
        const uint32_t crc = sectionCrc(section, 3 + length - 4);
        for (int i = 0; i < 4; ++i) section[3 + length - 4 + size_t(i)] = uint8_t(crc >> (24 - 8 * i));
    }
    writeFile(file, bytes);
}

class PlayerServedTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        application();
        plat::SystemPlayer::setAudioSinkName("fakesink");
        TSOutput::setSinkFactory([] { return std::make_unique<plat::NullAudioSink>(); });
        installPullingViews();
        served_ = new ServedFolder("served-player");
        auto made = [](const std::string& name, const std::string& args) {
            fs::path file = ffmpegfixtures::make(name, args);
            ASSERT_FALSE(file.empty()) << name;
            fs::copy_file(file, served_->folder() / name, fs::copy_options::overwrite_existing);
        };
        made("live.ts",
             "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 10 "
             "-c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p -c:a aac -b:a 64k -f mpegts");
        made("dts_8s.ts",
             "-f lavfi -i testsrc=size=160x90:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 8 "
             "-c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p -c:a dca -strict -2 -ac 2 -f mpegts");
        fs::rename(served_->folder() / "dts_8s.ts", served_->folder() / "dts.ts");
        markDtsAsBroadcast(served_->folder() / "dts.ts");
        made("movie.mp4",
             "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 2 "
             "-c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p -c:a aac -b:a 64k -movflags +faststart -f mp4");
        ASSERT_TRUE(served_->start()) << "the stream server did not start";
    }
    static void TearDownTestSuite() {
        delete served_;
    }

    void SetUp() override {
        mainQueue();
        PlayerHooks::reset();
        served_->forgetRequests();
        controller_ = std::make_unique<RecordingController>();
        controller_->view()->show();
    }
    void TearDown() override {
        controller_.reset();
        Prewarm::shared().cancel();
        QCoreApplication::processEvents();
    }

    static std::string url(const std::string& path) { return served_->url(path); }

    // Runs the event loop until the condition holds; the limit only guards against a hang.
    static bool waitFor(const std::function<bool()>& condition, int limitMs = 20000) {
        return processEventsUntil(condition, limitMs);
    }

    static int requestsFor(const std::string& name) {
        int count = 0;
        for (const ServedFolder::Request& request : served_->requests())
            if (request.path.find(name) != std::string::npos) ++count;
        return count;
    }

    static inline ServedFolder* served_ = nullptr;
    // One main queue for the whole program, never taken down: engines stopped at the end of a test
    // finish on their own queues and may still post their last events after it.
    static plat::QtMainQueue& mainQueue() {
        static plat::QtMainQueue& queue = *new plat::QtMainQueue();
        return queue;
    }
    std::unique_ptr<RecordingController> controller_;
};

TEST_F(PlayerServedTest, ADroppingRelayIsRetriedAfterOneTwoAndFourSecondsThenGivenUp) {
    controller_->play(channelAt(url("drop/live.ts")));
    std::vector<double> gaps;
    // The engine last seen, held weakly: a retry's engine may take the freed one's address, so an
    // engine is new when the last one is gone or, still alive, is another.
    std::weak_ptr<PlayerEngine> seen = controller_->engine();
    QElapsedTimer clock;
    clock.start();
    double droppedAt = 0;
    const std::string failed = I18n::translate(ob::tr("播放失败\n{0}", {""}));
    while (true) {
        ASSERT_TRUE(waitFor([&] {
            const auto& engine = controller_->engine();
            return (engine && engine != seen.lock()) || (!engine && droppedAt == 0) ||
                   controller_->messageText().rfind(failed, 0) == 0;
        }, 30000));
        if (controller_->messageText().rfind(failed, 0) == 0) break;
        if (!controller_->engine()) {
            droppedAt = clock.elapsed() / 1000.0;
            EXPECT_EQ(controller_->messageText(), I18n::translate("连接断开，重连中…"));
            continue;
        }
        gaps.push_back(clock.elapsed() / 1000.0 - droppedAt);
        seen = controller_->engine();
        droppedAt = 0;
    }
    ASSERT_EQ(gaps.size(), 3u);
    EXPECT_NEAR(gaps[0], 1, 0.3);
    EXPECT_NEAR(gaps[1], 2, 0.3);
    EXPECT_NEAR(gaps[2], 4, 0.3);
    EXPECT_EQ(requestsFor("drop/live.ts"), 4);
    EXPECT_EQ(controller_->reconnects(), 0);
}

TEST_F(PlayerServedTest, AnMP4GivenToTheBuiltInEngineMovesToTheSystemPlayerAndPlays) {
    controller_->play(channelAt(url("movie.mp4")));
    auto first = controller_->engine();
    ASSERT_TRUE(std::dynamic_pointer_cast<TSEngine>(first));
    ASSERT_TRUE(waitFor([&] { return std::dynamic_pointer_cast<AVPlayerEngine>(controller_->engine()) != nullptr; }));
    ASSERT_TRUE(waitFor([&] { return controller_->playingSince() > 0 || controller_->messageBox()->isVisible(); }));
    EXPECT_FALSE(controller_->messageBox()->isVisible()) << controller_->messageText();
    // The finite item became an on-demand replay.
    ASSERT_TRUE(waitFor([&] { return controller_->replay().has_value(); }));
    EXPECT_TRUE(controller_->replay()->ondemand);
}

TEST_F(PlayerServedTest, ALiveChannelPlaysInTheBuiltInEngine) {
    controller_->play(channelAt(url("paced/live.ts")));
    ASSERT_TRUE(waitFor([&] { return controller_->playingSince() > 0 || controller_->messageBox()->isVisible(); }));
    EXPECT_FALSE(controller_->messageBox()->isVisible()) << controller_->messageText();
    EXPECT_FALSE(controller_->curtain()->isVisible());
    EXPECT_TRUE(PlayerController::displayKeptAwake());
}

TEST_F(PlayerServedTest, APressActivatedWithinTwoSecondsMakesOneRequestAndOneEngine) {
    Channel channel = channelAt(url("paced/live.ts"));
    Prewarm::shared().start(channel);
    auto prewarmed = Prewarm::shared().engine();
    ASSERT_TRUE(prewarmed);
    QElapsedTimer pressed;
    pressed.start();
    waitFor([&] { return pressed.elapsed() >= 150; });
    controller_->play(channel);
    EXPECT_EQ(controller_->engine(), prewarmed);
    ASSERT_TRUE(waitFor([&] { return controller_->playingSince() > 0; }));
    EXPECT_EQ(requestsFor("paced/live.ts"), 1);
}

TEST_F(PlayerServedTest, APrewarmed404ShowsItsMessageAtOnce) {
    Channel channel = channelAt(url("status/404"));
    Prewarm::shared().start(channel);
    ASSERT_TRUE(waitFor([&] { return !Prewarm::shared().events().empty(); }));
    controller_->play(channel);
    EXPECT_TRUE(controller_->messageBox()->isVisible());
    EXPECT_EQ(controller_->messageText().rfind(I18n::translate(ob::tr("播放失败\n")), 0), 0u) << controller_->messageText();
    EXPECT_EQ(requestsFor("status/404"), 1);
}

// The picture-in-picture window's play/pause button drives the built-in engine that plays: it
// stops its clock and answers paused, then resumes it; the window's range is a live one.
TEST_F(PlayerServedTest, ThePictureInPictureButtonPausesAndResumesTheBuiltInEngine) {
    plat::PipController::setSupportedForTesting(true);
    controller_->play(channelAt(url("paced/live.ts")));
    ASSERT_TRUE(waitFor([&] { return controller_->playingSince() > 0 || controller_->messageBox()->isVisible(); }));
    auto engine = std::dynamic_pointer_cast<TSEngine>(controller_->engine());
    ASSERT_TRUE(engine);
    auto clock = engine->mainOutput()->synchronizer;
    ASSERT_TRUE(waitFor([&] { return clock->rate() > 0; }));
    ASSERT_TRUE(controller_->pip());
    controller_->pip()->start();
    ASSERT_TRUE(controller_->pip()->window());
    QPushButton* playPause = nullptr;
    for (auto* button : controller_->pip()->window()->findChildren<QPushButton*>())
        if (button->text() == QStringLiteral("⏯")) playPause = button;
    ASSERT_TRUE(playPause);
    EXPECT_FALSE(engine->isPaused());

    playPause->click();
    // The paused query waits on the engine queue, behind the queued pause.
    EXPECT_TRUE(engine->isPaused());
    EXPECT_EQ(clock->rate(), 0);
    const auto range = engine->timeRange();
    EXPECT_TRUE(std::isinf(range.first) && range.first < 0);
    EXPECT_TRUE(std::isinf(range.second) && range.second > 0);

    playPause->click();
    EXPECT_FALSE(engine->isPaused());
    EXPECT_TRUE(waitFor([&] { return clock->rate() > 0; }));
    controller_->pip()->stop();
    plat::PipController::setSupportedForTesting(std::nullopt);
}

// A channel whose only sound is DTS plays its picture in the built-in engine, and the controller
// says once that the sound cannot play, however often that channel or another like it plays.
TEST_F(PlayerServedTest, ADtsOnlyStreamIsNoticedOncePerController) {
    std::vector<std::string> notices;
    controller_->onNotice = [&](const std::string& text, const std::string& symbol) {
        notices.push_back(text + "|" + symbol);
    };
    controller_->play(channelAt(url("paced/dts.ts")));
    ASSERT_TRUE(waitFor([&] { return !notices.empty() || controller_->messageBox()->isVisible(); }));
    EXPECT_FALSE(controller_->messageBox()->isVisible()) << controller_->messageText();
    ASSERT_TRUE(std::dynamic_pointer_cast<TSEngine>(controller_->engine()));
    ASSERT_TRUE(waitFor([&] { return controller_->playingSince() > 0; }));
    auto first = controller_->engine();
    controller_->play(channelAt(url("paced/dts.ts?again"), "Again"));
    ASSERT_TRUE(waitFor([&] { return controller_->engine() != first && controller_->playingSince() > 0; }));
    ASSERT_TRUE(waitFor([&] { return controller_->engine()->playbackInfo().audioCodec.has_value(); }));
    EXPECT_EQ(controller_->engine()->playbackInfo().audioCodec.value_or(""), "DTS（无法播放）");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find("DTS"), std::string::npos) << notices[0];
    EXPECT_TRUE(notices[0].ends_with("|speaker.slash")) << notices[0];
}

}  // namespace
}  // namespace ob::test
