#include "player/PlayerView.h"

#include <QGraphicsOpacityEffect>
#include <QPromise>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QResizeEvent>
#include <QTextLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/exec/WorkerPool.h"
#include "platform/media/FrameImage.h"
#include "player/PlayerController.h"

namespace ob {

namespace {

void paintBlack(QWidget* widget) {
    widget->setAutoFillBackground(true);
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, Qt::black);
    widget->setPalette(palette);
}

// One source pixel as premultiplied ARGB, from the layouts snapshots and captions come in.
template <QImage::Format F>
QRgb readPixel(const uchar* at) {
    if constexpr (F == QImage::Format_RGBA8888_Premultiplied) return qRgba(at[0], at[1], at[2], at[3]);
    if constexpr (F == QImage::Format_RGBA8888) return qPremultiply(qRgba(at[0], at[1], at[2], at[3]));
    if constexpr (F == QImage::Format_ARGB32) return qPremultiply(*reinterpret_cast<const QRgb*>(at));
    if constexpr (F == QImage::Format_RGB32) return *reinterpret_cast<const QRgb*>(at) | 0xff000000u;
    return *reinterpret_cast<const QRgb*>(at);  // Format_ARGB32_Premultiplied
}

template <QImage::Format F>
void copyNearest(const QImage& source, QImage& out, bool opaque) {
    std::vector<int> columns(size_t(out.width()));
    for (int x = 0; x < out.width(); ++x)
        columns[size_t(x)] = int((int64_t(2 * x + 1) * source.width()) / (2 * int64_t(out.width()))) * 4;
    for (int y = 0; y < out.height(); ++y) {
        const int sourceRow = int((int64_t(2 * y + 1) * source.height()) / (2 * int64_t(out.height())));
        const uchar* from = source.constScanLine(sourceRow);
        auto* to = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < out.width(); ++x) {
            const QRgb pixel = readPixel<F>(from + columns[size_t(x)]);
            to[x] = opaque ? pixel | 0xff000000u : pixel;
        }
    }
}

// A nearest-pixel copy of the image at `pixels`, made by hand: Qt's own scaled drawing of a full
// picture splits the work over its painting threads and waits for them on the main thread, which
// on busy processors held a zap up for as long as they waited for their turn. A null image for a
// layout this does not read (Qt then draws it).
QImage nearestCopy(const QImage& source, QSize pixels, QImage::Format format) {
    if (source.isNull() || pixels.isEmpty()) return {};
    QImage out(pixels, format);
    if (out.isNull()) return {};
    const bool opaque = format == QImage::Format_RGB32;
    switch (source.format()) {
    case QImage::Format_RGBA8888: copyNearest<QImage::Format_RGBA8888>(source, out, opaque); break;
    case QImage::Format_RGBX8888:
    case QImage::Format_RGBA8888_Premultiplied: copyNearest<QImage::Format_RGBA8888_Premultiplied>(source, out, opaque); break;
    case QImage::Format_ARGB32: copyNearest<QImage::Format_ARGB32>(source, out, opaque); break;
    case QImage::Format_RGB32: copyNearest<QImage::Format_RGB32>(source, out, opaque); break;
    case QImage::Format_ARGB32_Premultiplied: copyNearest<QImage::Format_ARGB32_Premultiplied>(source, out, opaque); break;
    default: return {};
    }
    return out;
}

}  // namespace

ImageView::ImageView(QWidget* parent, bool stretch) : QWidget(parent), stretch_(stretch) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // The watcher lives and dies with the view; a copy finished for an older image is dropped.
    connect(&scaling_, &QFutureWatcher<ScaledCopy>::finished, this, [this] {
        if (scaling_.future().resultCount() == 0) return;
        ScaledCopy copy = scaling_.result();
        if (copy.first != generation_) return;
        scaled_ = std::move(copy.second);
        update();
    });
}

void ImageView::setImage(QImage image) {
    image_ = std::move(image);
    scaled_ = QImage();
    ++generation_;
    update();
}

