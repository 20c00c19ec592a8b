/*
 * The player's small views. ClickView accepts presses so they go no further and forwards double
 * clicks to onDoubleClick. SeekSlider jumps its value to a press on the groove, brackets each
 * left-button press with onBegin and onEnd, and emits moved only while such a press lasts.
 * BarPlate paints a rounded dark rectangle whose opacity comes from a graphics effect driven by a
 * property animation.
 */
#include "views/BarViews.h"

#include <QGraphicsOpacityEffect>
#include <QMouseEvent>
#include <QPainter>
#include <QPropertyAnimation>
#include <QStyle>
#include <QStyleOptionSlider>

namespace ob {

ClickView::ClickView(QWidget* parent) : QWidget(parent) {
    setMouseTracking(true);
    resize(640, 360);
}

void ClickView::mousePressEvent(QMouseEvent* event) {
    // Single clicks on the picture are swallowed.
    event->accept();
}

void ClickView::mouseDoubleClickEvent(QMouseEvent* event) {
    event->accept();
    if (onDoubleClick) onDoubleClick();
}

SeekSlider::SeekSlider(QWidget* parent) : QSlider(Qt::Horizontal, parent) {
    setFocusPolicy(Qt::NoFocus);
    setTracking(true);
    // sliderMoved comes from dragging the knob; pressed_ limits moved to drags inside a press this
    // class began.
    connect(this, &QSlider::sliderMoved, this, [this] {
        if (pressed_) emit moved();
    });
}

void SeekSlider::mousePressEvent(QMouseEvent* event) {
    // Other buttons get the plain slider behaviour and no onBegin or onEnd.
    if (event->button() != Qt::LeftButton) {
        QSlider::mousePressEvent(event);
        return;
    }
    pressed_ = true;
    if (onBegin) onBegin();
    QStyleOptionSlider option;
    initStyleOption(&option);
    const QRect handle = style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, this);
    if (!handle.contains(event->position().toPoint())) {
        // A press on the groove puts the knob under the pointer, then the drag goes on from there.
        const QRect groove = style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderGroove, this);
        // At least 1 so the conversion never divides by zero. With a groove at x 0 and 200 wide, a
        // 20-wide knob and a press at x 110 give span 180 and x 100, about 56 % of the range.
        const int span = std::max(1, groove.width() - handle.width());
        const int x = int(event->position().x()) - groove.x() - handle.width() / 2;
        setValue(QStyle::sliderValueFromPosition(minimum(), maximum(), x, span, option.upsideDown));
        emit moved();
    }
    QSlider::mousePressEvent(event);
}

void SeekSlider::mouseReleaseEvent(QMouseEvent* event) {
    // The base class runs first so the last change of the drag is handled while pressed_ is still
    // true; onEnd runs only after a press that began here.
    QSlider::mouseReleaseEvent(event);
    if (event->button() != Qt::LeftButton || !pressed_) return;
    pressed_ = false;
    if (onEnd) onEnd();
}

BarPlate::BarPlate(QWidget* parent)
    : QWidget(parent), effect_(new QGraphicsOpacityEffect(this)), fade_(new QPropertyAnimation(effect_, "opacity", this)) {
    setAttribute(Qt::WA_TranslucentBackground);
    // The plate stays invisible until fadeTo is called.
    effect_->setOpacity(0);
    setGraphicsEffect(effect_);
    fade_->setDuration(kFadeMs);
}

void BarPlate::fadeTo(double alpha, bool animate) {
    // target_ holds the requested end value at once, while alpha() follows the animation.
    target_ = alpha;
    fade_->stop();
    if (!animate) {
        effect_->setOpacity(alpha);
        return;
    }
    // Starting from the current opacity lets a reversal in mid-fade go on without a jump.
    fade_->setStartValue(effect_->opacity());
    fade_->setEndValue(alpha);
    fade_->start();
}

double BarPlate::alpha() const { return effect_->opacity(); }

void BarPlate::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    // The colour's own alpha (200 of 255) combines with the effect's opacity; the translucent
    // background leaves the corners outside the rounded rectangle clear.
    painter.setBrush(QColor(24, 26, 30, 200));
    painter.drawRoundedRect(QRectF(rect()), 10, 10);
}

}  // namespace ob
