/*
 * Builds and drives the programme guide: a GuideScrollArea whose viewport is the grid, plus a
 * channel column and a time ruler that do not scroll themselves but are shifted to the grid's
 * offsets by syncScroll. Positions are document coordinates: x counts points of secondsPerPoint
 * seconds from rangeStart_, and y counts rowHeight rows in channel order. view() builds the
 * widgets lazily through loadView and then viewDidLoad, which wires the scroll and click callbacks
 * behind QPointer guards. Show and Hide of the root, caught by an event filter, start and stop a
 * minute timer that repaints the moving now line and any blocks that change state. Programmes are
 * fetched per channel into cache the first time a row needs them.
 */
#include "views/GuideViewController.h"

#include "platform/exec/Clock.h"
#include "platform/text/DateFormat.h"
#include "views/ViewColors.h"

#include <QEvent>
#include <QGridLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>

#include <cmath>

namespace ob {

namespace {

using guide::rowHeight;
using guide::secondsPerPoint;

// Milliseconds since the clock's epoch; together with fromMs it carries TimePoints through the
// millisecond-based local-day helpers.
int64_t msOf(TimePoint time) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}
TimePoint fromMs(int64_t ms) { return TimePoint(std::chrono::milliseconds(ms)); }


}  // namespace

// ---- The grid's scroll area ----

GuideScrollArea::GuideScrollArea(QWidget* parent) : QAbstractScrollArea(parent), grid_(new GuideGridView) {
    setFrameShape(QFrame::NoFrame);
    // Making the grid the viewport routes its paint and mouse events through viewportEvent and the
    // overrides below; scrolling moves its pixels in scrollContentsBy.
    setViewport(grid_);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    horizontalScrollBar()->setSingleStep(24);
    verticalScrollBar()->setSingleStep(24);
}

// Ranges depend on both the document size and the viewport size, so they are recomputed here and
// on every resize.
void GuideScrollArea::setDocumentSize(QSize size) {
    size_ = size;
    updateRanges();
}

QRect GuideScrollArea::visibleRect() const {
    return {horizontalScrollBar()->value(), verticalScrollBar()->value(), viewport()->width(), viewport()->height()};
}

void GuideScrollArea::scrollTo(int left, int top) {
    horizontalScrollBar()->setValue(left);
    verticalScrollBar()->setValue(top);
}

void GuideScrollArea::updateRanges() {
    horizontalScrollBar()->setPageStep(viewport()->width());
    verticalScrollBar()->setPageStep(viewport()->height());
    // The maximum scroll is the document size minus the viewport size, clamped at 0: a 17280-point
    // document in a 700-point viewport scrolls from 0 to 16580, and a document narrower than the
    // viewport does not scroll.
    horizontalScrollBar()->setRange(0, std::max(0, size_.width() - viewport()->width()));
    verticalScrollBar()->setRange(0, std::max(0, size_.height() - viewport()->height()));
}

void GuideScrollArea::scrollContentsBy(int dx, int dy) {
    // Moves the grid's existing pixels so Qt repaints only the exposed strip; onScroll then shifts
    // the ruler and column to the new offsets.
    viewport()->scroll(dx, dy);
    if (onScroll) onScroll();
}

void GuideScrollArea::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    updateRanges();
}

// Returning false for paint leaves it to the grid widget's own paintEvent instead of the scroll
// area's; other viewport events, mouse releases among them, go through the base class.
bool GuideScrollArea::viewportEvent(QEvent* event) {
    // The grid paints itself, in document coordinates.
    if (event->type() == QEvent::Paint) return false;
    return QAbstractScrollArea::viewportEvent(event);
}

void GuideScrollArea::mouseReleaseEvent(QMouseEvent* event) {
    // Every release of the left button activates, also one that ends a drag; the other buttons
    // do nothing here.
    event->accept();
    if (event->button() != Qt::LeftButton) return;
    // The viewport position plus the scroll offsets gives the document point: a click at (10, 20)
    // with the view scrolled to (480, 92) becomes (490, 112).
    const QPoint point = event->position().toPoint() + visibleRect().topLeft();
    if (onClick) onClick(point);
}

// ---- The controller ----

GuideViewController::GuideViewController(Library& library, QObject* parent)
    : QObject(parent), library_(library), rangeStart_(plat::wallNow()), rangeEnd_(rangeStart_), lastTick_(rangeStart_) {}

