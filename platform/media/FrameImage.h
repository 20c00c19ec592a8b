// Pictures out of decoded frames: packed planes and RGB images through swscale.
#pragma once

#include <optional>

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

}  // namespace ob::plat
