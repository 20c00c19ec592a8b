// The player with its real engines against streams served on 127.0.0.1: a relay that drops a
// live stream, an MP4 the built-in engine hands to the system player, and prewarmed presses
// against a server that counts requests.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>

#include <nlohmann/json.hpp>

#include <fstream>

#include "AppTestSupport.h"
#include "PlayerTestEngine.h"
#include "bridge/I18n.h"
#include "engine/TSEngine.h"
#include "engine/TSOutput.h"
#include "ffmpeg_fixtures.h"
#include "peer_process.h"
#include "platform/media/AudioSink.h"
#include "platform/media/SystemPlayer.h"
#include "platform/ui/QtMainQueue.h"
#include "player/AVPlayerEngine.h"
#include "player/Prewarm.h"
#include "test_support.h"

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

class PlayerServedTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        application();
        plat::SystemPlayer::setAudioSinkName("fakesink");
        TSOutput::setSinkFactory([] { return std::make_unique<plat::NullAudioSink>(); });
        installPullingViews();
        folder_ = new fs::path(scratch("served-player"));
        auto made = [](const std::string& name, const std::string& args) {
            fs::path file = ffmpegfixtures::make(name, args);
            ASSERT_FALSE(file.empty()) << name;
            fs::copy_file(file, *folder_ / name, fs::copy_options::overwrite_existing);
        };
        made("live.ts",
             "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 10 "
             "-c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p -c:a aac -b:a 64k -f mpegts");
        made("movie.mp4",
             "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 2 "
             "-c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p -c:a aac -b:a 64k -movflags +faststart -f mp4");
        port_ = testsupport::free_tcp_port();
        server_ = new testsupport::ChildProcess();
        server_->start("python3 '" + std::string(ORBELINE_SOURCE_DIR) + "/tests/OrbelineMac/engine/stream_server.py' " +
                           std::to_string(port_) + " '" + folder_->string() + "'",
                       (*folder_ / "server.log").string());
        ASSERT_TRUE(testsupport::wait_for_port(port_, 60000));
    }
    static void TearDownTestSuite() {
        delete server_;
        delete folder_;
    }

    void SetUp() override {
        mainQueue();
        PlayerHooks::reset();
        fs::remove(*folder_ / "requests.log");
        controller_ = std::make_unique<RecordingController>();
        controller_->view()->show();
    }
    void TearDown() override {
        controller_.reset();
        Prewarm::shared().cancel();
        QCoreApplication::processEvents();
    }

    static std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + "/" + path; }

    // Runs the event loop until the condition holds; the limit only guards against a hang.
    static bool waitFor(const std::function<bool()>& condition, int limitMs = 20000) {
        QElapsedTimer timer;
        timer.start();
        while (!condition()) {
            if (timer.elapsed() > limitMs) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return true;
    }

    static int requestsFor(const std::string& name) {
        int count = 0;
        std::ifstream log(*folder_ / "requests.log");
        for (std::string line; std::getline(log, line);) {
            auto entry = nlohmann::json::parse(line, nullptr, false);
            if (entry.is_object() && entry["path"].get<std::string>().find(name) != std::string::npos) ++count;
        }
        return count;
    }

    static inline fs::path* folder_ = nullptr;
    static inline testsupport::ChildProcess* server_ = nullptr;
    static inline uint16_t port_ = 0;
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
    std::vector<PlayerEngine*> seen{controller_->engine().get()};
    QElapsedTimer clock;
    clock.start();
    double droppedAt = 0;
    const std::string failed = I18n::translate(ob::tr("播放失败\n{0}", {""}));
    while (true) {
        ASSERT_TRUE(waitFor([&] {
            auto* engine = controller_->engine().get();
            return (engine && engine != seen.back()) || (!engine && droppedAt == 0) ||
                   controller_->messageText().rfind(failed, 0) == 0;
        }, 30000));
        if (controller_->messageText().rfind(failed, 0) == 0) break;
        if (!controller_->engine()) {
            droppedAt = clock.elapsed() / 1000.0;
            EXPECT_EQ(controller_->messageText(), I18n::translate("连接断开，重连中…"));
            continue;
        }
        gaps.push_back(clock.elapsed() / 1000.0 - droppedAt);
        seen.push_back(controller_->engine().get());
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

}  // namespace
}  // namespace ob::test
