// The backdrop behind the video box: a small picture stretched to cover the view (aspect fill,
// smooth scaling), faded in over 0.3 s when it was empty and cross-faded over 1.0 s after.
#pragma once

#include <QImage>
#include <QWidget>

#include <memory>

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
    // Whether a fade in or a cross-fade runs.
    bool fading() const;
    // Whether a paint now copies the pictures from covers of the view's size instead of
    // scaling them.
    bool coversReady() const;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    // A picture scaled up to the view's size in device pixels. Scaling a small picture over the
    // whole view costs milliseconds, and a fade repaints the view sixty times a second: the
    // covers are made once per picture and size on the backdrop queue, and a paint without a
    // fitting one scales the picture itself.
    struct Cover {
        qint64 key = 0;
        QSize pixels;
        QImage picture;
    };
    QSize pixelSize() const;
    bool fits(const Cover& cover, const QImage& image) const;
    void drawFilled(class QPainter& painter, const QImage& image, const Cover& cover, double opacity);
    void orderCover();
    void coverArrived(qint64 key, QSize pixels, QImage picture);

    QImage previous_;
    QImage current_;
    Cover previousCover_;
    Cover currentCover_;
    bool coverOrdered_ = false;
    double progress_ = 1;
    int lastFadeMs_ = 0;
    QVariantAnimation* fade_;
    std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace ob
