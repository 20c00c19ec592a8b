// Scaled copies and images of decoded frames, against ffmpeg's own area scaling.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "ffmpeg_fixtures.h"
#include "frame_compare.h"
#include "platform/media/FrameImage.h"
#include "test_support.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

using namespace ob::plat;

namespace {

// A frame holding packed planes of the given format and size.
VideoFrame frameOf(const std::vector<uint8_t>& packed, AVPixelFormat format, int width, int height) {
    // The frame gets its own buffers with libavutil's default alignment; packed must hold the
    // unpadded planes, for example 100 by 4 in yuv420p needs 100 * 4 * 3 / 2 = 600 bytes.
    AVFramePtr frame(av_frame_alloc());
    frame->width = width;
    frame->height = height;
    frame->format = format;
    EXPECT_EQ(av_frame_get_buffer(frame.get(), 0), 0);
    // The packed data is viewed with alignment 1, so rows have no padding, and av_image_copy then
    // spreads them over the frame's padded rows; the const_cast is needed only because
    // av_image_fill_arrays takes writable pointers, and the data is only read.
    const uint8_t* planes[4] = {};
    int strides[4] = {};
    av_image_fill_arrays(const_cast<uint8_t**>(planes), strides, packed.data(), format, width, height, 1);
    av_image_copy(frame->data, frame->linesize, planes, strides, format, width, height);
    frame->color_range = AVCOL_RANGE_MPEG;
    // The shared_ptr takes over the frame's deleter along with the frame.
    return VideoFrame{std::shared_ptr<const AVFrame>(std::move(frame))};
}

}  // namespace

TEST(FrameImage, A1080pFrameScalesTo384WideNv12LikeFfmpegsAreaFilter) {
    // Source and reference are made by the ffmpeg command line, so without it the test is skipped.
    if (!ffmpegfixtures::available()) GTEST_SKIP() << "ffmpeg is not installed";
    const auto source = ffmpegfixtures::make(
        "frame-1080p.yuv", "-f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v 1 -pix_fmt yuv420p -f rawvideo");
    ASSERT_FALSE(source.empty());
    // scale=384:-2 picks an even height that keeps the aspect: 1080 * 384 / 1920 = 216, the height
    // asked of FrameImage::scale below.
    const auto reference = ffmpegfixtures::make(
        "frame-1080p-384.nv12", "-f rawvideo -pix_fmt yuv420p -s 1920x1080 -i " + testsupport::shell_quote(source) +
                                    " -vf scale=384:-2:flags=area -pix_fmt nv12 -f rawvideo");
    ASSERT_FALSE(reference.empty());

    const VideoFrame frame = frameOf(testsupport::read_file(source), AV_PIX_FMT_YUV420P, 1920, 1080);
    const auto scaled = FrameImage::scale(frame, 384, 216, FrameImage::Format::nv12);
    ASSERT_TRUE(scaled);
    EXPECT_EQ(scaled->frame->width, 384);
    EXPECT_EQ(scaled->frame->height, 216);
    EXPECT_EQ(scaled->frame->format, AV_PIX_FMT_NV12);
    EXPECT_EQ(scaled->frame->color_range, AVCOL_RANGE_MPEG);
    // NV12 holds one luma byte per pixel and half as much again for the interleaved chroma: 384 *
    // 216 * 3 / 2 = 124416 bytes.
    EXPECT_EQ(FrameImage::dataSize(*scaled), size_t(384 * 216 * 3 / 2));
    // The area filter result must match ffmpeg's own to at least 38 dB of PSNR.
    EXPECT_GE(testsupport::psnr(testsupport::packed_planes(*scaled), testsupport::read_file(reference)), 38.0);
}

