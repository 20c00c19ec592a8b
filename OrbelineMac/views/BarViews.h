// The small views of the player: the click view that keeps clicks off the picture, the seek
// slider in milliseconds, and the floating bar's translucent plate.
#pragma once

#include <QPointer>
#include <QSlider>
#include <QWidget>

#include <functional>

class QGraphicsOpacityEffect;
class QPropertyAnimation;

namespace ob {

// The player's root view: clicks anywhere but on the bar stay here; a double click reports.
class ClickView : public QWidget {
    Q_OBJECT
public:
    explicit ClickView(QWidget* parent = nullptr);
    std::function<void()> onDoubleClick;
    QPointer<QWidget> passThrough;

protected:
    void mousePressEvent(QMouseEvent*) override;
    void mouseDoubleClickEvent(QMouseEvent*) override;
};

// A slider whose press on the groove puts the knob there; the press is wrapped by onBegin and
// onEnd, and every change the user makes while pressing is reported by moved.
class SeekSlider : public QSlider {
    Q_OBJECT
public:
    explicit SeekSlider(QWidget* parent = nullptr);
    std::function<void()> onBegin;
    std::function<void()> onEnd;
    bool pressed() const { return pressed_; }

signals:
    void moved();

protected:
    void mousePressEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;

private:
    bool pressed_ = false;
};

// The bar's plate: a dark translucent rounded rectangle whose opacity fades.
class BarPlate : public QWidget {
    Q_OBJECT
public:
    static constexpr int kFadeMs = 180;

    explicit BarPlate(QWidget* parent = nullptr);
    // Fades to 1 or 0 over 0.18 s; animate false sets it at once.
    void fadeTo(double alpha, bool animate = true);
    double alpha() const;
    double targetAlpha() const { return target_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QGraphicsOpacityEffect* effect_;
    QPropertyAnimation* fade_;
    double target_ = 0;
};

}  // namespace ob
