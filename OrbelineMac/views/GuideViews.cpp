/*
 * Paints the guide's three views from the controller's state. Each paintEvent maps every rectangle
 * of the repaint region into document coordinates by adding the view's scroll offset, clips to it,
 * and draws only the rows and times inside it. Text lines are typeset once into QStaticText and
 * kept in a shared, bounded cache keyed by a one-letter kind and the text; font ascents and HH:mm
 * strings are memoised too, and a palette change in the grid empties the text cache. The column
 * fetches channel logos through ImageCache, tracking fetches in progress and recent failures.
 * Wheel turns over the column or ruler are forwarded to the grid's viewport.
 */
#include "views/GuideViews.h"

#include "bridge/I18n.h"
#include "bridge/Prefs.h"
#include "platform/exec/Clock.h"
#include "platform/text/DateFormat.h"
#include "previews/ImageCache.h"
#include "previews/LogoURL.h"
#include "views/GuideViewController.h"
#include "views/ViewColors.h"

#include <QCache>
#include <QCoreApplication>
#include <QEvent>
#include <QFontMetricsF>
#include <QHash>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStaticText>
#include <QWheelEvent>

#include <cmath>

namespace ob {

namespace {

using guide::rowHeight;

// Uses the explicit size, so a zero byte inside the text does not cut it short.
QString qt(const std::string& text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

// Typeset texts by kind and text: "t" title, "m" time line, "n" channel name, "r" ruler label.
// Bounded, so a long session over many guides keeps its memory: a typeset line with its key
// costs about 0.9 KiB (bench/grid_bench), so 9,000 lines hold about 8 MiB, three times what a
// diagonal scroll across 600 steps of the guide typesets.
QCache<QString, QStaticText>& lineCache() {
    // Each entry is inserted with cost 1, so the capacity counts lines.
    static QCache<QString, QStaticText> cache(9000);
    return cache;
}

QString lineKey(char prefix, const QString& text) {
    QString key;
    key.reserve(text.size() + 2);
    key.append(QLatin1Char(prefix));
    // A control character separates the one-letter kind from the text, so the same text typeset
    // for two kinds gets two keys.
    key.append(QChar(0x0001));
    key.append(text);
    return key;
}

QFont pixelFont(int pixels, QFont::Weight weight) {
    QFont font;
    font.setPixelSize(pixels);
    font.setWeight(weight);
    return font;
}
const QFont& titleFont() {
    static const QFont font = pixelFont(12, QFont::Medium);
    return font;
}
// Channel names share the title font but are cached under their own kind, 'n'.
const QFont& nameFont() { return titleFont(); }
const QFont& timeFont() {
    static const QFont font = pixelFont(10, QFont::Normal);
    return font;
}
const QFont& rulerFont() {
    static const QFont font = pixelFont(11, QFont::Normal);
    return font;
}

// Names and titles come from lists and guides: control characters become spaces.
QString printable(QString text) {
    // Applied only to the text that is shown; the cache key keeps the raw text.
    for (QChar& c : text)
        if (c.category() == QChar::Other_Control) c = QChar(' ');
    return text;
}

const QStaticText& cachedLine(const QString& text, char prefix, const QFont& font) {
    const QString key = lineKey(prefix, text);
    // A hit returns the stored line; a miss typesets the text once for the given font with no
    // transform.
    if (QStaticText* line = lineCache().object(key)) return *line;
    auto* line = new QStaticText(printable(text));
    line->setTextFormat(Qt::PlainText);
    line->setPerformanceHint(QStaticText::AggressiveCaching);
    line->prepare(QTransform(), font);
    // Inserting may evict the least recently used lines, and the returned reference lasts only
    // until a later insert evicts this one.
    lineCache().insert(key, line, 1);
    return *lineCache().object(key);
}

// Draws a cached line with its baseline at y.
void drawLine(QPainter& painter, const QString& text, char prefix, const QFont& font, double x, double baseline) {
    // The fonts are the four fixed ones above: their ascents are measured once.
    static QHash<QString, double> ascents;
    const QString fontKey = font.key();
    auto ascent = ascents.find(fontKey);
    if (ascent == ascents.end()) ascent = ascents.insert(fontKey, QFontMetricsF(font).ascent());
    const QStaticText& line = cachedLine(text, prefix, font);
    painter.setFont(font);
    // drawStaticText places the text by its top-left corner, so the top is the baseline less the
    // ascent: baseline 20 with ascent 11.5 draws from y 8.5.
    painter.drawStaticText(QPointF(x, baseline - ascent.value()), line);
}

// "HH:mm" of a time, memoised by minute.
const QString& clockText(TimePoint time) {
    static QHash<int64_t, QString> texts;
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    // Floor division to whole minutes, including times before the epoch: ms 59999 gives minute 0,
    // and ms -1 gives -60000 / 60000 = -1.
    const int64_t minute = ms >= 0 ? ms / 60000 : (ms - 59999) / 60000;
    auto found = texts.find(minute);
    if (found == texts.end()) {
        // Past 20000 minutes the memo is emptied all at once rather than trimmed.
        if (texts.size() > 20000) texts.clear();
        found = texts.insert(minute, qt(plat::formatLocalTime(ms, "HH:mm")));
    }
    return found.value();
}

// Rows the dirty rectangle covers, or an empty span.
std::pair<int, int> rowsOf(const QRectF& dirty, size_t count) {
    // Returns the rows whose span touches the dirty rectangle; first > last means none, as with an
    // empty list, where last = -1.
    const int first = std::max(0, int(dirty.top() / rowHeight));
    const int last = std::min(int(count) - 1, int(dirty.bottom() / rowHeight));
    return {first, last};
}

}  // namespace

namespace guide {
void clearLineCache() { lineCache().clear(); }
int lineCacheSize() { return int(lineCache().size()); }
bool lineCached(char prefix, const QString& text) { return lineCache().contains(lineKey(prefix, text)); }
}  // namespace guide

// ---- Grid ----

GuideGridView::GuideGridView(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    setAutoFillBackground(false);
}

void GuideGridView::markDocument(const QRectF& rect) {
    if (!owner || !owner->scroll()) return;
    const QRect visible = owner->scroll()->visibleRect();
    // Converts document to widget coordinates by subtracting the visible top-left; update then
    // takes the enclosing integer rectangle.
    update(rect.toAlignedRect().translated(-visible.topLeft()));
}

void GuideGridView::changeEvent(QEvent* event) {
    if (event->type() == QEvent::PaletteChange) {
        guide::clearLineCache();
        update();
    }
    QWidget::changeEvent(event);
}

void GuideGridView::paintEvent(QPaintEvent* event) {
    QPointer<GuideViewController> strong = owner;
    if (!strong || !strong->scroll()) return;
    const QPoint offset = strong->scroll()->visibleRect().topLeft();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Translating by the negative offset lets draw work in document coordinates.
    painter.translate(-offset);
    // Each rectangle of the region is drawn separately under its own clip, so two thin strips do
    // not repaint the area between them.
    for (const QRect& rect : event->region()) {
        const QRectF dirty = rect.translated(offset);
        painter.save();
        painter.setClipRect(dirty);
        draw(painter, dirty, *strong);
        painter.restore();
    }
}

void GuideGridView::draw(QPainter& painter, const QRectF& dirty, GuideViewController& owner) {
    const QPalette& palette = this->palette();
    const TimePoint now = plat::wallNow();
    const double left = owner.scroll()->visibleRect().left();
    // The times at the dirty edges bound which programmes need drawing.
    const TimePoint tL = owner.dateAt(dirty.left());
    const TimePoint tR = owner.dateAt(dirty.right());
    const QColor airing = ViewColors::highlight(palette);
    const QColor ended = ViewColors::withAlpha(ViewColors::surface(palette), 0.55);
    const QColor upcoming = ViewColors::surface(palette);
    const QColor textColor = ViewColors::text(palette);
    const QColor timeColor = ViewColors::tertiaryText(palette);
    const ChannelList& channels = owner.channels;
    auto [first, last] = rowsOf(dirty, channels.size());
    painter.setPen(Qt::NoPen);
    for (int i = first; i <= last; ++i) {
        const double y = double(rowHeight * i);
        const std::vector<Programme>& list = owner.programmes(channels[size_t(i)]);
        // A row with no programmes gets a faint bar of block height over the dirty width only.
        if (list.empty()) {
            QPainterPath bar;
            bar.addRoundedRect(QRectF(dirty.left(), y + 3, dirty.width(), 40), 6, 6);
            painter.fillPath(bar, ViewColors::withAlpha(ViewColors::surface(palette), 0.6));
            continue;
        }
        for (const Programme& p : list) {
            if (p.start >= tR) break;  // the core answers in order of start
            if (!(p.stop > tL)) continue;
            const double x0 = owner.x(p.start);
            const double x1 = owner.x(p.stop);
            // The block is the slot inset 1.5 points on each side and 3 from the row top, 40 high,
            // and never narrower than 2: a one-hour slot 240 points wide gives a 237-point block.
            QRectF block(x0 + 1.5, y + 3, std::max(2.0, x1 - x0 - 3), 40);
            // A programme is airing if now lies in [start, stop), ended if stop ≤ now, and
            // upcoming otherwise.
            const QColor& fill = (p.start <= now && now < p.stop) ? airing : (p.stop <= now ? ended : upcoming);
            // Blocks reaching far beyond the dirty rectangle are cut to it first (their rounded
            // ends lie outside anyway), so programmes of weeks draw like any other.
            QRectF shape = block;
            const double margin = 16;
            if (shape.left() < dirty.left() - margin) shape.setLeft(dirty.left() - margin);
            if (shape.right() > dirty.right() + margin) shape.setRight(dirty.right() + margin);
            // The horizontal corner radius shrinks for narrow blocks so the two rounded ends never
            // overlap: a 4-point block uses a radius of 2.
            const double corner = std::min(block.width() / 2, 6.0);
            QPainterPath path;
            path.addRoundedRect(shape, corner, 6);
            painter.fillPath(path, fill);
            // Blocks 24 points wide or narrower carry no text.
            if (block.width() <= 24) continue;
            // The text starts 8 points in from the block or from the visible left edge, whichever
            // is further right, but never past 40 points before the block's end. For a block from
            // 100 to 337 with the view at left 200, min(297, 208) = 208 and max(108, 208) = 208,
            // so a title partly scrolled off stays readable.
            const double tx = std::max(block.left() + 8, std::min(block.right() - 40, left + 8));
            const QRectF textRect(tx, y + 6, block.right() - tx - 6, 34);
            // Skipped when 12 points or fewer remain for text, or when the text box misses the
            // dirty area.
            if (textRect.width() <= 12 || !textRect.intersects(dirty)) continue;
            QString time = clockText(p.start) + QChar(0x2013) + clockText(p.stop);
            // Ended programmes that offer catchup get a replay mark after their times.
            if (p.stop <= now && p.catchup != Programme::Catchup::none) time += QStringLiteral("  \u21BA");
            painter.save();
            // Clips to the text box so long titles stop short of the block's right edge.
            painter.setClipRect(textRect.intersected(dirty));
            painter.setPen(textColor);
            drawLine(painter, qt(p.title), 't', titleFont(), tx, y + 20);
            painter.setPen(timeColor);
            drawLine(painter, time, 'm', timeFont(), tx, y + 35);
            painter.restore();
        }
    }
    const double nx = owner.x(now);
    // The 2-point now line is drawn when it lies within a point of the dirty area, so its edge
    // pixels are not lost.
    if (dirty.left() - 1 <= nx && nx <= dirty.right() + 1)
        painter.fillRect(QRectF(nx - 1, dirty.top(), 2, dirty.height()), ViewColors::accent(palette));
}

// ---- Column ----

GuideColumnView::GuideColumnView(QWidget* parent) : QWidget(parent) {}

void GuideColumnView::setOffset(int top) {
    // dy is the old offset minus the new one: moving from 0 to 46 gives dy = -46, shifting the
    // drawn rows up by one row, and Qt repaints only the uncovered strip.
    const int dy = offset - top;
    offset = top;
    scroll(0, dy);
}

void GuideColumnView::changeEvent(QEvent* event) {
    if (event->type() == QEvent::PaletteChange) update();
    QWidget::changeEvent(event);
}

void GuideColumnView::paintEvent(QPaintEvent* event) {
    QPointer<GuideViewController> strong = owner;
    if (!strong) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(0, -offset);
    const QColor nameColor = ViewColors::text(palette());
    const bool logos = Prefs::shared().showLogos();
    // The logo size asked of ImageCache is three times the 22-point logo height at the screen's
    // pixel ratio. Without a native window it is 132, the same size at ratio 2.
    const int pixels = window() && window()->windowHandle() ? int(devicePixelRatioF() * 22 * 3) : 132;
    for (const QRect& rect : event->region()) {
        // Converts to document coordinates: the view shows the document from offset downward.
        const QRectF dirty = rect.translated(0, offset);
        auto [first, last] = rowsOf(dirty, strong->channels.size());
        for (int i = first; i <= last; ++i) {
            const double y = double(rowHeight * i);
            const Channel& channel = strong->channels[size_t(i)];
            if (logos) drawLogo(painter, channel, y, pixels);
            // The name starts at 58 also when no logo is drawn.
            painter.save();
            // The name's clip runs from x 58 to 8 points short of the right edge, within both the
            // row and the dirty area.
            painter.setClipRect(QRectF(58, y, width() - 66, rowHeight).intersected(dirty));
            painter.setPen(nameColor);
            drawLine(painter, qt(channel.name), 'n', nameFont(), 58, y + 27);
            painter.restore();
        }
    }
}

void GuideColumnView::drawLogo(QPainter& painter, const Channel& channel, double y, int pixels) {
    const std::string url = logoURL(channel);
    // Channels without a logo address draw only their name.
    if (url.empty()) return;
    if (std::optional<QImage> image = ImageCache::shared().cached(ImageCache::key(pixels, url))) {
        const QRectF box(12, y + 12, 38, 22);
        QRectF target = box;
        if (image->width() > 0 && image->height() > 0) {
            // Fits the image inside the 38×22 box, keeping its aspect ratio, and centres it: a
            // 100×100 image scales by min(0.38, 0.22) = 0.22 to 22×22.
            const double scale = std::min(38.0 / image->width(), 22.0 / image->height());
            const QSizeF size(image->width() * scale, image->height() * scale);
            target = QRectF(box.center().x() - size.width() / 2, box.center().y() - size.height() / 2, size.width(),
                            size.height());
        }
        painter.drawImage(target, *image);
        return;
    }
    // Only one fetch runs per address; repaints while it runs draw no logo.
    if (loading.contains(url)) return;
    // An address whose fetch gave no image is left alone for a while rather than asked again
    // on every repaint of its row.
    const auto now = std::chrono::steady_clock::now();
    if (auto failedAt = failed.find(url); failedAt != failed.end()) {
        if (now - failedAt->second < std::chrono::minutes(10)) return;
        failed.erase(failedAt);
    }
    loading.insert(url);
    QPointer<GuideColumnView> self(this);
    // The callback repaints only that row, using the offset current when the callback arrives; the
    // captured y is in document coordinates.
    ImageCache::shared().fetch(url, pixels, [self, url, y](std::optional<QImage> image) {
        if (!self) return;
        self->loading.erase(url);
        // A fetch that returns no image starts the 10-minute wait checked above.
        if (!image) self->failed[url] = std::chrono::steady_clock::now();
        self->update(QRect(0, int(y) - self->offset, self->width(), rowHeight));
    });
}

void GuideColumnView::mouseReleaseEvent(QMouseEvent* event) {
    if (!owner || event->button() != Qt::LeftButton) return;
    // The row is widget y plus offset, divided by rowHeight and floored; activate ignores rows
    // outside the list and otherwise plays the channel live.
    const int row = int(std::floor((event->position().y() + offset) / rowHeight));
    owner->activate(row, std::nullopt);
}

void GuideColumnView::wheelEvent(QWheelEvent* event) {
    // The column follows the grid: wheel turns over it scroll the grid.
    if (owner && owner->scroll()) QCoreApplication::sendEvent(owner->scroll()->viewport(), event);
}

// ---- Ruler ----

GuideRulerView::GuideRulerView(QWidget* parent) : QWidget(parent) {}

void GuideRulerView::setOffset(int left) {
    const int dx = offset - left;
    offset = left;
    scroll(dx, 0);
}

// Converts document x to widget x by subtracting the horizontal offset; the ruler's y needs no
// mapping.
void GuideRulerView::markDocument(const QRectF& rect) { update(rect.toAlignedRect().translated(-offset, 0)); }

void GuideRulerView::changeEvent(QEvent* event) {
    if (event->type() == QEvent::PaletteChange) update();
    QWidget::changeEvent(event);
}

void GuideRulerView::paintEvent(QPaintEvent* event) {
    QPointer<GuideViewController> strong = owner;
    if (!strong) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(-offset, 0);
    const double h = height();
    const QColor tick = palette().color(QPalette::Mid);
    const QColor label = ViewColors::tertiaryText(palette());
    for (const QRect& rect : event->region()) {
        const QRectF dirty = rect.translated(offset, 0);
        const double t0 = std::chrono::duration<double>(strong->dateAt(dirty.left()).time_since_epoch()).count();
        const double t1 = std::chrono::duration<double>(strong->dateAt(dirty.right()).time_since_epoch()).count();
        // Ticks fall every 1800 seconds of epoch time. Starting one step before the dirty left
        // edge also redraws a label whose tick lies left of the area but whose text reaches into
        // it: t0 = 3700 gives floor(1900 / 1800) * 1800 = 1800.
        const double first = std::floor((t0 - 1800) / 1800) * 1800;
        for (double t = first; t <= t1; t += 1800) {
            const TimePoint d = TimePoint(std::chrono::seconds(int64_t(t)));
            const double x = strong->x(d);
            painter.fillRect(QRectF(x, h - 6, 1, 6), tick);
            const int64_t ms = int64_t(t) * 1000;
            // A tick at local midnight is labelled with the date; the others get HH:mm.
            const bool midnight = plat::startOfLocalDayMs(ms) == ms;
            const QString text = midnight ? qt(plat::monthDayDigits(ms, I18n::current())) : clockText(d);
            painter.setPen(label);
            drawLine(painter, text, 'r', rulerFont(), x + 4, 19);
        }
    }
    const double nx = strong->x(plat::wallNow());
    painter.setPen(Qt::NoPen);
    painter.setBrush(ViewColors::accent(palette()));
    // The now marker is an 8-point circle on the bottom edge, centred on now and drawn again on
    // every ruler repaint.
    painter.drawEllipse(QRectF(nx - 4, h - 8, 8, 8));
}

void GuideRulerView::wheelEvent(QWheelEvent* event) {
    // Forwarding to the grid's viewport makes the grid's scroll area scroll as if the wheel had
    // turned over it.
    if (owner && owner->scroll()) QCoreApplication::sendEvent(owner->scroll()->viewport(), event);
}

}  // namespace ob
