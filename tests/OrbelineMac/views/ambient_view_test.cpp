// The backdrop view on its own: once the cover of its size has come from the backdrop queue, a
// paint copies it and shows what scaling the small picture shows; a view of a new size scales
// until the cover of that size comes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPainter>

#include <algorithm>
#include <cstdlib>

#include "EventLoopWait.h"
#include "platform/ui/QtMainQueue.h"
#include "views/AmbientImage.h"
#include "views/AmbientView.h"

namespace ob {
namespace {

// A 64 × 36 picture with colour changing along both axes, as a blurred frame would.
QImage smallPicture(int seed) {
    QImage image(kAmbientWidth, kAmbientHeight, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) image.setPixel(x, y, qRgb((x * 4 + seed) % 256, (y * 7 + seed) % 256, (x + y * 2) % 256));
    return image;
}

// The small picture scaled over a view of that size, the way the view draws it without a cover.
QImage scaledOver(const QImage& small, QSize view) {
    QImage expected(view, QImage::Format_ARGB32_Premultiplied);
    expected.fill(Qt::black);
    QPainter painter(&expected);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(ambientCoverRect(small.size(), view), small);
    return expected;
}

// The largest difference of one colour channel between two pictures of one size.
int largestDifference(const QImage& a, const QImage& b) {
    const QImage left = a.convertToFormat(QImage::Format_RGB32), right = b.convertToFormat(QImage::Format_RGB32);
    int largest = 0;
    for (int y = 0; y < left.height(); ++y)
        for (int x = 0; x < left.width(); ++x) {
            const QRgb p = left.pixel(x, y), q = right.pixel(x, y);
            largest = std::max({largest, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)), std::abs(qBlue(p) - qBlue(q))});
        }
    return largest;
}

class AmbientViewTest : public testing::TestWithParam<QSize> {
protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "ambient_view_test";
        static char* argv[] = {name, nullptr};
        if (!QApplication::instance()) new QApplication(argc, argv);
        static plat::QtMainQueue* queue = new plat::QtMainQueue;
        (void)queue;
    }
    void SetUp() override {
        view.resize(GetParam());
        view.show();
    }
    // The backdrop queue's answers reach the main queue before the view goes away.
    void TearDown() override {
        settleAmbientQueue();
        QCoreApplication::processEvents();
    }
    // The view drawn over black, only within the region when one is given.
    QImage shown(const QRegion& region = {}) {
        QImage image(view.size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::black);
        view.render(&image, QPoint(), region);
        return image;
    }
    bool settled() {
        return test::processEventsUntil([&] { return view.coversReady() && !view.fading(); }, 20000);
    }
    AmbientView view;
};

// Exactly the picture's shape, wider (cropped above and below) and taller (cropped at the sides).
INSTANTIATE_TEST_SUITE_P(Sizes, AmbientViewTest, testing::Values(QSize(480, 270), QSize(500, 200), QSize(300, 400)),
                         [](const testing::TestParamInfo<QSize>& info) {
                             return std::to_string(info.param.width()) + "x" + std::to_string(info.param.height());
                         });

TEST_P(AmbientViewTest, CoverShowsWhatScalingShows) {
    const QImage first = smallPicture(0), second = smallPicture(90);
    EXPECT_EQ(largestDifference(ambientCover(first, view.size()), scaledOver(first, view.size())), 0);
    view.setContents(first);
    ASSERT_TRUE(settled());
    EXPECT_LE(largestDifference(shown(), scaledOver(first, view.size())), 2);
    // The margins above and below a video box: a region of two rectangles, each painted.
    const int band = view.height() / 4;
    const QRegion margins = QRegion(0, 0, view.width(), band) + QRegion(0, view.height() - band, view.width(), band);
    QImage expected(view.size(), QImage::Format_ARGB32_Premultiplied);
    expected.fill(Qt::black);
    {
        QPainter painter(&expected);
        painter.setClipRegion(margins);
        painter.drawImage(0, 0, scaledOver(first, view.size()));
    }
    EXPECT_LE(largestDifference(shown(margins), expected), 2);
    // A later picture cross-fades in and ends as its own cover.
    view.setContents(second);
    EXPECT_EQ(view.lastFadeMs(), 1000);
    ASSERT_TRUE(settled());
    EXPECT_LE(largestDifference(shown(), scaledOver(second, view.size())), 2);
}

TEST_P(AmbientViewTest, NewSizeScalesUntilItsCoverComes) {
    const QImage picture = smallPicture(40);
    view.setContents(picture);
    ASSERT_TRUE(settled());
    view.resize(GetParam().height() + 100, GetParam().width() / 2 + 50);
    EXPECT_FALSE(view.coversReady());
    EXPECT_LE(largestDifference(shown(), scaledOver(picture, view.size())), 2);
    ASSERT_TRUE(settled());
    EXPECT_LE(largestDifference(shown(), scaledOver(picture, view.size())), 2);
    view.clearContents();
    EXPECT_FALSE(view.hasContents());
    EXPECT_TRUE(view.coversReady());
    EXPECT_TRUE(ambientCover(picture, QSize(0, 10)).isNull());
    EXPECT_TRUE(ambientCover(QImage(), QSize(10, 10)).isNull());
}

}  // namespace
}  // namespace ob
