// The picture's frame, caption sizes, bitmap caption placement and the short formatters.
#include <gtest/gtest.h>

#include "player/PlayerFormat.h"
#include "player/PlayerLayout.h"

namespace ob {
namespace {

// Fixed ratios are centred in the bounds. 16:9 in a 1000 square is 562.5 tall at y (1000−562.5)/2
// = 218.75, and 4:3 in 1600×900 is 1200 wide at x 200. auto, zoom and fill return the bounds
// unchanged, as does a zero-width box.
TEST(PlayerLayout, AspectBoxesAreCentredInTheBounds) {
    struct Case {
        std::string aspect;
        QRectF bounds, frame;
    };
    const std::vector<Case> cases = {
        {"16:9", {0, 0, 1000, 1000}, {0, 218.75, 1000, 562.5}},
        {"4:3", {0, 0, 1600, 900}, {200, 0, 1200, 900}},
        {"auto", {0, 0, 1600, 900}, {0, 0, 1600, 900}},
        {"zoom", {0, 0, 640, 360}, {0, 0, 640, 360}},
        {"fill", {0, 0, 640, 360}, {0, 0, 640, 360}},
        {"16:9", {0, 0, 0, 360}, {0, 0, 0, 360}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.aspect);
        EXPECT_EQ(videoFrame(c.aspect, c.bounds), c.frame);
    }
    EXPECT_EQ(videoGravity("auto"), VideoGravity::aspect);
    EXPECT_EQ(videoGravity("zoom"), VideoGravity::aspectFill);
    EXPECT_EQ(videoGravity("16:9"), VideoGravity::stretch);
    EXPECT_EQ(videoGravity("fill"), VideoGravity::stretch);
}

// Bottom margin and font size follow the height with floors of 8 and 15. For 200 that gives 12 and
// 10→15, for 100 it gives 6→8 and 15, and for 1090 it gives 65.4→65 and 54.5→55. A height of zero
// or below yields nothing.
TEST(PlayerLayout, CaptionsScaleWithTheViewHeightWithinTheirMinimums) {
    struct Case {
        double height, bottom, font;
    };
    for (const auto& c : std::vector<Case>{{200, 12, 15}, {1000, 60, 50}, {100, 8, 15}, {1090, 65, 55}}) {
        auto metrics = captionMetrics(c.height);
        ASSERT_TRUE(metrics);
        EXPECT_EQ(metrics->bottom, c.bottom) << c.height;
        EXPECT_EQ(metrics->fontSize, c.font) << c.height;
    }
    EXPECT_FALSE(captionMetrics(0));
    EXPECT_FALSE(captionMetrics(-5));
}

TEST(PlayerLayout, ABitmapCaptionKeepsItsPlaceOnTheScaledPicture) {
    // A 1920×1080 canvas on a 960×540 picture: half scale, also when the view is not flipped.
    const QRectF reference(0, 0, 960, 540);
    const QRectF rect(400, 900, 1120, 120);
    // Half scale maps x 400→200, y 900→450, 1120→560 and 120→60. When the view is not flipped, y
    // counts from the bottom: 540 − 450 − 60 = 30.
    EXPECT_EQ(captionImageRect("fill", reference, rect, {1920, 1080}, true), QRect(200, 450, 560, 60));
    EXPECT_EQ(captionImageRect("fill", reference, rect, {1920, 1080}, false), QRect(200, 30, 560, 60));
    // "auto" fits the canvas: a 4:3 canvas in a 16:9 view sits between bars.
    EXPECT_EQ(captionImageRect("auto", QRectF(0, 0, 1600, 900), QRectF(0, 0, 720, 576), {720, 576}, true),
              QRect(237, 0, 1126, 900));
    // "zoom" fills: the same canvas overflows the view's height.
    QRect zoomed = captionImageRect("zoom", QRectF(0, 0, 1600, 900), QRectF(0, 0, 720, 576), {720, 576}, true);
    EXPECT_EQ(zoomed.width(), 1600);
    EXPECT_EQ(zoomed.height(), 1280);
    EXPECT_EQ(zoomed.top(), -190);
}

// 12,345,678 shows as "12 Mbps" and 2,500,000 as "2.5 Mbps". Below a megabit the rate is in whole
// kbps, so 999 shows as 0. Clocks drop fractions, gain an hour field only from 3600 s, and floor
// negatives at 0:00.
TEST(PlayerFormat, BitRatesAndClocks) {
    EXPECT_EQ(formatBitrate(12'345'678), "12 Mbps");
    EXPECT_EQ(formatBitrate(2'500'000), "2.5 Mbps");
    EXPECT_EQ(formatBitrate(640'000), "640 kbps");
    EXPECT_EQ(formatBitrate(999), "0 kbps");
    EXPECT_EQ(formatClock(3725), "1:02:05");
    EXPECT_EQ(formatClock(59), "0:59");
    EXPECT_EQ(formatClock(59.9), "0:59");
    EXPECT_EQ(formatClock(-5), "0:00");
    EXPECT_EQ(formatClock(3600), "1:00:00");
}

// udp and rtp multicast are labelled whatever the scheme's case. An "@" source and an fcc query
// each get their own label, and a unicast udp address gets one too. Other schemes and unparsable
// hosts get none.
TEST(PlayerFormat, MulticastAddressesAreLabelledByKind) {
    struct Case {
        std::string address;
        std::optional<std::string> label;
    };
    const std::vector<Case> cases = {
        {"udp://239.1.1.1:5000", "（组播）"},
        {"rtp://239.1.1.1:5000", "（组播）"},
        {"UDP://239.1.1.1:5000", "（组播）"},
        {"rtp://10.0.0.1@239.1.1.1:5000", "（组播 指定源）"},
        {"rtp://239.1.1.1:5000?fcc=10.0.0.2:8027", "（组播 FCC）"},
        {"udp://192.168.1.2:5000", "（UDP 单播）"},
        {"rtsp://239.1.1.1/live", std::nullopt},
        {"http://239.1.1.1/live.ts", std::nullopt},
        {"udp://not an address", std::nullopt},
        {"udp", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(addressKindLabel(c.address), c.label) << c.address;
}

}  // namespace
}  // namespace ob
