// The preview store against the core's real scheduler, with a stand-in loader that records the
// grabs it is asked for and finishes them when the test says. Time is a fake clock.
#include <gtest/gtest.h>

#include <deque>

#include <QApplication>

#include "bridge/Prefs.h"
#include "platform/ui/AppVisibility.h"
#include "platform/exec/FakeClock.h"
#include "platform/exec/ManualMainQueue.h"
#include "platform/media/FrameImage.h"
#include "network/LatencyStore.h"
#include "previews/PreviewStore.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace ob {
namespace {

// Stands in for the real loader. Each start is queued in a deque so that finishNext can finish
// grabs oldest first, and each cancel is only recorded. Results reach the store only when the test
// calls finish.
class StandInLoader final : public PreviewGrabber {
public:
    // One recorded request: the job id the store chose, the channel it asked for, and the width it
    // asked for (384 in these tests).
    struct Start {
        uint64_t job;
        Channel channel;
        int size;
    };
    void setOnFinish(OnFinish onFinish) override { onFinish_ = std::move(onFinish); }
    void start(uint64_t job, Channel channel, int size) override { starts.push_back({job, std::move(channel), size}); }
    void cancel(uint64_t job) override { cancels.push_back(job); }
    // Hands the result to the callback the store installed through setOnFinish, on the caller's
    // thread. With no callback set, the result is dropped.
    void finish(uint64_t job, PreviewResult result) {
        if (onFinish_) onFinish_(job, std::move(result));
    }
    std::deque<Start> starts;
    std::vector<uint64_t> cancels;

private:
    OnFinish onFinish_;
};

// A network monitor that reads its status through a pointer to the fixture's pathStatus, so a
// change there shows in current(). Each construction bumps the caller's counter, so a test can
// count how many monitors the store made.
class StandInPath final : public plat::NetworkPath {
public:
    explicit StandInPath(Status* status, int* made) : status_(status) { ++*made; }
    Status current() const override { return *status_; }
    // Keeps a single listener. The returned subscription's ending clears it, so once the store
    // lets go of the subscription, listener is empty and the pause-rule test skips calling it.
    Subscription onChange(std::function<void(Status)> changed) override {
        listener = std::move(changed);
        return Subscription([this] { listener = nullptr; });
    }
    std::function<void(Status)> listener;

private:
    Status* status_;
};

// Builds an NV12 frame of the given size: luma bytes set to 100 and chroma pairs set to 128. For
// 100x3, that is 3 luma rows and (3+1)/2 = 2 chroma rows of 100 bytes. With a zero width or height
// no buffer is allocated, which gives the frame the store must refuse.
plat::VideoFrame nv12Frame(int width, int height) {
    plat::AVFramePtr frame(av_frame_alloc());
    frame->width = width;
    frame->height = height;
    frame->format = AV_PIX_FMT_NV12;
    if (width > 0 && height > 0) {
        EXPECT_EQ(av_frame_get_buffer(frame.get(), 0), 0);
        for (int row = 0; row < height; ++row) memset(frame->data[0] + row * frame->linesize[0], 100, size_t(width));
        for (int row = 0; row < (height + 1) / 2; ++row)
            memset(frame->data[1] + row * frame->linesize[1], 128, size_t(width + 1) / 2 * 2);
    }
    return plat::VideoFrame{std::shared_ptr<const AVFrame>(std::move(frame))};
}

Picture picture(int width, int height) { return std::make_shared<const plat::VideoFrame>(nv12Frame(width, height)); }

// With no url given, each number gets its own address. Passing one lets two channels share an
// address, as channel 3 does with channel 1 in the first test.
Channel channel(int n, std::string url = {}) {
    Channel c;
    c.id = n;
    c.name = "Channel " + std::to_string(n);
    c.url = url.empty() ? "http://127.0.0.1:9/" + std::to_string(n) + ".ts" : url;
    return c;
}

class PreviewStoreTest : public testing::Test {
protected:
    // Previews set to "always" with previews while playing off give pause level 0 at the start.
    // The network-path factory keeps the latest monitor in path and counts it in pathsMade. The
    // final runPending runs whatever the store queued on creation.
    void SetUp() override {
        Prefs::shared().setPreview("always");
        Prefs::shared().setPreviewWhilePlaying(false);
        loader = std::make_shared<StandInLoader>();
        PreviewStore::Dependencies deps;
        deps.loader = loader;
        deps.latency = &latency;
        deps.clock = &clock;
        deps.makeNetworkPath = [this] {
            auto made = std::make_unique<StandInPath>(&pathStatus, &pathsMade);
            path = made.get();
            return made;
        };
        store = PreviewStore::make(std::move(deps));
        main.runPending();
    }
    // Prefs::shared() outlives each test, so previews are turned off again after the store is
    // gone.
    void TearDown() override {
        store.reset();
        Prefs::shared().setPreview("off");
    }

