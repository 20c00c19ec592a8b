/*
 * Row widgets that the panel table places in its viewport, plus the description popover.
 * ChannelRow shows a channel's name, its programme on air and a rounded ThumbBox holding either
 * the preview picture or the logo; configure registers updateSnapshot with observeInSlot to read
 * that picture. TwoLineCell shows a title and detail, optionally with a logo and a summary, or in
 * a mono form as a label and a right-aligned value. Each row's configure sets its content and then
 * relayout places the children at fixed pixel offsets, which runs again on every resize.
 */
#include "views/PanelRows.h"

#include <QAbstractTextDocumentLayout>
#include <QEvent>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QVBoxLayout>

#include <cmath>

#include "bridge/I18n.h"
#include "bridge/Prefs.h"
#include "views/PanelPictures.h"
#include "views/PanelTable.h"

namespace ob {

namespace {

QString qt(const std::string& text) { return QString::fromStdString(text); }

// Line breaks of a description become spaces on one-line places.
QString oneLine(const std::string& text) {
    QString line = qt(text);
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return line;
}

}  // namespace

const QFont& summaryFont() {
    // Built once on first use and shared, so code that measures text and the rows that draw it use
    // the same font.
    static const QFont font = MacTheme::systemFont(11);
    return font;
}

const QFont& infoValueFont() {
    static const QFont font = MacTheme::monospacedDigitFont(12, QFont::Medium);
    return font;
}

ThumbBox::ThumbBox(QWidget* parent) : QWidget(parent) {}

void ThumbBox::setPicture(const std::optional<QImage>& picture, const void* identity) {
    // No picture: the pixmap is dropped, with a repaint only if one was showing, and the identity
    // is forgotten so the next picture is converted.
    if (!picture || picture->isNull()) {
        if (!pixmap_.isNull()) {
            pixmap_ = {};
            update();
        }
        identity_ = nullptr;
        return;
    }
    // The same non-null identity with a pixmap already held means the same picture, so no
    // conversion. A null identity always converts, and conversions_ counts each conversion.
    if (identity && identity == identity_ && !pixmap_.isNull()) return;
    pixmap_ = QPixmap::fromImage(*picture);
    identity_ = identity;
    ++conversions_;
    update();
}

void ThumbBox::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    // Clip to a rounded rect with a radius of 6, then fill with the surface colour so an empty box
    // still shows.
    clip.addRoundedRect(QRectF(rect()), 6, 6);
    painter.setClipPath(clip);
    painter.fillRect(rect(), MacTheme::surface().resolve(this));
    if (pixmap_.isNull()) return;
    // Aspect fill: the picture covers the box and is cut at the longer sides.
    const QSizeF size = QSizeF(pixmap_.size()).scaled(QSizeF(this->size()), Qt::KeepAspectRatioByExpanding);
    const QRectF target((width() - size.width()) / 2, (height() - size.height()) / 2, size.width(), size.height());
    painter.drawPixmap(target, pixmap_, QRectF(pixmap_.rect()));
}

ChannelRow::ChannelRow()
    : thumb_(new ThumbBox(this)),
      mark_(new LogoView(thumb_)),
      name_(makeLabel(MacTheme::systemFont(13, QFont::Medium), MacTheme::text(), this)),
      programme_(makeLabel(MacTheme::systemFont(11), MacTheme::tertiaryText(), this)),
      observed_(std::make_shared<ObservedSlot>()) {
    PanelTable::setIdentifier(this, kIdentifier);
    mark_->setLowContrast(true);
}

void ChannelRow::configure(const Channel& channel, const std::optional<NowNext>& nowNext, bool current) {
    channel_ = channel;
    name_->setFullText(MacTheme::plainLine(channel.name));
    name_->setColor(current ? MacTheme::accent() : MacTheme::text());
    // The current channel's row is the selected one: its programme line takes the darker grey
    // that still reads on the selection's tint.
    programme_->setColor(current ? MacTheme::secondaryText() : MacTheme::tertiaryText());
    // Without a now-next title the row shows the no-schedule text.
    programme_->setFullText(nowNext && nowNext->title ? MacTheme::plainLine(*nowNext->title) : qt(ob::tr("暂无节目单")));
    mark_->show(panelLogoURL(channel), channel.name, 22);
    QPointer<ChannelRow> self(this);
    // The callback holds a QPointer, so a row destroyed before the callback runs is not touched.
    observeInSlot(observed_, [self] {
        if (self) self->updateSnapshot();
    });
    relayout();
}

