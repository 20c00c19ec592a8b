// The deinterlacer's pacing and life on a clock the test moves: every field of every frame but
// the last shows at rate 0, late work is dropped at a running clock, a flush leaves nothing of
// the earlier run, a decoder that cannot keep up skips ahead to a keyframe, and stopping or
// dropping it mid-work stays silent under the sanitizers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "InterlacedStreams.h"
#include "engine/Deinterlacer.h"
#include "engine/GPU.h"
#include "GpuRequired.h"
#include "orbeline/ffi.h"
#include "session_samples.h"
#include "test_support.h"

namespace {

using namespace ob;
using plat::Ticks;

// The stream's video samples as the engine hands them on (the core demuxes).
std::vector<plat::VideoSample> demux(const std::filesystem::path& file) {
    std::vector<plat::VideoSample> samples;
    SessionHandle* session = ffi_session_new(1);  // a transport-stream demuxer
    testsupport::SessionVideoFormats formats;
    testsupport::drive_session(session, testsupport::read_file(file), [&](const SessionFrameRecord& frame) {
        if (frame.kind != 1) return;
        if (auto sample = formats.sample(session, frame)) samples.push_back(std::move(*sample));
    });
    ffi_session_free(session);
    return samples;
}

// A host clock the test sets; the render clock's media time follows it at its rate.
struct TestClock {
    std::shared_ptr<std::atomic<int64_t>> hostNs = std::make_shared<std::atomic<int64_t>>(1'000'000'000);
    std::shared_ptr<plat::RenderClock> clock =
        std::make_shared<plat::RenderClock>([host = hostNs] { return host->load(); });
};

// Waits for a condition, kicking the deinterlacer so that it looks at the clock again; the
// deadline only guards against a fault, it paces nothing.
template <class F>
bool waitFor(const std::shared_ptr<Deinterlacer>& deinterlacer, F condition, double seconds = 30) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (deinterlacer) deinterlacer->kick();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Drops the test's reference and waits until the deinterlacer's queued work ran out and it went:
// nothing of it may still run when the process ends and the GL driver is torn down.
void settle(std::shared_ptr<Deinterlacer>& deinterlacer) {
    std::weak_ptr<Deinterlacer> weak = deinterlacer;
    deinterlacer.reset();
    EXPECT_TRUE(waitFor(nullptr, [&] { return weak.expired(); }));
}

class DeinterlacerTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        const auto tff = obtest::interlacedStream("pacing_tff.ts", obtest::testPicture("176x144"), obtest::FieldOrder::top, 1);
        const auto later = obtest::interlacedStream("pacing_later.ts", obtest::scrollingBars("176x144"),
                                                    obtest::FieldOrder::bottom, 1, "-output_ts_offset 100");
        first_ = new std::vector<plat::VideoSample>(demux(tff));
        second_ = new std::vector<plat::VideoSample>(demux(later));
        const auto longer = obtest::interlacedStream("pacing_long.ts", obtest::testPicture("176x144"), obtest::FieldOrder::top, 6);
        long_ = new std::vector<plat::VideoSample>(demux(longer));
    }
    static void TearDownTestSuite() {
        delete first_;
        delete second_;
        delete long_;
    }
    void SetUp() override {
        ORBELINE_REQUIRE_GPU("the GPU step cannot run");
        ASSERT_GE(first_->size(), 20u);
        ASSERT_GE(second_->size(), 20u);
        renderer_ = std::make_shared<plat::VideoRenderer>(clock_.clock);
        renderer_->onPresented([this](const plat::VideoFrame& frame, int64_t) {
            std::lock_guard guard(lock_);
            presented_.push_back(frame.pts);
        });
    }
    std::vector<Ticks> presented() {
        std::lock_guard guard(lock_);
        return presented_;
    }
    static Ticks firstPts(const std::vector<plat::VideoSample>& samples) {
        Ticks first = INT64_MAX;
        for (const auto& sample : samples) first = std::min(first, sample.pts);
        return first;
    }
    // At rate 0, moves the clock over every field time from `from` and presents what is due,
    // until `count` pictures were presented.
    bool presentFields(const std::shared_ptr<Deinterlacer>& deinterlacer, Ticks from, size_t count) {
        Ticks t = from;
        return waitFor(deinterlacer, [&] {
            clock_.clock->setRate(0, t);
            if (renderer_->frameForDisplay(clock_.clock->hostNow())) {
                const auto shown = presented();
                if (!shown.empty() && shown.back() >= t) t += 1800;
            }
            return presented().size() >= count;
        });
    }