    // Finishes the oldest started grab as the loader would, and delivers it on the main queue.
    uint64_t finishNext(PreviewResult result) {
        EXPECT_FALSE(loader->starts.empty());
        // With nothing started, the failed expectation above reports it and 0 stands for no job.
        if (loader->starts.empty()) return 0;
        const auto start = loader->starts.front();
        loader->starts.pop_front();
        // A result that names no channel or address gets the started channel's, so tests only fill
        // what they check.
        if (result.name.empty()) result.name = start.channel.name;
        if (!result.url) result.url = start.channel.url;
        loader->finish(start.job, std::move(result));
        main.runPending();
        return start.job;
    }

    // A picture already at the requested 384-pixel width, with a summary in the loader's form:
    // text, a comma, then the elapsed time.
    static PreviewResult pictured() {
        PreviewResult result;
        result.image = picture(384, 216);
        result.summary = "截到 100 KB，逐行，软解 3 ms，40 ms";
        return result;
    }

    plat::FakeClock clock{plat::TimePoint{} + std::chrono::hours(24 * 365 * 50)};
    // The queue runs work only at runPending or advance, and advance moves the fake clock, so
    // every delay in these tests passes by hand.
    plat::ManualMainQueue main{clock};
    LatencyStore latency{clock};
    std::shared_ptr<StandInLoader> loader;
    std::shared_ptr<PreviewStore> store;
    // The reading every StandInPath reports. Tests change it and then push it through
    // path->listener.
    plat::NetworkPath::Status pathStatus;
    int pathsMade = 0;
    StandInPath* path = nullptr;  // the latest monitor the store made

    // Past the scheduler's settle time after cards appear.
    void settle() { main.advance(0.5); }
};

TEST_F(PreviewStoreTest, VisibleCardsAreGrabbedAndTheirPicturesKept) {
    const int owner = 0;
    // The third channel reuses the first one's address, so the store should keep a single card for
    // both.
    std::vector<Channel> shown{channel(1), channel(2), channel(3, "http://127.0.0.1:9/1.ts")};
    store->show(shown, &owner);
    settle();
    ASSERT_FALSE(loader->starts.empty());
    EXPECT_EQ(loader->starts.front().size, 384);
    int told = 0;
    store->listeners[&told] = [&] { ++told; };

    PreviewResult result = pictured();
    result.ttfb = 42;
    const uint64_t job = finishNext(result);
    EXPECT_FALSE(store->hasJob(job));
    EXPECT_EQ(told, 1);
    EXPECT_TRUE(store->image(shown[0]));
    // Two channels with one address share a card and its picture.
    EXPECT_EQ(store->card(shown[0]), store->card(shown[2]));
    EXPECT_EQ(store->image(shown[2]), store->image(shown[0]));
    // The result's ttfb of 42 is recorded in the latency store under the channel's address.
    EXPECT_EQ(latency.slot(shown[0].url).value(), Latency::of(42));
    // One NV12 picture of 384x216 counts 384*216 bytes of luma plus half that of chroma: 124,416
    // bytes, counted once though two channels show it.
    EXPECT_EQ(store->imageBytes(), size_t(384 * 216 * 3 / 2));
}

TEST_F(PreviewStoreTest, HideFromAnotherViewChangesNothing) {
    // The owners are told apart by address only. panel never showed anything, so hiding it must
    // leave grid's grabs running.
    const int grid = 0, panel = 0;
    store->show({channel(1), channel(2), channel(3), channel(4)}, &grid);
    settle();
    const size_t started = loader->starts.size();
    ASSERT_GT(started, 0u);
    store->hide(&panel);
    EXPECT_TRUE(loader->cancels.empty());
    store->hide(&grid);
    EXPECT_EQ(loader->cancels.size(), started);
}

TEST_F(PreviewStoreTest, UnsupportedCardsAreReportedFinishedWithoutLoaderWork) {
    const int owner = 0;
    store->show({channel(1)}, &owner);
    settle();
    PreviewResult failed;
    failed.unsupported = true;
    failed.summary = "不支持 ftp 地址，0 ms";
    const uint64_t job = finishNext(failed);
    EXPECT_TRUE(store->isUnsupported(0));
    EXPECT_FALSE(store->hasJob(job));
    // Long after the scheduler's retry delay, the card is planned again but never loaded.
    for (int i = 0; i < 4; ++i) {
        // 700 seconds four times over, so each new show happens long past any retry delay.
        main.advance(700);
        store->show({channel(1)}, &owner);
        settle();
    }
    EXPECT_TRUE(loader->starts.empty());
    // A user refresh lifts the mark.
    store->refresh(channel(1), [](const std::string&) {});
    EXPECT_FALSE(store->isUnsupported(0));
    EXPECT_EQ(loader->starts.size(), 1u);
}

TEST_F(PreviewStoreTest, The121stPictureEvictsTheLeastRecentlyUsedOne) {
    // Each 100x3 frame is kept as 100x2, 300 bytes. A hundred and twenty of them make 36,000
    // bytes, well under the byte budget, so only the count limit acts here.
    for (int n = 0; n < 120; ++n) EXPECT_TRUE(store->offerFrame(nv12Frame(100, 3), channel(n)));
    EXPECT_EQ(store->pictureCount(), 120u);
    // Reading the oldest protects it; the second oldest goes instead.
    EXPECT_TRUE(store->image(channel(0)));
    EXPECT_TRUE(store->offerFrame(nv12Frame(100, 3), channel(120)));
    EXPECT_EQ(store->pictureCount(), 120u);
    EXPECT_TRUE(store->image(channel(0)));
    EXPECT_FALSE(store->image(channel(1)));
    EXPECT_TRUE(store->image(channel(120)));
    EXPECT_EQ(store->imageBytes(), 120u * 100 * 2 * 3 / 2);

    store->purge();
    EXPECT_EQ(store->pictureCount(), 0u);
    EXPECT_EQ(store->imageBytes(), 0u);
    EXPECT_FALSE(store->image(channel(0)));
}

TEST_F(PreviewStoreTest, OfferedFramesAreScaledTo384WideAndEven) {
    struct Case {
        int width, height;
        bool stored;
        int storedWidth, storedHeight;
    } cases[] = {{1920, 1080, true, 384, 216}, {100, 3, true, 100, 2}, {720, 576, true, 384, 306},
                 {320, 1, true, 320, 2},       {100, 0, false, 0, 0}};
    int n = 0;
    for (const Case& c : cases) {
        const Channel target = channel(++n);
        EXPECT_EQ(store->offerFrame(nv12Frame(c.width, c.height), target), c.stored) << c.width << "x" << c.height;
        const Picture stored = store->image(target);
        if (!c.stored) {
            EXPECT_FALSE(stored);
            continue;
        }
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->frame->width, c.storedWidth);
        EXPECT_EQ(stored->frame->height, c.storedHeight);
        EXPECT_EQ(stored->frame->format, AV_PIX_FMT_NV12);
    }
}