void ChannelRow::updateSnapshot() {
    std::optional<QImage> picture;
    const void* identity = nullptr;
    // With previews set to off, or before configure has set a channel, picture stays empty, which
    // clears the box and brings the logo back.
    if (Prefs::shared().preview() != "off" && channel_) picture = panelPreviewPicture(*channel_, &identity);
    thumb_->setPicture(picture, identity);
    // The logo shows only while the box holds no pixmap.
    mark_->setVisible(!thumb_->hasPicture());
}

void ChannelRow::relayout() {
    const int w = width(), h = height();
    // The box sits at x 4, centred vertically: with h = 60 it spans y 5 to 55. The text starts 10
    // past its right edge, at x 102.
    thumb_->setGeometry(4, (h - 50) / 2, 88, 50);
    // The logo sits 14 points above the box's bottom edge, 22 high.
    mark_->setGeometry(24, 50 - 14 - 22, 40, 22);
    const int x = thumb_->geometry().right() + 1 + 10;
    // The name ends at the middle and the programme starts 2 below it, so the pair sits around the
    // centre; both leave 4 on the right.
    name_->setGeometry(x, h / 2 - 17, w - x - 4, 17);
    programme_->setGeometry(x, h / 2 + 2, w - x - 4, 15);
}

void ChannelRow::resizeEvent(QResizeEvent*) { relayout(); }

void ChannelRow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Theme colours are resolved when painting, so the box repaints on a palette change to pick up
    // the new surface colour.
    if (event->type() == QEvent::PaletteChange) thumb_->update();
}

void ChannelRow::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // A row put aside stops following its channel's picture.
    ++observed_->generation;
}

TwoLineCell::TwoLineCell()
    : title_(makeLabel(MacTheme::systemFont(13), MacTheme::text(), this)),
      detail_(makeLabel(MacTheme::systemFont(11), MacTheme::tertiaryText(), this)),
      summary_(new QLabel(this)),
      logo_(new LogoView(this)) {
    PanelTable::setIdentifier(this, kIdentifier);
    // Plain text, so a summary is never read as rich text; its colour is set on WindowText, the
    // role QLabel paints text with.
    summary_->setTextFormat(Qt::PlainText);
    summary_->setFont(summaryFont());
    summary_->setWordWrap(true);
    summary_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    QPalette palette = summary_->palette();
    palette.setColor(QPalette::WindowText, MacTheme::tertiaryText().resolve(this));
    summary_->setPalette(palette);
    // The logo goes below its sibling labels in stacking order.
    logo_->lower();
}

void TwoLineCell::configure(const std::string& title, const std::string& detail, const std::string& summary,
                            const std::optional<Channel>& channel, bool mono, bool current) {
    ++configured_;
    title_->setFullText(MacTheme::plainLine(title));
    summary_->setText(oneLine(summary));
    // Newlines in the summary become spaces; an empty summary hides the label, and that hidden
    // state chooses the two-line layout in relayout.
    summary_->setVisible(!summary.empty());
    detail_->setFullText(MacTheme::plainLine(detail));
    mono_ = mono;
    hasLogo_ = channel.has_value();
    logo_->setVisible(hasLogo_);
    if (channel) logo_->show(panelLogoURL(*channel), channel->name, 18);
    // Mono: a small title used as a label and a right-aligned value in the monospaced-digit font.
    // Otherwise a normal title, demibold when current, with a left-aligned detail.
    if (mono) {
        title_->setFont(MacTheme::systemFont(12));
        title_->setColor(current ? MacTheme::accent() : MacTheme::tertiaryText());
        detail_->setFont(infoValueFont());
        detail_->setColor(MacTheme::text());
        detail_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    } else {
        title_->setFont(MacTheme::systemFont(13, current ? QFont::DemiBold : QFont::Normal));
        title_->setColor(current ? MacTheme::accent() : MacTheme::text());
        detail_->setFont(MacTheme::systemFont(11));
        detail_->setColor(current ? MacTheme::accent() : MacTheme::tertiaryText());
        detail_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    }
    // Runs here as well as on resize, because the font, logo and summary choices change the layout
    // at an unchanged size.
    relayout();
}

