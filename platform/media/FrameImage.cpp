#include "platform/media/FrameImage.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace ob::plat {

namespace {
std::optional<Bytes> convert(const AVFrame& frame, AVPixelFormat target) {
    if (frame.width <= 0 || frame.height <= 0) return std::nullopt;
    const int size = av_image_get_buffer_size(target, frame.width, frame.height, 1);
    if (size <= 0) return std::nullopt;
    Bytes out(static_cast<size_t>(size));
    if (frame.format == target) {
        if (av_image_copy_to_buffer(out.data(), size, frame.data, frame.linesize, target, frame.width,
                                    frame.height, 1) < 0)
            return std::nullopt;
        return out;
    }
    SwsContext* scaler = sws_getContext(frame.width, frame.height, AVPixelFormat(frame.format), frame.width,
                                        frame.height, target, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!scaler) return std::nullopt;
    const int* coefficients = sws_getCoefficients(frame.colorspace == AVCOL_SPC_BT709 ? SWS_CS_ITU709 : SWS_CS_DEFAULT);
    sws_setColorspaceDetails(scaler, coefficients, frame.color_range == AVCOL_RANGE_JPEG ? 1 : 0, coefficients, 1,
                             0, 1 << 16, 1 << 16);
    uint8_t* planes[4] = {};
    int strides[4] = {};
    av_image_fill_arrays(planes, strides, out.data(), target, frame.width, frame.height, 1);
    const int rows = sws_scale(scaler, frame.data, frame.linesize, 0, frame.height, planes, strides);
    sws_freeContext(scaler);
    if (rows <= 0) return std::nullopt;
    return out;
}
}  // namespace

std::optional<Bytes> yuv420pPlanes(const VideoFrame& picture) {
    if (!picture.frame) return std::nullopt;
    return convert(*picture.frame, AV_PIX_FMT_YUV420P);
}

std::optional<RgbImage> toRgb(const VideoFrame& picture) {
    if (!picture.frame) return std::nullopt;
    auto pixels = convert(*picture.frame, AV_PIX_FMT_RGB24);
    if (!pixels) return std::nullopt;
    return RgbImage{picture.frame->width, picture.frame->height, std::move(*pixels)};
}

}  // namespace ob::plat
