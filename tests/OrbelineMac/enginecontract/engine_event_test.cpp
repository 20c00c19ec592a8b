// The events an engine posts: bitmap captions travel with their placement and compare by pixels.
#include <gtest/gtest.h>

#include "enginecontract/EngineEvent.h"
#include "enginecontract/PlayerEngine.h"

namespace ob {
namespace {

// Builds a 4x4 opaque red image placed at (10,20) on a 720x576 canvas. Two calls give captions
// that start out equal, which the comparison test relies on.
CaptionImage redSquare() {
    QImage image(4, 4, QImage::Format_RGBA8888_Premultiplied);
    image.fill(QColor(255, 0, 0, 255));
    return CaptionImage{image, QRect(10, 20, 4, 4), QSize(720, 576)};
}

TEST(EngineEventTest, BitmapCaptionsDescribeTheirPlaceAndCanvas) {
    // The bitmap form reads as size, then +x+y, then "on" and the canvas size, and a missing
    // bitmap reads "none". Missing text still keeps the space after "subtitle".
    EXPECT_EQ(describe(EngineEvent::subtitleBitmap(redSquare())), "subtitleImage 4x4+10+20 on 720x576");
    EXPECT_EQ(describe(EngineEvent::subtitleBitmap(std::nullopt)), "subtitleImage none");
    EXPECT_EQ(describe(EngineEvent::subtitleText("你好")), "subtitle 你好");
    EXPECT_EQ(describe(EngineEvent::subtitleText(std::nullopt)), "subtitle ");
}

TEST(EngineEventTest, CaptionImagesCompareByPixelsAndPlacement) {
    CaptionImage a = redSquare(), b = redSquare();
    EXPECT_EQ(a, b);
    // Equality covers pixel content: recolouring one pixel breaks it, and so does moving the
    // rect's left edge by a single pixel.
    b.image.setPixelColor(0, 0, QColor(0, 0, 255, 255));
    EXPECT_FALSE(a == b);
    CaptionImage moved = redSquare();
    moved.rect.moveLeft(11);
    EXPECT_FALSE(a == moved);
}

// A default PlaybackInfo has a null format, an empty engine name and no extra rows. Rows are
// title/value pairs read back in the order they were pushed.
TEST(EngineEventTest, PlaybackInfoStartsEmpty) {
    PlaybackInfo info;
    EXPECT_EQ(info.format, nullptr);
    EXPECT_EQ(info.engine, "");
    EXPECT_TRUE(info.extra.empty());
    PlaybackInfo::Row row{"起播", "120 ms"};
    info.extra.push_back(row);
    EXPECT_EQ(info.extra.front().title, "起播");
}

}  // namespace
}  // namespace ob
