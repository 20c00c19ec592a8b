#include "views/AmbientView.h"

#include <QPaintEvent>
#include <QPainter>
#include <QVariantAnimation>

#include <cmath>
#include <utility>

#include "views/AmbientImage.h"

namespace ob {

AmbientView::AmbientView(QWidget* parent) : QWidget(parent), fade_(new QVariantAnimation(this)) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    fade_->setStartValue(0.0);
    fade_->setEndValue(1.0);
    connect(fade_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        progress_ = value.toDouble();
        update();
    });
    connect(fade_, &QVariantAnimation::finished, this, [this] {
        previous_ = {};
        previousCover_ = {};
        progress_ = 1;
        update();
    });
}

void AmbientView::setContents(const QImage& image) {
    lastFadeMs_ = current_.isNull() ? 300 : 1000;
    fade_->stop();
    previous_ = current_;
    previousCover_ = std::exchange(currentCover_, {});
    current_ = image;
    progress_ = 0;
    fade_->setDuration(lastFadeMs_);
    fade_->start();
    orderCover();
    update();
}

void AmbientView::clearContents() {
    fade_->stop();
    previous_ = {};
    current_ = {};
    previousCover_ = {};
    currentCover_ = {};
    progress_ = 1;
    update();
}

bool AmbientView::fading() const { return fade_->state() == QAbstractAnimation::Running; }

bool AmbientView::coversReady() const {
    return (current_.isNull() || fits(currentCover_, current_)) && (previous_.isNull() || fits(previousCover_, previous_));
}

QSize AmbientView::pixelSize() const {
    const qreal ratio = devicePixelRatioF();
    return {int(std::ceil(width() * ratio)), int(std::ceil(height() * ratio))};
}

bool AmbientView::fits(const Cover& cover, const QImage& image) const {
    return !image.isNull() && cover.key == image.cacheKey() && cover.pixels == pixelSize();
}

void AmbientView::orderCover() {
    if (coverOrdered_ || width() <= 0 || height() <= 0) return;
    const QImage* wanted = !current_.isNull() && !fits(currentCover_, current_)     ? &current_
                           : !previous_.isNull() && !fits(previousCover_, previous_) ? &previous_
                                                                                     : nullptr;
    if (!wanted) return;
    coverOrdered_ = true;
    const qint64 key = wanted->cacheKey();
    const QSize pixels = pixelSize();
    requestAmbientCover(*wanted, pixels, life_, [this, key, pixels](QImage picture) { coverArrived(key, pixels, std::move(picture)); });
}

void AmbientView::coverArrived(qint64 key, QSize pixels, QImage picture) {
    coverOrdered_ = false;
    if (pixels == pixelSize()) {
        // An empty cover (no memory for it) still settles the order: paints scale the picture.
        picture.setDevicePixelRatio(devicePixelRatioF());
        if (!current_.isNull() && current_.cacheKey() == key) currentCover_ = {key, pixels, std::move(picture)};
        else if (!previous_.isNull() && previous_.cacheKey() == key) previousCover_ = {key, pixels, std::move(picture)};
    }
    // The view may have changed size or picture meanwhile.
    orderCover();
}

void AmbientView::drawFilled(QPainter& painter, const QImage& image, const Cover& cover, double opacity) {
    if (image.isNull() || opacity <= 0) return;
    painter.setOpacity(opacity);
    if (fits(cover, image) && !cover.picture.isNull()) {
        painter.drawImage(QPointF(0, 0), cover.picture);
        return;
    }
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(ambientCoverRect(image.size(), size()), image);
    painter.restore();
}

void AmbientView::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    // One rectangle at a time (the margins either side of the video box): under a clip of one
    // rectangle the painter copies or blends a cover right here, while under a clip of several
    // it hands every blend to Qt's thread pool and waits for it, a wait a busy machine stretches.
    for (const QRect& area : event->region()) {
        painter.setClipRect(area);
        drawFilled(painter, previous_, previousCover_, 1.0 - progress_);
        drawFilled(painter, current_, currentCover_, progress_);
    }
    // A new size wants new covers; until they come, paints scale.
    orderCover();
}

}  // namespace ob