void TwoLineCell::relayout() {
    const int w = width(), h = height();
    if (mono_) {
        // Mono: an 80-wide label at x 4, and the value from x 88 to 4 short of the right edge.
        title_->setGeometry(4, (h - 16) / 2, 80, 16);
        detail_->setGeometry(88, (h - 16) / 2, w - 92, 16);
        return;
    }
    int x = 4;
    if (hasLogo_) {
        // A logo takes 34 × 20 at the left, centred vertically, and moves the text to x 44.
        logo_->setGeometry(4, (h - 20) / 2, 34, 20);
        x = 44;
    }
    const int textWidth = w - x - 4;
    if (summary_->isHidden()) {
        // Two lines: the title starts 16 above the middle and the detail 1 below it.
        title_->setGeometry(x, h / 2 - 16, textWidth, 17);
        detail_->setGeometry(x, h / 2 + 1, textWidth, 15);
    } else {
        // From the top: the title, the summary filling the middle, the detail 5 above the bottom.
        title_->setGeometry(x, 0, textWidth, 17);
        // Example: h = 80 gives the summary y 17 to 59 (42 high) and the detail y 60 to 75; max
        // keeps the summary height from going negative in a short row.
        summary_->setGeometry(x, 17, textWidth, std::max(0, h - 38));
        detail_->setGeometry(x, h - 20, textWidth, 15);
    }
}

void TwoLineCell::resizeEvent(QResizeEvent*) { relayout(); }

namespace {

// The description as three runs of plain text with their own formats; nothing in it is parsed
// as markup.
void fillDescription(QTextDocument* document, const std::string& title, const std::string& time, QStringView text,
                     const QWidget* look) {
    // A margin of 14 on every side of the document, which the popover's height measurement
    // includes.
    document->setDocumentMargin(14);
    QTextCursor cursor(document);
    QTextCharFormat titleFormat;
    titleFormat.setFont(MacTheme::systemFont(15, QFont::DemiBold));
    titleFormat.setForeground(MacTheme::text().resolve(look));
    QTextCharFormat timeFormat;
    timeFormat.setFont(MacTheme::systemFont(11));
    timeFormat.setForeground(MacTheme::tertiaryText().resolve(look));
    QTextCharFormat bodyFormat;
    bodyFormat.setFont(MacTheme::systemFont(13));
    bodyFormat.setForeground(MacTheme::text().resolve(look));
    QTextBlockFormat spaced;
    // Adds 3 pixels between the lines of the body paragraph.
    spaced.setLineHeight(3, QTextBlockFormat::LineDistanceHeight);
    cursor.insertText(qt(title), titleFormat);
    // The time line gets its own block; the two newlines leave an empty block and then open the
    // body's block, which the spaced format is applied to next.
    cursor.insertText(QStringLiteral("\n") + qt(time) + QStringLiteral("\n\n"), timeFormat);
    cursor.setBlockFormat(spaced);
    cursor.insertText(text.toString(), bodyFormat);
}

// Beyond this many characters the popover is surely at its cap; only a prefix is measured, so a
// huge description is laid out once, by the view, instead of twice.
constexpr qsizetype kMeasuredPrefix = 4000;

}  // namespace

ProgrammeDescPopover::ProgrammeDescPopover(const std::string& title, const std::string& time, const std::string& text,
                                           QWidget* parent)
    : QFrame(parent, Qt::Popup), view_(new QTextEdit(this)) {
    // Qt::Popup closes the frame on a click outside, and WA_DeleteOnClose then deletes the object.
    setAttribute(Qt::WA_DeleteOnClose);
    setFrameShape(QFrame::StyledPanel);
    view_->setReadOnly(true);
    view_->setFrameShape(QFrame::NoFrame);
    view_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    view_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view_->viewport()->setAutoFillBackground(false);
    const QString body = qt(text);
    // The view holds the whole text, while a second document holding only the prefix is laid out
    // at the fixed width to find the height.
    fillDescription(view_->document(), title, time, body, this);
    QTextDocument measured;
    fillDescription(&measured, title, time, QStringView(body).left(kMeasuredPrefix), this);
    measured.setTextWidth(kWidth);
    const double used = measured.size().height();  // the insets of 14 above and below included
    // Example: a measured 200.3 becomes 201; any height over 360 is capped, and the view's scroll
    // bar appears as needed.
    const int height = std::min(int(std::ceil(used)), kMaxHeight);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view_);
    setFixedSize(kWidth, height);
}

void ProgrammeDescPopover::showBeside(const QRect& anchor) {
    // The right edge meets the anchor's left edge, and the vertical centre lines up with the
    // anchor's centre.
    QPoint origin(anchor.left() - width(), anchor.center().y() - height() / 2);
    if (const QScreen* screen = QGuiApplication::screenAt(anchor.center())) {
        const QRect area = screen->availableGeometry();
        // Kept inside the screen's available area vertically; the inner max keeps the upper bound
        // at or below the top when the popover is taller than the area, so clamp gets a valid
        // range. Horizontally only the left edge is guarded.
        origin.setY(std::clamp(origin.y(), area.top(), std::max(area.top(), area.bottom() - height())));
        origin.setX(std::max(origin.x(), area.left()));
    }
    move(origin);
    show();
}

}  // namespace ob
