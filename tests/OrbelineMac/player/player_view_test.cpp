// The player's view on a real X server (Xvfb): the text caption's glyphs and rim where the
// sizes put them, and a bitmap caption mapped from its canvas onto the picture.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QPainter>
#include <QPalette>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "EventLoopWait.h"
#include "OutputPeers.h"
#include "PlayerTestEngine.h"
#include "bridge/Prefs.h"
#include "platform/gl/VideoPresenter.h"
#include "player/PlayerView.h"

namespace ob::test {
namespace {

using Kind = EngineEvent::Kind;

// Every test runs with each way of presenting pictures: the GL view, and the painted one a
// software OpenGL driver gets.
class PlayerViewTest : public testing::TestWithParam<plat::VideoPresenter> {
protected:
    static void SetUpTestSuite() {
        display_ = new obtest::VirtualDisplay();
        ASSERT_TRUE(display_->start()) << "Xvfb did not start";
        display_->drawHere();
        application();
    }
    static void TearDownTestSuite() { delete display_; }

    void SetUp() override {
        plat::setVideoPresenterForTesting(GetParam());
        Prefs::shared().setAspect("auto");
        installTestEngines(engines);
        controller = std::make_unique<PlayerController>(clock);
    }
    void TearDown() override {
        controller.reset();
        PlayerController::engineBuilder = &PlayerController::buildRealEngine;
        plat::setVideoPresenterForTesting(std::nullopt);
    }

    // Plays a stand-in whose picture is a flat grey, so black and white overlays stand out.
    void playGrey(QSize size) {
        controller->view()->resize(size);
        controller->view()->show();
        controller->play(channelAt("http://127.0.0.1/a.ts"));
        QWidget* picture = engines->last()->view();
        picture->setAutoFillBackground(true);
        QPalette palette = picture->palette();
        palette.setColor(QPalette::Window, QColor(128, 128, 128));
        picture->setPalette(palette);
        engines->last()->report(EngineEvent::of(Kind::firstFrame));
        QCoreApplication::processEvents();
    }

