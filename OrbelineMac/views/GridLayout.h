// The card grid's one section, computed from the available width alone: columns, card size,
// insets and spacings, and where each card stands. Only arithmetic, so the layout never measures
// card contents and a scope of any size lays out at once.
#pragma once

#include <QRect>

#include <cstddef>
#include <utility>

namespace ob {

struct GridLayout {
    static constexpr int insetTop = 16;
    static constexpr int insetSide = 28;
    static constexpr int insetBottom = 28;
    static constexpr int itemSpacing = 18;
    static constexpr int rowSpacing = 22;
    static constexpr int cardTextHeight = 42;  // 7 gap, 17 name, 2 gap, 16 subtitle

    int columns = 1;
    int cardWidth = 0;
    int cardHeight = 0;

    static GridLayout forWidth(double containerWidth);
    // The picture height of a card of that width (16:9, whole points up).
    static int pictureHeight(int width);

    int rows(size_t count) const;
    int contentHeight(size_t count) const;
    QRect frame(size_t index) const;
    // Indices [first, last) of the cards whose rows meet the vertical span [top, bottom).
    std::pair<size_t, size_t> range(int top, int bottom, size_t count) const;
    // The card whose frame holds the point, or count when none does.
    size_t indexAt(QPoint point, size_t count) const;
};

}  // namespace ob
