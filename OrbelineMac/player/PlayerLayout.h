// Where the player's picture and captions go: pure functions of the view's size and the
// "aspect" setting, applied on every resize. Sizes are device-independent pixels.
#pragma once

#include <QRect>
#include <QRectF>
#include <QSize>

#include <optional>
#include <string_view>

namespace ob {

enum class VideoGravity { aspect, aspectFill, stretch };

// The engine view's frame: the bounds, or for "16:9" and "4:3" a centred box of that ratio.
QRectF videoFrame(std::string_view aspect, QRectF bounds);
// "auto" fits, "zoom" fills (and clips), everything else stretches into the frame.
VideoGravity videoGravity(std::string_view aspect);

struct CaptionMetrics {
    double bottom = 0;    // distance of the caption box above the view's bottom
    double fontSize = 0;  // points
};
// Captions for a view of this height; none when the height is not positive.
std::optional<CaptionMetrics> captionMetrics(double height);

// A bitmap caption's rectangle in the view: the canvas mapped onto the picture inside the
// reference rectangle as the aspect setting places it, rounded outwards to whole points.
// Flipped coordinates grow downwards (Qt's); otherwise upwards from the bottom.
QRect captionImageRect(std::string_view aspect, QRectF reference, QRectF rect, QSizeF canvas, bool flipped);

// Half away from zero, as the caption sizes are rounded.
double roundHalfAway(double value);

}  // namespace ob
