/*
 * Turns a decoded frame into the backdrop picture, and that picture into a view-sized cover.
 * ambientImage has the frame shrunk to the ambient size. ambientFilter then decodes sRGB to linear
 * floats, blurs them with two passes of one normalised kernel, scales them by kExposure and
 * encodes them back. ambientCover paints the small picture into an opaque image at the rectangle
 * ambientCoverRect gives. Both request functions queue their work on the one static serial queue
 * and post the result to the main queue, where an expired alive token drops it; settleAmbientQueue
 * waits on that same queue.
 */
#include "views/AmbientImage.h"

#include <QPainter>

#include <array>
#include <cmath>
#include <vector>

#include "platform/exec/MainQueue.h"
#include "platform/exec/SerialQueue.h"
#include "platform/media/FrameImage.h"

namespace ob {

namespace {

constexpr double kSigma = 3.0;
constexpr int kRadius = 9;  // three sigmas: the rest of the bell is below 0.5 % of its weight
// 2^-0.4, about 0.758: the −0.4 EV darkening, applied to linear values.
const double kExposure = std::exp2(-0.4);

// The sRGB decoding curve: 128 gives 0.502, then ((0.502 + 0.055) / 1.055)^2.4, about 0.216.
float toLinear(int value) {
    const double c = value / 255.0;
    return float(c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
}

// The inverse curve; the clamp keeps pow off negative input and the result within 0 to 255. Mid
// grey 128, decoded to 0.216 and darkened to about 0.164, comes back as about 112.
int toSrgb(float linear) {
    const double l = std::clamp(double(linear), 0.0, 1.0);
    const double c = l <= 0.0031308 ? l * 12.92 : 1.055 * std::pow(l, 1.0 / 2.4) - 0.055;
    return int(std::lround(c * 255.0));
}

// Built once on first use; the weights are divided by their sum so they add up to 1 and a flat
// colour stays the same after blurring.
const std::array<float, 2 * kRadius + 1>& kernel() {
    static const auto weights = [] {
        std::array<float, 2 * kRadius + 1> w{};
        double sum = 0;
        for (int i = -kRadius; i <= kRadius; ++i) sum += w[size_t(i + kRadius)] = float(std::exp(-(i * i) / (2 * kSigma * kSigma)));
        for (float& v : w) v = float(v / sum);
        return w;
    }();
    return weights;
}

// One pass of the separable blur along rows (step 1) or columns (step width), edges clamped.
void blurPass(const std::vector<float>& in, std::vector<float>& out, int width, int height, bool alongRows) {
    const auto& w = kernel();
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c) {
                float sum = 0;
                for (int k = -kRadius; k <= kRadius; ++k) {
                    // Taps past an edge read the edge pixel again, so a border is not darkened by
                    // missing neighbours.
                    const int sx = alongRows ? std::clamp(x + k, 0, width - 1) : x;
                    const int sy = alongRows ? y : std::clamp(y + k, 0, height - 1);
                    sum += w[size_t(k + kRadius)] * in[(size_t(sy) * size_t(width) + size_t(sx)) * 3 + size_t(c)];
                }
                out[(size_t(y) * size_t(width) + size_t(x)) * 3 + size_t(c)] = sum;
            }
}

}  // namespace

QImage ambientFilter(const QImage& small) {
    // RGB32 so every scan line reads as QRgb values whatever the input format; alpha is not used.
    const QImage source = small.convertToFormat(QImage::Format_RGB32);
    const int width = source.width(), height = source.height();
    if (width <= 0 || height <= 0) return {};
    // Three floats per pixel, row after row; a holds the decoded picture, b the row pass, and the
    // column pass writes back into a.
    std::vector<float> a(size_t(width) * size_t(height) * 3), b(a.size());
    for (int y = 0; y < height; ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(source.constScanLine(y));
        for (int x = 0; x < width; ++x) {
            float* px = &a[(size_t(y) * size_t(width) + size_t(x)) * 3];
            px[0] = toLinear(qRed(line[x]));
            px[1] = toLinear(qGreen(line[x]));
            px[2] = toLinear(qBlue(line[x]));
        }
    }
    blurPass(a, b, width, height, true);
    blurPass(b, a, width, height, false);
    QImage result(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(result.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const float* px = &a[(size_t(y) * size_t(width) + size_t(x)) * 3];
            line[x] = qRgb(toSrgb(float(px[0] * kExposure)), toSrgb(float(px[1] * kExposure)), toSrgb(float(px[2] * kExposure)));
        }
    }
    return result;
}

std::optional<QImage> ambientImage(const plat::VideoFrame& frame) {
    // The picture shrinks to 64 × 36 first (area filter), so the filters work on a small image.
    const auto small = plat::FrameImage::scale(frame, kAmbientWidth, kAmbientHeight, plat::FrameImage::Format::rgba);
    if (!small) return std::nullopt;
    const QImage image = plat::FrameImage::toImage(*small);
    if (image.isNull()) return std::nullopt;
    return ambientFilter(image);
}

QRectF ambientCoverRect(QSize picture, QSize view) {
    // Example: a 64 × 36 picture over a 1000 × 500 view scales by 15.625 to 1000 × 562.5, giving
    // the rectangle (0, −31.25, 1000, 562.5).
    const QSizeF size = QSizeF(picture).scaled(QSizeF(view), Qt::KeepAspectRatioByExpanding);
    return {(view.width() - size.width()) / 2, (view.height() - size.height()) / 2, size.width(), size.height()};
}

QImage ambientCover(const QImage& small, QSize pixels) {
    if (small.isNull() || pixels.isEmpty()) return {};
    // Opaque: at full opacity a paint copies it.
    QImage cover(pixels, QImage::Format_RGB32);
    // A cover too large to allocate comes back null.
    if (cover.isNull()) return {};
    // Filled black first so every pixel holds a defined value whatever the drawn picture leaves.
    cover.fill(Qt::black);
    QPainter painter(&cover);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(ambientCoverRect(small.size(), pixels), small);
    return cover;
}

namespace {

plat::SerialQueue& ambientQueue() {
    // Shared by pictures and covers, so their jobs run in the order they were asked, never two at
    // once.
    static plat::SerialQueue queue("io.orbeline.ambient", plat::Priority::utility);
    return queue;
}

}  // namespace

void requestAmbientImage(plat::VideoFrame frame, std::weak_ptr<const void> alive,
                         std::function<void(std::optional<QImage>)> done) {
    // The work runs even when alive has already expired; only the hand-over on the main queue is
    // dropped.
    ambientQueue().async([frame = std::move(frame), alive = std::move(alive), done = std::move(done)]() mutable {
        std::optional<QImage> image = ambientImage(frame);
        plat::MainQueue::post([image = std::move(image), alive = std::move(alive), done = std::move(done)]() mutable {
            // Checked on the main queue, just before done would run.
            if (alive.expired()) return;
            done(std::move(image));
        });
    });
}

void requestAmbientCover(QImage small, QSize pixels, std::weak_ptr<const void> alive, std::function<void(QImage)> done) {
    ambientQueue().async([small = std::move(small), pixels, alive = std::move(alive), done = std::move(done)]() mutable {
        QImage cover = ambientCover(small, pixels);
        plat::MainQueue::post([cover = std::move(cover), alive = std::move(alive), done = std::move(done)]() mutable {
            if (alive.expired()) return;
            done(std::move(cover));
        });
    });
}

// An empty job run synchronously returns only after every earlier job on the serial queue has
// finished; the main-queue hand-overs those jobs posted may not have run yet.
void settleAmbientQueue() { ambientQueue().sync([] {}); }

}  // namespace ob