    static inline std::vector<plat::VideoSample>* first_ = nullptr;
    static inline std::vector<plat::VideoSample>* second_ = nullptr;
    static inline std::vector<plat::VideoSample>* long_ = nullptr;
    TestClock clock_;
    std::shared_ptr<plat::VideoRenderer> renderer_;
    std::mutex lock_;
    std::vector<Ticks> presented_;
};

// The decoder holds back as many pictures as the stream may reorder (two here) until more input
// comes; the last frame itself never shows, as its successor never comes.
constexpr size_t kHeldBack = 2;

TEST_F(DeinterlacerTest, AtRateZeroEveryFieldButTheLastFrameShows) {
    auto deinterlacer = Deinterlacer::make(renderer_, clock_.clock, true);
    std::atomic<int> firstFrames{0};
    deinterlacer->onFirstFrame = [&] { ++firstFrames; };
    const Ticks p0 = firstPts(*first_);
    clock_.clock->setRate(0, p0);
    for (const auto& sample : *first_) deinterlacer->enqueue(sample);
    const size_t expected = 2 * (first_->size() - 1);
    ASSERT_TRUE(presentFields(deinterlacer, p0, expected - 2 * kHeldBack)) << presented().size() << " of " << expected;
    const auto shown = presented();
    ASSERT_LE(shown.size(), expected);
    for (size_t k = 0; k < shown.size(); ++k) ASSERT_EQ(shown[k], p0 + Ticks(k) * 1800) << "field " << k;
    EXPECT_EQ(firstFrames.load(), 1);
    deinterlacer->stop();
    settle(deinterlacer);
}

// At the end of the input the decoder gives up what it holds, and the last frame, which has no
// successor, shows with itself as the next frame: every field shows, in order. A last frame
// that comes after its time (the clock ran on past the end on a busy machine) still shows.
TEST_F(DeinterlacerTest, AtTheEndEveryFieldShowsTheLastFrameToo) {
    for (const bool late : {false, true}) {
        SCOPED_TRACE(late ? "late" : "in time");
        {
            std::lock_guard guard(lock_);
            presented_.clear();
        }
        renderer_->flushAndRemoveImage();
        auto deinterlacer = Deinterlacer::make(renderer_, clock_.clock, true);
        const Ticks p0 = firstPts(*first_);
        Ticks last = p0;
        for (const auto& sample : *first_) last = std::max(last, sample.pts);
        if (late) clock_.clock->setRate(1.0, last + 90000);
        else clock_.clock->setRate(0, p0);
        for (const auto& sample : *first_) deinterlacer->enqueue(sample);
        deinterlacer->finish();
        const size_t expected = 2 * first_->size();
        if (late) {
            ASSERT_TRUE(waitFor(deinterlacer, [&] {
                renderer_->frameForDisplay(clock_.clock->hostNow());
                return deinterlacer->finished() && renderer_->idle();
            }));
            const auto shown = presented();
            ASSERT_FALSE(shown.empty());
            EXPECT_EQ(shown.back(), last + 1800) << "the last frame's second field";
        } else {
            ASSERT_TRUE(presentFields(deinterlacer, p0, expected)) << presented().size() << " of " << expected;
            const auto shown = presented();
            ASSERT_EQ(shown.size(), expected);
            for (size_t k = 0; k < shown.size(); ++k) ASSERT_EQ(shown[k], p0 + Ticks(k) * 1800) << "field " << k;
            EXPECT_TRUE(waitFor(deinterlacer, [&] { return deinterlacer->finished(); }));
        }
        deinterlacer->stop();
        settle(deinterlacer);
    }
}

TEST_F(DeinterlacerTest, LateWorkIsDroppedBeforeTheGPU) {
    auto deinterlacer = Deinterlacer::make(renderer_, clock_.clock, true);
    // The clock runs far past every frame.
    clock_.clock->setRate(1.0, firstPts(*first_) + 100 * plat::kTicksPerSecond);
    for (const auto& sample : *first_) deinterlacer->enqueue(sample);
    // Counters are published once a second.
    ASSERT_TRUE(waitFor(deinterlacer, [&] {
        const auto d = deinterlacer->diagnostics();
        return d.decoded >= int64_t(first_->size() - 1 - kHeldBack) && d.late >= 2;
    }));
    const auto d = deinterlacer->diagnostics();
    EXPECT_EQ(d.shown, 0);
    EXPECT_EQ(d.late % 2, 0);
    EXPECT_FALSE(renderer_->frameForDisplay(clock_.clock->hostNow()));
    deinterlacer->stop();
    settle(deinterlacer);
}

