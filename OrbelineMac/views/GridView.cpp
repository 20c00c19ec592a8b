/*
 * Drives the card grid. apply installs a key list, moves kept cards whose keys survive to their
 * new indices and pools the rest. relayout recomputes the geometry and scroll range. updateCards
 * keeps cards only for rows within one screen of the viewport and fills new ones through makeCard.
 * The selection is stored as a key so it follows its item across applies, and viewport input is
 * mapped to indices and sent to the callbacks.
 */
#include "views/GridView.h"

#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QScrollBar>

#include <algorithm>

namespace ob {

GridView::GridView(QWidget* parent) : QAbstractScrollArea(parent) {
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setFocusPolicy(Qt::StrongFocus);
    viewport()->setAutoFillBackground(false);
    viewport()->setAttribute(Qt::WA_NoSystemBackground);
    verticalScrollBar()->setSingleStep(24);
}

GridView::~GridView() = default;

void GridView::apply(std::vector<std::string> keys, bool reloadAll) {
    ownKeys_ = std::move(keys);
    const size_t count = ownKeys_.size();
    // The lambda reads ownKeys_, so it stays valid until a later apply replaces that vector.
    apply(count, [this](size_t index) -> const std::string& { return ownKeys_[index]; }, reloadAll);
}

void GridView::apply(size_t count, KeyAt keyAt, bool reloadAll) {
    count_ = count;
    keyAt_ = std::move(keyAt);
    indexOfKey_.clear();
    if (!locate) {
        indexOfKey_.reserve(count_);
        // With duplicate keys, emplace keeps the first index.
        for (size_t i = 0; i < count_; ++i) indexOfKey_.emplace(keyAt_(i), i);
    }
    std::map<size_t, ChannelItem*> moved;
    std::map<size_t, std::string> movedKeys;
    for (auto [index, card] : kept_) {
        auto key = keptKeys_.find(index);
        // With reloadAll no key is looked up, so every kept card is recycled and filled anew.
        const std::optional<size_t> found =
            reloadAll || key == keptKeys_.end() ? std::nullopt : indexOf(key->second);
        if (!found) {
            if (didEndDisplaying) didEndDisplaying(*card);
            card->clear();
            card->hide();
            pool_.push_back(card);
        } else {
            moved.emplace(*found, card);
            movedKeys.emplace(*found, std::move(key->second));
        }
    }
    kept_ = std::move(moved);
    keptKeys_ = std::move(movedKeys);
    // A selected key that is no longer in the list drops the selection.
    if (selectedKey_ && !indexOf(*selectedKey_)) selectedKey_.reset();
    // Moved cards are not fresh, so updateCards keeps their contents and fills only new slots.
    relayout();
}

std::vector<std::string> GridView::keys() const {
    std::vector<std::string> keys;
    keys.reserve(count_);
    for (size_t i = 0; i < count_; ++i) keys.push_back(keyAt_(i));
    return keys;
}

std::optional<size_t> GridView::indexOf(const std::string& key) const {
    if (locate) {
        std::optional<size_t> found = locate(key);
        // The owner's answer is checked against keyAt_, so a stale or out-of-range index yields
        // none.
        if (found && *found < count_ && keyAt_(*found) == key) return found;
        return std::nullopt;
    }
    auto found = indexOfKey_.find(key);
    if (found == indexOfKey_.end()) return std::nullopt;
    return found->second;
}

std::vector<size_t> GridView::visibleIndexes() const {
    const int top = verticalScrollBar()->value();
    const QRect area(0, top, viewport()->width(), viewport()->height());
    // QRect::bottom is inclusive, hence + 1. range returns whole rows, so each frame is still
    // tested against the area.
    auto [first, last] = layout_.range(area.top(), area.bottom() + 1, count_);
    std::vector<size_t> visible;
    for (size_t i = first; i < last; ++i)
        if (layout_.frame(i).intersects(area)) visible.push_back(i);
    return visible;
}

ChannelItem* GridView::item(size_t index) const {
    auto found = kept_.find(index);
    return found == kept_.end() ? nullptr : found->second;
}

std::optional<size_t> GridView::indexAt(QPoint viewportPoint) const {
    // Converts to content coordinates by adding the scroll offset.
    const QPoint point = viewportPoint + QPoint(0, verticalScrollBar()->value());
    const size_t index = layout_.indexAt(point, count_);
    if (index >= count_) return std::nullopt;
    return index;
}

std::optional<size_t> GridView::selection() const {
    if (!selectedKey_) return std::nullopt;
    return indexOf(*selectedKey_);
}

// The old card's ring is cleared first. An out-of-range index leaves nothing selected, and a card
// not kept gets its ring in updateCards.
void GridView::select(std::optional<size_t> index) {
    if (auto old = selection())
        if (ChannelItem* card = item(*old)) card->setSelected(false);
    selectedKey_.reset();
    if (index && *index < count_) {
        selectedKey_ = keyAt_(*index);
        if (ChannelItem* card = item(*index)) card->setSelected(true);
    }
}

void GridView::scrollToTop() { verticalScrollBar()->setValue(0); }

void GridView::scrollToIndex(size_t index) {
    // Includes the ring margin so the ring shows too, and scrolls only as far as needed to bring
    // it into view.
    const QRect frame = layout_.frame(index).adjusted(0, -ChannelItem::ringMargin, 0, ChannelItem::ringMargin);
    const int top = verticalScrollBar()->value();
    const int height = viewport()->height();
    if (frame.top() < top) verticalScrollBar()->setValue(frame.top());
    else if (frame.bottom() >= top + height) verticalScrollBar()->setValue(frame.bottom() + 1 - height);
}

void GridView::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    relayout();
}

