/*
 * Turns decoded AVFrames into packed planes, rgb24 buffers, scaled frames and QImages through
 * swscale, and scales QImages with swscale on the calling thread. convert() serves yuv420pPlanes
 * and toRgb. A frame already in the target format is repacked, NV12 or NV21 to yuv420p is split by
 * hand, and anything else goes through a one-off bicubic scaler. The FrameImage functions share
 * scalerFor, an area-filter scaler that reads the colour matrix and range from the source's tags.
 * Each result is a new buffer; a failure gives nullopt or a null image.
 */
#include "platform/media/FrameImage.h"

#include <cstring>
#include <utility>

#include <QColorSpace>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/macros.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

namespace ob::plat {

namespace {
// NV12 or NV21 to yuv420p is a copy of the luma and a split of the interleaved chroma, done here:
// Debian 12's swscale crashes splitting into packed chroma rows whose width is not a multiple of
// 16 (pictures 720 or 1366 wide). Where it does not, it writes exactly this.
Bytes splitChroma(const AVFrame& frame, Bytes out) {
    const size_t width = size_t(frame.width), height = size_t(frame.height);
    // Chroma is half size, rounded up: a 721×481 picture has 361×241 chroma.
    const size_t chromaWidth = (width + 1) / 2, chromaHeight = (height + 1) / 2;
    for (size_t row = 0; row < height; ++row)
        std::memcpy(out.data() + row * width, frame.data[0] + ptrdiff_t(row) * frame.linesize[0], width);
    uint8_t* u = out.data() + width * height;
    // out must hold width×height plus two chroma planes, as convert sizes it with alignment 1.
    uint8_t* v = u + chromaWidth * chromaHeight;
    // NV21 holds V first in each pair; swapping the destinations lets the same loop serve both
    // layouts.
    if (frame.format == AV_PIX_FMT_NV21) std::swap(u, v);
    for (size_t row = 0; row < chromaHeight; ++row) {
        const uint8_t* pairs = frame.data[1] + ptrdiff_t(row) * frame.linesize[1];
        for (size_t x = 0; x < chromaWidth; ++x) {
            u[row * chromaWidth + x] = pairs[2 * x];
            v[row * chromaWidth + x] = pairs[2 * x + 1];
        }
    }
    return out;
}

std::optional<Bytes> convert(const AVFrame& frame, AVPixelFormat target) {
    if (frame.width <= 0 || frame.height <= 0) return std::nullopt;
    // Alignment 1 means no row padding: a 1366×768 yuv420p picture takes 1049088 + 2 × 262272 =
    // 1573632 bytes.
    const int size = av_image_get_buffer_size(target, frame.width, frame.height, 1);
    if (size <= 0) return std::nullopt;
    Bytes out(static_cast<size_t>(size));
    // The same format needs only a repack of the planes without padding.
    if (frame.format == target) {
        if (av_image_copy_to_buffer(out.data(), size, frame.data, frame.linesize, target, frame.width,
                                    frame.height, 1) < 0)
            return std::nullopt;
        return out;
    }
    if (target == AV_PIX_FMT_YUV420P && (frame.format == AV_PIX_FMT_NV12 || frame.format == AV_PIX_FMT_NV21))
        return splitChroma(frame, std::move(out));
    SwsContext* scaler = sws_getContext(frame.width, frame.height, AVPixelFormat(frame.format), frame.width,
                                        frame.height, target, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!scaler) return std::nullopt;
    // BT.709 only when the frame is tagged so; every other tag gets swscale's default matrix.
    const int* coefficients = sws_getCoefficients(frame.colorspace == AVCOL_SPC_BT709 ? SWS_CS_ITU709 : SWS_CS_DEFAULT);
    // The input range comes from the frame's tag and the output range is full. Brightness 0, and
    // contrast and saturation of 1 << 16, which is 1.0 in 16.16 fixed point, leave levels as they
    // are.
    sws_setColorspaceDetails(scaler, coefficients, frame.color_range == AVCOL_RANGE_JPEG ? 1 : 0, coefficients, 1,
                             0, 1 << 16, 1 << 16);
    uint8_t* planes[4] = {};
    int strides[4] = {};
    // Plane pointers into out, with the same layout and size av_image_get_buffer_size computed.
    av_image_fill_arrays(planes, strides, out.data(), target, frame.width, frame.height, 1);
    const int rows = sws_scale(scaler, frame.data, frame.linesize, 0, frame.height, planes, strides);
    sws_freeContext(scaler);
    // The scaler is already freed, so a failed scale leaks nothing.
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
    // Rows are packed at width × 3 bytes.
    return RgbImage{picture.frame->width, picture.frame->height, std::move(*pixels)};
}

namespace FrameImage {

namespace {
AVPixelFormat avFormat(Format format) {
    switch (format) {
        case Format::nv12: return AV_PIX_FMT_NV12;
        case Format::yuv420p: return AV_PIX_FMT_YUV420P;
        case Format::rgba: return AV_PIX_FMT_RGBA;
    }
    // Reached only for a value outside the enumerators.
    return AV_PIX_FMT_NV12;
}

// RGB targets are treated as full range and get RGB colour tags; the rest as limited-range YUV.
bool isRgb(AVPixelFormat format) { return format == AV_PIX_FMT_RGBA || format == AV_PIX_FMT_RGB24; }

struct ScalerDeleter {
    void operator()(SwsContext* scaler) const { sws_freeContext(scaler); }
};


// A scaler from the source's size and layout to the target's, with the source's colour matrix
// and range; none when swscale refuses.
std::unique_ptr<SwsContext, ScalerDeleter> scalerFor(const AVFrame& source, int width, int height, AVPixelFormat target) {
    std::unique_ptr<SwsContext, ScalerDeleter> scaler(
        sws_getContext(source.width, source.height, AVPixelFormat(source.format), width, height, target,
                       SWS_AREA, nullptr, nullptr, nullptr));
    if (!scaler) return scaler;
    const bool bt709 = source.colorspace == AVCOL_SPC_BT709;
    const int* coefficients = sws_getCoefficients(bt709 ? SWS_CS_ITU709 : SWS_CS_DEFAULT);
    const int sourceFull = source.color_range == AVCOL_RANGE_JPEG ? 1 : 0;
    // YUV targets stay in limited range, as video pictures are; RGB is full range.
    const int targetFull = isRgb(target) ? 1 : 0;
    // The same matrix on both sides: only the range changes, not the colour matrix.
    sws_setColorspaceDetails(scaler.get(), coefficients, sourceFull, coefficients, targetFull, 0, 1 << 16, 1 << 16);
    return scaler;
}
}  // namespace

std::optional<VideoFrame> scale(const VideoFrame& picture, int width, int height, Format format) {
    const AVFrame* source = picture.frame.get();
    if (!source || source->width <= 0 || source->height <= 0 || width < 1 || height < 1) return std::nullopt;
    const AVPixelFormat target = avFormat(format);
    const auto scaler = scalerFor(*source, width, height, target);
    if (!scaler) return std::nullopt;
    const int targetFull = isRgb(target) ? 1 : 0;

    AVFramePtr out(av_frame_alloc());
    if (!out) return std::nullopt;
    out->width = width;
    out->height = height;
    out->format = target;
    // Alignment 0 lets libavutil choose the row padding; the buffer belongs to the frame and is
    // freed with it.
    if (av_frame_get_buffer(out.get(), 0) < 0) return std::nullopt;
    if (sws_scale(scaler.get(), source->data, source->linesize, 0, source->height, out->data, out->linesize) <= 0)
        return std::nullopt;
    // The tags describe the converted pixels. RGB is full range with the RGB colour space. YUV
    // keeps the source's matrix, primaries and transfer but is limited range, as scalerFor wrote
    // it.
    out->colorspace = isRgb(target) ? AVCOL_SPC_RGB : source->colorspace;
    out->color_primaries = source->color_primaries;
    out->color_trc = source->color_trc;
    out->color_range = targetFull ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    out->pts = source->pts;
    // The unique pointer's deleter moves into the shared_ptr, so the frame is freed when its last
    // copy goes.
    return VideoFrame{std::shared_ptr<const AVFrame>(std::move(out)), picture.pts, picture.duration};
}

// Converted straight into the image's rows: a snapshot (the held picture of a zap among them)
// costs one pass over the picture and no second picture-sized buffer.
QImage toImage(const VideoFrame& picture) {
    const AVFrame* source = picture.frame.get();
    if (!source || source->width <= 0 || source->height <= 0) return {};
    const auto scaler = scalerFor(*source, source->width, source->height, AV_PIX_FMT_RGBA);
    if (!scaler) return {};
    // Rows aligned as a frame's are, so swscale takes the same path (and rounds the same) as for
    // the scaled copy; the image frees the buffer.
    const int stride = FFALIGN(source->width * 4, 64);
    auto* pixels = static_cast<uint8_t*>(av_malloc(size_t(stride) * size_t(source->height)));
    if (!pixels) return {};
    // The image calls av_free on the buffer when its data is released; from here an early return
    // that drops the image frees it.
    QImage image(pixels, source->width, source->height, stride, QImage::Format_RGBA8888, av_free, pixels);
    if (image.isNull()) {
        av_free(pixels);
        return {};
    }
    uint8_t* rows[4] = {pixels, nullptr, nullptr, nullptr};
    const int strides[4] = {stride, 0, 0, 0};
    if (sws_scale(scaler.get(), source->data, source->linesize, 0, source->height, rows, strides) <= 0) return {};
    // RGBA from scalerFor is full range, so it is tagged sRGB.
    image.setColorSpace(QColorSpace::SRgb);
    return image;
}

QImage scaledImage(const QImage& source, QSize size, QImage::Format target) {
    if (source.isNull() || size.isEmpty()) return {};
    if (target != QImage::Format_RGB32 && target != QImage::Format_ARGB32_Premultiplied) return {};
    const bool opaque = target == QImage::Format_RGB32;
    // QImage's 32-bit layouts as bytes in memory: the ARGB32 family is a native-endian word.
    constexpr bool little = Q_BYTE_ORDER == Q_LITTLE_ENDIAN;
    // Format_ARGB32 is a 0xAARRGGBB word, laid out in memory as B, G, R, A on little-endian
    // machines and as A, R, G, B on big-endian ones.
    constexpr AVPixelFormat argbWord = little ? AV_PIX_FMT_BGRA : AV_PIX_FMT_ARGB;
    constexpr AVPixelFormat xrgbWord = little ? AV_PIX_FMT_BGR0 : AV_PIX_FMT_0RGB;
    AVPixelFormat from = AV_PIX_FMT_NONE;
    switch (source.format()) {
        case QImage::Format_RGBA8888_Premultiplied: from = AV_PIX_FMT_RGBA; break;
        case QImage::Format_RGBX8888: from = AV_PIX_FMT_RGB0; break;
        case QImage::Format_ARGB32_Premultiplied: from = argbWord; break;
        case QImage::Format_RGB32: from = xrgbWord; break;
        // Straight alpha scales correctly only where it is dropped.
        case QImage::Format_RGBA8888: from = opaque ? AV_PIX_FMT_RGBA : AV_PIX_FMT_NONE; break;
        case QImage::Format_ARGB32: from = opaque ? argbWord : AV_PIX_FMT_NONE; break;
        default: break;
    }
    if (from == AV_PIX_FMT_NONE) return {};
    std::unique_ptr<SwsContext, ScalerDeleter> scaler(sws_getContext(source.width(), source.height(), from, size.width(),
                                                                     size.height(), argbWord, SWS_AREA, nullptr, nullptr, nullptr));
    if (!scaler) return {};
    QImage out(size, target);
    if (out.isNull()) return {};
    const uint8_t* planes[4] = {source.constBits(), nullptr, nullptr, nullptr};
    const int sourceStrides[4] = {int(source.bytesPerLine()), 0, 0, 0};
    uint8_t* rows[4] = {out.bits(), nullptr, nullptr, nullptr};
    // QImage rows may be padded, so each side passes its own bytesPerLine.
    const int strides[4] = {int(out.bytesPerLine()), 0, 0, 0};
    if (sws_scale(scaler.get(), planes, sourceStrides, 0, source.height(), rows, strides) <= 0) return {};
    // Format_RGB32 needs 0xff in the top byte of every word, whatever the scale wrote there.
    if (opaque) {
        for (int y = 0; y < out.height(); ++y) {
            auto* row = reinterpret_cast<QRgb*>(out.scanLine(y));
            for (int x = 0; x < out.width(); ++x) row[x] |= 0xff000000u;
        }
    }
    return out;
}

size_t dataSize(const VideoFrame& picture) {
    const AVFrame* frame = picture.frame.get();
    if (!frame || frame->width <= 0 || frame->height <= 0) return 0;
    // Measured in the frame's own format with alignment 1: nv12 at 320×180 is 320 × 180 × 1.5 =
    // 86400 bytes.
    const int size = av_image_get_buffer_size(AVPixelFormat(frame->format), frame->width, frame->height, 1);
    return size > 0 ? size_t(size) : 0;
}

}  // namespace FrameImage

}  // namespace ob::plat
