// The render clock and the presentation rules of the renderers, on a clock the test moves.
#include <gtest/gtest.h>

#include <algorithm>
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

// A picture that counts itself in `alive` until it is freed.
VideoFrame countedPictureAt(Ticks pts, const std::shared_ptr<std::atomic<int>>& alive) {
    AVFramePtr frame(av_frame_alloc());
    ++*alive;
    auto release = [alive](const AVFrame* picture) {
        AVFrame* owned = const_cast<AVFrame*>(picture);
        av_frame_free(&owned);
        --*alive;
    };
    return VideoFrame{std::shared_ptr<const AVFrame>(frame.release(), release), pts, 3600};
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

TEST(VideoRenderer, RunsDryOnceTheClockPassesTheLastPicture) {
    FakeHost host;
    auto clock = std::make_shared<RenderClock>(host.clock());
    VideoRenderer renderer(clock);
    std::atomic<int> dry{0};
    renderer.onRanDry([&] { ++dry; });
    for (Ticks pts : {90000, 93600}) renderer.enqueueDecoded(pictureAt(pts));
    renderer.frameForDisplay(host.now->load());
    clock->setRate(1.0, 90000);
    host.advanceMs(60);  // 95400: the second picture shows until 97200
    EXPECT_EQ(renderer.frameForDisplay(host.now->load())->pts, 93600);
    renderer.frameForDisplay(host.now->load());
    EXPECT_EQ(dry, 0);
    host.advanceMs(20);  // 97200
    EXPECT_EQ(renderer.frameForDisplay(host.now->load())->pts, 93600);
    EXPECT_EQ(dry, 1);
    // Standing, nothing is running dry.
    clock->setRate(0, 97200);
    host.advanceMs(100);
    renderer.frameForDisplay(host.now->load());
    EXPECT_EQ(dry, 1);
}

// A display redraws only when drawing would change something: the first picture, a later one
// whose time has come, or a run dry its owner listens for; never for the picture already shown.
TEST(VideoRenderer, ADisplayIsDueOnlyForANewPictureOrARunDryThatIsHeard) {
    FakeHost host;
    auto clock = std::make_shared<RenderClock>(host.clock());
    VideoRenderer renderer(clock);
    EXPECT_FALSE(renderer.displayDue(host.now->load()));
    for (Ticks pts : {90000, 93600}) renderer.enqueueDecoded(pictureAt(pts));
    EXPECT_TRUE(renderer.displayDue(host.now->load()));  // the first picture, though the clock stands
    renderer.frameForDisplay(host.now->load());
    EXPECT_FALSE(renderer.displayDue(host.now->load()));
    clock->setRate(1.0, 90000);
    host.advanceMs(20);  // 91800: the next picture is not due yet
    EXPECT_FALSE(renderer.displayDue(host.now->load()));
    host.advanceMs(20);  // 93600
    EXPECT_TRUE(renderer.displayDue(host.now->load()));
    EXPECT_EQ(renderer.frameForDisplay(host.now->load())->pts, 93600);
    host.advanceMs(100);  // past the last picture's end, with nobody listening for a run dry
    EXPECT_FALSE(renderer.displayDue(host.now->load()));
    std::atomic<int> dry{0};
    renderer.onRanDry([&] { ++dry; });
    EXPECT_TRUE(renderer.displayDue(host.now->load()));
    renderer.frameForDisplay(host.now->load());
    EXPECT_EQ(dry, 1);
    clock->setRate(0, 105000);  // paused: nothing runs dry
    EXPECT_FALSE(renderer.displayDue(host.now->load()));
}

// Pictures handed over due at once (the system player's) pile up while no display takes them:
// past a few, each one a later due picture would pass over goes at once, as a drop; the first
// picture and those not yet due stay.
TEST(VideoRenderer, DuePicturesNobodyTakesStayFew) {
    FakeHost host;
    auto clock = std::make_shared<RenderClock>(host.clock());
    clock->setRate(1.0, 90000);
    VideoRenderer renderer(clock);
    host.advanceMs(1000);  // 180000
    for (Ticks pts = 100000; pts < 100000 + 20 * 3600; pts += 3600) renderer.enqueueDecoded(pictureAt(pts));
    EXPECT_EQ(renderer.metrics().dropped, 12);
    EXPECT_EQ(renderer.frameForDisplay(host.now->load())->pts, 100000);  // the first picture stayed
    EXPECT_EQ(renderer.frameForDisplay(host.now->load())->pts, 100000 + 19 * 3600);
    // Pictures not due yet are kept, however many.
    const int64_t dropped = renderer.metrics().dropped;
    for (Ticks pts = 400000; pts < 400000 + 20 * 3600; pts += 3600) renderer.enqueueDecoded(pictureAt(pts));
    EXPECT_EQ(renderer.metrics().dropped, dropped);
    host.advanceMs(1000);  // 270000: still none of them is due
    EXPECT_EQ(renderer.frameForDisplay(host.now->load())->pts, 100000 + 19 * 3600);
    host.advanceMs(10000);
    EXPECT_EQ(renderer.frameForDisplay(host.now->load())->pts, 400000 + 19 * 3600);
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
    capture->onCapture = [firstHeardNs](std::span<const int16_t> block, int64_t hostNs) {
        // The block is what played in the period that ended at hostNs.
        int64_t none = 0;
        firstHeardNs->compare_exchange_strong(none, hostNs - int64_t(block.size() / 2) * 1'000'000'000 / 48000);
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

namespace {

// A sound server the test plays by hand: it reports the latency the test gives it and keeps
// what is written and every rate correction asked for.
class ScriptedSink final : public AudioSink {
public:
    MediaStatus open(int, int) override { return std::nullopt; }
    void setCorked(bool) override {}
    void flush() override {}
    int64_t latencyNs() const override { return latencyNs_; }
    void setRateAdjust(double ratio) override { ratios.push_back(ratio); }
    void write(std::span<const int16_t> samples) override { written.insert(written.end(), samples.begin(), samples.end()); }
    int64_t latencyNs_ = 0;
    std::vector<int16_t> written;
    std::vector<double> ratios;
};

struct DriftCase {
    const char* name;
    int64_t errorFromStep;  // from this 10 ms step on the latency reads wrong by errorMs
    int64_t errorSteps;     // for this many steps
    int64_t errorMs;
    bool cut;               // the sound jumps ahead
    bool adjusted;          // a rate correction other than 1 was asked for
};

class AudioDrift : public testing::TestWithParam<DriftCase> {};

}  // namespace

// The renderer follows the drift the latency readings agree on: one wild reading changes
// nothing, a lasting small offset is trimmed by the rate, a lasting large one realigns.
TEST_P(AudioDrift, ActsOnTheReadingsNotOnOne) {
    FakeHost host;
    auto clock = std::make_shared<RenderClock>(host.clock());
    auto owned = std::make_unique<ScriptedSink>();
    ScriptedSink* sink = owned.get();
    AudioRenderer renderer(clock, std::move(owned));
    renderer.setMuted(false);
    // Four seconds of stereo PCM from 1 s on; each frame holds its own number.
    for (int chunk = 0; chunk < 200; ++chunk) {
        PcmChunk pcm{90000 + Ticks(chunk) * 1800, 48000, 2, {}};
        for (int frame = 0; frame < 960; ++frame) {
            const auto number = int16_t((chunk * 960 + frame) % 30000);
            pcm.samples.insert(pcm.samples.end(), {number, number});
        }
        renderer.enqueue(std::move(pcm));
    }
    clock->setRate(1.0, 90000);
    // The server starts with 300 ms of room and then takes 10 ms every 10 ms.
    int64_t writtenNs = 0;
    const DriftCase& scene = GetParam();
    for (int64_t step = 0; step < 250; ++step) {
        if (step > 0) host.advanceMs(10);
        const bool wrong = step >= scene.errorFromStep && step < scene.errorFromStep + scene.errorSteps;
        sink->latencyNs_ = std::max<int64_t>(writtenNs - step * 10'000'000, 0) + (wrong ? scene.errorMs * 1'000'000 : 0);
        const size_t before = sink->written.size();
        sink->onWritable((step == 0 ? 14400 : 480) * 4);
        writtenNs += int64_t(sink->written.size() - before) / 2 * 1'000'000'000 / 48000;
    }
    bool cut = false;
    for (size_t i = 2; i < sink->written.size(); i += 2)
        cut = cut || sink->written[i] != int16_t((sink->written[i - 2] + 1) % 30000);
    EXPECT_EQ(cut, scene.cut);
    const bool adjusted = std::any_of(sink->ratios.begin(), sink->ratios.end(), [](double r) { return r != 1.0; });
    EXPECT_EQ(adjusted, scene.adjusted);
}

INSTANTIATE_TEST_SUITE_P(Readings, AudioDrift,
                         testing::Values(DriftCase{"steady", 0, 0, 0, false, false},
                                         DriftCase{"oneWildReading", 100, 1, 60, false, false},
                                         DriftCase{"twoWildReadings", 100, 2, -80, false, false},
                                         DriftCase{"lastingSmallOffset", 100, 150, 20, false, true},
                                         DriftCase{"lastingLargeOffset", 100, 150, 60, true, false}),
                         [](const testing::TestParamInfo<DriftCase>& info) { return std::string(info.param.name); });

// A stall: the sound runs dry, the clock stands where it ended, and once it runs again the
// sound goes on from the next sample even though the sink's first request comes late.
TEST(AudioRenderer, RunsDryAndGoesOnFromTheNextSampleAfterAStall) {
    FakeHost host;
    auto clock = std::make_shared<RenderClock>(host.clock());
    auto owned = std::make_unique<ScriptedSink>();
    ScriptedSink* sink = owned.get();
    AudioRenderer renderer(clock, std::move(owned));
    renderer.setMuted(false);
    std::atomic<int> dry{0};
    renderer.onRanDry([&] { ++dry; });
    // 200 ms of stereo PCM per part; each frame holds its own number.
    auto enqueuePart = [&](int part) {
        for (int chunk = part * 10; chunk < part * 10 + 10; ++chunk) {
            PcmChunk pcm{90000 + Ticks(chunk) * 1800, 48000, 2, {}};
            for (int frame = 0; frame < 960; ++frame) {
                const auto number = int16_t(chunk * 960 + frame);
                pcm.samples.insert(pcm.samples.end(), {number, number});
            }
            renderer.enqueue(std::move(pcm));
        }
    };
    enqueuePart(0);
    clock->setRate(1.0, 90000);
    int64_t writtenNs = 0, heardNs = 0;
    auto request = [&](size_t frames) {
        sink->latencyNs_ = std::max<int64_t>(writtenNs - heardNs, 0);
        const size_t before = sink->written.size();
        sink->onWritable(frames * 4);
        writtenNs += int64_t(sink->written.size() - before) / 2 * 1'000'000'000 / 48000;
    };
    request(14400);  // room for 300 ms: the whole part goes in
    for (int step = 1; step < 20; ++step) {
        host.advanceMs(10);
        heardNs += 10'000'000;
        request(480);
    }
    EXPECT_EQ(dry, 0) << "written to the end but not yet heard";
    host.advanceMs(10);
    heardNs += 10'000'000;
    request(480);
    EXPECT_EQ(dry, 1);

    // The owner stops the clock where the sound ended; more arrives; the clock runs again and
    // the sink's first request comes 15 ms later.
    clock->setRate(0, 108000);
    enqueuePart(1);
    host.advanceMs(3000);
    clock->setRate(1.0, 108000);
    host.advanceMs(15);
    request(14400);
    ASSERT_EQ(sink->written.size(), size_t(2 * 19200));
    for (size_t i = 2; i < sink->written.size(); i += 2) ASSERT_EQ(sink->written[i], int16_t(sink->written[i - 2] + 1)) << i;
}

// Nobody asks for pictures (a hidden or minimised window, a closed picture in picture) while
// they are handed on at the clock's pace, as the system player and the deinterlacer do: those
// the clock passed go at once instead of piling up (and keeping the deinterlacer's pool dry),
// those ahead of it stay, and the display, back, shows the newest at once.
TEST(VideoRenderer, PicturesNobodyTakesGoAsTheClockPassesThem) {
    FakeHost host;
    auto clock = std::make_shared<RenderClock>(host.clock());
    auto alive = std::make_shared<std::atomic<int>>(0);
    {
        VideoRenderer renderer(clock);
        renderer.enqueueDecoded(countedPictureAt(90000, alive));
        ASSERT_EQ(renderer.frameForDisplay(host.now->load())->pts, 90000);
        clock->setRate(1.0, 90000);
        // A minute at 25 pictures a second, each due as it comes.
        Ticks pts = 90000;
        int most = 0;
        for (int i = 0; i < 1500; ++i) {
            host.advanceMs(40);
            pts += 3600;
            renderer.enqueueDecoded(countedPictureAt(pts, alive));
            most = std::max(most, alive->load());
        }
        EXPECT_LE(most, 3) << "pictures nobody took piled up";  // the one shown, the one due, the next
        // Pictures ahead of the clock wait for their time.
        for (int i = 1; i <= 5; ++i) renderer.enqueueDecoded(countedPictureAt(pts + i * 3600, alive));
        EXPECT_EQ(alive->load(), 1 + 1 + 5);
        const auto back = renderer.frameForDisplay(host.now->load());
        ASSERT_TRUE(back);
        EXPECT_EQ(back->pts, pts);
        EXPECT_EQ(renderer.metrics().dropped, 1499);
        host.advanceMs(40);
        EXPECT_EQ(renderer.frameForDisplay(host.now->load())->pts, pts + 3600);
    }
    EXPECT_EQ(alive->load(), 0);
}

// Never shown at all (the view hidden from the start): the first picture still waits to be
// the first shown, and only the newest due besides it is kept.
TEST(VideoRenderer, TheFirstPictureWaitsForAViewThatNeverAsked) {
    FakeHost host;
    auto clock = std::make_shared<RenderClock>(host.clock());
    VideoRenderer renderer(clock);
    clock->setRate(1.0, 90000);
    for (Ticks pts = 90000; pts <= 90000 + 100 * 3600; pts += 3600) {
        renderer.enqueueDecoded(pictureAt(pts));
        host.advanceMs(40);
    }
    EXPECT_EQ(renderer.frameForDisplay(host.now->load())->pts, 90000);
    EXPECT_EQ(renderer.frameForDisplay(host.now->load())->pts, 90000 + 100 * 3600);
    EXPECT_EQ(renderer.metrics().dropped, 99);
}
