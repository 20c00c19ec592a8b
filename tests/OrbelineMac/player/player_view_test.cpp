// The player's view on a real X server (Xvfb): the text caption's glyphs and rim where the
// sizes put them, and a bitmap caption mapped from its canvas onto the picture.
#include <gtest/gtest.h>

#include <QPalette>

#include <cstdlib>

#include "OutputPeers.h"
#include "PlayerTestEngine.h"
#include "bridge/Prefs.h"

namespace ob::test {
namespace {

using Kind = EngineEvent::Kind;

class PlayerViewTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        display_ = new obtest::VirtualDisplay();
        ASSERT_TRUE(display_->start()) << "Xvfb did not start";
        setenv("DISPLAY", display_->name().c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
        application();
    }
    static void TearDownTestSuite() { delete display_; }

    void SetUp() override {
        Prefs::shared().setAspect("auto");
        installTestEngines(engines);
        controller = std::make_unique<PlayerController>(clock);
    }
    void TearDown() override {
        controller.reset();
        PlayerController::engineBuilder = &PlayerController::buildRealEngine;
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

TEST_F(PlayerViewTest, ACaptionShowsWhiteGlyphsWithABlackRimSixtyPointsAboveTheBottom) {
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

TEST_F(PlayerViewTest, ABitmapCaptionOnA1920By1080CanvasLandsAtHalfScaleOnA960By540Picture) {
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
