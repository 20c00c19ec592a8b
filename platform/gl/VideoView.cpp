#include "platform/gl/VideoView.h"

#include <QPainter>

#include <algorithm>

#include "platform/gl/GLVideoSurface.h"
#include "platform/gl/PictureScaler.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace ob::plat {

namespace {

constexpr int kRepaintMs = 16;
// Answers come within a picture or two; this only bounds the list should one never come.
constexpr size_t kMostInFlight = 64;

bool same(const std::weak_ptr<const AVFrame>& asked, const std::weak_ptr<const AVFrame>& frame) {
    return !asked.owner_before(frame) && !frame.owner_before(asked);
}

}  // namespace

VideoView::VideoView(QWidget* parent) : VideoView(videoPresenter().presenter, parent) {}

VideoView::VideoView(VideoPresenter presenter, QWidget* parent) : QWidget(parent), presenter_(presenter) {
    setAutoFillBackground(false);
    if (presenter_ == VideoPresenter::openGL) {
        setAttribute(Qt::WA_NoSystemBackground);
        gl_ = new GLVideoSurface(this);
        gl_->setGeometry(rect());
        // Mouse and keys go to the view, as they did to the GL view alone.
        gl_->setAttribute(Qt::WA_TransparentForMouseEvents);
        connect(gl_, &QOpenGLWidget::frameSwapped, this, [this] {
            if (!gl_->drewPicture()) return;
            countShown(gl_->drawnFrame());
            emit pictureShown();
        });
        return;
    }
    // Every pixel is painted here, black bars included: nothing below needs drawing first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    scaler_ = std::make_unique<PictureScaler>([this](const VideoFrame& picture, QImage image) {
        // The scaler's thread ends before this view goes (see the destructor), and a posted call
        // for a view deleted meanwhile is dropped with its events.
        ScaledPicture scaled{picture.frame, picture.frame.get(), QSize(picture.frame->width, picture.frame->height),
                             picture.pts, std::move(image)};
        QMetaObject::invokeMethod(
            this, [this, scaled = std::move(scaled)]() mutable { takeScaled(std::move(scaled)); }, Qt::QueuedConnection);
    });
    ticker_.setInterval(kRepaintMs);
    connect(&ticker_, &QTimer::timeout, this, &VideoView::tick);
    ticker_.start();
}

VideoView::~VideoView() {
    ticker_.stop();
    scaler_.reset();
}

void VideoView::setSource(std::shared_ptr<VideoRenderer> source) {
    source_ = source;
    if (gl_) {
        gl_->setSource(std::move(source));
        return;
    }
    letGo();
    inFlight_.clear();
    image_ = QImage();
    imageFrame_ = nullptr;
    update();
}

void VideoView::setGravity(Gravity gravity) {
    if (gl_) {
        gravity_ = gravity;
        gl_->setGravity(gravity);
        return;
    }
    if (gravity_ == gravity) return;
    gravity_ = gravity;
    rescale();
    update();
}

Ticks VideoView::lastShownPts() const { return gl_ ? gl_->lastShownPts() : lastShownPts_; }

QImage VideoView::grabShown() {
    if (gl_) return gl_->grabShown();
    const qreal ratio = devicePixelRatioF();
    if (deviceSize().isEmpty()) return {};
    QImage shot(deviceSize(), QImage::Format_RGB32);
    shot.setDevicePixelRatio(ratio);
    QPainter painter(&shot);
    paintPicture(painter, rect());
    return shot;
}

void VideoView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (gl_) {
        gl_->setGeometry(rect());
        return;
    }
    rescale();
}

QSize VideoView::deviceSize() const {
    const qreal ratio = devicePixelRatioF();
    return QSize(int(width() * ratio), int(height() * ratio));
}

QRect VideoView::pictureRect() const {
    if (image_.isNull()) return {};
    const qreal ratio = devicePixelRatioF();
    const QRect device = fittedVideoRect(deviceSize(), imageSource_, gravity_);
    return QRect(int(device.x() / ratio), int(device.y() / ratio), int(std::lround(device.width() / ratio)),
                 int(std::lround(device.height() / ratio)));
}