// The picture is scaled smoothly once for its box, off the main thread, and then only copied:
// the shade's fade and the overlays above repaint it many times a second, and a smooth scale of a
// full-size picture on the main thread held a zap up for tens of milliseconds. Until that copy
// comes, a quick nearest-pixel scale stands in.
void ImageView::paintEvent(QPaintEvent*) {
    if (image_.isNull()) return;
    QRect target = rect();
    if (!stretch_) {
        const QSize fitted = image_.size().scaled(size(), Qt::KeepAspectRatio);
        target = QRect(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
    }
    if (target.isEmpty()) return;
    const qreal ratio = devicePixelRatioF();
    const QSize pixels(int(std::lround(target.width() * ratio)), int(std::lround(target.height() * ratio)));
    QPainter painter(this);
    if (scaled_.size() != pixels || scaled_.devicePixelRatio() != ratio) {
        scaled_ = nearestCopy(image_, pixels, copyFormat());
        scaled_.setDevicePixelRatio(ratio);
        scaleInBackground(pixels, ratio);
    }
    if (scaled_.isNull()) painter.drawImage(target, image_);
    else painter.drawImage(target.topLeft(), scaled_);
}

// Kept in the layout the window paints in, so a repaint is a plain copy: a fitted image is a
// video picture (opaque), a stretched one a caption over it (with transparency).
QImage::Format ImageView::copyFormat() const {
    return stretch_ ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32;
}

void ImageView::scaleInBackground(QSize pixels, qreal ratio) {
    if (requested_ == std::make_pair(generation_, pixels)) return;
    requested_ = {generation_, pixels};
    const QImage::Format format = copyFormat();
    // The copy comes back through a future: the worker never touches the view, which may be gone.
    auto promise = std::make_shared<QPromise<ScaledCopy>>();
    scaling_.setFuture(promise->future());
    plat::WorkerPool::work().async([promise, image = image_, pixels, ratio, format, generation = generation_] {
        promise->start();
        // Scaled by swscale on this thread: Qt's smooth scale would fan out over its painting
        // threads, made here at this pool's low priority, and the main thread's drawing then
        // waited for them on a busy processor.
        QImage scaled = plat::FrameImage::scaledImage(image, pixels, format);
        if (scaled.isNull()) scaled = image.scaled(pixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation).convertToFormat(format);
        scaled.setDevicePixelRatio(ratio);
        promise->addResult(ScaledCopy{generation, std::move(scaled)});
        promise->finish();
    });
}

CaptionView::CaptionView(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_TransparentForMouseEvents); }

QFont CaptionView::font() const {
    QFont font = QWidget::font();
    font.setPointSizeF(fontSize_);
    font.setPixelSize(static_cast<int>(std::lround(fontSize_)));
    font.setWeight(QFont::DemiBold);
    return font;
}

// The text broken into lines that fit the caption's width; explicit line breaks are kept.
QStringList CaptionView::lines() const {
    QStringList out;
    const QFont captionFont = font();
    for (const QString& paragraph : QString::fromStdString(text_).split('\n')) {
        QTextLayout layout(paragraph, captionFont);
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(std::max(1.0, maxWidth_));
            out << paragraph.mid(line.textStart(), line.textLength()).trimmed();
        }
        layout.endLayout();
    }
    return out;
}

void CaptionView::setCaption(std::string text, double fontSize, double maxWidth) {
    text_ = std::move(text);
    fontSize_ = fontSize;
    maxWidth_ = maxWidth;
    QFontMetricsF metrics(font());
    double widest = 0;
    const QStringList all = lines();
    for (const QString& line : all) widest = std::max(widest, metrics.horizontalAdvance(line));
    // Room for the stroke and the shadow around the glyphs.
    double pad = std::ceil(0.16 * fontSize_ + std::max(0.05 * fontSize_, 1.0) + 0.1 * fontSize_);
    resize(static_cast<int>(std::ceil(std::min(widest, std::max(1.0, maxWidth_)) + 2 * pad)),
           static_cast<int>(std::ceil(metrics.height() * all.size() + 2 * pad)));
    update();
}

