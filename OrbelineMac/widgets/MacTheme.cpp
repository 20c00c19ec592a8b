// The shared look: colours resolved per palette, plain-text labels and the small views cells
// are built from.
#include "widgets/MacTheme.h"

#include <QApplication>
#include <QEvent>
#include <QFontDatabase>
#include <QGraphicsOpacityEffect>
#include <QHash>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QWindow>

#include <cmath>

#include "bridge/Observation.h"
#include "bridge/Prefs.h"
#include "platform/exec/MainQueue.h"
#include "previews/ImageCache.h"

namespace ob {

// Unpacks 0xRRGGBB by shifting, e.g. 0x123456 gives red 0x12, green 0x34, blue 0x56, then applies
// alpha as a fraction from 0 to 1.
QColor ThemeColor::resolve(bool darkPalette) const {
    const uint32_t rgb = darkPalette ? dark : light;
    QColor color(int((rgb >> 16) & 0xFF), int((rgb >> 8) & 0xFF), int(rgb & 0xFF));
    color.setAlphaF(float(alpha));
    return color;
}

QColor ThemeColor::resolve(const QWidget* widget) const { return resolve(MacTheme::isDark(widget)); }

namespace MacTheme {

bool isDark(const QPalette& palette) { return palette.color(QPalette::Window).lightness() < 128; }

// A null widget falls back to the application palette.
bool isDark(const QWidget* widget) { return isDark(widget ? widget->palette() : QApplication::palette()); }

ThemeColor canvas() { return {0xFAFBFC, 0x171B21}; }
ThemeColor surface() { return {0xEDF1F4, 0x1E242C}; }
ThemeColor track() { return {0xE1E7EE, 0x313B49}; }
ThemeColor text() { return {0x354150, 0xE9EEF4}; }
ThemeColor secondaryText() { return {0x5A6675, 0xBDC7D3}; }
ThemeColor tertiaryText() { return {0x647180, 0xB0BBC7}; }
ThemeColor highlight() { return {0xDCECF6, 0x253C4D}; }
ThemeColor accent() { return {0x0369A1, 0x78CEF7}; }
ThemeColor brightAccent() { return ThemeColor::fixed(0x4FC3F7); }

QFont systemFont(double points, QFont::Weight weight) {
    QFont font = QApplication::font();
    font.setPointSizeF(points);
    font.setWeight(weight);
    return font;
}

QFont monospacedDigitFont(double points, QFont::Weight weight) {
    // The desktop's sans fonts (DejaVu, Noto, Cantarell) draw digits of one width already.
    return systemFont(points, weight);
}

// Each UTF-16 unit is replaced in place, one for one, so the length never changes: C0 controls
// (newline and tab included), DEL, the C1 range and the line and paragraph separators all become
// U+FFFD.
QString plainLine(std::string_view text) {
    QString out = QString::fromUtf8(text.data(), qsizetype(text.size()));
    for (QChar& c : out) {
        const char16_t u = c.unicode();
        if (u < 0x20 || (u >= 0x7F && u < 0xA0) || u == 0x2028 || u == 0x2029) c = QChar(0xFFFD);
    }
    return out;
}

QString isolated(std::string_view text) { return QChar(0x2068) + plainLine(text) + QChar(0x2069); }

// E.g. "A&B" becomes "A&&B", which a menu shows as A&B with no shortcut letter.
QString menuText(std::string_view text) { return plainLine(text).replace(QLatin1Char('&'), QLatin1String("&&")); }

// "[*]" is the placeholder Qt swaps for the modified mark; doubling it makes Qt show it literally.
QString windowTitleText(std::string_view text) {
    return plainLine(text).replace(QLatin1String("[*]"), QLatin1String("[*][*]"));
}

QString tooltipText(std::string_view text) {
    // Qt::mightBeRichText decides per tooltip; escaped text inside a paragraph is always plain.
    return QLatin1String("<p style='white-space:pre'>") + plainLine(text).toHtmlEscaped() + QLatin1String("</p>");
}

}  // namespace MacTheme

// ---- ThemeLabel ----

ThemeLabel::ThemeLabel(const QFont& font, ThemeColor color, QWidget* parent) : QLabel(parent), color_(color) {
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    setFont(font);
    setTextInteractionFlags(Qt::NoTextInteraction);
    // An Ignored horizontal policy lets layouts squeeze the label below its text's width; elide
    // then shortens what is shown to fit.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    applyColor();
}

ThemeLabel* makeLabel(const QFont& font, ThemeColor color, QWidget* parent) {
    return new ThemeLabel(font, color, parent);
}

void ThemeLabel::setColor(ThemeColor color) {
    // Equality compares light, dark and alpha, so an identical colour skips the palette work.
    if (color == color_) return;
    color_ = color;
    applyColor();
}

void ThemeLabel::setFullText(const QString& text) {
    // The accessible name keeps the whole cleaned text, while the visible text is the elided one.
    fullText_ = MacTheme::plainLine(text.toStdString());
    setAccessibleName(fullText_);
    elide();
}

// Zero minimum width means the label never forces its parent wider.
QSize ThemeLabel::minimumSizeHint() const {
    const QFontMetrics metrics(font());
    return {0, metrics.height()};
}

QSize ThemeLabel::sizeHint() const {
    const QFontMetrics metrics(font());
    // Bounded, so a name of ten thousand characters never asks for a screen-wide layout.
    return {std::min(metrics.horizontalAdvance(fullText_) + 2, 600), metrics.height()};
}

void ThemeLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    elide();
}

void ThemeLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    // A font change alters the text's width, so the shown text is elided again.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) applyColor();
    if (event->type() == QEvent::FontChange) elide();
}

void ThemeLabel::applyColor() {
    QPalette palette = this->palette();
    // Resolves against the application palette, not the label's own, which applyColor itself
    // edits.
    const QColor resolved = color_.resolve(MacTheme::isDark(QApplication::palette()));
    // setPalette sends a PaletteChange that calls back here; this early return ends that second
    // call.
    if (palette.color(QPalette::WindowText) == resolved) return;
    palette.setColor(QPalette::WindowText, resolved);
    palette.setColor(QPalette::Text, resolved);
    setPalette(palette);
}

void ThemeLabel::elide() {
    const QFontMetrics metrics(font());
    // Width is clamped at zero, and the label is reset only when the elided text differs, so
    // repeated resizes at one width cause no extra updates.
    const QString shown = metrics.elidedText(fullText_, Qt::ElideRight, std::max(0, width()));
    // QLabel::setText is called directly: text() holds the elided form and fullText_ the whole.
    if (shown != text()) QLabel::setText(shown);
}

// ---- CanvasView ----

CanvasView::CanvasView(QWidget* parent) : QWidget(parent), color_(MacTheme::canvas()) {
    // paintEvent fills every pixel, so Qt can skip clearing the background first.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void CanvasView::setColor(ThemeColor color) {
    color_ = color;
    update();
}

void CanvasView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Resolved on each paint, so a palette change only needs the update in changeEvent.
    painter.fillRect(rect(), color_.resolve(MacTheme::isDark(QApplication::palette())));
}

void CanvasView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) update();
}

// ---- BadgeLabel ----

BadgeLabel::BadgeLabel(QWidget* parent) : QLabel(parent), fill_(0, 0, 0, 153) {
    setTextFormat(Qt::PlainText);
    setAlignment(Qt::AlignCenter);
    // fill_ starts as black at alpha 153 of 255, that is 0.6.
    setFont(MacTheme::systemFont(10, QFont::DemiBold));
    QPalette palette = this->palette();
    palette.setColor(QPalette::WindowText, Qt::white);
    setPalette(palette);
    setContentsMargins(5, 1, 5, 1);
}

void BadgeLabel::setFill(QColor fill) {
    fill_ = fill;
    update();
}

void BadgeLabel::paintEvent(QPaintEvent* event) {
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 5, 5);
        painter.fillPath(path, fill_);
    }
    QLabel::paintEvent(event);
}

// ---- ObservedSlot ----

void rearmSlotObservation(const std::shared_ptr<ObservedSlot>& slot, int generation, std::function<void()> apply) {
    // A weak pointer, so a pending re-arm does not keep the slot alive.
    std::weak_ptr<ObservedSlot> weak = slot;
    auto shared = std::make_shared<std::function<void()>>(std::move(apply));
    withObservationTracking([shared] { (*shared)(); },
                            [weak, generation, shared] {
                                plat::MainQueue::post([weak, generation, shared] {
                                    auto held = weak.lock();
                                    // A dead slot or a newer generation ends the chain: after
                                    // observeInSlot moves the slot from 3 to 4, pending re-arms
                                    // armed under 3 return here.
                                    if (!held || held->generation != generation) return;
                                    rearmSlotObservation(held, generation, *shared);
                                });
                            });
}

void observeInSlot(const std::shared_ptr<ObservedSlot>& slot, std::function<void()> apply) {
    // Raised before arming so any earlier chain on this slot stops at its next change.
    slot->generation += 1;
    rearmSlotObservation(slot, slot->generation, std::move(apply));
}

// ---- LogoView ----

