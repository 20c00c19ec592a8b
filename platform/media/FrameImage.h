// Pictures out of decoded frames: packed planes, RGB images and small scaled copies through
// swscale.
#pragma once

#include <cstddef>
#include <optional>

#include <QImage>

#include "platform/media/VideoFormat.h"

namespace ob::plat {

struct RgbImage {
    int width = 0, height = 0;
    Bytes pixels;  // rgb24, rows packed
};

// The picture as yuv420p planes, Y then U then V, without padding; other pixel formats are
// converted as swscale does.
std::optional<Bytes> yuv420pPlanes(const VideoFrame&);
// The picture as rgb24 at its own size (BT.601/709 and range from the frame's tags).
std::optional<RgbImage> toRgb(const VideoFrame&);

namespace FrameImage {

// Pixel layouts a scaled copy can take. nv12 is biplanar 4:2:0 in limited range, the layout
// small stored pictures keep.
enum class Format { nv12, yuv420p, rgba };

// A new frame of w × h in the format, scaled with the area filter (which averages, so a
// 5:1 shrink keeps detail rather than aliasing). The source's colour space carries over;
// nothing when a size is below 1 or swscale refuses.
std::optional<VideoFrame> scale(const VideoFrame&, int width, int height, Format);
// The frame as an sRGB RGBA image at its own size; a null image when it cannot convert.
QImage toImage(const VideoFrame&);
// The image smoothly scaled to `size` (area filter) in `target`, Format_RGB32 or
// Format_ARGB32_Premultiplied, on the calling thread alone: Qt's own smooth scale shares its
// painting threads with the main thread's drawing. A null image for a layout this does not read,
// or a straight-alpha image asked for premultiplied.
QImage scaledImage(const QImage& source, QSize size, QImage::Format target);
// The bytes of the frame's planes without row padding: what a stored picture costs.
size_t dataSize(const VideoFrame&);

}  // namespace FrameImage

}  // namespace ob::plat
