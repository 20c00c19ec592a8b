/*
 * Computes where the picture and captions sit inside the view from the aspect setting and the
 * view's geometry. Each function is pure and shares no state: videoFrame gives the engine view's
 * box, videoGravity how the engine fills it, captionMetrics the text caption's size and offset,
 * and captionImageRect maps a bitmap caption's canvas rectangle onto the picture.
 */
#include "player/PlayerLayout.h"

#include <algorithm>
#include <cmath>

namespace ob {

namespace {

// Only these two texts carry a ratio; any other setting yields none, and videoFrame then returns
// the bounds unchanged.
std::optional<double> ratioOf(std::string_view aspect) {
    if (aspect == "16:9") return 16.0 / 9.0;
    if (aspect == "4:3") return 4.0 / 3.0;
    return std::nullopt;
}

}  // namespace

// std::round already rounds halves away from zero, so 2.5 gives 3 and -2.5 gives -3.
double roundHalfAway(double value) { return std::round(value); }

QRectF videoFrame(std::string_view aspect, QRectF bounds) {
    auto ratio = ratioOf(aspect);
    if (!ratio || bounds.width() <= 0 || bounds.height() <= 0) return bounds;
    // The box is as wide as the height allows, capped by the width. Bounds of 1000 by 400 at 16:9
    // give width 711.1 and height 400, centred at x offset 144.4.
    double width = std::min(bounds.height() * *ratio, bounds.width());
    double height = width / *ratio;
    return {bounds.x() + (bounds.width() - width) / 2, bounds.y() + (bounds.height() - height) / 2, width, height};
}

VideoGravity videoGravity(std::string_view aspect) {
    if (aspect == "auto") return VideoGravity::aspect;
    if (aspect == "zoom") return VideoGravity::aspectFill;
    return VideoGravity::stretch;
}

std::optional<CaptionMetrics> captionMetrics(double height) {
    // The negated test rejects zero, negative and NaN heights.
    if (!(height > 0)) return std::nullopt;
    CaptionMetrics metrics;
    // A 720-high view gives bottom 43 (from 43.2) and font 36. A 100-high view hits both floors:
    // bottom 8 and font 15.
    metrics.bottom = std::max(roundHalfAway(0.06 * height), 8.0);
    metrics.fontSize = std::max(roundHalfAway(0.05 * height), 15.0);
    return metrics;
}

QRect captionImageRect(std::string_view aspect, QRectF reference, QRectF rect, QSizeF canvas, bool flipped) {
    QRectF picture = reference;
    // Only "auto" and "zoom" place the canvas inside the reference by fitting or filling; every
    // other setting maps the canvas onto the whole reference.
    if ((aspect == "auto" || aspect == "zoom") && canvas.width() > 0 && canvas.height() > 0) {
        bool widerThanCanvas = reference.width() / reference.height() > canvas.width() / canvas.height();
        double byHeight = reference.height() / canvas.height(), byWidth = reference.width() / canvas.width();
        // Fitting a wider reference, or filling a narrower one, scales by height. A 1920 by 1080
        // reference with a 720 by 576 canvas under "auto" scales by 1.875, giving a 1350 by 1080
        // picture starting at x 285.
        double scale = (aspect == "auto") == widerThanCanvas ? byHeight : byWidth;
        QSizeF size(canvas.width() * scale, canvas.height() * scale);
        picture = QRectF(reference.center().x() - size.width() / 2, reference.center().y() - size.height() / 2,
                         size.width(), size.height());
    }
    double sx = picture.width() / canvas.width(), sy = picture.height() / canvas.height();
    double x = picture.left() + rect.left() * sx;
    double width = rect.width() * sx, height = rect.height() * sy;
    // Without flipping, y grows upwards, so the box's top is the picture's bottom minus the
    // rectangle's far edge.
    double y = flipped ? picture.top() + rect.top() * sy : picture.bottom() - (rect.top() + rect.height()) * sy;
    // Floor on the near edges and ceil on the far ones round outwards, so the result covers every
    // pixel the caption touches.
    int left = static_cast<int>(std::floor(x)), top = static_cast<int>(std::floor(y));
    int right = static_cast<int>(std::ceil(x + width)), bottom = static_cast<int>(std::ceil(y + height));
    return {left, top, right - left, bottom - top};
}

}  // namespace ob
