// How a picture fills its view, and the rectangle it takes there (both presenters use it).
#pragma once

#include <QRect>
#include <QSize>

#include <algorithm>
#include <cmath>

namespace ob::plat {

enum class VideoGravity { aspect, aspectFill, stretch };

// The picture's place in a box, in the box's pixels: centred at its own aspect, inside the box
// (black bars) or covering it (cropped at the edges), or the whole box when stretched or unknown.
inline QRect fittedVideoRect(QSize box, QSize picture, VideoGravity gravity) {
    if (gravity == VideoGravity::stretch || picture.width() <= 0 || picture.height() <= 0)
        return QRect(QPoint(0, 0), box);
    const double scaleW = double(box.width()) / picture.width(), scaleH = double(box.height()) / picture.height();
    const double scale = gravity == VideoGravity::aspect ? std::min(scaleW, scaleH) : std::max(scaleW, scaleH);
    const int fw = int(std::lround(picture.width() * scale)), fh = int(std::lround(picture.height() * scale));
    return QRect((box.width() - fw) / 2, (box.height() - fh) / 2, fw, fh);
}

}  // namespace ob::plat
