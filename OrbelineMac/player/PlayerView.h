// The player's root view and its overlays: curtain, frozen still, held picture with its shade,
// message box, text caption and bitmap caption. Internal to the controller.
#pragma once

#include <QFutureWatcher>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <string>
#include <utility>

class QGraphicsOpacityEffect;
class QPropertyAnimation;

namespace ob {

class PlayerController;

// Paints an image aspect-fit (still, held) or stretched (bitmap captions).
class ImageView final : public QWidget {
public:
    ImageView(QWidget* parent, bool stretch);
    void setImage(QImage image);
    const QImage& image() const { return image_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    using ScaledCopy = std::pair<uint64_t, QImage>;  // the generation it was made for, the copy
    void scaleInBackground(QSize pixels, qreal ratio);
    QImage::Format copyFormat() const;

    QImage image_;
    QImage scaled_;  // image_ scaled to its box, in device pixels: a quick copy until the smooth one comes
    uint64_t generation_ = 0;  // counts images set, so a late scaled copy of an old one is dropped
    std::pair<uint64_t, QSize> requested_;
    QFutureWatcher<ScaledCopy> scaling_;
    bool stretch_;
};

// The text caption: a black stroke and a soft shadow under white glyphs, centred lines.
class CaptionView final : public QWidget {
public:
    explicit CaptionView(QWidget* parent);
    void setCaption(std::string text, double fontSize, double maxWidth);
    const std::string& text() const { return text_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QFont font() const;
    QStringList lines() const;

    std::string text_;
    double fontSize_ = 15;
    double maxWidth_ = 0;
};

// The message box: white text on a rounded black box at 0.62 alpha.
class MessageBox final : public QWidget {
public:
    explicit MessageBox(QWidget* parent);
    void setText(const std::string& text);
    std::string text() const;
    // Centred in the parent, at most its width minus 48.
    void place();

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QLabel* label_;
};

class PlayerView final : public QWidget {
public:
    explicit PlayerView(PlayerController& owner);
    ~PlayerView() override;

    QWidget* curtain;
    ImageView* still;
    ImageView* held;
    QWidget* shade;
    QGraphicsOpacityEffect* shadeOpacity;
    QPointer<QPropertyAnimation> shadeFade;
    MessageBox* messageBox;
    ImageView* captionImage;
    CaptionView* captionBox;
    double captionBottom = 16;

    // Stacks the overlays above the engine's view in their order.
    void restack();
    void placeCaption();

protected:
    void resizeEvent(QResizeEvent*) override;

private:
    PlayerController& owner_;
};

}  // namespace ob
