// Comparing decoded frames with pictures the ffmpeg program made: a frame's planes packed
// together as ffmpeg writes rawvideo, and the PSNR of two such byte strings.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/media/FrameImage.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

namespace testsupport {

inline std::vector<uint8_t> packed_planes(const ob::plat::VideoFrame& picture) {
    const AVFrame& frame = *picture.frame;
    std::vector<uint8_t> out(ob::plat::FrameImage::dataSize(picture));
    av_image_copy_to_buffer(out.data(), int(out.size()), frame.data, frame.linesize, AVPixelFormat(frame.format),
                            frame.width, frame.height, 1);
    return out;
}

// In dB; 99 for equal bytes, 0 when the sizes differ or there is nothing to compare.
inline double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size() || a.empty()) return 0;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) sum += double(a[i] - b[i]) * double(a[i] - b[i]);
    if (sum == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 / (sum / double(a.size())));
}

}  // namespace testsupport
