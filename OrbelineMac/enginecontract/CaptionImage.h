// A bitmap caption (PGS, DVB, TTML images) as the engine hands it to its owner: the picture and
// where it sits on the canvas the subtitle stream was authored for.
#pragma once

#include <QImage>
#include <QRect>
#include <QSize>

namespace ob {

struct CaptionImage {
    QImage image;  // Format_RGBA8888_Premultiplied, sRGB
    QRect rect;    // the bitmap's place in canvas coordinates
    QSize canvas;  // the canvas the bitmap is placed on

    bool operator==(const CaptionImage& other) const {
        return rect == other.rect && canvas == other.canvas && image == other.image;
    }
};

}  // namespace ob