void CaptionView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QFont captionFont = font();
    QFontMetricsF metrics(captionFont);
    QPainterPath path;
    double pad = std::ceil(0.16 * fontSize_ + std::max(0.05 * fontSize_, 1.0) + 0.1 * fontSize_);
    double y = pad + metrics.ascent();
    for (const QString& line : lines()) {
        double x = (width() - metrics.horizontalAdvance(line)) / 2;
        path.addText(QPointF(x, y), captionFont, line);
        y += metrics.height();
    }
    // Shadow, then the black rim, then the white glyphs on top.
    const double shadowOffset = std::max(0.05 * fontSize_, 1.0);
    painter.save();
    painter.translate(0, shadowOffset);
    painter.setPen(QPen(QColor(0, 0, 0, 128), 0.16 * fontSize_ + 0.2 * fontSize_, Qt::SolidLine, Qt::RoundCap,
                        Qt::RoundJoin));
    painter.setBrush(QColor(0, 0, 0, 128));
    painter.drawPath(path);
    painter.restore();
    painter.setPen(QPen(Qt::black, 0.16 * fontSize_, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::black);
    painter.drawPath(path);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    painter.drawPath(path);
}

MessageBox::MessageBox(QWidget* parent) : QWidget(parent), label_(new QLabel(this)) {
    label_->setTextFormat(Qt::PlainText);
    label_->setAlignment(Qt::AlignCenter);
    label_->setWordWrap(true);
    QPalette palette = label_->palette();
    palette.setColor(QPalette::WindowText, Qt::white);
    label_->setPalette(palette);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 8, 14, 8);
    layout->addWidget(label_);
}

void MessageBox::setText(const std::string& text) {
    label_->setText(QString::fromStdString(text));
    place();
}

std::string MessageBox::text() const { return label_->text().toStdString(); }

void MessageBox::place() {
    auto* parent = parentWidget();
    if (!parent) return;
    int maxWidth = std::max(0, parent->width() - 48);
    QSize hint = sizeHint();
    int width = std::min(hint.width(), maxWidth);
    int height = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(width) : hint.height();
    setGeometry((parent->width() - width) / 2, (parent->height() - height) / 2, width, height);
}

void MessageBox::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, static_cast<int>(std::lround(0.62 * 255))));
    painter.drawRoundedRect(rect(), 12, 12);
}

PlayerView::PlayerView(PlayerController& owner) : owner_(owner) {
    resize(640, 360);
    paintBlack(this);
    setAttribute(Qt::WA_StyledBackground);
    curtain = new QWidget(this);
    paintBlack(curtain);
    still = new ImageView(this, false);
    still->hide();
    held = new ImageView(this, false);
    held->hide();
    shade = new QWidget(held);
    paintBlack(shade);
    shadeOpacity = new QGraphicsOpacityEffect(shade);
    shadeOpacity->setOpacity(0);
    shade->setGraphicsEffect(shadeOpacity);
    messageBox = new MessageBox(this);
    messageBox->hide();
    captionImage = new ImageView(this, true);
    captionImage->hide();
    captionBox = new CaptionView(this);
    captionBox->hide();
    for (QWidget* fill : {curtain, static_cast<QWidget*>(still), static_cast<QWidget*>(held)}) fill->setGeometry(rect());
    shade->setGeometry(held->rect());
}

PlayerView::~PlayerView() = default;

void PlayerView::restack() {
    curtain->raise();
    still->raise();
    held->raise();
    messageBox->raise();
    captionImage->raise();
    captionBox->raise();
}

void PlayerView::placeCaption() {
    captionBox->move((width() - captionBox->width()) / 2,
                     static_cast<int>(height() - captionBottom - captionBox->height()));
}

void PlayerView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    for (QWidget* fill : {curtain, static_cast<QWidget*>(still), static_cast<QWidget*>(held)}) fill->setGeometry(rect());
    shade->setGeometry(held->rect());
    messageBox->place();
    owner_.layoutVideo();
    owner_.updateCaptionSize();
    placeCaption();
}

}  // namespace ob
