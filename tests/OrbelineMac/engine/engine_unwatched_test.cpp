// The view stops asking for pictures while the engine plays a live stream (the window hidden or
// minimised, the view removed, picture in picture closed): the clock goes on, decoding keeps up
// with it, and the view, back, shows the picture of the moment at once instead of the one it
// left off at. A real engine in this process on a stream served at its own pace.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ServedStreams.h"
#include "TestMainQueue.h"
#include "engine/TSEngine.h"
#include "engine/TSOutput.h"
#include "platform/exec/Clock.h"
#include "platform/exec/MainQueue.h"
#include "platform/media/AudioSink.h"

namespace {

using ob::test::TestMainQueue;

class Unwatched : public obtest::Served {
protected:
    static void SetUpTestSuite() {
        obtest::Served::SetUpTestSuite();
        mainQueue_ = new TestMainQueue();
        ob::plat::installMainQueue(mainQueue_);
        ob::TSOutput::setSinkFactory([] { return std::make_unique<ob::plat::CaptureAudioSink>(); });
    }
    static void TearDownTestSuite() {
        ob::plat::installMainQueue(nullptr);
        delete mainQueue_;
        obtest::Served::TearDownTestSuite();
    }
    static bool runUntil(const std::function<bool()>& condition, double seconds) {
        return mainQueue_->runUntil(condition, seconds);
    }

    static inline TestMainQueue* mainQueue_ = nullptr;
};

TEST_F(Unwatched, ThePictureOfTheMomentShowsWhenTheViewComesBack) {
    auto output = ob::TSOutput::shared();
    const auto renderer = output->videoRenderer;
    const auto clock = output->synchronizer;
    // The view: asks for the picture due every 4 ms while it is shown.
    std::atomic<bool> shown{true}, stop{false};
    std::thread view([renderer, &shown, &stop] {
        while (!stop) {
            if (shown) renderer->frameForDisplay(renderer->clock()->hostNow());
            std::this_thread::sleep_for(std::chrono::milliseconds(4));
        }
    });

    ob::Channel channel;
    channel.url = url("paced/play_h264_aac.ts");
    auto engine = ob::TSEngine::make(channel, false, 0);
    bool playing = false;
    engine->setOnEvent([&](const ob::EngineEvent& event) { playing |= event.kind == ob::EngineEvent::Kind::playing; });
    engine->prepare();
    engine->play();
    EXPECT_TRUE(runUntil([&] { return playing && clock->rate() > 0; }, 20));

    // Hidden for two seconds of media: the clock goes on (the sound plays on).
    shown = false;
    const int64_t hiddenAt = clock->time();
    const auto before = renderer->displayedFrame();
    ASSERT_TRUE(before);
    EXPECT_TRUE(runUntil([&] { return clock->time() >= hiddenAt + 2 * ob::plat::kTicksPerSecond; }, 10))
        << "the clock stopped while nobody looked";

    // Back: the first picture asked for is that of the moment, not one from when the view left.
    const int64_t now = clock->hostNow();
    const auto back = renderer->frameForDisplay(now);
    ASSERT_TRUE(back);
    const int64_t late = clock->timeAt(now) - back->pts;
    EXPECT_LT(late, ob::plat::kTicksPerSecond / 2) << "the view came back to a picture " << late / 90 << " ms old";
    EXPECT_GT(back->pts, before->pts + ob::plat::kTicksPerSecond);
    shown = true;

    engine->stop();
    engine->setOnEvent({});
    stop = true;
    view.join();
    ob::TSOutput::replaceShared();
}

}  // namespace