    static inline obtest::VirtualDisplay* display_ = nullptr;
    plat::FakeClock clock;
    plat::ManualMainQueue queue{clock};
    std::shared_ptr<EngineLog> engines = std::make_shared<EngineLog>();
    std::unique_ptr<PlayerController> controller;
};

bool isWhite(QRgb p) { return qRed(p) > 235 && qGreen(p) > 235 && qBlue(p) > 235; }
bool isBlack(QRgb p) { return qRed(p) < 40 && qGreen(p) < 40 && qBlue(p) < 40; }

TEST_P(PlayerViewTest, ACaptionShowsWhiteGlyphsWithABlackRimSixtyPointsAboveTheBottom) {
    playGrey({1600, 1000});
    controller->showCaption(std::string("字幕 Caption"));
    EXPECT_EQ(controller->captionSize(), 50);
    QImage shot = controller->view()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(shot.height(), 1000);
    int whiteTop = shot.height(), whiteBottom = -1, rimBottom = -1, whites = 0, rimmed = 0;
    for (int y = 1; y < shot.height() - 1; ++y) {
        for (int x = 1; x < shot.width() - 1; ++x) {
            QRgb p = shot.pixel(x, y);
            if (!isWhite(p) && isBlack(p)) rimBottom = std::max(rimBottom, y);
            if (!isWhite(p)) continue;
            ++whites;
            whiteTop = std::min(whiteTop, y);
            whiteBottom = std::max(whiteBottom, y);
            // A white pixel at the glyph's edge touches black within a few pixels.
            bool edge = !isWhite(shot.pixel(x + 1, y)) || !isWhite(shot.pixel(x, y + 1));
            if (edge) {
                for (int d = 1; d <= 6 && x + d < shot.width() && y + d < shot.height(); ++d) {
                    if (isBlack(shot.pixel(x + d, y)) || isBlack(shot.pixel(x, y + d))) {
                        ++rimmed;
                        break;
                    }
                }
            }
        }
    }
    ASSERT_GT(whites, 500);
    EXPECT_GT(rimmed, whites / 20);
    // Glyphs, rim and shadow end within the caption box, whose bottom is 60 points up.
    EXPECT_LE(rimBottom, 1000 - 60);
    EXPECT_GT(whiteBottom, 1000 - 60 - 40);
    EXPECT_GT(whiteTop, 1000 - 60 - 120);
    controller->showCaption(std::nullopt);
    EXPECT_FALSE(controller->captionBox()->isVisible());
}

// The held picture is scaled smoothly for its box, off the main thread: a one-pixel checkerboard
// shown at a third of its size comes to even grey, where a nearest-pixel scale keeps the pattern.
TEST_P(PlayerViewTest, TheHeldPictureComesToItsBoxSmoothlyScaled) {
    controller->view()->resize(640, 360);
    controller->view()->show();
    QImage board(1920, 1080, QImage::Format_RGBA8888);
    for (int y = 0; y < board.height(); ++y) {
        auto* row = reinterpret_cast<uint32_t*>(board.scanLine(y));
        for (int x = 0; x < board.width(); ++x) row[x] = (x + y) % 2 ? 0xffffffffu : 0xff000000u;
    }
    // The held picture's view on its own: in the player the shade above it darkens it within
    // 200 ms and it goes after 3 s, sooner than a starved pool may deliver.
    ob::ImageView held(nullptr, false);
    held.resize(640, 360);
    held.setImage(board);
    held.show();
    auto evenGrey = [&] {
        const QImage shot = held.grab().toImage();
        for (int y = 170; y < 190; ++y)
            for (int x = 310; x < 330; ++x)
                if (std::abs(qGray(shot.pixel(x, y)) - 128) > 24) return false;
        return true;
    };
    QElapsedTimer waited;
    waited.start();
    // The copy is made on the low-priority work pool, which a fully loaded machine starves for
    // seconds; the quick copy stands in meanwhile, so this waits for the result, not a deadline.
    while (!evenGrey() && waited.elapsed() < 60000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_TRUE(evenGrey());
}

// Until that copy comes, a quick one stands in at once, in the picture's own colours whatever
// layout the picture has (the last one is drawn by Qt itself).
TEST_P(PlayerViewTest, TheHeldPictureShowsAtOnceInItsOwnColoursInEveryLayout) {
    controller->view()->resize(640, 360);
    controller->view()->show();
    QImage halves(1920, 1080, QImage::Format_RGB32);
    halves.fill(QColor(220, 30, 30));
    QPainter(&halves).fillRect(960, 0, 960, 1080, QColor(30, 60, 220));
    auto near = [](QColor got, QColor want) {
        return std::abs(got.red() - want.red()) < 8 && std::abs(got.green() - want.green()) < 8 &&
               std::abs(got.blue() - want.blue()) < 8;
    };
    for (QImage::Format format : {QImage::Format_RGBA8888, QImage::Format_RGBA8888_Premultiplied, QImage::Format_RGBX8888,
                                  QImage::Format_ARGB32, QImage::Format_ARGB32_Premultiplied, QImage::Format_RGB32,
                                  QImage::Format_RGB888}) {
        SCOPED_TRACE(int(format));
        controller->showHeld(halves.convertToFormat(format));
        const QImage shot = controller->held()->grab().toImage();
        ASSERT_EQ(shot.size(), QSize(640, 360));
        EXPECT_TRUE(near(shot.pixelColor(160, 180), QColor(220, 30, 30))) << shot.pixelColor(160, 180).name().toStdString();
        EXPECT_TRUE(near(shot.pixelColor(480, 180), QColor(30, 60, 220))) << shot.pixelColor(480, 180).name().toStdString();
        EXPECT_TRUE(near(shot.pixelColor(318, 2), QColor(220, 30, 30)));
        EXPECT_TRUE(near(shot.pixelColor(321, 357), QColor(30, 60, 220)));
    }
}

TEST_P(PlayerViewTest, ABitmapCaptionOnA1920By1080CanvasLandsAtHalfScaleOnA960By540Picture) {
    playGrey({960, 540});
    QImage bitmap(1120, 120, QImage::Format_RGBA8888_Premultiplied);
    bitmap.fill(QColor(255, 0, 0));
    controller->showCaptionImage(CaptionImage{bitmap, QRect(400, 900, 1120, 120), QSize(1920, 1080)});
    EXPECT_EQ(controller->captionImage()->geometry(), QRect(200, 450, 560, 60));
    QImage shot = controller->view()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    auto red = [&](int x, int y) { QRgb p = shot.pixel(x, y); return qRed(p) > 200 && qGreen(p) < 60 && qBlue(p) < 60; };
    EXPECT_TRUE(red(201, 451));
    EXPECT_TRUE(red(758, 508));
    EXPECT_FALSE(red(198, 451));
    EXPECT_FALSE(red(480, 448));
    EXPECT_FALSE(red(480, 512));
    // A resize keeps it in place on the picture.
    controller->view()->resize(1920, 1080);
    QCoreApplication::processEvents();
    EXPECT_EQ(controller->captionImage()->geometry(), QRect(400, 900, 1120, 120));
}

}  // namespace
}  // namespace ob::test

extern "C" {
#include <libavutil/frame.h>
}

#include <QElapsedTimer>
#include <QPainter>
#include <cmath>

#include "engine/TSOutput.h"
#include "platform/gl/VideoView.h"
#include "platform/media/RenderClock.h"
#include "platform/media/VideoRenderer.h"
#include "platform/ui/PipController.h"

namespace ob::test {
namespace {

// Records the hooks picture in picture calls.
class HookedController final : public PlayerController {
public:
    using PlayerController::PlayerController;
    std::vector<std::string> hooks;

protected:
    void hideBar() override { hooks.push_back("hideBar"); }
    void pipRestore() override { hooks.push_back("pipRestore"); }
    void pipClosed(bool restoring) override { hooks.push_back(restoring ? "closed restoring" : "closed"); }
};

// A 320×180 picture with a gradient in each plane.
plat::VideoFrame gradientFrame(plat::Ticks pts, std::function<void()> freed = {}) {
    AVFrame* frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = 320;
    frame->height = 180;
    av_frame_get_buffer(frame, 0);
    for (int y = 0; y < 180; ++y)
        for (int x = 0; x < 320; ++x) frame->data[0][y * frame->linesize[0] + x] = static_cast<uint8_t>(16 + (x * 200) / 320);
    for (int plane = 1; plane < 3; ++plane)
        for (int y = 0; y < 90; ++y)
            for (int x = 0; x < 160; ++x)
                frame->data[plane][y * frame->linesize[plane] + x] = static_cast<uint8_t>(plane == 1 ? 64 + y : 192 - x / 2);
    plat::VideoFrame picture;
    picture.frame = std::shared_ptr<const AVFrame>(frame, [freed = std::move(freed)](const AVFrame* f) {
        AVFrame* owned = const_cast<AVFrame*>(f);
        av_frame_free(&owned);
        if (freed) freed();
    });
    picture.pts = pts;
    return picture;
}

// PSNR of two images of one size over their RGB channels.
double psnr(const QImage& a, const QImage& b) {
    double squared = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            for (int d : {qRed(p) - qRed(q), qGreen(p) - qGreen(q), qBlue(p) - qBlue(q)}) squared += d * d;
        }
    double mse = squared / (3.0 * a.width() * a.height());
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Two views on one renderer, as the main view and picture in picture are: whichever takes a new
// picture from the renderer, the other draws it too, with nothing asking either to repaint.
TEST_P(PlayerViewTest, TwoViewsOnOneRendererBothDrawEachNewPicture) {
    auto clockForFrames = std::make_shared<plat::RenderClock>();
    auto renderer = std::make_shared<plat::VideoRenderer>(clockForFrames);
    plat::VideoView first, second;
    for (auto* view : {&first, &second}) {
        view->setSource(renderer);
        view->resize(320, 180);
        view->show();
    }
    auto bothShow = [&](plat::Ticks pts) {
        QElapsedTimer waited;
        waited.start();
        while ((first.lastShownPts() != pts || second.lastShownPts() != pts) && waited.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return first.lastShownPts() == pts && second.lastShownPts() == pts;
    };
    renderer->enqueueDecoded(gradientFrame(0));
    EXPECT_TRUE(bothShow(0));
    // A third taker (a view in another window, say) takes the next picture first: neither view
    // has it due any more, and both still draw it.
    clockForFrames->setRate(1.0, 0);
    renderer->enqueueDecoded(gradientFrame(9000));
    ASSERT_EQ(renderer->frameForDisplay(clockForFrames->hostNow() + 200'000'000)->pts, 9000);
    EXPECT_TRUE(bothShow(9000));
}

// Moves a renderer on to a new picture, and lets the view take it, just before each scaled
// picture comes back to the view: as when another view on the same renderer (picture in picture)
// takes turns with it, or pictures change faster than a slow machine scales them.
class OvertakingTaker final : public QObject {
public:
    OvertakingTaker(plat::VideoView& view, std::shared_ptr<plat::VideoRenderer> renderer,
                    std::shared_ptr<plat::RenderClock> clock)
        : renderer_(std::move(renderer)), clock_(std::move(clock)) {
        pictures_[0] = gradientFrame(0);
        pictures_[1] = gradientFrame(0);
        view.installEventFilter(this);
    }
    int overtaken = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        // The scaled picture comes back as a queued call.
        if (event->type() != QEvent::MetaCall || inside_) return false;
        inside_ = true;
        plat::VideoFrame next = pictures_[overtaken % 2];
        next.pts = clock_->time();
        renderer_->enqueueDecoded(next);
        QElapsedTimer waited;
        waited.start();
        auto taken = [&] {
            const auto shown = renderer_->displayedFrame();
            return shown && shown->frame == next.frame;
        };
        while (!taken() && waited.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        ++overtaken;
        inside_ = false;
        return false;
    }

private:
    std::shared_ptr<plat::VideoRenderer> renderer_;
    std::shared_ptr<plat::RenderClock> clock_;
    plat::VideoFrame pictures_[2];
    bool inside_ = false;
};

// A scaled picture that comes back after the view has asked for a newer one is shown until the
// newer one comes: were it dropped, a view whose pictures always change before their scaled
// copies come would stay black.
TEST_P(PlayerViewTest, AScaledPictureOvertakenByANewerOneIsStillShown) {
    auto clockForFrames = std::make_shared<plat::RenderClock>();
    auto renderer = std::make_shared<plat::VideoRenderer>(clockForFrames);
    plat::VideoView view;
    view.setSource(renderer);
    view.resize(320, 180);
    view.show();
    clockForFrames->setRate(1.0, 0);
    OvertakingTaker taker(view, renderer, clockForFrames);
    renderer->enqueueDecoded(gradientFrame(0));
    QElapsedTimer waited;
    waited.start();
    while (view.lastShownPts() < 0 && taker.overtaken < 20 && waited.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_GE(view.lastShownPts(), 0) << taker.overtaken << " scaled pictures overtaken, none shown";
}

// The painted view lets go of the pictures it showed on its scaler's thread, never on the main
// one: the last hold on a decoder's picture takes the lock of the decoder's buffer pool, which
// the decoder's threads hold while they allocate, so the window would wait for them.
TEST_P(PlayerViewTest, APaintedViewLetsGoOfItsPicturesOffTheMainThread) {
    if (GetParam() != plat::VideoPresenter::raster) GTEST_SKIP() << "the GL view is checked by its own uploads";
    // Outlives the renderer, which lets go of the last picture as it goes.
    struct Tally {
        std::mutex lock;
        int freed = 0, freedOnMain = 0;
    };
    auto tally = std::make_shared<Tally>();
    const auto mainThread = std::this_thread::get_id();
    auto clockForFrames = std::make_shared<plat::RenderClock>();
    auto renderer = std::make_shared<plat::VideoRenderer>(clockForFrames);
    plat::VideoView view;
    view.setSource(renderer);
    view.resize(320, 180);
    view.show();
    constexpr int kPictures = 8;
    // Each picture is due when the stopped clock is set to its time, so every one is shown and
    // none is passed over.
    for (int i = 0; i < kPictures; ++i) {
        const plat::Ticks pts = i * 3600;
        renderer->enqueueDecoded(gradientFrame(pts, [tally, mainThread] {
            std::lock_guard guard(tally->lock);
            ++tally->freed;
            if (std::this_thread::get_id() == mainThread) ++tally->freedOnMain;
        }));
        clockForFrames->setRate(0.0, pts);
        ASSERT_TRUE(processEventsUntil([&] { return view.lastShownPts() == pts; }, 10000)) << "picture " << i;
    }
    // All but the one on screen are let go.
    ASSERT_TRUE(processEventsUntil(
        [&] {
            std::lock_guard guard(tally->lock);
            return tally->freed >= kPictures - 1;
        },
        10000));
    std::lock_guard guard(tally->lock);
    EXPECT_EQ(tally->freedOnMain, 0) << tally->freed << " pictures let go";
}

TEST_P(PlayerViewTest, PictureInPictureShowsTheMainFramesAndReportsRestoringThenNot) {
    TSOutput::setViewFactory([](const std::shared_ptr<plat::VideoRenderer>& renderer) -> QWidget* {
        auto* view = new plat::VideoView();
        view->setSource(renderer);
        return view;
    });
    auto clockForFrames = std::make_shared<plat::RenderClock>();
    auto renderer = std::make_shared<plat::VideoRenderer>(clockForFrames);
    HookedController hooked(clock);
    hooked.view()->resize(640, 360);
    hooked.view()->show();
    PlayerController::engineBuilder = [&](PlayerController::EngineKind kind, const Channel& channel, bool vod, double start) {
        auto engine = std::make_shared<TestEngine>(kind, channel, vod, start);
        engine->renderer = renderer;
        engine->widget.reset(TSOutput::makeView(renderer));
        engines->built.push_back(engine);
        return engine;
    };
    hooked.play(channelAt("http://127.0.0.1/a.ts"));
    // The curtain lifts with the first picture, as the real engine reports it: a painted view
    // under the curtain is never painted, and shows nothing.
    engines->last()->report(EngineEvent::of(Kind::firstFrame));
    ASSERT_TRUE(hooked.pip());
    clockForFrames->setRate(1.0, 0);
    renderer->enqueueDecoded(gradientFrame(0));
    hooked.pip()->start();
    EXPECT_TRUE(hooked.pipActive());
    ASSERT_TRUE(hooked.pip()->window());
    auto* mainView = dynamic_cast<plat::VideoView*>(engines->last()->view());
    auto* pipView = hooked.pip()->window()->findChild<plat::VideoView*>();
    ASSERT_TRUE(mainView && pipView);
    QElapsedTimer waited;
    waited.start();
    while ((mainView->lastShownPts() < 0 || pipView->lastShownPts() < 0) && waited.elapsed() < 10000) {
        mainView->update();
        pipView->update();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    ASSERT_GE(pipView->lastShownPts(), 0);
    EXPECT_EQ(pipView->lastShownPts(), mainView->lastShownPts());
    // Both pictures, fitted into their views, compared at one size.
    auto fitted = [](QImage shot) {
        shot = shot.convertToFormat(QImage::Format_RGB32);
        QRect box(0, 0, shot.width(), shot.height());
        double ratio = 320.0 / 180.0;
        if (box.width() > box.height() * ratio) {
            int width = static_cast<int>(box.height() * ratio);
            box = QRect((shot.width() - width) / 2, 0, width, shot.height());
        } else {
            int height = static_cast<int>(box.width() / ratio);
            box = QRect(0, (shot.height() - height) / 2, shot.width(), height);
        }
        return shot.copy(box.adjusted(4, 4, -4, -4)).scaled(160, 90, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    };
    EXPECT_GE(psnr(fitted(mainView->grabShown()), fitted(pipView->grabShown())), 38.0);

    hooked.pip()->restore();
    EXPECT_FALSE(hooked.pipActive());
    hooked.pip()->start();
    hooked.pip()->stop();
    EXPECT_EQ(hooked.hooks, (std::vector<std::string>{"hideBar", "pipRestore", "closed restoring", "hideBar", "closed"}));
    TSOutput::setViewFactory(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Presenters, PlayerViewTest,
                         testing::Values(plat::VideoPresenter::openGL, plat::VideoPresenter::raster),
                         [](const testing::TestParamInfo<plat::VideoPresenter>& info) {
                             return info.param == plat::VideoPresenter::openGL ? "OpenGL" : "Raster";
                         });

}  // namespace
}  // namespace ob::test