// Biplanar pictures as packed yuv420p planes: the luma as it is, the chroma pairs split, at widths
// whose chroma rows are and are not a multiple of 16 bytes (swscale's own split crashed on
// 720, 854 and 1366), odd sizes included.
TEST(FrameImage, BiplanarPicturesSplitIntoPackedPlanesAtEveryWidth) {
    // NV12 and NV21 differ only in which byte of each chroma pair is U.
    for (const AVPixelFormat format : {AV_PIX_FMT_NV12, AV_PIX_FMT_NV21}) {
        for (const auto& [width, height] : {std::pair{640, 6}, std::pair{720, 576}, std::pair{854, 480},
                                           std::pair{1366, 10}, std::pair{721, 9}, std::pair{1920, 4}}) {
            SCOPED_TRACE(testing::Message() << av_get_pix_fmt_name(format) << " " << width << "x" << height);
            AVFramePtr frame(av_frame_alloc());
            frame->width = width;
            frame->height = height;
            frame->format = format;
            ASSERT_EQ(av_frame_get_buffer(frame.get(), 0), 0);
            // Chroma sizes round up, so 721 by 9 gives 361 by 5 chroma pairs, and each chroma row
            // holds 2 * 361 bytes.
            const int chromaWidth = (width + 1) / 2, chromaHeight = (height + 1) / 2;
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x) frame->data[0][y * frame->linesize[0] + x] = uint8_t(16 + (x * 3 + y * 7) % 220);
            for (int y = 0; y < chromaHeight; ++y)
                for (int x = 0; x < 2 * chromaWidth; ++x)
                    frame->data[1][y * frame->linesize[1] + x] = uint8_t(16 + (x * 5 + y * 11) % 224);
            std::vector<uint8_t> expected;
            // Expected luma is each row's first width bytes, skipping the frame's row padding.
            for (int y = 0; y < height; ++y)
                expected.insert(expected.end(), frame->data[0] + y * frame->linesize[0], frame->data[0] + y * frame->linesize[0] + width);
            // first is the byte in each pair holding U: 0 for NV12, 1 for NV21; the U plane comes
            // first in the packed output and V second.
            const int first = format == AV_PIX_FMT_NV12 ? 0 : 1;
            for (const int which : {first, 1 - first})
                for (int y = 0; y < chromaHeight; ++y)
                    for (int x = 0; x < chromaWidth; ++x) expected.push_back(frame->data[1][y * frame->linesize[1] + 2 * x + which]);
            const auto planes = yuv420pPlanes(VideoFrame{std::shared_ptr<const AVFrame>(std::move(frame))});
            ASSERT_TRUE(planes);
            // For 721 by 9 this is 721 * 9 + 2 * 361 * 5 = 10099 bytes.
            ASSERT_EQ(planes->size(), expected.size());
            EXPECT_TRUE(std::equal(planes->begin(), planes->end(), expected.begin()));
        }
    }
}

TEST(FrameImage, SizesBelowOnePixelAndEmptyFramesAreRefused) {
    // 600 bytes of 128, a flat frame of 100 by 4.
    std::vector<uint8_t> tiny(100 * 4 * 3 / 2, 128);
    const VideoFrame frame = frameOf(tiny, AV_PIX_FMT_YUV420P, 100, 4);
    // A height of 2 is still accepted, leaving one chroma row; a zero width or height is refused.
    const auto small = FrameImage::scale(frame, 100, 2, FrameImage::Format::nv12);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->frame->height, 2);
    EXPECT_FALSE(FrameImage::scale(frame, 0, 2, FrameImage::Format::nv12));
    EXPECT_FALSE(FrameImage::scale(frame, 10, 0, FrameImage::Format::nv12));
    // An empty frame gives no scaled copy, a null image and a data size of 0.
    EXPECT_FALSE(FrameImage::scale(VideoFrame{}, 10, 10, FrameImage::Format::nv12));
    EXPECT_TRUE(FrameImage::toImage(VideoFrame{}).isNull());
    EXPECT_EQ(FrameImage::dataSize(VideoFrame{}), 0u);
}

TEST(FrameImage, ImagesAreRgbaWithTheFramesColours) {
    // Limited-range mid grey and pure limited white stay grey and white.
    std::vector<uint8_t> planes(16 * 8 * 3 / 2, 128);
    // In 16 by 8 yuv420p the first 64 luma bytes are rows 0 to 3 and the next 64 rows 4 to 7;
    // chroma stays at the neutral 128.
    for (size_t i = 0; i < 16 * 4; ++i) planes[i] = 235;  // top half white
    for (size_t i = 16 * 4; i < 16 * 8; ++i) planes[i] = 16;  // bottom half black
    const QImage image = FrameImage::toImage(frameOf(planes, AV_PIX_FMT_YUV420P, 16, 8));
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.format(), QImage::Format_RGBA8888);
    EXPECT_EQ(image.size(), QSize(16, 8));
    // Column 8 of row 0 lies in the white half and of row 7 in the black half; limited 235 and 16
    // must stretch to near 255 and 0.
    const QColor top = image.pixelColor(8, 0), bottom = image.pixelColor(8, 7);
    EXPECT_GE(top.red(), 250);
    EXPECT_GE(top.green(), 250);
    EXPECT_LE(bottom.red(), 5);
    EXPECT_EQ(top.alpha(), 255);
}