TEST_F(DeinterlacerTest, AFlushWithDecodesInFlightLeavesNothingOfTheEarlierRun) {
    auto deinterlacer = Deinterlacer::make(renderer_, clock_.clock, true);
    const Ticks later = firstPts(*second_);
    clock_.clock->setRate(0, firstPts(*first_));
    for (const auto& sample : *first_) deinterlacer->enqueue(sample);
    deinterlacer->flush();
    for (const auto& sample : *second_) deinterlacer->enqueue(sample);
    const size_t expected = 2 * (second_->size() - 1 - kHeldBack);
    ASSERT_TRUE(presentFields(deinterlacer, later, expected))
        << presented().size() << " of " << expected << ", first at " << (presented().empty() ? -1 : presented().front())
        << " for " << later << ", decoded " << deinterlacer->diagnostics().decoded;
    for (const Ticks pts : presented()) EXPECT_GE(pts, later) << "a picture of the run before the flush";
    EXPECT_EQ(presented().front(), later);
    deinterlacer->stop();
    settle(deinterlacer);
}

TEST_F(DeinterlacerTest, ADecoderThatCannotKeepUpSkipsToAKeyframe) {
    const auto& samples = *long_;
    const Ticks p0 = firstPts(samples);
    // The keyframe to land on: the last one at or before the clock once it has run ahead.
    size_t landing = samples.size();
    for (size_t i = 0; i < samples.size(); ++i)
        if (samples[i].sync && samples[i].pts >= p0 + 3 * plat::kTicksPerSecond) {
            landing = i;
            break;
        }
    ASSERT_LT(landing, samples.size()) << "no keyframe three seconds in";
    const Ticks key = samples[landing].pts;

    auto deinterlacer = Deinterlacer::make(renderer_, clock_.clock, true);
    // The clock runs but stands at the first frame: once 24 fields are queued ahead nothing more is
    // decoded while six seconds of samples wait, which the deinterlacer takes for a decoder that
    // cannot keep up after three slow seconds.
    clock_.clock->setRate(1.0, p0);
    for (const auto& sample : samples) deinterlacer->enqueue(sample);
    ASSERT_TRUE(waitFor(deinterlacer, [&] { return renderer_->frameForDisplay(clock_.clock->hostNow()).has_value(); }));
    ASSERT_TRUE(waitFor(deinterlacer, [&] { return deinterlacer->diagnostics().slow; }));
    const auto before = deinterlacer->diagnostics();
    EXPECT_EQ(before.jumps, 0);
    EXPECT_EQ(presented(), std::vector<Ticks>{p0});

    // The clock is now just past the keyframe, far beyond everything decoded. The view shows at
    // once the newest picture that was due and lets the older ones go; the deinterlacer jumps to
    // the keyframe, drops the frames it still holds from before as late, and goes on from there.
    clock_.clock->setRate(1.0, key + 1);
    renderer_->frameForDisplay(clock_.clock->hostNow());
    Ticks t = key + 1;
    auto fromKey = [&] {
        const auto shown = presented();
        return std::count_if(shown.begin(), shown.end(), [&](Ticks pts) { return pts >= key; });
    };
    ASSERT_TRUE(waitFor(deinterlacer, [&] {
        clock_.clock->setRate(1.0, t);
        renderer_->frameForDisplay(clock_.clock->hostNow());
        const auto shown = presented();
        if (shown.back() >= key && shown.back() + 1800 > t) t = shown.back() + 1800;
        return fromKey() >= 12;
    })) << [&] {
        std::string text = "key " + std::to_string(key) + ":";
        for (const Ticks pts : presented()) text += " " + std::to_string(pts);
        return text;
    }();
    // Only pictures queued before the jump, then the keyframe's fields and its successors in order.
    const auto shown = presented();
    size_t k = 1;
    while (k < shown.size() && shown[k] < key) {
        EXPECT_LT(shown[k], p0 + plat::kTicksPerSecond) << "a picture of a skipped sample";
        ++k;
    }
    for (Ticks expected = key; k < shown.size(); ++k, expected += 1800)
        ASSERT_EQ(shown[k], expected) << "picture " << k;

    // Counters are published once a second.
    ASSERT_TRUE(waitFor(deinterlacer, [&] { return deinterlacer->diagnostics().jumps > 0; }));
    const auto after = deinterlacer->diagnostics();
    EXPECT_EQ(after.jumps, 1);
    // From the first sample not yet handed to the decoder up to the keyframe: everything the
    // fields queued ahead could not take, and nothing at or after the keyframe.
    EXPECT_LE(after.jumped, int64_t(landing));
    EXPECT_GE(after.jumped, int64_t(landing) - 40);
    // Late: the frames held from before the jump (decoding, waiting for reordering, or held back
    // by the decoder), never the skipped samples themselves.
    EXPECT_GE(after.late, 2);
    EXPECT_LE(after.late, 2 * (6 + 4 + int64_t(kHeldBack) + 1));
    deinterlacer->stop();
    settle(deinterlacer);
}