// A refresh's callback hears the summary up to its last comma, and the slot reads as refreshing
// until the grab finishes.
TEST_F(PreviewStoreTest, RefreshFailuresHearTheBareMessage) {
    const Channel rtsp = channel(1, "rtsp://127.0.0.1:9/live");
    std::vector<std::string> heard;
    store->refresh(rtsp, [&](const std::string& text) { heard.push_back(text); });
    EXPECT_TRUE(store->slot(store->card(rtsp)).refreshing());
    PreviewResult failed;
    failed.summary = "8 秒未取得关键帧，8003 ms";
    finishNext(failed);
    EXPECT_EQ(heard, std::vector<std::string>{"8 秒未取得关键帧"});
    EXPECT_FALSE(store->slot(store->card(rtsp)).refreshing());

    // A summary without a comma reads as no picture at all.
    store->refresh(rtsp, [&](const std::string& text) { heard.push_back(text); });
    PreviewResult odd;
    odd.summary = "odd";
    finishNext(odd);
    EXPECT_EQ(heard.back(), "未截取到画面");

    // A frame offered meanwhile drops the callback without calling it.
    store->refresh(rtsp, [&](const std::string& text) { heard.push_back(text); });
    EXPECT_TRUE(store->offerFrame(nv12Frame(640, 360), rtsp));
    finishNext(failed);
    EXPECT_EQ(heard.size(), 2u);
}

TEST_F(PreviewStoreTest, PauseRulesGiveTheirLevels) {
    struct Case {
        const char* what;
        std::string setting;
        bool playing, whilePlaying, background, wifi;
        int level;
    } cases[] = {
        {"always", "always", false, false, false, true, 0},
        {"off", "off", false, false, false, true, 1},
        {"playing", "always", true, false, false, true, 1},
        {"playing, previews allowed while playing", "always", true, true, false, true, 0},
        {"hidden", "always", false, false, true, true, 1},
        {"wifi setting on Wi-Fi", "wifi", false, false, false, true, 0},
        {"wifi setting on a cellular path", "wifi", false, false, false, false, 2},
        {"wifi setting, cellular and hidden", "wifi", false, false, true, false, 1},
        {"back to always", "always", false, false, false, false, 0},
    };
    for (const Case& c : cases) {
        pathStatus.onWiFi = c.wifi;
        if (path && path->listener) path->listener(pathStatus);
        store->whilePlaying = c.whilePlaying;
        latency.setPlaying(c.playing);
        if (c.background) store->applicationDidHide();
        else store->applicationDidUnhide();
        Prefs::shared().setPreview(c.setting);
        main.runPending();
        store->applyPauseRules();
        // The second run delivers whatever applyPauseRules queued before the level is read.
        main.runPending();
        EXPECT_EQ(store->pauseLevel(), c.level) << c.what;
        EXPECT_EQ(store->monitoringPath(), c.setting == "wifi") << c.what;
    }
}

