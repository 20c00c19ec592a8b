#include "platform/gl/GLVideoSurface.h"

#include <QOpenGLShaderProgram>

#include "platform/gl/FrameColour.h"
#include "platform/media/FrameImage.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace ob::plat {

namespace {

constexpr const char* kVertex = R"(
attribute vec2 position;
varying vec2 coord;
void main() {
    coord = vec2((position.x + 1.0) * 0.5, (1.0 - position.y) * 0.5);
    gl_Position = vec4(position, 0.0, 1.0);
}
)";

// Planar: luma, Cb, Cr in three red textures. Semi-planar: luma, then CbCr in one RG texture.
constexpr const char* kFragment = R"(
varying vec2 coord;
uniform sampler2D plane0;
uniform sampler2D plane1;
uniform sampler2D plane2;
uniform int semiPlanar;
uniform int bt709;
uniform int fullRange;
void main() {
    float y = texture2D(plane0, coord).r;
    vec2 c = semiPlanar == 1 ? texture2D(plane1, coord).rg
                             : vec2(texture2D(plane1, coord).r, texture2D(plane2, coord).r);
    if (fullRange == 1) {
        c -= vec2(0.5);
    } else {
        y = (y - 16.0 / 255.0) * (255.0 / 219.0);
        c = (c - vec2(128.0 / 255.0)) * (255.0 / 224.0);
    }
    vec3 rgb = bt709 == 1
        ? vec3(y + 1.5748 * c.y, y - 0.187324 * c.x - 0.468124 * c.y, y + 1.8556 * c.x)
        : vec3(y + 1.402 * c.y, y - 0.344136 * c.x - 0.714136 * c.y, y + 1.772 * c.x);
    gl_FragColor = vec4(clamp(rgb, 0.0, 1.0), 1.0);
}
)";

constexpr int kRepaintMs = 16;

}  // namespace

GLVideoSurface::GLVideoSurface(QWidget* parent) : QOpenGLWidget(parent) {
    setAutoFillBackground(false);
    ticker_.setInterval(kRepaintMs);
    connect(&ticker_, &QTimer::timeout, this, [this] {
        if (repaintDue()) update();
    });
    ticker_.start();
}

GLVideoSurface::~GLVideoSurface() {
    releaseGL();
    // The base class ends the context after this; it must not call back into a view half gone.
    if (context()) disconnect(context(), nullptr, this, nullptr);
}

// The textures and program belong to one context: they go with it, whether the view is
// destroyed or taken out of its window (which ends the context), never through a stale one.
void GLVideoSurface::releaseGL() {
    if (!context()) return;
    makeCurrent();
    if (textures_[0]) glDeleteTextures(3, textures_);
    textures_[0] = textures_[1] = textures_[2] = 0;
    program_.reset();
    doneCurrent();
}

