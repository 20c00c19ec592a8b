// How a decoded picture's samples map to colour, as both video presenters read it.
#pragma once

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace ob::plat {

struct FrameColour {
    bool bt709 = false;
    bool fullRange = false;
};

// A picture that names no matrix is taken as BT.709 above standard definition, as players do.
inline FrameColour frameColour(const AVFrame& frame) {
    return {frame.colorspace == AVCOL_SPC_BT709 || (frame.colorspace == AVCOL_SPC_UNSPECIFIED && frame.height > 576),
            frame.color_range == AVCOL_RANGE_JPEG || frame.format == AV_PIX_FMT_YUVJ420P};
}

}  // namespace ob::plat
