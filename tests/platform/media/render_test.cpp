// The render clock and the presentation rules of the renderers, on a clock the test moves.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/media/AudioRenderer.h"
#include "platform/media/RenderClock.h"
#include "platform/media/VideoRenderer.h"

extern "C" {
#include <libavutil/frame.h>
}

using namespace ob::plat;

namespace {

struct FakeHost {
    std::shared_ptr<std::atomic<int64_t>> now = std::make_shared<std::atomic<int64_t>>(1'000'000'000);
    RenderClock::HostClock clock() const {
        return [now = now] { return now->load(); };
    }
    void advanceMs(int64_t ms) { *now += ms * 1'000'000; }
};

VideoFrame pictureAt(Ticks pts) {
    AVFramePtr frame(av_frame_alloc());
    frame->pts = pts;
    return VideoFrame{std::shared_ptr<const AVFrame>(frame.release(), AVFrameDeleter{}), pts, 3600};
}

}  // namespace

TEST(RenderClock, RateAndTimeMoveTogether) {
    FakeHost host;
    RenderClock clock(host.clock());
    EXPECT_EQ(clock.time(), 0);
    clock.setRate(1.0, 90000);
    host.advanceMs(500);
    EXPECT_EQ(clock.time(), 135000);
    clock.setRate(0);
    host.advanceMs(500);
    EXPECT_EQ(clock.time(), 135000);
    clock.setRate(0.92);
    host.advanceMs(1000);
    EXPECT_EQ(clock.time(), 135000 + 82800);
}

TEST(VideoRenderer, FirstPictureAtRateZeroThenNewestDue) {
    FakeHost host;
    auto clock = std::make_shared<RenderClock>(host.clock());
    VideoRenderer renderer(clock);
    int readyChanges = 0;
    renderer.onReadyForDisplayChanged([&] { ++readyChanges; });
    for (Ticks pts : {90000, 93600, 97200, 100800}) renderer.enqueueDecoded(pictureAt(pts));

    // The clock stands: the first picture shows anyway, and only it.
    auto shown = renderer.frameForDisplay(host.now->load());
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->pts, 90000);
    EXPECT_TRUE(renderer.readyForDisplay());
    EXPECT_EQ(renderer.frameForDisplay(host.now->load())->pts, 90000);

    // Running, 100 ms in: 97200 is due, 93600 was passed over and counts as dropped.
    clock->setRate(1.0, 90000);
    host.advanceMs(100);
    EXPECT_EQ(renderer.frameForDisplay(host.now->load())->pts, 97200);
    EXPECT_EQ(renderer.metrics().dropped, 1);
    EXPECT_EQ(renderer.metrics().total, 2);

    renderer.flushAndRemoveImage();
    EXPECT_FALSE(renderer.readyForDisplay());
    EXPECT_FALSE(renderer.displayedFrame());
    EXPECT_EQ(readyChanges, 2);
}

TEST(AudioRenderer, CaptureGetsThePcmFromTheClockTimeOn) {
    // The clock stands until the sink hears its first sound and then runs with the sink, so the
    // start the renderer picks does not depend on how soon its thread gets to run.
    auto firstHeardNs = std::make_shared<std::atomic<int64_t>>(0);
    auto clock = std::make_shared<RenderClock>([firstHeardNs] {
        const int64_t first = firstHeardNs->load();
        return 1'000'000'000 + (first != 0 ? monotonicNs() - first : 0);
    });
    auto sink = std::make_unique<CaptureAudioSink>();
    CaptureAudioSink* capture = sink.get();
    capture->onCapture = [firstHeardNs](std::span<const int16_t>, int64_t hostNs) {
        int64_t none = 0;
        firstHeardNs->compare_exchange_strong(none, hostNs);
    };
    AudioRenderer renderer(clock, std::move(sink));
    renderer.setMuted(false);
    std::vector<int16_t> all;
    for (int i = 0; i < 50; ++i) {
        PcmChunk chunk{90000 + Ticks(i) * 1920, 48000, 2, {}};
        for (int s = 0; s < 2048; ++s) chunk.samples.push_back(int16_t(i * 2048 + s));
        all.insert(all.end(), chunk.samples.begin(), chunk.samples.end());
        renderer.enqueue(std::move(chunk));
    }
    // Start 10 ms into the second chunk: the first 1.5 chunks are never heard.
    clock->setRate(1.0, 90000 + 1920 + 900);
    while (!renderer.idle()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto pcm = capture->pcm();
    ASSERT_FALSE(pcm.empty());
    const auto start = std::search(all.begin(), all.end(), pcm.begin(), pcm.begin() + 64);
    ASSERT_NE(start, all.end());
    const auto offsetFrames = (start - all.begin()) / 2;
    EXPECT_NEAR(double(offsetFrames), 1024 + 480, 48 * 5);  // within 5 ms of the clock time
    EXPECT_TRUE(std::equal(pcm.begin(), pcm.end(), start));
    EXPECT_EQ(size_t(all.end() - start), pcm.size());
}