// Teardown order: alive_ releases the token handed to keepObserving, the timer stops, and the
// filter is removed before the root is deleted, so the events the root sends while being destroyed
// no longer reach eventFilter.
GuideViewController::~GuideViewController() {
    alive_.reset();
    minuteTimer_.stop();
    if (root_) root_->removeEventFilter(this);
    delete root_.data();
}

// Builds the widgets on first call; viewDidLoad needs the scroll_ that loadView sets, so the two
// run in that order.
CanvasView* GuideViewController::view() {
    if (!root_) {
        loadView();
        viewDidLoad();
    }
    return static_cast<CanvasView*>(root_.data());
}

// Seconds after rangeStart_ divided by secondsPerPoint (15): a time one hour after rangeStart_
// sits at x = 3600 / 15 = 240, and times before rangeStart_ give a negative x.
double GuideViewController::x(TimePoint time) const {
    return std::chrono::duration<double>(time - rangeStart_).count() / secondsPerPoint;
}

// Inverse of x(): x = 240 gives rangeStart_ plus 3600 seconds, truncated to the clock's tick.
TimePoint GuideViewController::dateAt(double x) const {
    return rangeStart_ + std::chrono::duration_cast<TimePoint::duration>(std::chrono::duration<double>(x * secondsPerPoint));
}

void GuideViewController::loadView() {
    auto* root = new CanvasView;
    root->setObjectName("guide");
    root->resize(900, 600);
    root_ = root;
    auto* scroll = new GuideScrollArea(root);
    scroll_ = scroll;
    scroll->grid()->owner = this;
    auto* columnScroll = new QWidget(root);
    columnScroll->setFixedWidth(guide::columnWidth);
    auto* column = new GuideColumnView(columnScroll);
    column->owner = this;
    columnScroll_ = columnScroll;
    column_ = column;
    auto* rulerScroll = new QWidget(root);
    rulerScroll->setFixedHeight(guide::rulerHeight);
    auto* ruler = new GuideRulerView(rulerScroll);
    ruler->owner = this;
    rulerScroll_ = rulerScroll;
    ruler_ = ruler;
    // Each holder gets a margin-free grid layout so its column or ruler fills it; the holders, not
    // the views, carry the fixed width and height.
    for (QWidget* holder : {columnScroll, rulerScroll}) {
        auto* fill = new QGridLayout(holder);
        fill->setContentsMargins(0, 0, 0, 0);
    }
    static_cast<QGridLayout*>(columnScroll->layout())->addWidget(column, 0, 0);
    static_cast<QGridLayout*>(rulerScroll->layout())->addWidget(ruler, 0, 0);

    // The 200 × 30 corner at the top left stays empty canvas.
    auto* layout = new QGridLayout(root);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The ruler sits above the grid and the channel column beside it, so each lines up with the
    // grid along one axis.
    layout->addWidget(rulerScroll, 0, 1);
    layout->addWidget(columnScroll, 1, 0);
    layout->addWidget(scroll, 1, 1);
    layout->setRowMinimumHeight(0, guide::rulerHeight);
    layout->setColumnMinimumWidth(0, guide::columnWidth);
    // The filter turns the root's Show and Hide events into viewDidAppear and viewDidDisappear.
    root->installEventFilter(this);
    // Runs last because it uses scroll_, the grid, column_ and ruler_, all of which are set above.
    resizeDocument();
}

void GuideViewController::viewDidLoad() {
    QPointer<GuideViewController> self(this);
    // Each callback holds a QPointer, so one arriving after the controller is gone does nothing.
    scroll_->onScroll = [self] { if (self) self->syncScroll(); };
    scroll_->onClick = [self](QPoint point) {
        if (!self) return;
        // The row is the floor of y over rowHeight: y = 100 gives row 2. The x becomes the time
        // clicked, and activate ignores rows outside the list.
        self->activate(int(std::floor(point.y() / double(rowHeight))), self->dateAt(point.x()));
    };
    trackEpgVersion();
}

void GuideViewController::trackEpgVersion() {
    QPointer<GuideViewController> self(this);
    keepObserving(alive_, [self] {
        if (!self) return;
        // A changed guide version makes every cached list stale, so the cache is emptied and the
        // grid refetches as it repaints.
        const int64_t version = self->library_.epgVersion();
        if (version == self->epgVersion_) return;
        self->epgVersion_ = version;
        self->cache.clear();
        // Only the grid shows programmes; the column and the ruler stay.
        if (self->grid()) self->grid()->markAll();
    });
}