// Nobody displays while media time passes (a hidden or minimised window): the renderer lets the
// pictures the clock passed go, so the pool's 40 output buffers never all wait there, the
// deinterlacer goes on making fields, and the display, back, gets the picture of the moment.
// The clock moves in steps and stands between them, so that nothing comes late however slowly
// a busy machine decodes: every field is made, in order.
TEST_F(DeinterlacerTest, UnwatchedFieldsKeepComingAndThePoolNeverRunsDry) {
    const auto& samples = *long_;
    const Ticks p0 = firstPts(samples);
    auto deinterlacer = Deinterlacer::make(renderer_, clock_.clock, true);
    clock_.clock->setRate(0, p0);
    for (const auto& sample : samples) deinterlacer->enqueue(sample);
    ASSERT_TRUE(waitFor(deinterlacer, [&] { return renderer_->frameForDisplay(clock_.clock->hostNow()).has_value(); }));
    // Shown once, then nobody asks for three seconds: 150 field times, more than the pool holds.
    constexpr Ticks kField = 1800, kStep = 8 * kField;
    Ticks t = p0;
    while (t < p0 + 3 * plat::kTicksPerSecond) {
        t += kStep;
        clock_.clock->setRate(0, t);
        // Every field after the first one shown, up to t, was handed over, and the renderer let
        // all of them go but the newest.
        const int64_t passed = (t - p0) / kField - 1;
        ASSERT_TRUE(waitFor(deinterlacer, [&] { return renderer_->metrics().dropped >= passed; }))
            << "at " << (t - p0) / 90 << " ms, let go " << renderer_->metrics().dropped << " of " << passed
            << " passed fields; made " << deinterlacer->diagnostics().shown;
    }
    const auto back = renderer_->frameForDisplay(clock_.clock->hostNow());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->pts, t) << "the display came back to a picture " << (t - back->pts) / 90 << " ms old";
    EXPECT_EQ(presented(), (std::vector<Ticks>{p0, t}));
    deinterlacer->stop();
    settle(deinterlacer);
}

TEST_F(DeinterlacerTest, StoppingOrDroppingItMidWorkIsSilent) {
    for (int round = 0; round < 3; ++round) {
        auto deinterlacer = Deinterlacer::make(renderer_, clock_.clock, true);
        std::atomic<bool> failed{false};
        deinterlacer->onError = [&](const std::string&) { failed = true; };
        clock_.clock->setRate(0, firstPts(*first_));
        for (const auto& sample : *first_) deinterlacer->enqueue(sample);
        if (round == 1) {
            // Stopped while its first GPU passes run.
            ASSERT_TRUE(waitFor(deinterlacer, [&] { return !renderer_->idle() || deinterlacer->diagnostics().decoded > 0 ||
                                                          renderer_->frameForDisplay(clock_.clock->hostNow()); }));
        }
        if (round != 2) deinterlacer->stop();
        // A new output's deinterlacer takes over at once; the old one is dropped with work queued.
        auto next = Deinterlacer::make(std::make_shared<plat::VideoRenderer>(clock_.clock), clock_.clock, true);
        next->enqueue(second_->front());
        next->stop();
        settle(deinterlacer);
        settle(next);
        EXPECT_FALSE(failed.load());
    }
}