namespace {

// The rounded plate behind a light logo.
class Plate : public QWidget {
public:
    using QWidget::QWidget;
    QColor color;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 4, 4);
        painter.fillPath(path, color);
    }
};

// The light-logo memo, keyed by the image's cache key (its pixels' identity).
QHash<qint64, bool>& lightMemo() {
    // Keyed by QImage::cacheKey and never cleared, so a repeated image costs one lookup.
    static QHash<qint64, bool> memo;
    return memo;
}

}  // namespace

LogoView::LogoView(QWidget* parent)
    : FlippedView(parent),
      backing_(new Plate(this)),
      image_(new QLabel(this)),
      initial_(makeLabel(MacTheme::systemFont(12, QFont::DemiBold), MacTheme::tertiaryText(), this)) {
    initial_->setAlignment(Qt::AlignCenter);
    image_->setAlignment(Qt::AlignCenter);
    image_->setScaledContents(false);
    backing_->hide();
    // Added in the order plate, picture, letter: the letter draws on top.
    backing_->lower();
    initial_->raise();
    applyContrast();
}

// Clearing the token makes a fetch callback still pending return at once.
LogoView::~LogoView() { cancelFetch(); }

int LogoView::pixelsFor(double points) const {
    const QWidget* top = window();
    // Without a native window the scale is 2.0, so 20 points asks for 20 × 2 × 3 = 120 pixels.
    const double scale = top && top->windowHandle() ? top->windowHandle()->devicePixelRatio() : 2.0;
    return int(points * scale * 3);
}

void LogoView::cancelFetch() {
    // Setting the shared flag false reaches the copy the callback holds; reset only drops this
    // view's reference.
    if (fetch_) *fetch_ = false;
    fetch_.reset();
}

void LogoView::show(const std::string& url, const std::string& name, double points) {
    // With logos turned off the address is empty, so only the initial letter is shown.
    const std::string address = Prefs::shared().showLogos() ? url : std::string();
    // The same address with a picture already shown needs nothing; without a picture the fetch
    // starts again.
    if (address == url_ && hasPicture()) return;
    cancelFetch();
    url_ = address;
    setPicture({});
    light_ = false;
    const QString full = MacTheme::plainLine(name);
    // Takes two UTF-16 units when the first is a high surrogate, so a character outside the basic
    // plane is not split.
    initial_->setFullText(full.isEmpty() ? QString() : QString(full.at(0).isHighSurrogate() ? full.left(2) : full.left(1)));
    initial_->setVisible(true);
    relayout();
    if (address.empty()) return;

    const int pixels = pixelsFor(points);
    auto& cache = ImageCache::shared();
    // A cache hit is shown at once, with no token or callback.
    if (auto hit = cache.cached(ImageCache::key(pixels, address))) {
        setPicture(*hit);
        light_ = isLightImage(*hit);
        initial_->setVisible(false);
        relayout();
        return;
    }
    auto token = std::make_shared<bool>(true);
    fetch_ = token;
    QPointer<LogoView> self(this);
    cache.fetch(address, pixels, [self, token, address](std::optional<QImage> picture) {
        // Returns when this fetch was cancelled or the view destroyed; QPointer becomes null on
        // destruction.
        if (!*token || !self) return;
        self->fetch_.reset();
        // fetch_ is cleared first, then a result for an address the view no longer shows, or an
        // empty one, is dropped.
        if (self->url_ != address || !picture || picture->isNull()) return;
        self->setPicture(*picture);
        self->light_ = isLightImage(*picture);
        self->initial_->setVisible(false);
        self->relayout();
    });
}

void LogoView::setLowContrast(bool value) {
    if (value == lowContrast_) return;
    lowContrast_ = value;
    applyContrast();
}

void LogoView::applyContrast() {
    // Low contrast draws the letter at alpha 0.75 and the picture and plate at opacity 0.72.
    initial_->setColor(lowContrast_ ? MacTheme::tertiaryText().withAlpha(0.75) : MacTheme::tertiaryText());
    const double alpha = lowContrast_ ? 0.72 : 1.0;
    auto fade = [alpha](QWidget* widget) {
        auto* effect = qobject_cast<QGraphicsOpacityEffect*>(widget->graphicsEffect());
        // Full opacity removes the effect altogether rather than keeping it at 1.0.
        if (alpha >= 1.0) {
            widget->setGraphicsEffect(nullptr);
            return;
        }
        if (!effect) {
            effect = new QGraphicsOpacityEffect(widget);
            widget->setGraphicsEffect(effect);
        }
        effect->setOpacity(alpha);
    };
    fade(image_);
    fade(backing_);
}

