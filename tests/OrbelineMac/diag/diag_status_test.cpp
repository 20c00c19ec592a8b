// The one-second status line of feedback mode over a player whose engine reports a playback
// state: one line per change, none for a steady stream, none without an engine name, and the
// first line after the mode restarts even when it repeats the last one.
#include "diag/Diag.h"
#include "player/PlayerDiag.h"

#include "platform/exec/FakeClock.h"
#include "platform/exec/ManualMainQueue.h"
#include "player/PlayerController.h"
#include "player/PlayerHooks.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>

#include "AppTestSupport.h"

namespace ob::test {
namespace {

// An engine that plays nothing and reports the state the test gives it.
class StatusEngine final : public PlayerEngine {
public:
    void setOnEvent(std::function<void(const EngineEvent&)>) override {}
    void attach(QWidget*) override {}
    void prepare() override {}
    bool isUsable() override { return true; }
    void play() override {}
    void stop() override {}
    PlaybackInfo playbackInfo() override { return info; }
    std::optional<double> position() override { return std::nullopt; }
    std::optional<plat::VideoFrame> displayedPixelBuffer() override { return std::nullopt; }
    void audioTracks(std::function<void(AudioTracks)> done) override { done({}); }
    void selectAudioTrack(int) override {}
    void setMuted(bool) override {}
    QWidget* view() override { return nullptr; }

    PlaybackInfo info;
};

QApplication& application() {
    static int argc = 1;
    static char name[] = "diag_status_test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

class DiagStatusLine : public ::testing::Test {
protected:
    void SetUp() override {
        application();
        PlayerHooks::reset();
        plat::installWallClock(&clock);
        PlayerController::engineBuilder = [this](PlayerController::EngineKind, const Channel&, bool, double) {
            engine = std::make_shared<StatusEngine>();
            return engine;
        };
        controller = std::make_unique<PlayerController>(clock);
        std::vector<std::string>* sink = &lines;
        Diag::setLineSink([sink](std::string line) { sink->push_back(std::move(line)); });
    }
    void TearDown() override {
        Diag::setFeedbackActive(false);
        Diag::setLineSink(nullptr);
        Diag::queue().sync([] {});
        queue.runPending();
        controller.reset();
        PlayerController::engineBuilder = &PlayerController::buildRealEngine;
        PlayerHooks::reset();
        plat::installWallClock(nullptr);
    }
    std::vector<std::string> statusLines() const {
        std::vector<std::string> found;
        for (const std::string& line : lines)
            if (line.starts_with("Test")) found.push_back(line);
        return found;
    }

    plat::FakeClock clock;
    plat::ManualMainQueue queue{clock};
    std::unique_ptr<PlayerController> controller;
    std::shared_ptr<StatusEngine> engine;
    std::vector<std::string> lines;
};

TEST_F(DiagStatusLine, OneLinePerChangeAndAgainAfterARestart) {
    Channel channel;
    channel.name = "台";
    channel.url = "http://127.0.0.1/live.ts";
    controller->play(channel);
    ASSERT_TRUE(engine);
    engine->info.engine = "";  // not playing yet: no line
    Diag::setFeedback(true);
    queue.advance(1);
    EXPECT_TRUE(statusLines().empty());

    engine->info.engine = "Test";
    engine->info.width = 1280;
    engine->info.height = 720;
    queue.advance(3);  // a steady stream: one line
    engine->info.bitrate = 2000000;
    queue.advance(1);
    const std::vector<std::string> expected = {
        "Test · 1280×720p · 解码未知 · 温度 ? · 不在前台",
        "Test · 1280×720p · 解码未知 · 2.0 Mbps · 温度 ? · 不在前台",
    };
    ASSERT_EQ(statusLines().size(), 2u);
    // Whether the test application counts as active depends on the platform plugin: compare
    // without the last part.
    for (size_t i = 0; i < 2; ++i)
        EXPECT_TRUE(statusLines()[i].starts_with(expected[i].substr(0, expected[i].rfind(" · 温度")))) << statusLines()[i];

    Diag::setFeedback(false);
    Diag::setFeedback(true);
    queue.advance(1);
    ASSERT_EQ(statusLines().size(), 3u);
    EXPECT_EQ(statusLines()[2], statusLines()[1]);
    Diag::setFeedback(false);
    queue.advance(2);
    EXPECT_EQ(statusLines().size(), 3u);  // the timer stopped with the mode
}

}  // namespace
}  // namespace ob::test