TEST_F(DeinterlacerTest, CorruptAndLostSamplesAreCountedAndPlaybackGoesOn) {
    auto deinterlacer = Deinterlacer::make(renderer_, clock_.clock, true);
    const Ticks p0 = firstPts(*first_);
    size_t lost = 0;
    for (size_t i = 0; i < first_->size(); ++i) {
        plat::VideoSample sample = (*first_)[i];
        if (i == 7) {
            ++lost;  // a lost frame: a gap the reorder list waits on until it holds five
            continue;
        }
        if (i == 12 || i == 16) {
            // Garbage in the middle of the slice data.
            auto bytes = std::make_shared<plat::Bytes>(*sample.data);
            for (size_t at = bytes->size() / 3; at < bytes->size() * 2 / 3; at += 7) (*bytes)[at] ^= 0x5A;
            sample.data = bytes;
        }
        deinterlacer->enqueue(sample);
    }
    // At rate 0 with the clock past every frame nothing is late and nothing waits for the clock:
    // every output reaches the renderer, which shows the newest and counts the rest as skipped.
    clock_.clock->setRate(0, p0 + 100 * plat::kTicksPerSecond);
    const size_t enqueued = first_->size() - lost;
    const int64_t least = int64_t(2 * (enqueued - 1 - kHeldBack)) - 4;
    EXPECT_TRUE(waitFor(deinterlacer, [&] {
        renderer_->frameForDisplay(clock_.clock->hostNow());
        const auto metrics = renderer_->metrics();
        return metrics.total + metrics.dropped >= least;
    })) << renderer_->metrics().total + renderer_->metrics().dropped << " of at least " << least;
    // The counters are published once a second.
    EXPECT_TRUE(waitFor(deinterlacer, [&] { return deinterlacer->diagnostics().errors > 0; }));
    deinterlacer->stop();
    settle(deinterlacer);
}

TEST_F(DeinterlacerTest, ADecoderThatCannotBeMadeStopsWithItsStatus) {
    // Without a VAAPI device the hardware path has no decoder at all. Whether there is one is
    // asked of the machine (a render node to open), not of the product's probe.
    std::error_code noFolder;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", noFolder))
        if (entry.path().filename().string().rfind("renderD", 0) == 0) GTEST_SKIP() << "this machine has a render node";
    ASSERT_NE(plat::probeHardware(*first_->front().format).kind, plat::HardwareProbe::hardware)
        << "the hardware probe answers hardware on a machine with no render node";
    auto deinterlacer = Deinterlacer::make(renderer_, clock_.clock, false);
    std::mutex lock;
    std::vector<std::string> errors;
    deinterlacer->onError = [&](const std::string& message) {
        std::lock_guard guard(lock);
        errors.push_back(message);
    };
    for (const auto& sample : *first_) deinterlacer->enqueue(sample);
    ASSERT_TRUE(waitFor(deinterlacer, [&] {
        std::lock_guard guard(lock);
        return !errors.empty();
    }));
    deinterlacer->kick();
    settle(deinterlacer);
    std::lock_guard guard(lock);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors.front(), "解码会话不可用（" + std::to_string(plat::decode::kNoDecoder) + "）");
}

TEST(DeinterlacerSamples, IdrSlicesAreFoundInLengthPrefixedUnits) {
    auto sample = [](std::initializer_list<uint8_t> bytes) {
        plat::VideoSample s;
        s.data = std::make_shared<plat::Bytes>(bytes);
        return s;
    };
    struct Case {
        const char* name;
        plat::VideoSample sample;
        bool idr;
    };
    const Case cases[] = {
        {"SEI then IDR", sample({0, 0, 0, 2, 6, 1, 0, 0, 0, 1, 0x65}), true},
        {"non-IDR slice ends the walk", sample({0, 0, 0, 1, 0x41, 0, 0, 0, 1, 0x65}), false},
        {"zero length", sample({0, 0, 0, 0, 0x65}), false},
        {"length past the end", sample({0, 0, 0, 9, 0x65}), false},
        {"empty", sample({}), false},
    };
    for (const auto& c : cases) EXPECT_EQ(Deinterlacer::isIDR(c.sample), c.idr) << c.name;
}

}  // namespace