double LogoView::imageAlpha() const {
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(image_->graphicsEffect());
    return effect ? effect->opacity() : 1.0;
}

bool LogoView::isLightImage(const QImage& image) {
    if (image.isNull()) return false;
    auto& memo = lightMemo();
    if (auto it = memo.constFind(image.cacheKey()); it != memo.constEnd()) return *it;
    // Reduced to 12 × 12 = 144 samples in premultiplied RGBA, so each colour channel is already
    // scaled by its alpha.
    const QImage small = image.convertToFormat(QImage::Format_RGBA8888_Premultiplied)
                             .scaled(12, 12, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    double alphaSum = 0, lightSum = 0;
    int transparent = 0;
    for (int y = 0; y < 12; ++y) {
        const uchar* row = small.constScanLine(y);
        for (int x = 0; x < 12; ++x) {
            const uchar* p = row + x * 4;
            const double a = p[3] / 255.0;
            // Samples below alpha 0.3 count as transparent; the others add their alpha and their
            // premultiplied luma with weights 0.299, 0.587 and 0.114.
            if (a < 0.3) {
                ++transparent;
                continue;
            }
            alphaSum += a;
            lightSum += (0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2]) / 255.0;
        }
    }
    // Light needs at least 29 of 144 transparent samples and a luma-to-alpha ratio above 0.78: 30
    // transparent samples and 114 opaque white ones give a ratio of 1.0 and count as light, while
    // a fully opaque image never does.
    const bool light = alphaSum > 0 && transparent >= 29 && lightSum / alphaSum > 0.78;
    memo.insert(image.cacheKey(), light);
    return light;
}

void LogoView::setPicture(const QImage& picture) {
    picture_ = picture;
    // A non-null picture is turned into a pixmap by relayout, which rescales it to the current
    // size.
    if (picture.isNull()) image_->clear();
    relayout();
}

void LogoView::resizeEvent(QResizeEvent* event) {
    FlippedView::resizeEvent(event);
    relayout();
}

void LogoView::changeEvent(QEvent* event) {
    FlippedView::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) {
        applyContrast();
        relayout();
    }
}

void LogoView::relayout() {
    const QRect bounds = rect();
    image_->setGeometry(bounds);
    // The letter is 0.62 of the height up to 22: a height of 20 gives 12.4, a line height of
    // ceil(15.5) = 16, a 12-pixel font, and the line placed at y = 2.
    const double letter = std::min(22.0, 0.62 * bounds.height());
    const int lineHeight = int(std::ceil(letter * 1.25));
    QFont font = MacTheme::systemFont(letter, QFont::DemiBold);
    font.setPixelSize(std::max(1, int(std::lround(letter))));
    initial_->setFont(font);
    initial_->setGeometry(0, int((bounds.height() - lineHeight) * 0.5), bounds.width(), lineHeight);
    if (!picture_.isNull() && bounds.width() > 0 && bounds.height() > 0) {
        // Fitted in device pixels: a 200 × 100 picture in 40 × 40 bounds at ratio 2 scales to 80 ×
        // 40, and the pixmap's ratio of 2 draws it as 40 × 20.
        const qreal ratio = devicePixelRatioF();
        QSize fitted = picture_.size().scaled(bounds.size() * ratio, Qt::KeepAspectRatio);
        QPixmap pixmap = QPixmap::fromImage(picture_.scaled(fitted, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        pixmap.setDevicePixelRatio(ratio);
        image_->setPixmap(pixmap);
    }
    const bool dark = MacTheme::isDark(QApplication::palette());
    // The plate appears only behind a light picture in a light application palette.
    const bool plate = light_ && !picture_.isNull() && !dark;
    backing_->setVisible(plate);
    if (plate && picture_.width() > 0 && picture_.height() > 0) {
        // Always the light palette's text colour, since the plate is shown only in the light
        // palette.
        static_cast<Plate*>(backing_)->color = MacTheme::text().resolve(false);
        backing_->update();
        // The plate hugs the fitted picture, centred, widened 3 on each side and 2 above and
        // below: 200 × 100 in 40 × 40 fits as 40 × 20 at y = 10, giving a plate at (-3, 8) of 46 ×
        // 24.
        const QSizeF fitted = QSizeF(picture_.size()).scaled(QSizeF(bounds.size()), Qt::KeepAspectRatio);
        const QRectF inside(bounds.x() + (bounds.width() - fitted.width()) / 2,
                            bounds.y() + (bounds.height() - fitted.height()) / 2, fitted.width(), fitted.height());
        backing_->setGeometry(inside.adjusted(-3, -2, 3, 2).toRect());
    }
}

}  // namespace ob