// A still or paused picture stays on screen without being scaled again: a new one only when the
// source has a new picture due (or ran dry, which its owner hears of from the asking), or shows
// one this view has not taken (another view on the same source took it, or it went away).
bool VideoView::repaintDue() const {
    if (!source_) return false;
    if (source_->displayDue(source_->clock()->hostNow() + kRepaintMs * 500'000)) return true;
    const auto shown = source_->displayedFrame();
    return shown ? !requested_ || shown->frame != requested_->frame : requested_.has_value();
}

void VideoView::tick() {
    if (!isVisible() || !repaintDue()) return;
    // The picture due half a tick from now, when it reaches the screen.
    const auto picture = source_->frameForDisplay(source_->clock()->hostNow() + kRepaintMs * 500'000);
    if (!picture || !picture->frame) {
        if (!requested_ && image_.isNull()) return;
        letGo();
        inFlight_.clear();
        image_ = QImage();
        imageFrame_ = nullptr;
        update();
        return;
    }
    if (requested_ && requested_->frame == picture->frame) return;
    letGo();
    requested_ = *picture;
    rescale();
}

void VideoView::letGo() {
    if (!requested_) return;
    if (scaler_) scaler_->retire(std::move(*requested_));
    requested_.reset();
}

// The requested picture scaled again for the view's present size and gravity.
void VideoView::rescale() {
    if (!scaler_ || !requested_ || !requested_->frame) return;
    const AVFrame* frame = requested_->frame.get();
    const QSize size = fittedVideoRect(deviceSize(), QSize(frame->width, frame->height), gravity_).size();
    if (size.width() < 1 || size.height() < 1) return;
    requestedSize_ = size;
    // Held weakly: a picture the scaler drops unanswered (a newer request overtook it before it
    // began) is freed as usual.
    inFlight_.push_back(requested_->frame);
    while (inFlight_.size() > kMostInFlight) inFlight_.pop_front();
    scaler_->scale(*requested_, size);
}

void VideoView::takeScaled(ScaledPicture scaled) {
    // An answer overtaken by a newer picture is shown until that one comes: dropping it would
    // leave the view black for good when pictures change faster than they are scaled (two views
    // taking turns on one source, a slow machine). Answers come in the order they were asked
    // for; one for another source, or at a size the view no longer has, is dropped.
    const auto asked = std::find_if(inFlight_.begin(), inFlight_.end(),
                                    [&](const auto& frame) { return same(frame, scaled.frame); });
    if (asked == inFlight_.end()) return;
    inFlight_.erase(inFlight_.begin(), asked + 1);
    if (scaled.image.isNull() || scaled.image.size() != requestedSize_) return;
    const QRect before = pictureRect();
    image_ = std::move(scaled.image);
    image_.setDevicePixelRatio(devicePixelRatioF());
    imageSource_ = scaled.source;
    imageFrame_ = scaled.id;
    imagePts_ = scaled.pts;
    const QRect after = pictureRect();
    // Only the picture's rectangle is repainted (and the bars it left, when it moved).
    update(before == after ? QRegion(after) : QRegion(rect()));
}

void VideoView::paintPicture(QPainter& painter, const QRect& area) {
    const QRect place = pictureRect();
    if (place.isEmpty()) {
        painter.fillRect(area, Qt::black);
        return;
    }
    const QRegion bars = QRegion(area) - QRegion(place);
    for (const QRect& bar : bars) painter.fillRect(bar, Qt::black);
    const QSize logical = (QSizeF(image_.size()) / image_.devicePixelRatio()).toSize();
    if (logical == place.size()) {
        painter.drawImage(place.topLeft(), image_);
    } else {
        // The view changed size and its picture at the new size is on its way.
        painter.drawImage(place, image_);
    }
}

void VideoView::paintEvent(QPaintEvent*) {
    if (gl_) return;
    QPainter painter(this);
    paintPicture(painter, rect());
    if (!imageFrame_) return;
    lastShownPts_ = imagePts_;
    countShown(imageFrame_);
    emit pictureShown();
}

void VideoView::countShown(const void* frame) {
    if (frame == countedFrame_) return;
    countedFrame_ = frame;
    ++picturesShown_;
}

}  // namespace ob::plat
