// The OpenGL presenter of a video view: draws the renderer's picture for the display time with
// one shader for yuv420p, NV12 and P010, BT.601 or BT.709 and limited or full range from the
// frame's tags, fitted with black bars.
#pragma once

#include <QImage>
#include <QOpenGLFunctions>
#include <QOpenGLWidget>
#include <QTimer>

#include <memory>

#include "platform/gl/VideoGravity.h"
#include "platform/media/VideoRenderer.h"

class QOpenGLShaderProgram;

namespace ob::plat {

class GLVideoSurface : public QOpenGLWidget, protected QOpenGLFunctions {
    Q_OBJECT
public:
    explicit GLVideoSurface(QWidget* parent = nullptr);
    ~GLVideoSurface() override;

    // Several views may share one renderer (main and picture in picture).
    void setSource(std::shared_ptr<VideoRenderer>);
    void setGravity(VideoGravity);
    // The time of the picture drawn last, whether the last paint drew one, and the drawn picture.
    Ticks lastShownPts() const { return lastShownPts_; }
    bool drewPicture() const { return drewPicture_; }
    const AVFrame* drawnFrame() const { return uploaded_.get(); }
    QImage grabShown() { return grabFramebuffer(); }

protected:
    void initializeGL() override;
    void paintGL() override;

private:
    void releaseGL();
    bool repaintDue() const;
    bool upload(const VideoFrame&);

    std::shared_ptr<VideoRenderer> source_;
    VideoGravity gravity_ = VideoGravity::aspect;
    std::unique_ptr<QOpenGLShaderProgram> program_;
    GLuint textures_[3] = {0, 0, 0};
    std::shared_ptr<const AVFrame> uploaded_;
    int layout_ = 0;  // 0 planar, 1 semi-planar
    bool bt709_ = false, fullRange_ = false;
    int width_ = 0, height_ = 0;
    Ticks lastShownPts_ = -1;
    bool drewPicture_ = false;
    QTimer ticker_;
};

}  // namespace ob::plat
