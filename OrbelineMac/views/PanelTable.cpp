/*
 * A vertical scrolling list of rows with varying heights, whose widgets come from a data source
 * and are reused. offsets_ holds the running row tops: offsets_[i] is row i's top and the last
 * entry is the total height. measure rebuilds it and noteHeightsChanged patches it. layoutRows
 * keeps widgets only for rows inside a band around the viewport and moves the rest to a spare
 * pool, keyed by each widget's identifier property, for the source to dequeue. The table paints
 * the selection behind the rows and handles clicks itself, because row widgets ignore the mouse.
 */
#include "views/PanelTable.h"

#include <QContextMenuEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>

#include <algorithm>

#include "widgets/MacTheme.h"

namespace ob {

namespace {
constexpr const char* kIdentifier = "reuseIdentifier";
}

PanelTable::PanelTable(QWidget* parent) : QAbstractScrollArea(parent), menu_(new QMenu(this)) {
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setFocusPolicy(Qt::NoFocus);
    viewport()->setAutoFillBackground(false);
    // offsets_ always holds at least one entry, so back() gives the total height even before any
    // data.
    offsets_.push_back(0);
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { emit scrolled(); });
}

PanelTable::~PanelTable() = default;

void PanelTable::setIdentifier(QWidget* row, const char* identifier) {
    // The identifier is kept as a dynamic property, so any widget can be pooled without a shared
    // base class.
    row->setProperty(kIdentifier, QString::fromUtf8(identifier));
}

QString PanelTable::identifierOf(const QWidget* row) { return row->property(kIdentifier).toString(); }

QWidget* PanelTable::dequeue(const char* identifier) {
    const auto found = spare_.find(QString::fromUtf8(identifier));
    if (found == spare_.end()) return nullptr;
    // The widget is taken out of the pool before it is returned; one deleted meanwhile comes back
    // as null through the QPointer.
    QPointer<QWidget> row = found->second;
    spare_.erase(found);
    return row.data();
}

void PanelTable::measure() {
    const int count = source_ ? std::max(0, source_->numberOfRows()) : 0;
    offsets_.assign(size_t(count) + 1, 0);
    // Example: heights 40, 60 and 40 give offsets 0, 40, 100 and 140. A negative count or height
    // counts as 0.
    for (int row = 0; row < count; ++row) offsets_[size_t(row) + 1] = offsets_[size_t(row)] + std::max(0, source_->heightOfRow(row));
}

void PanelTable::updateScrollRange() {
    const int total = offsets_.back();
    verticalScrollBar()->setPageStep(viewport()->height());
    verticalScrollBar()->setSingleStep(20);
    // The range is the total height less one viewport, never below 0; one page step is one
    // viewport.
    verticalScrollBar()->setRange(0, std::max(0, total - viewport()->height()));
}

void PanelTable::recycle(int row) {
    const auto found = live_.find(row);
    if (found == live_.end()) return;
    if (QWidget* widget = found->second.data()) {
        // Hidden and pooled under its identifier; the widget keeps the viewport as its parent.
        widget->hide();
        spare_.emplace(identifierOf(widget), widget);
    }
    live_.erase(found);
}

void PanelTable::reloadData() {
    std::vector<int> rows;
    // The row keys are copied first because recycle erases from live_.
    for (const auto& [row, widget] : live_) rows.push_back(row);
    for (int row : rows) recycle(row);
    measure();
    // A selection beyond the new row count is dropped.
    if (selected_ >= numberOfRows()) selected_ = -1;
    updateScrollRange();
    layoutRows();
    viewport()->update();
}

void PanelTable::reloadRows(const std::vector<int>& rows) {
    // Recycled rows have no live widget, so layoutRows asks the source again for views of them;
    // the offsets are left unchanged.
    for (int row : rows) recycle(row);
    layoutRows();
}

void PanelTable::noteHeightsChanged(const std::vector<int>& rows) {
    if (!source_ || rows.empty()) return;
    const int count = numberOfRows();
    bool changed = false;
    std::vector<int> heights(static_cast<size_t>(count));
    // Current heights are read from the offset differences, so only a row whose height really
    // changed leads to a rebuild.
    for (int row = 0; row < count; ++row) heights[size_t(row)] = offsets_[size_t(row) + 1] - offsets_[size_t(row)];
    for (int row : rows)
        if (row >= 0 && row < count) {
            const int height = std::max(0, source_->heightOfRow(row));
            changed |= height != heights[size_t(row)];
            heights[size_t(row)] = height;
        }
    if (!changed) return;
    for (int row = 0; row < count; ++row) offsets_[size_t(row) + 1] = offsets_[size_t(row)] + heights[size_t(row)];
    updateScrollRange();
    layoutRows();
    viewport()->update();
}

int PanelTable::rowAt(int viewportY) const {
    const int y = viewportY + verticalScrollBar()->value();
    // y is in content coordinates; a point above the first row or past the total height gives -1.
    if (y < 0 || y >= offsets_.back()) return -1;
    const auto above = std::upper_bound(offsets_.begin(), offsets_.end(), y);
    // Example with offsets 0, 40, 100, 140: for y 50 the first offset above it is at index 2, so
    // the result is row 1.
    return int(above - offsets_.begin()) - 1;
}

