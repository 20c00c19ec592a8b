// The view stops asking for pictures while the engine plays a live stream (the window hidden or
// minimised, the view removed, picture in picture closed): the clock goes on, decoding goes on
// without the view, the pictures the clock passed are let go, and the view, back, shows the
// newest picture that is due at once instead of the one it left off at. A real engine in this
// process on a stream served at its own pace.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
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

// The served stream has 25 pictures a second.
constexpr int64_t kPictureTicks = ob::plat::kTicksPerSecond / 25;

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
    // The view: asks for the picture due every 4 ms while it is shown. Hidden under its lock, it
    // has no call under way either.
    std::mutex viewLock;
    bool shown = true;
    std::atomic<bool> stop{false};
    std::thread view([renderer, &viewLock, &shown, &stop] {
        while (!stop) {
            {
                std::lock_guard guard(viewLock);
                if (shown) renderer->frameForDisplay(renderer->clock()->hostNow());
            }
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
    {
        std::lock_guard guard(viewLock);
        shown = false;
    }
    const int64_t hiddenAt = clock->time();
    const auto before = renderer->displayedFrame();
    ASSERT_TRUE(before);
    const int64_t droppedBefore = renderer->metrics().dropped;
    EXPECT_TRUE(runUntil([&] { return clock->time() >= hiddenAt + 2 * ob::plat::kTicksPerSecond; }, 10))
        << "the clock stopped while nobody looked";
    // Meanwhile the renderer decodes on and lets go of each picture once the next one is due too:
    // those two seconds of pictures. How soon it gets through them is the machine's (a loaded
    // machine under a sanitizer left it seconds behind the clock); that it does, with nobody
    // asking, is the renderer's.
    const int64_t passed = 2 * ob::plat::kTicksPerSecond / kPictureTicks;
    EXPECT_TRUE(runUntil([&] { return renderer->metrics().dropped - droppedBefore >= passed; }, 60))
        << "the renderer let go of " << renderer->metrics().dropped - droppedBefore << " of the " << passed
        << " pictures the clock passed while nobody looked";

    // Back: the first picture asked for is the newest due, later than every picture let go, not
    // one from when the view left.
    const int64_t now = clock->hostNow();
    const auto back = renderer->frameForDisplay(now);
    ASSERT_TRUE(back);
    EXPECT_GE(back->pts, before->pts + passed * kPictureTicks)
        << "the view came back to a picture " << (back->pts - before->pts) / 90 << " ms after the one it left at, "
        << (clock->timeAt(now) - back->pts) / 90 << " ms old";
    {
        std::lock_guard guard(viewLock);
        shown = true;
    }

    engine->stop();
    engine->setOnEvent({});
    stop = true;
    view.join();
    ob::TSOutput::replaceShared();
}

}  // namespace
