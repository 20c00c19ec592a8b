// The backdrop picture made on its own queue from a decoded frame and handed back on the main
// queue: red becomes about (226, 0, 0) at 64 × 36, and an answer for an owner that is gone is
// dropped. Runs under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "AppTestSupport.h"
#include "views/AmbientImage.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace ob {
namespace {

// A 320 × 180 yuv420p frame of one limited-range colour.
plat::VideoFrame solidFrame(uint8_t y, uint8_t u, uint8_t v) {
    plat::AVFramePtr frame(av_frame_alloc());
    frame->width = 320;
    frame->height = 180;
    frame->format = AV_PIX_FMT_YUV420P;
    frame->color_range = AVCOL_RANGE_MPEG;
    EXPECT_EQ(av_frame_get_buffer(frame.get(), 0), 0);
    for (int row = 0; row < 180; ++row) std::memset(frame->data[0] + row * frame->linesize[0], y, 320);
    for (int row = 0; row < 90; ++row) {
        std::memset(frame->data[1] + row * frame->linesize[1], u, 160);
        std::memset(frame->data[2] + row * frame->linesize[2], v, 160);
    }
    return plat::VideoFrame{std::shared_ptr<const AVFrame>(std::move(frame))};
}

class AmbientImageTest : public testing::Test {
protected:
    // Runs main-queue work until the condition holds; the image is made on its own thread.
    template <class Condition>
    bool until(Condition condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            main.runPending();
            if (condition()) return true;
            std::this_thread::yield();
        }
        return false;
    }
    // The queue's thread is done with the main queue before the test's main queue goes away.
    void TearDown() override { settleAmbientQueue(); }
    test::MainQueueFixture main;
};

TEST_F(AmbientImageTest, RedFrameGivesASmallDarkenedRedPictureOnTheMainQueue) {
    auto alive = std::make_shared<int>(0);
    std::optional<QImage> got;
    bool answered = false;
    // BT.601 limited-range red.
    requestAmbientImage(solidFrame(81, 90, 240), alive, [&](std::optional<QImage> image) {
        answered = true;
        got = std::move(image);
    });
    ASSERT_TRUE(until([&] { return answered; }));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->size(), QSize(kAmbientWidth, kAmbientHeight));
    const QRgb centre = got->pixel(32, 18);
    EXPECT_NEAR(qRed(centre), 226, 4);
    EXPECT_LE(qGreen(centre), 4);
    EXPECT_LE(qBlue(centre), 4);
}

TEST_F(AmbientImageTest, AnswerForAnOwnerThatWentAwayIsDropped) {
    auto alive = std::make_shared<int>(0);
    std::atomic<int> answers{0};
    auto token = std::make_shared<int>(0);
    requestAmbientImage(solidFrame(41, 240, 110), alive, [&](std::optional<QImage>) { ++answers; });
    alive.reset();
    // A later request on the same serial queue: once it is answered, the first one was handled.
    bool later = false;
    requestAmbientImage(solidFrame(41, 240, 110), token, [&](std::optional<QImage>) { later = true; });
    ASSERT_TRUE(until([&] { return later; }));
    EXPECT_EQ(answers.load(), 0);
}

}  // namespace
}  // namespace ob
