// Draws the renderer's picture for the display time: one shader for yuv420p, NV12 and P010,
// BT.601 or BT.709 and limited or full range from the frame's tags, fitted with black bars.
#pragma once

#include <QImage>
#include <QOpenGLFunctions>
#include <QOpenGLWidget>
#include <QTimer>

#include <memory>

#include "platform/media/VideoRenderer.h"

class QOpenGLShaderProgram;

namespace ob::plat {

class VideoView : public QOpenGLWidget, protected QOpenGLFunctions {
    Q_OBJECT
public:
    enum class Gravity { aspect, aspectFill, stretch };

    explicit VideoView(QWidget* parent = nullptr);
    ~VideoView() override;

    // Several views may share one renderer (main and picture in picture).
    void setSource(std::shared_ptr<VideoRenderer>);
    void setGravity(Gravity);
    // Test hooks: the time of the picture drawn last, and the drawn picture itself.
    Ticks lastShownPts() const { return lastShownPts_; }
    QImage grabShown() { return grabFramebuffer(); }

protected:
    void initializeGL() override;
    void paintGL() override;

private:
    void releaseGL();
    bool repaintDue() const;
    bool upload(const VideoFrame&);
    QRect fittedRect() const;

    std::shared_ptr<VideoRenderer> source_;
    Gravity gravity_ = Gravity::aspect;
    std::unique_ptr<QOpenGLShaderProgram> program_;
    GLuint textures_[3] = {0, 0, 0};
    std::shared_ptr<const AVFrame> uploaded_;
    int layout_ = 0;  // 0 planar, 1 semi-planar
    bool bt709_ = false, fullRange_ = false;
    int width_ = 0, height_ = 0;
    Ticks lastShownPts_ = -1;
    QTimer ticker_;
};

}  // namespace ob::plat
