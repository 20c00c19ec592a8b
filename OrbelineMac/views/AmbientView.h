// The backdrop behind the video box: a small picture stretched to cover the view (aspect fill,
// smooth scaling), faded in over 0.3 s when it was empty and cross-faded over 1.0 s after.
#pragma once

#include <QImage>
#include <QWidget>

class QVariantAnimation;

namespace ob {

class AmbientView : public QWidget {
    Q_OBJECT
public:
    explicit AmbientView(QWidget* parent = nullptr);

    bool hasContents() const { return !current_.isNull(); }
    const QImage& contents() const { return current_; }
    void setContents(const QImage& image);
    void clearContents();
    // The length of the fade the last setContents started, in milliseconds.
    int lastFadeMs() const { return lastFadeMs_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void drawFilled(class QPainter& painter, const QImage& image, double opacity);

    QImage previous_;
    QImage current_;
    double progress_ = 1;
    int lastFadeMs_ = 0;
    QVariantAnimation* fade_;
};

}  // namespace ob
