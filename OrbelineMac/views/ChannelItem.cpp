/*
 * Paints one channel card as a passive widget that the grid positions, fills and empties.
 * configure turns a channel and its now/next into sanitised strings, a progress fraction and an
 * accessible label. It also starts the logo lookup and registers a preview observation.
 * refreshPreview later pulls the picture and refreshing flag from the preview seam and decides
 * whether the name line leaves room for the small logo. layoutTexts elides both text lines to the
 * current width into cached static texts, and paintEvent draws them below the picture area with
 * the picture, logo or initial, the badges and the ring.
 */
#include "views/ChannelItem.h"

#include "bridge/I18n.h"
#include "bridge/Prefs.h"
#include "platform/exec/Clock.h"
#include "previews/ImageCache.h"
#include "previews/LogoURL.h"
#include "views/GridLayout.h"
#include "views/ViewColors.h"
#include "views/ViewSeams.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>

#include <algorithm>
#include <cmath>

namespace ob {

namespace {

// The explicit length keeps embedded null bytes from cutting the text short.
QString qt(const std::string& text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

// Pixel size rather than point size, so the glyphs fit the fixed-height text rows that paintEvent
// lays out below the picture.
QFont pixelFont(int pixels, QFont::Weight weight) {
    QFont font;
    font.setPixelSize(pixels);
    font.setWeight(weight);
    return font;
}

// Made once and shared by every card.
const QFont& nameFont() {
    static const QFont font = pixelFont(13, QFont::Medium);
    return font;
}
const QFont& subtitleFont() {
    static const QFont font = pixelFont(12, QFont::Normal);
    return font;
}
const QFont& badgeFont() {
    static const QFont font = pixelFont(10, QFont::DemiBold);
    return font;
}
const QFont& markFont() {
    static const QFont font = pixelFont(20, QFont::DemiBold);
    return font;
}
const QFont& logoFont() {
    static const QFont font = pixelFont(11, QFont::DemiBold);
    return font;
}

// The first character of the name, or nothing for an empty name.
QString initialOf(const QString& name) {
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty()) return {};
    // A character outside the Basic Multilingual Plane is a surrogate pair, so both code units are
    // taken to avoid splitting it; a lone high surrogate with nothing after it is taken alone.
    const int length = trimmed.at(0).isHighSurrogate() && trimmed.size() > 1 ? 2 : 1;
    return trimmed.left(length).toUpper();
}

// Channel names come from lists: control characters would draw as boxes or move the line.
QString printable(QString text) {
    // Only Cc control characters are replaced, one for one, so the length stays the same; format
    // characters such as zero-width joiners are kept.
    for (QChar& c : text)
        if (c.category() == QChar::Other_Control) c = QChar(' ');
    return text;
}

// Declared ahead because drawBadge sizes its box with it.
QSize badgeSize(const QString& text);

// Draws a rounded pill whose top-left is `at`. Over a picture it uses a translucent black fill
// with white text so it reads on any image; otherwise it uses the palette's track and
// secondary-text colours.
void drawBadge(QPainter& painter, const QPalette& palette, const QString& text, QPoint at, bool onPicture) {
    const QRectF box(at, QSizeF(badgeSize(text)));
    painter.setPen(Qt::NoPen);
    painter.setBrush(onPicture ? QColor(0, 0, 0, 153) : ViewColors::track(palette));
    painter.drawRoundedRect(box, 5, 5);
    painter.setFont(badgeFont());
    painter.setPen(onPicture ? QColor(Qt::white) : ViewColors::secondaryText(palette));
    painter.drawText(box, Qt::AlignCenter, text);
}

QSize badgeSize(const QString& text) {
    const QFontMetricsF metrics(badgeFont());
    // Padding of 12 across and 4 down on top of the rounded-up text size, e.g. a 40.3-wide text
    // gives 41 + 12 = 53.
    return {int(std::ceil(metrics.horizontalAdvance(text))) + 12, int(std::ceil(metrics.height())) + 4};
}

}  // namespace

ChannelItem::ChannelItem(QWidget* parent) : QWidget(parent) {
    // The grid's viewport takes every mouse event; the card only shows.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // Only the rounded picture area is filled by the card, so Qt must not erase the rest of the
    // widget before painting.
    setAttribute(Qt::WA_NoSystemBackground);
    // Plain text with aggressive caching keeps the laid-out glyphs between paints; layoutTexts
    // re-prepares them only on a fill or resize.
    nameLine_.setTextFormat(Qt::PlainText);
    subtitleLine_.setTextFormat(Qt::PlainText);
    nameLine_.setPerformanceHint(QStaticText::AggressiveCaching);
    subtitleLine_.setPerformanceHint(QStaticText::AggressiveCaching);
}

void ChannelItem::configure(const Channel& value, const std::optional<NowNext>& nowNext, bool last) {
    channel = value;
    name_ = printable(qt(value.name));
    initial_ = initialOf(name_);
    hasTitle_ = nowNext && nowNext->title;
    subtitle_ = hasTitle_ ? printable(qt(*nowNext->title)) : qt(ob::tr("暂无节目单"));
    progress.reset();
    // A bar needs both ends and a positive length, which also keeps the division valid. For
    // example, with start 20:00, stop 21:00 and now 20:15 the bar is 900 / 3600 = 0.25. Before the
    // start it clamps to 0 and after the stop to 1. The value is computed only here, at fill time.
    if (nowNext && nowNext->start && nowNext->stop && *nowNext->stop > *nowNext->start) {
        const double total = std::chrono::duration<double>(*nowNext->stop - *nowNext->start).count();
        const double done = std::chrono::duration<double>(plat::wallNow() - *nowNext->start).count();
        progress = std::clamp(done / total, 0.0, 1.0);
    }
    isLast = last;
    // The accessible name joins the name, the title when there is one and the last-watched text
    // with a full-width comma.
    QStringList label{qt(value.name)};
    if (hasTitle_) label << qt(*nowNext->title);
    if (last) label << qt(ob::tr("上次观看"));
    setAccessibleName(label.join(QStringLiteral("，")));
    // With logos turned off an empty URL is passed, which drops any logo the card still holds.
    showLogo(Prefs::shared().showLogos() ? logoURL(value) : std::string());
    // The QPointer makes the callback do nothing once the card is destroyed; clear advances the
    // shared token's generation to end this observation.
    QPointer<ChannelItem> self(this);
    observeInSlot(observed, [self] {
        if (self) self->refreshPreview();
    });
    // Must follow the string updates above, or the static texts would still show the previous
    // channel.
    layoutTexts();
    update();
}

void ChannelItem::showLogo(const std::string& url) {
    // Skips the work when this URL's logo is already loaded or both URLs are empty; the same URL
    // with a still-null logo is requested again.
    if (url == logoUrl_ && (!logo_.isNull() || url.empty())) return;
    logoUrl_ = url;
    logo_ = QPixmap();
    if (url.empty()) return;
    // The mark's size decides the pixels asked for, as the logo view does (points × scale × 3).
    const int pixels = int(29 * devicePixelRatioF() * 3);
    if (std::optional<QImage> image = ImageCache::shared().cached(ImageCache::key(pixels, url))) {
        logo_ = QPixmap::fromImage(*image);
        return;
    }
    QPointer<ChannelItem> self(this);
    ImageCache::shared().fetch(url, pixels, [self, url](std::optional<QImage> image) {
        // A card refilled for another channel meanwhile keeps its own logo.
        if (!self || !image || self->logoUrl_ != url) return;
        self->logo_ = QPixmap::fromImage(*image);
        self->update();
    });
}

void ChannelItem::refreshPreview() {
    const PreviewSeam& previews = PreviewSeam::shared();
    std::optional<CardPicture> picture;
    // A picture is asked for only with a channel, previews not set to "off" and a provider
    // installed; otherwise setPicture gets none and clears.
    if (channel && Prefs::shared().preview() != "off" && previews.picture) picture = previews.picture(*channel);
    refreshing = channel && previews.refreshing && previews.refreshing(*channel);
    setPicture(std::move(picture));
    // The small logo joins the name line only while a picture covers the area. A change re-elides
    // the name, because its width depends on the logo slot.
    const bool logo = hasImage && Prefs::shared().showLogos();
    if (logo != showLogo_) {
        showLogo_ = logo;
        layoutTexts();
    }
    update();
}

void ChannelItem::setPicture(std::optional<CardPicture> picture) {
    // A picture without an identity counts as none.
    if (!picture || !picture->identity) {
        hasImage = false;
        picture_ = QPixmap();
        pictureIdentity_.reset();
        return;
    }
    // One conversion per picture, never per paint.
    if (picture->identity != pictureIdentity_) {
        const QImage image = picture->image ? picture->image() : QImage();
        picture_ = QPixmap::fromImage(image);
        pictureIdentity_ = picture->identity;
    }
    hasImage = !picture_.isNull();
}

void ChannelItem::setSelected(bool selected) {
    if (selected == selected_) return;
    selected_ = selected;
    update();
}

void ChannelItem::setCardFrame(const QRect& frame) {
    // The widget grows by ringMargin on every side so the ring drawn outside the frame is not
    // clipped; paintEvent translates back by the same amount.
    setGeometry(frame.adjusted(-ringMargin, -ringMargin, ringMargin, ringMargin));
}

void ChannelItem::clear() {
    channel.reset();
    progress.reset();
    // Raising the generation ends the observation configure registered. Name, subtitle and texts
    // are left for the next configure to overwrite.
    observed->generation += 1;
    picture_ = QPixmap();
    pictureIdentity_.reset();
    logoUrl_.clear();
    logo_ = QPixmap();
    hasImage = false;
    refreshing = false;
    selected_ = false;
}

void ChannelItem::resizeEvent(QResizeEvent*) { layoutTexts(); }

void ChannelItem::changeEvent(QEvent* event) {
    // Colours are read from the palette at paint time, so a palette change needs only a repaint.
    if (event->type() == QEvent::PaletteChange) update();
    QWidget::changeEvent(event);
}

void ChannelItem::layoutTexts() {
    const int width = std::max(0, this->width() - 2 * ringMargin);
    // The name leaves 41 for the 28-wide logo slot at W − 31 when it shows, else 2. For example, a
    // widget 206 wide gives W 200 and a name width of 159 with the logo or 198 without.
    const int nameWidth = showLogo_ ? width - 41 : width - 2;
    nameLine_.setText(QFontMetrics(nameFont()).elidedText(name_, Qt::ElideRight, std::max(0, nameWidth)));
    subtitleLine_.setText(QFontMetrics(subtitleFont()).elidedText(subtitle_, Qt::ElideRight, std::max(0, width - 2)));
    // Lays the texts out now rather than on the first paint.
    nameLine_.prepare(QTransform(), nameFont());
    subtitleLine_.prepare(QTransform(), subtitleFont());
}

void ChannelItem::paintEvent(QPaintEvent*) {
    const QPalette& palette = this->palette();
    const int W = width() - 2 * ringMargin;
    // Nothing fits when the widget is no wider than its ring margins.
    if (W <= 0) return;
    const int H = GridLayout::pictureHeight(W);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(ringMargin, ringMargin);

    const QRectF picture(0, 0, W, H);
    QPainterPath rounded;
    rounded.addRoundedRect(picture, 9, 9);
    painter.fillPath(rounded, ViewColors::surface(palette));
    if (hasImage) {
        painter.save();
        painter.setClipPath(rounded);
        // Aspect fill: the picture covers the area and its overflow is cut off.
        const QSizeF scaled = QSizeF(picture_.size()).scaled(picture.size(), Qt::KeepAspectRatioByExpanding);
        const QRectF target((W - scaled.width()) / 2, (H - scaled.height()) / 2, scaled.width(), scaled.height());
        painter.drawPixmap(target, picture_, QRectF(picture_.rect()));
        const bool bar = progress.has_value();
        if (bar) {
            // A 2-high bar along the picture's bottom edge, inside the clip so the rounded corners
            // trim it; it shows only over a picture.
            painter.fillRect(QRectF(0, H - 2, W, 2), QColor(255, 255, 255, 64));
            painter.fillRect(QRectF(0, H - 2, *progress * W, 2), ViewColors::brightAccent());
        }
        painter.restore();
    } else if (!logo_.isNull()) {
        // The large logo, dimmed as a low-contrast mark, fitted into 56 × 29.
        const QSizeF size = QSizeF(logo_.size()).scaled(QSizeF(56, 29), Qt::KeepAspectRatio);
        painter.setOpacity(0.72);
        painter.drawPixmap(QRectF((W - size.width()) / 2, (H - size.height()) / 2, size.width(), size.height()), logo_,
                           QRectF(logo_.rect()));
        painter.setOpacity(1);
    } else if (!initial_.isEmpty()) {
        painter.setFont(markFont());
        painter.setPen(ViewColors::withAlpha(ViewColors::tertiaryText(palette), 0.75));
        painter.drawText(QRectF((W - 56) / 2.0, (H - 29) / 2.0, 56, 29), Qt::AlignCenter, initial_);
    }

    if (isLast) {
        const QString text = QString::fromStdString(ob::tr("上次观看"));
        // Raised by the bar's 2 pixels only when a bar is actually drawn.
        const int lift = hasImage && progress ? 2 : 0;
        drawBadge(painter, palette, text, QPoint(6, H - 6 - badgeSize(text).height() - lift), hasImage);
    }
    if (refreshing) drawBadge(painter, palette, QString::fromStdString(ob::tr("刷新中")), QPoint(6, 6), hasImage);

    if (selected_) {
        QPen pen(palette.color(QPalette::Highlight), 2.5);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        // The border lies inside the ring's rectangle, as a layer border does.
        painter.drawRoundedRect(QRectF(-3, -3, W + 6, H + 6).adjusted(1.25, 1.25, -1.25, -1.25), 9.75, 9.75);
    }

    // The small logo sits in a 28 × 15 slot 3 from the right edge of the name row. The initial
    // stands in when the logo image is missing.
    if (showLogo_ && !logo_.isNull()) {
        const QSizeF size = QSizeF(logo_.size()).scaled(QSizeF(28, 15), Qt::KeepAspectRatio);
        painter.drawPixmap(QRectF(W - 31 + (28 - size.width()) / 2, H + 8 + (15 - size.height()) / 2, size.width(),
                                  size.height()),
                           logo_, QRectF(logo_.rect()));
    } else if (showLogo_ && !initial_.isEmpty()) {
        painter.setFont(logoFont());
        painter.setPen(ViewColors::tertiaryText(palette));
        painter.drawText(QRectF(W - 31, H + 8, 28, 15), Qt::AlignCenter, initial_);
    }
    painter.setPen(ViewColors::text(palette));
    painter.setFont(nameFont());
    // drawStaticText takes the top-left corner. The name is centred in its 17-high row at H + 7
    // and the subtitle in its 16-high row at H + 26, matching cardTextHeight.
    painter.drawStaticText(QPointF(1, H + 7 + (17 - QFontMetricsF(nameFont()).height()) / 2), nameLine_);
    // The placeholder shown without a title is drawn dimmer than a real title.
    painter.setPen(hasTitle_ ? ViewColors::secondaryText(palette) : ViewColors::tertiaryText(palette));
    painter.setFont(subtitleFont());
    painter.drawStaticText(QPointF(1, H + 26 + (16 - QFontMetricsF(subtitleFont()).height()) / 2), subtitleLine_);
}

}  // namespace ob