// The image is the RGBA scaled copy at the frame's own size, row for row, whatever the width
// does to the rows' padding (an image's rows and a frame's are aligned differently).
TEST(FrameImage, ImagesMatchTheRgbaCopyAtOddWidths) {
    // Rows of 18 and 322 pixels are 72 and 1288 bytes, and only those bytes of each row are
    // compared, so differing padding after them does not matter.
    for (const int width : {18, 322}) {
        SCOPED_TRACE(width);
        const int height = 10;
        // 270 bytes for width 18 and 4830 for width 322.
        std::vector<uint8_t> planes(size_t(width * height * 3 / 2));
        for (size_t i = 0; i < planes.size(); ++i) planes[i] = uint8_t(16 + (i * 7) % 220);
        const VideoFrame frame = frameOf(planes, AV_PIX_FMT_YUV420P, width, height);
        const QImage image = FrameImage::toImage(frame);
        const auto copy = FrameImage::scale(frame, width, height, FrameImage::Format::rgba);
        ASSERT_FALSE(image.isNull());
        ASSERT_TRUE(copy);
        for (int row = 0; row < height; ++row)
            ASSERT_EQ(std::memcmp(image.constScanLine(row), copy->frame->data[0] + row * copy->frame->linesize[0], size_t(width) * 4), 0)
                << "row " << row;
    }
}

// Scaled images keep their colours and transparency in every layout they are read from, and
// average as the area filter does; straight alpha is refused where it would have to be kept.
TEST(FrameImage, ScaledImagesKeepTheirColoursInEveryLayout) {
    // The left half is orange-red, the right half opaque blue, in premultiplied ARGB32 before each
    // case converts it.
    QImage halves(64, 32, QImage::Format_ARGB32_Premultiplied);
    halves.fill(QColor(200, 40, 20));
    for (int y = 0; y < 32; ++y)
        for (int x = 32; x < 64; ++x) halves.setPixelColor(x, y, QColor(20, 60, 200, 255));
    const struct {
        QImage::Format from;
        QImage::Format to;
        bool made;
    } cases[] = {
        {QImage::Format_RGBA8888, QImage::Format_RGB32, true},
        {QImage::Format_RGBA8888_Premultiplied, QImage::Format_ARGB32_Premultiplied, true},
        {QImage::Format_RGBX8888, QImage::Format_RGB32, true},
        {QImage::Format_ARGB32, QImage::Format_RGB32, true},
        {QImage::Format_ARGB32_Premultiplied, QImage::Format_ARGB32_Premultiplied, true},
        {QImage::Format_RGB32, QImage::Format_ARGB32_Premultiplied, true},
        {QImage::Format_RGBA8888, QImage::Format_ARGB32_Premultiplied, false},
        {QImage::Format_ARGB32, QImage::Format_ARGB32_Premultiplied, false},
        {QImage::Format_RGB888, QImage::Format_RGB32, false},
        {QImage::Format_RGBA8888, QImage::Format_RGBA8888, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.from) << " -> " << int(c.to));
        const QImage scaled = FrameImage::scaledImage(halves.convertToFormat(c.from), QSize(16, 8), c.to);
        // A refused pair must give a null image, and an accepted one a non-null image.
        ASSERT_EQ(scaled.isNull(), !c.made);
        if (!c.made) continue;
        EXPECT_EQ(scaled.format(), c.to);
        EXPECT_EQ(scaled.size(), QSize(16, 8));
        // At a factor of 4, column 3 averages source columns 12 to 15 and column 12 averages 48 to
        // 51, both far from the boundary at 32, so neither mixes the halves.
        const QColor left = scaled.pixelColor(3, 4), right = scaled.pixelColor(12, 4);
        EXPECT_NEAR(left.red(), 200, 3);
        EXPECT_NEAR(left.green(), 40, 3);
        EXPECT_NEAR(left.blue(), 20, 3);
        EXPECT_NEAR(right.red(), 20, 3);
        EXPECT_NEAR(right.blue(), 200, 3);
        EXPECT_EQ(left.alpha(), 255);
    }
    // Half-transparent captions stay so, and a one-pixel checkerboard averages to grey.
    QImage veil(8, 8, QImage::Format_RGBA8888_Premultiplied);
    veil.fill(QColor(0, 0, 0, 128));
    // Alpha 128 everywhere must stay near 128 after halving.
    EXPECT_NEAR(FrameImage::scaledImage(veil, QSize(4, 4), QImage::Format_ARGB32_Premultiplied).pixelColor(1, 1).alpha(), 128, 2);
    QImage board(60, 60, QImage::Format_RGBA8888);
    for (int y = 0; y < 60; ++y)
        for (int x = 0; x < 60; ++x) board.setPixelColor(x, y, (x + y) % 2 ? Qt::white : Qt::black);
    // Each 2 by 2 block of the board holds two white and two black pixels, so the area average is
    // near (0 + 255) / 2, that is 128, within 4.
    EXPECT_NEAR(qGray(FrameImage::scaledImage(board, QSize(30, 30), QImage::Format_RGB32).pixel(10, 10)), 128, 4);
}
