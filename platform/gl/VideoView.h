// Shows a renderer's pictures, fitted to the view, through the process's presenter: a GL view
// inside it, or (with a software OpenGL driver) the view itself painting pictures scaled to its
// size on a worker thread, so only the video rectangle is repainted and sent to the display.
// The player's overlays are the view's siblings above it and work the same over either.
#pragma once

#include <QImage>
#include <QTimer>
#include <QWidget>

#include <deque>
#include <memory>

#include "platform/gl/VideoGravity.h"
#include "platform/gl/VideoPresenter.h"
#include "platform/media/VideoRenderer.h"

namespace ob::plat {

class GLVideoSurface;
class PictureScaler;

class VideoView : public QWidget {
    Q_OBJECT
public:
    using Gravity = VideoGravity;

    explicit VideoView(QWidget* parent = nullptr);
    explicit VideoView(VideoPresenter, QWidget* parent = nullptr);
    ~VideoView() override;

    VideoPresenter presenter() const { return presenter_; }
    // Several views may share one renderer (main and picture in picture).
    void setSource(std::shared_ptr<VideoRenderer>);
    void setGravity(Gravity);
    // The time of the picture shown last, the shown picture itself at the view's pixel size, and
    // how many different pictures have been shown.
    Ticks lastShownPts() const;
    QImage grabShown();
    int picturesShown() const { return picturesShown_; }

signals:
    // A picture reached the window: swapped to the screen by the GL view, or painted by this one.
    void pictureShown();

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;

private:
    void tick();
    bool repaintDue() const;
    void rescale();
    // Gives the picture last sent to be scaled to the scaler's thread to let go of.
    void letGo();
    // A scaled picture and which frame it came from, held weakly: the main thread lets go of no
    // decoded picture (PictureScaler::retire says why).
    struct ScaledPicture {
        std::weak_ptr<const AVFrame> frame;
        const void* id = nullptr;
        QSize source;  // the frame's own size
        Ticks pts = -1;
        QImage image;
    };
    void takeScaled(ScaledPicture scaled);
    QSize deviceSize() const;
    QRect pictureRect() const;  // where the picture goes, in the view's own coordinates
    void paintPicture(QPainter&, const QRect& area);
    void countShown(const void* frame);

    const VideoPresenter presenter_;
    std::shared_ptr<VideoRenderer> source_;
    Gravity gravity_ = Gravity::aspect;
    int picturesShown_ = 0;
    const void* countedFrame_ = nullptr;
    // The GL presenter's view.
    GLVideoSurface* gl_ = nullptr;
    // The raster presenter's state: the picture sent to be scaled, and the scaled one on screen.
    std::unique_ptr<PictureScaler> scaler_;
    std::optional<VideoFrame> requested_;
    // Pictures sent to be scaled whose answers have not come, oldest first.
    std::deque<std::weak_ptr<const AVFrame>> inFlight_;
    QSize requestedSize_;
    QImage image_;
    QSize imageSource_;  // the scaled picture's own size, for its aspect
    const void* imageFrame_ = nullptr;
    Ticks imagePts_ = -1, lastShownPts_ = -1;
    QTimer ticker_;
};

}  // namespace ob::plat