std::pair<int, int> PanelTable::visibleRows() const {
    const int count = numberOfRows();
    if (count == 0) return {0, 0};
    const int top = verticalScrollBar()->value();
    const int bottom = top + viewport()->height();
    const int first = int(std::upper_bound(offsets_.begin(), offsets_.end(), top) - offsets_.begin()) - 1;
    const int last = int(std::lower_bound(offsets_.begin(), offsets_.end(), bottom) - offsets_.begin()) - 1;
    const int from = std::clamp(first, 0, count - 1);
    const int to = std::clamp(last, from, count - 1);
    // Returns (first row, count). With those offsets, scroll 30 and a 50-high viewport: first is
    // row 0 and last is row 1, giving (0, 2).
    return {from, to - from + 1};
}

QRect PanelTable::rectOfRow(int row) const {
    if (row < 0 || row >= numberOfRows()) return {};
    // Rows are inset by kInset on both sides and placed relative to the scroll position.
    return QRect(kInset, rowTop(row) - verticalScrollBar()->value(), std::max(0, viewport()->width() - 2 * kInset),
                 offsets_[size_t(row) + 1] - rowTop(row));
}

QWidget* PanelTable::widgetForRow(int row) const {
    const auto found = live_.find(row);
    return found == live_.end() ? nullptr : found->second.data();
}

void PanelTable::layoutRows() {
    const int count = numberOfRows();
    // The band reaches one viewport above the visible area and one below it; max keeps it from
    // being empty for a zero-height viewport.
    const int screen = std::max(1, viewport()->height());
    const int top = verticalScrollBar()->value() - screen;
    const int bottom = verticalScrollBar()->value() + 2 * screen;
    // Widgets for rows that left the band go back to the spare pool first, so they can be reused.
    std::vector<int> leaving;
    for (const auto& [row, widget] : live_)
        if (row >= count || !widget || offsets_[size_t(row) + 1] <= top || rowTop(row) >= bottom) leaving.push_back(row);
    for (int row : leaving) recycle(row);
    if (!source_ || count == 0) return;
    int first = int(std::upper_bound(offsets_.begin(), offsets_.end(), std::max(0, top)) - offsets_.begin()) - 1;
    first = std::clamp(first, 0, count - 1);
    for (int row = first; row < count && rowTop(row) < bottom; ++row) {
        QWidget* widget = widgetForRow(row);
        if (!widget) {
            widget = source_->viewForRow(row);
            // A row for which the source gives no view is skipped and keeps no widget.
            if (!widget) continue;
            // New widgets are reparented to the viewport and made transparent to the mouse, so
            // presses reach the table's own handlers.
            widget->setParent(viewport());
            widget->setAttribute(Qt::WA_TransparentForMouseEvents);
            live_[row] = widget;
        }
        widget->setGeometry(rectOfRow(row));
        widget->show();
    }
}

void PanelTable::selectRow(int row) {
    selected_ = row >= 0 && row < numberOfRows() ? row : -1;
    viewport()->update();
}

void PanelTable::scrollRowToVisible(int row) {
    if (row < 0 || row >= numberOfRows()) return;
    const int top = rowTop(row);
    const int bottom = offsets_[size_t(row) + 1];
    QScrollBar* bar = verticalScrollBar();
    // Scrolls as little as possible: up to the row's top when it lies above, down to its bottom
    // when it lies below; a row already in view leaves the scroll position unchanged.
    if (top < bar->value()) bar->setValue(top);
    else if (bottom > bar->value() + viewport()->height()) bar->setValue(bottom - viewport()->height());
}

void PanelTable::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    updateScrollRange();
    layoutRows();
}

// The offsets Qt passes are ignored, because the rows are placed again from the scroll value.
void PanelTable::scrollContentsBy(int, int) {
    layoutRows();
    viewport()->update();
}

bool PanelTable::viewportEvent(QEvent* event) {
    // The viewport's paint and mouse events reach this table's handlers.
    return QAbstractScrollArea::viewportEvent(event);
}

void PanelTable::paintEvent(QPaintEvent*) {
    // Only the selection is painted here, on the viewport and behind the row widgets.
    if (selected_ < 0) return;
    QPainter painter(viewport());
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    // The theme's soft selection tint, not the palette's highlight: the rows keep their own
    // text colours (the accent for the current channel), which a bright highlight drowns.
    painter.setBrush(MacTheme::highlight().resolve(this));
    painter.drawRoundedRect(rectOfRow(selected_), 6, 6);
}

void PanelTable::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    clicked_ = rowAt(int(event->position().y()));
    // The selection moves only when the source allows it, but clicked is emitted for every left
    // press, even on empty space where clicked_ is -1.
    if (clicked_ >= 0 && source_ && source_->shouldSelectRow(clicked_)) selectRow(clicked_);
    emit clicked();
}

void PanelTable::contextMenuEvent(QContextMenuEvent* event) {
    clicked_ = rowAt(event->pos().y());
    // The owner fills the menu in aboutToShow; an empty menu shows nothing.
    emit menu_->aboutToShow();
    // The menu pops up only when the owner has added actions to it.
    if (!menu_->actions().isEmpty()) menu_->popup(event->globalPos());
}

}  // namespace ob