void GuideViewController::setChannels(ChannelList list) {
    // An equal list keeps the cache and the range as they are.
    if (list == channels) return;
    // The rows given up may be the last hold on a replaced list of many channels.
    Library::freeOnPool(std::exchange(channels, std::move(list)));
    // The cache is keyed by the channel ids of the old rows; reloadRange then sizes the document
    // to the new row count.
    cache.clear();
    reloadRange();
}

void GuideViewController::reloadRange() {
    ++rangeReloads_;
    const int64_t today = plat::startOfLocalDayMs(msOf(plat::wallNow()));
    // The range runs from the start of yesterday to the start of the day after tomorrow, which is
    // three local days.
    rangeStart_ = fromMs(plat::addLocalDaysMs(today, -1));
    rangeEnd_ = fromMs(plat::addLocalDaysMs(today, 2));
    // Before the view exists there is nothing to resize; clearing scrolledToNow_ makes the first
    // showing scroll to now.
    if (!root_) {
        scrolledToNow_ = false;
        return;
    }
    resizeDocument();
    // A hidden guide defers the jump to now until viewDidAppear.
    if (inShownWindow()) scrollToNow();
    else scrolledToNow_ = false;
}

void GuideViewController::resizeDocument() {
    // The width is x(rangeEnd_) rounded: 72 hours at 15 seconds per point gives 17280 points. The
    // height is one row per channel, at least 1, so an empty list still yields a valid size.
    const int width = int(std::lround(x(rangeEnd_)));
    const int height = std::max(1, int(channels.size()) * rowHeight);
    scroll_->setDocumentSize(QSize(width, height));
    grid()->markAll();
    column_->update();
    ruler_->update();
}

void GuideViewController::scrollToNow() {
    scrolledToNow_ = true;
    // Places now 1800 seconds (120 points) in from the left edge, so the last half hour stays
    // visible.
    double left = (x(plat::wallNow()) - 1800.0 / secondsPerPoint);
    // Written as a negated test so that NaN becomes 0 as well as negative values.
    if (!(left >= 0)) left = 0;
    scroll_->horizontalScrollBar()->setValue(int(std::lround(left)));
    // setValue emits nothing when the value is unchanged, so the column and ruler are synced
    // directly.
    syncScroll();
}

void GuideViewController::syncScroll() {
    if (!scroll_) return;
    const QRect b = scroll_->visibleRect();
    if (ruler_->offset != b.left()) ruler_->setOffset(b.left());
    if (column_->offset != b.top()) column_->setOffset(b.top());
    // Vertical scrolls stop here. Only a horizontal move changes where block titles sit, because
    // draw clamps each title to the visible left edge.
    if (b.left() == lastLeft_) return;
    const int old = std::exchange(lastLeft_, b.left());
    const int first = std::max(0, b.top() / rowHeight);
    const int last = std::min(int(channels.size()) - 1, (b.top() + b.height()) / rowHeight);
    // In each visible row, the blocks under the old and the new left edge are repainted so their
    // titles move to or away from the edge; blocks in between keep their scrolled pixels.
    for (int row = first; row <= last; ++row) {
        markBlockAt(row, dateAt(old));
        markBlockAt(row, dateAt(b.left()));
    }
}

// This rectangle covers the whole time slot in the row; draw insets the painted block within it,
// so marking this rectangle covers the block.
QRectF GuideViewController::blockRect(const Programme& programme, int row) const {
    const double x0 = x(programme.start);
    return {x0, double(rowHeight * row), x(programme.stop) - x0, double(rowHeight)};
}

void GuideViewController::markBlockAt(int row, TimePoint time) {
    for (const Programme& p : programmes(channels[size_t(row)]))
        if (p.start <= time && time < p.stop) {
            grid()->markDocument(blockRect(p, row));
            return;
        }
}

void GuideViewController::startMinuteTimer() {
    minuteTimer_.stop();
    lastTick_ = plat::wallNow();
    const double seconds = std::chrono::duration<double>(lastTick_.time_since_epoch()).count();
    // Fires at the next whole minute plus half a second. At 1000000.2 s since the epoch, flooring
    // gives 999960, adding 60 gives 1000020, and the timer fires at 1000020.5, just after the
    // minute turns.
    const double first = std::floor(seconds / 60.0) * 60.0 + 60.0 + 0.5;
    QPointer<GuideViewController> self(this);
    minuteTimer_.start(TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::duration<double>(first))),
                       60.0, 2.0, [self] {
                           if (self) self->minuteTick();
                       });
}

