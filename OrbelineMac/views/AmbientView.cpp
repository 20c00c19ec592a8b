#include "views/AmbientView.h"

#include <QPainter>
#include <QVariantAnimation>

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
        progress_ = 1;
        update();
    });
}

void AmbientView::setContents(const QImage& image) {
    lastFadeMs_ = current_.isNull() ? 300 : 1000;
    fade_->stop();
    previous_ = current_;
    current_ = image;
    progress_ = 0;
    fade_->setDuration(lastFadeMs_);
    fade_->start();
    update();
}

void AmbientView::clearContents() {
    fade_->stop();
    previous_ = {};
    current_ = {};
    progress_ = 1;
    update();
}

void AmbientView::drawFilled(QPainter& painter, const QImage& image, double opacity) {
    if (image.isNull() || opacity <= 0) return;
    const QSizeF size = QSizeF(image.size()).scaled(QSizeF(this->size()), Qt::KeepAspectRatioByExpanding);
    const QRectF target((width() - size.width()) / 2, (height() - size.height()) / 2, size.width(), size.height());
    painter.setOpacity(opacity);
    painter.drawImage(target, image);
}

void AmbientView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    drawFilled(painter, previous_, 1.0 - progress_);
    drawFilled(painter, current_, progress_);
}

}  // namespace ob