TEST_F(PreviewStoreTest, APathChangeMovesTheLevelAndAQuietTimeEndsByItself) {
    Prefs::shared().setPreview("wifi");
    main.runPending();
    EXPECT_EQ(store->pauseLevel(), 0);
    // Only the "wifi" setting makes a monitor, and this is the first time it is chosen.
    ASSERT_EQ(pathsMade, 1);
    // The monitor's later readings arrive through its change callback.
    pathStatus.expensive = true;
    // Only the store holds the monitor; reach the listener through a fresh reading.
    Prefs::shared().setPreview("always");
    main.runPending();
    EXPECT_FALSE(store->monitoringPath());
    EXPECT_EQ(store->pauseLevel(), 0);
    Prefs::shared().setPreview("wifi");
    main.runPending();
    // The fresh monitor made on switching back reads expensive = true, and the level moves to 2
    // although onWiFi never changed.
    EXPECT_EQ(store->pauseLevel(), 2);  // an expensive path does not count as Wi-Fi

    Prefs::shared().setPreview("always");
    main.runPending();
    store->whilePlaying = true;
    store->playbackStarted();
    // With previews allowed while playing, a playback start still pauses for a quiet time that
    // ends between 4.9 and 5.1 seconds.
    EXPECT_EQ(store->pauseLevel(), 1);
    main.advance(4.9);
    EXPECT_EQ(store->pauseLevel(), 1);
    main.advance(0.2);
    EXPECT_EQ(store->pauseLevel(), 0);

    // Without previews while playing, a playback start changes nothing by itself.
    store->whilePlaying = false;
    store->playbackStarted();
    EXPECT_EQ(store->pauseLevel(), 0);
}

TEST_F(PreviewStoreTest, PausingCancelsRunningGrabs) {
    const int owner = 0;
    store->show({channel(1), channel(2)}, &owner);
    settle();
    const size_t started = loader->starts.size();
    ASSERT_GT(started, 0u);
    // Playing is read from the latency store. It pauses at once and cancels every grab already
    // started.
    latency.setPlaying(true);
    EXPECT_EQ(store->pauseLevel(), 1);
    EXPECT_EQ(loader->cancels.size(), started);
    latency.setPlaying(false);
    EXPECT_EQ(store->pauseLevel(), 0);
}

TEST_F(PreviewStoreTest, PicturesStayWithin24MiB) {
    // Full-size pictures from grabs: 3,110,400 bytes each, so the ninth passes the budget.
    const int owner = 0;
    std::vector<Channel> shown;
    for (int n = 0; n < 9; ++n) shown.push_back(channel(n));
    // Nine at a time, so that all nine grabs start together and finish one by one.
    store->setConcurrencyForTesting(9);
    store->show(shown, &owner);
    settle();
    ASSERT_EQ(loader->starts.size(), 9u);
    for (int n = 0; n < 9; ++n) {
        PreviewResult result;
        result.image = picture(1920, 1080);
        result.summary = "截到 1 KB，逐行，硬解 1 ms，2 ms";
        finishNext(result);
    }
    EXPECT_EQ(store->pictureCount(), 8u);
    EXPECT_LE(store->imageBytes(), PreviewStore::kMaxPictureBytes);
    // The first picture kept is the one dropped to make room for the ninth.
    EXPECT_FALSE(store->image(shown[0]));
    EXPECT_TRUE(store->image(shown[8]));
}

TEST_F(PreviewStoreTest, HidingTheApplicationPausesGrabbing) {
    int argc = 1;
    char name[] = "preview_store_test";
    char* argv[] = {name, nullptr};
    // AppVisibility and its signals need a live QApplication, made here for this test alone.
    QApplication app(argc, argv);
    plat::AppVisibility visibility;
    store->followVisibility(visibility);
    EXPECT_EQ(store->pauseLevel(), 0);
    emit visibility.didHide();
    EXPECT_EQ(store->pauseLevel(), 1);
    emit visibility.didUnhide();
    EXPECT_EQ(store->pauseLevel(), 0);
}

}  // namespace
}  // namespace ob