// The offsets are ignored because cards are repositioned from the scroll value rather than moved
// pixel by pixel.
void GridView::scrollContentsBy(int, int) {
    updateCards(false);
    if (onScroll) onScroll();
}

void GridView::relayout() {
    layout_ = GridLayout::forWidth(viewport()->width());
    const int content = layout_.contentHeight(count_);
    QScrollBar* bar = verticalScrollBar();
    bar->setPageStep(viewport()->height());
    // The maximum is never negative, so content shorter than the viewport does not scroll.
    bar->setRange(0, std::max(0, content - viewport()->height()));
    updateCards(false);
}

void GridView::recycle(size_t index) {
    auto found = kept_.find(index);
    if (found == kept_.end()) return;
    ChannelItem* card = found->second;
    // The entry is erased before the callbacks run, so item(index) no longer returns this card.
    kept_.erase(found);
    keptKeys_.erase(index);
    if (didEndDisplaying) didEndDisplaying(*card);
    card->clear();
    card->hide();
    pool_.push_back(card);
}

ChannelItem* GridView::takeCard() {
    if (!pool_.empty()) {
        ChannelItem* card = pool_.back();
        pool_.pop_back();
        return card;
    }
    // Pooled cards stay hidden children of the viewport.
    return new ChannelItem(viewport());  // owned by the viewport
}

void GridView::updateCards(bool refillAll) {
    const int top = verticalScrollBar()->value();
    const int height = viewport()->height();
    // One screen of margin above and below, so a scroll step finds its cards ready.
    auto [first, last] = layout_.range(top - height, top + 2 * height, count_);
    for (auto it = kept_.begin(); it != kept_.end();) {
        const size_t index = it->first;
        // The iterator advances first because recycle erases the current entry.
        ++it;
        if (index < first || index >= last) recycle(index);
    }
    const std::optional<size_t> selected = selection();
    for (size_t i = first; i < last; ++i) {
        ChannelItem* card = item(i);
        const bool fresh = card == nullptr;
        if (fresh) {
            card = takeCard();
            kept_.emplace(i, card);
        }
        QRect frame = layout_.frame(i);
        frame.translate(0, -top);
        card->setCardFrame(frame);
        // Records the key so the next apply can find this card again.
        if (fresh || refillAll) keptKeys_.insert_or_assign(i, keyAt_(i));
        if (fresh || refillAll) {
            if (makeCard) makeCard(*card, i, keyAt_(i));
            // willDisplay fires only for fresh cards; refilling a kept card does not announce it
            // again.
            if (fresh && willDisplay) willDisplay(*card);
        }
        // A reused card may carry another index's state, so the ring is set on every pass.
        card->setSelected(selected == i);
        card->show();
    }
}

