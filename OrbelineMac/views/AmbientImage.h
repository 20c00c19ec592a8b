// The watch screen's backdrop picture: the frame on screen reduced to 64 × 36, blurred strongly
// and darkened a little, so the layer can stretch it behind the video box.
#pragma once

#include <QImage>
#include <QRectF>
#include <QSize>

#include <functional>
#include <memory>
#include <optional>

#include "platform/media/VideoFormat.h"

namespace ob {

inline constexpr int kAmbientWidth = 64;
inline constexpr int kAmbientHeight = 36;

// A Gaussian blur of sigma 3 with the edges repeated outwards, then −0.4 EV; both in linear
// light. Any size in, the same size out (RGB32).
QImage ambientFilter(const QImage& small);
// The whole recipe from a decoded frame; none when the frame cannot be converted.
std::optional<QImage> ambientImage(const plat::VideoFrame& frame);

// Makes the backdrop picture of the frame on the backdrop queue ("io.orbeline.ambient", one job
// after another, utility priority) and hands it to done on the main queue; done is dropped
// when alive has expired by then.
void requestAmbientImage(plat::VideoFrame frame, std::weak_ptr<const void> alive,
                         std::function<void(std::optional<QImage>)> done);
// Where a picture of the given size lands when it covers a view of the given size: scaled to
// fill it with its aspect kept, centred, the overhang cropped.
QRectF ambientCoverRect(QSize picture, QSize view);
// The picture scaled up smoothly over a view of `pixels` (aspect fill), so a paint copies it
// instead of scaling it again; none for an empty picture or size.
QImage ambientCover(const QImage& small, QSize pixels);
// Makes that cover on the backdrop queue and hands it to done on the main queue, dropped when
// alive has expired by then.
void requestAmbientCover(QImage small, QSize pixels, std::weak_ptr<const void> alive, std::function<void(QImage)> done);
// Returns once every picture asked for so far has been made and posted to the main queue.
void settleAmbientQueue();

}  // namespace ob
