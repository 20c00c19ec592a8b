// The card grid: a scroll area that lays out one section of cards from its viewport's width and
// keeps card widgets only for the cards within one screen of the viewport, reusing them as the
// user scrolls, so a scope of any size costs what one screen of cards costs. The viewport takes
// every mouse event and turns presses, releases, Return and secondary clicks into callbacks.
#pragma once

#include "views/ChannelItem.h"
#include "views/GridLayout.h"

#include <QAbstractScrollArea>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

class QMenu;

namespace ob {

class GridView : public QAbstractScrollArea {
public:
    explicit GridView(QWidget* parent = nullptr);
    ~GridView() override;

    // The card at the index is to be opened (played).
    std::function<void(size_t)> onActivate;
    // A mouse button went down on the card.
    std::function<void(size_t)> onPress;
    // The mouse button went up, whether or not a card was pressed.
    std::function<void()> onRelease;
    // The context menu of a card, or none.
    std::function<QMenu*(size_t)> menuProvider;
    // Fills a card that comes into the kept set (the data source's item provider).
    std::function<void(ChannelItem&, size_t, const std::string&)> makeCard;
    // A card entered or left the kept set.
    std::function<void(ChannelItem&)> willDisplay;
    std::function<void(ChannelItem&)> didEndDisplaying;
    // The visible area moved.
    std::function<void()> onScroll;
    // The position of an item key in the applied list; when set, the grid keeps no index of
    // its own (the owner already has one).
    std::function<std::optional<size_t>(const std::string&)> locate;

    // The card under the last press; cleared on release.
    std::optional<size_t> pressed;

    // The item key at a position of the applied list, read from its owner.
    using KeyAt = std::function<const std::string&(size_t)>;

    // Applies a new list of item keys: kept cards whose key stays keep their contents and the
    // rest are filled anew; with reloadAll every kept card is filled again.
    void apply(std::vector<std::string> keys, bool reloadAll);
    // The same for `count` keys its owner holds: `keyAt` must answer them until the next apply,
    // so a list of any length is applied without copying its keys.
    void apply(size_t count, KeyAt keyAt, bool reloadAll);
    // Fills every kept card again, the keys unchanged.
    void refillAll() { updateCards(true); }
    size_t count() const { return count_; }
    const std::string& keyAt(size_t index) const { return keyAt_(index); }
    // A copy of the applied keys, in order.
    std::vector<std::string> keys() const;
    std::optional<size_t> indexOf(const std::string& key) const;

    // Cards intersecting the viewport, in reading order.
    std::vector<size_t> visibleIndexes() const;
    // The kept card at the index, or none.
    ChannelItem* item(size_t index) const;
    // The card under a point of the viewport.
    std::optional<size_t> indexAt(QPoint viewportPoint) const;
    const GridLayout& layout() const { return layout_; }
    QRect frameOf(size_t index) const { return layout_.frame(index); }

    std::optional<size_t> selection() const;
    void select(std::optional<size_t> index);
    void scrollToTop();
    void scrollToIndex(size_t index);
    // Cards kept at the moment (on screen and within one screen of it).
    size_t keptCount() const { return kept_.size(); }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool viewportEvent(QEvent* event) override;

private:
    void relayout();
    void updateCards(bool refillAll);
    void recycle(size_t index);
    ChannelItem* takeCard();

    // The keys when the grid holds them itself (the vector form of apply).
    std::vector<std::string> ownKeys_;
    size_t count_ = 0;
    KeyAt keyAt_;
    std::unordered_map<std::string, size_t> indexOfKey_;
    GridLayout layout_;
    std::map<size_t, ChannelItem*> kept_;
    // The key each kept card was filled for, to find it again after the next apply.
    std::map<size_t, std::string> keptKeys_;
    std::vector<ChannelItem*> pool_;
    std::optional<std::string> selectedKey_;
};

}  // namespace ob