// Only the left button presses and activates a card; the right one opens the card's menu.
void GridView::mousePressEvent(QMouseEvent* event) {
    // Always accepted, so presses do not propagate past the grid.
    event->accept();
    if (event->button() != Qt::LeftButton) return;
    setFocus(Qt::MouseFocusReason);
    pressed = indexAt(event->position().toPoint());
    if (pressed) {
        select(pressed);
        if (onPress) onPress(*pressed);
    }
}

// A double click is two presses and two releases: each pair activates, as any left press and release do.
void GridView::mouseDoubleClickEvent(QMouseEvent* event) { mousePressEvent(event); }

void GridView::mouseReleaseEvent(QMouseEvent* event) {
    event->accept();
    if (event->button() != Qt::LeftButton) return;
    const std::optional<size_t> under = indexAt(event->position().toPoint());
    // pressed is cleared before the callbacks. Activation needs the release over the card that was
    // pressed.
    const std::optional<size_t> wasPressed = std::exchange(pressed, std::nullopt);
    if (onRelease) onRelease();
    if (wasPressed && under == wasPressed && onActivate) onActivate(*wasPressed);
}

void GridView::keyPressEvent(QKeyEvent* event) {
    const int key = event->key();
    const std::optional<size_t> selected = selection();
    if ((key == Qt::Key_Return || key == Qt::Key_Enter) && selected) {
        if (onActivate) onActivate(*selected);
        event->accept();
        return;
    }
    if (count_ > 0 && (key == Qt::Key_Left || key == Qt::Key_Right || key == Qt::Key_Up || key == Qt::Key_Down)) {
        const long long columns = layout_.columns;
        const long long count = (long long)count_;
        // Without a selection any arrow picks index 0. Left and Right cross row ends, and the
        // clamp stops at both ends, e.g. Up from index 2 with 4 columns lands on 0.
        long long next = selected ? (long long)*selected : -1;
        if (!selected) next = 0;
        else if (key == Qt::Key_Left) next -= 1;
        else if (key == Qt::Key_Right) next += 1;
        else if (key == Qt::Key_Up) next -= columns;
        else next += columns;
        next = std::clamp(next, 0LL, count - 1);
        select(size_t(next));
        scrollToIndex(size_t(next));
        event->accept();
        return;
    }
    // Other keys, such as paging, go to the scroll area.
    QAbstractScrollArea::keyPressEvent(event);
}

void GridView::contextMenuEvent(QContextMenuEvent* event) {
    // Menus come from the mouse only.
    if (event->reason() != QContextMenuEvent::Mouse) return;
    // Maps the area's coordinates back to the viewport's.
    const std::optional<size_t> under = indexAt(viewport()->mapFrom(this, event->pos()));
    if (!under) return;
    select(under);
    if (!menuProvider) return;
    QMenu* menu = menuProvider(*under);
    if (!menu) return;
    // Deletes the menu once it closes; popup does not block.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

bool GridView::viewportEvent(QEvent* event) {
    // The context menu event arrives at the viewport with viewport coordinates; hand it on with
    // the area's own so contextMenuEvent maps it back once.
    if (event->type() == QEvent::ContextMenu) {
        auto* menuEvent = static_cast<QContextMenuEvent*>(event);
        // Rebuilds the event in the area's coordinates.
        QContextMenuEvent mapped(menuEvent->reason(), viewport()->mapTo(this, menuEvent->pos()), menuEvent->globalPos(),
                                 menuEvent->modifiers());
        contextMenuEvent(&mapped);
        return true;
    }
    return QAbstractScrollArea::viewportEvent(event);
}

}  // namespace ob