// A still or paused picture stays on screen without being drawn again: a repaint only when the
// source has a new picture due (or ran dry, which its owner hears of from the repaint), or shows
// one this view has not drawn (another view on the same source took it, or it went away).
bool GLVideoSurface::repaintDue() const {
    if (!source_) return false;
    if (source_->displayDue(source_->clock()->hostNow() + kRepaintMs * 500'000)) return true;
    const auto shown = source_->displayedFrame();
    return shown ? shown->frame != uploaded_ : uploaded_ != nullptr;
}

void GLVideoSurface::setSource(std::shared_ptr<VideoRenderer> source) {
    source_ = std::move(source);
    uploaded_.reset();
    update();
}

void GLVideoSurface::setGravity(VideoGravity gravity) {
    gravity_ = gravity;
    update();
}

void GLVideoSurface::initializeGL() {
    initializeOpenGLFunctions();
    connect(context(), &QOpenGLContext::aboutToBeDestroyed, this, &GLVideoSurface::releaseGL, Qt::UniqueConnection);
    program_ = std::make_unique<QOpenGLShaderProgram>();
    program_->addShaderFromSourceCode(QOpenGLShader::Vertex, kVertex);
    program_->addShaderFromSourceCode(QOpenGLShader::Fragment, kFragment);
    program_->bindAttributeLocation("position", 0);
    program_->link();
    glGenTextures(3, textures_);
    for (int i = 0; i < 3; ++i) {
        glBindTexture(GL_TEXTURE_2D, textures_[i]);
        // Luma is scaled smoothly; each chroma sample covers its 2x2 luma block, as swscale's
        // unscaled conversion does, so sharp colour edges keep their place.
        const GLint filter = i == 0 ? GL_LINEAR : GL_NEAREST;
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    }
    // A view moved to another window gets a new context: the current picture goes up again.
    uploaded_.reset();
}

bool GLVideoSurface::upload(const VideoFrame& picture) {
    const AVFrame* frame = picture.frame.get();
    if (!frame || frame->width <= 0 || frame->height <= 0) return false;
    width_ = frame->width;
    height_ = frame->height;
    const FrameColour colour = frameColour(*frame);
    bt709_ = colour.bt709;
    fullRange_ = colour.fullRange;
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    auto plane = [&](int index, GLint internal, GLenum format, GLenum type, int w, int h, const uint8_t* data,
                     int stride, int bytesPerPixel) {
        glBindTexture(GL_TEXTURE_2D, textures_[index]);
        // Strides are rows of pixels for GL; the frame's padding is skipped through it.
        glPixelStorei(0x0CF2 /* GL_UNPACK_ROW_LENGTH */, stride / bytesPerPixel);
        glTexImage2D(GL_TEXTURE_2D, 0, internal, w, h, 0, format, type, data);
        glPixelStorei(0x0CF2, 0);
    };
    const int cw = (frame->width + 1) / 2, ch = (frame->height + 1) / 2;
    switch (frame->format) {
        case AV_PIX_FMT_YUV420P:
        case AV_PIX_FMT_YUVJ420P:
            layout_ = 0;
            plane(0, GL_R8, GL_RED, GL_UNSIGNED_BYTE, frame->width, frame->height, frame->data[0], frame->linesize[0], 1);
            plane(1, GL_R8, GL_RED, GL_UNSIGNED_BYTE, cw, ch, frame->data[1], frame->linesize[1], 1);
            plane(2, GL_R8, GL_RED, GL_UNSIGNED_BYTE, cw, ch, frame->data[2], frame->linesize[2], 1);
            return true;
        case AV_PIX_FMT_NV12:
            layout_ = 1;
            plane(0, GL_R8, GL_RED, GL_UNSIGNED_BYTE, frame->width, frame->height, frame->data[0], frame->linesize[0], 1);
            plane(1, GL_RG8, GL_RG, GL_UNSIGNED_BYTE, cw, ch, frame->data[1], frame->linesize[1], 2);
            return true;
        case AV_PIX_FMT_P010LE:
            layout_ = 1;
            plane(0, GL_R16, GL_RED, GL_UNSIGNED_SHORT, frame->width, frame->height, frame->data[0], frame->linesize[0], 2);
            plane(1, GL_RG16, GL_RG, GL_UNSIGNED_SHORT, cw, ch, frame->data[1], frame->linesize[1], 4);
            return true;
        default: {
            // Anything else is converted the way swscale does, then drawn as yuv420p.
            auto planes = yuv420pPlanes(picture);
            if (!planes) return false;
            layout_ = 0;
            const uint8_t* y = planes->data();
            const uint8_t* u = y + size_t(frame->width) * size_t(frame->height);
            const uint8_t* v = u + size_t(cw) * size_t(ch);
            plane(0, GL_R8, GL_RED, GL_UNSIGNED_BYTE, frame->width, frame->height, y, frame->width, 1);
            plane(1, GL_R8, GL_RED, GL_UNSIGNED_BYTE, cw, ch, u, cw, 1);
            plane(2, GL_R8, GL_RED, GL_UNSIGNED_BYTE, cw, ch, v, cw, 1);
            return true;
        }
    }
}

void GLVideoSurface::paintGL() {
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    drewPicture_ = false;
    if (!source_ || !program_) return;
    // The picture due half a repaint from now, when this one reaches the screen.
    const auto picture = source_->frameForDisplay(source_->clock()->hostNow() + kRepaintMs * 500'000);
    if (!picture || !picture->frame) {
        uploaded_.reset();
        return;
    }
    if (picture->frame != uploaded_) {
        if (!upload(*picture)) return;
        uploaded_ = picture->frame;
    }
    lastShownPts_ = picture->pts;
    drewPicture_ = true;
    const qreal ratio = devicePixelRatioF();
    const QRect box = fittedVideoRect(QSize(int(width() * ratio), int(height() * ratio)),
                                      QSize(width_, height_), gravity_);
    glViewport(box.x(), box.y(), box.width(), box.height());
    program_->bind();
    for (int i = 0; i < 3; ++i) {
        glActiveTexture(GL_TEXTURE0 + GLenum(i));
        glBindTexture(GL_TEXTURE_2D, textures_[i]);
        program_->setUniformValue(("plane" + std::to_string(i)).c_str(), i);
    }
    program_->setUniformValue("semiPlanar", layout_);
    program_->setUniformValue("bt709", bt709_ ? 1 : 0);
    program_->setUniformValue("fullRange", fullRange_ ? 1 : 0);
    static const GLfloat quad[] = {-1, -1, 1, -1, -1, 1, 1, 1};
    program_->enableAttributeArray(0);
    program_->setAttributeArray(0, GL_FLOAT, quad, 2);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    program_->disableAttributeArray(0);
    program_->release();
    glActiveTexture(GL_TEXTURE0);
}

}  // namespace ob::plat