void GuideViewController::minuteTick() {
    if (!scroll_) return;
    const TimePoint now = plat::wallNow();
    const QRect v = scroll_->visibleRect();
    // Repaints a strip around both the previous and the current now position: 6 points wide in the
    // grid over the visible rows, and 12 in the ruler to cover its 8-point marker.
    for (TimePoint t : {lastTick_, now}) {
        const double at = x(t);
        grid()->markDocument(QRectF(at - 3, v.top(), 6, v.height()));
        ruler_->markDocument(QRectF(at - 6, 0, 12, guide::rulerHeight));
    }
    const int first = std::max(0, v.top() / rowHeight);
    const int last = std::min(int(channels.size()) - 1, (v.top() + v.height()) / rowHeight);
    for (int row = first; row <= last; ++row)
        for (const Programme& p : programmes(channels[size_t(row)]))
            if ((lastTick_ < p.start && p.start <= now) || (lastTick_ < p.stop && p.stop <= now))
                grid()->markDocument(blockRect(p, row));
    // The next tick measures from here; startMinuteTimer resets this value whenever the timer
    // restarts.
    lastTick_ = now;
}

const std::vector<Programme>& GuideViewController::programmes(const Channel& channel) {
    auto found = cache.find(channel.id);
    // std::map keeps element addresses stable on insert, so the returned reference stays valid
    // until the cache is cleared.
    if (found != cache.end()) return found->second;
    // The first need of a channel queries the core for the whole current range; it is asked once
    // per channel until the cache is cleared.
    return cache.emplace(channel.id, Core::programmes(channel.id, rangeStart_, rangeEnd_)).first->second;
}

void GuideViewController::activate(int row, std::optional<TimePoint> at) {
    // Rows outside the list, such as a click below the last row, do nothing.
    if (row < 0 || size_t(row) >= channels.size()) return;
    const Channel& channel = channels[size_t(row)];
    const Channel playable = library_.playable(channel);
    // No time means the channel column was clicked, so the channel plays live.
    if (!at) {
        if (onPlay) onPlay(playable, std::nullopt);
        return;
    }
    const TimePoint now = plat::wallNow();
    for (const Programme& p : programmes(channel)) {
        // Only the first programme covering the time acts: an airing one plays live, an ended one
        // with catchup replays, and an upcoming one or an ended one without catchup does nothing.
        // A time that no programme covers also does nothing.
        if (!(p.start <= *at && *at < p.stop)) continue;
        if (p.start <= now && now < p.stop) {
            if (onPlay) onPlay(playable, std::nullopt);
        } else if (p.stop <= now && p.catchup != Programme::Catchup::none) {
            if (onPlay) onPlay(playable, p);
        }
        return;
    }
}

bool GuideViewController::inShownWindow() const {
    // Shown means the view is built, its top window has a native window, and the root is visible.
    return root_ && root_->window()->windowHandle() && root_->isVisible();
}

void GuideViewController::setActive(bool visible) {
    // Calls while the guide is not shown leave active_ and the timer unchanged.
    if (!inShownWindow()) return;
    active_ = visible;
    if (visible) {
        startMinuteTimer();
        // Repaints after a pause, since the now line and block colours may have moved while the
        // timer was stopped.
        grid()->markAll();
        ruler_->update();
    } else {
        minuteTimer_.stop();
    }
}

bool GuideViewController::eventFilter(QObject* watched, QEvent* event) {
    // Only non-spontaneous Show and Hide events drive appear and disappear; these come from
    // showing or hiding widgets rather than from the window system.
    if (watched == root_ && !event->spontaneous()) {
        if (event->type() == QEvent::Show) viewDidAppear();
        else if (event->type() == QEvent::Hide) viewDidDisappear();
    }
    return QObject::eventFilter(watched, event);
}

void GuideViewController::viewDidAppear() {
    startMinuteTimer();
    // Scrolls to now only on the first showing after a range reload, keeping the user's position
    // on later showings.
    if (!scrolledToNow_) scrollToNow();
}

void GuideViewController::viewDidDisappear() { minuteTimer_.stop(); }

}  // namespace ob
