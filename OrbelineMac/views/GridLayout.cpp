/*
 * Derives all grid geometry by arithmetic from the container width: forWidth fixes the column
 * count and card size, and rows, contentHeight, frame, range and indexAt compute positions from
 * these and the fixed insets and spacings.
 */
#include "views/GridLayout.h"

#include <algorithm>
#include <cmath>

namespace ob {

GridLayout GridLayout::forWidth(double containerWidth) {
    const double width = containerWidth - 2 * insetSide;
    // As many columns as fit at 190 each. For example, width 1000 − 56 = 944 gives 962 / 208 = 4
    // columns and cards of (944 − 54) / 4 = 222.5, floored to 222.
    int columns = std::max(1, int((width + itemSpacing) / (190 + itemSpacing)));
    double card = (width - itemSpacing * (columns - 1)) / columns;
    // Wide windows get more columns rather than cards over 260 points.
    while (card > 260) {
        ++columns;
        card = (width - itemSpacing * (columns - 1)) / columns;
    }
    GridLayout layout;
    layout.columns = columns;
    // Flooring keeps the cards within the width; very narrow containers yield width 0.
    layout.cardWidth = std::max(0, int(std::floor(card)));
    layout.cardHeight = pictureHeight(layout.cardWidth) + cardTextHeight;
    return layout;
}

int GridLayout::pictureHeight(int width) { return int(std::ceil(width * 9.0 / 16.0)); }

// Rounds up, e.g. 10 cards in 4 columns take 3 rows.
int GridLayout::rows(size_t count) const { return int((count + size_t(columns) - 1) / size_t(columns)); }

int GridLayout::contentHeight(size_t count) const {
    const int r = rows(count);
    if (r == 0) return insetTop + insetBottom;
    return insetTop + r * cardHeight + (r - 1) * rowSpacing + insetBottom;
}

QRect GridLayout::frame(size_t index) const {
    const int row = int(index / size_t(columns));
    const int column = int(index % size_t(columns));
    return {insetSide + column * (cardWidth + itemSpacing), insetTop + row * (cardHeight + rowSpacing), cardWidth,
            cardHeight};
}

std::pair<size_t, size_t> GridLayout::range(int top, int bottom, size_t count) const {
    const int pitch = cardHeight + rowSpacing;
    if (count == 0 || pitch <= 0 || bottom <= top) return {0, 0};
    // A row meets the span when its top is above the span's bottom and its bottom below the top.
    const int firstRow = std::max(0, (top - insetTop - cardHeight) / pitch);
    const int lastRow = std::max(0, (bottom - insetTop) / pitch);
    size_t first = size_t(firstRow) * size_t(columns);
    size_t last = std::min(count, (size_t(lastRow) + 1) * size_t(columns));
    while (first < last && frame(first).bottom() < top) first += size_t(columns);
    first = std::min(first, last);
    return {first, last};
}

size_t GridLayout::indexAt(QPoint point, size_t count) const {
    const int pitch = cardHeight + rowSpacing;
    const int across = itemSpacing + cardWidth;
    if (pitch <= 0 || across <= 0 || point.y() < insetTop || point.x() < insetSide) return count;
    const int row = (point.y() - insetTop) / pitch;
    const int column = (point.x() - insetSide) / across;
    if (column >= columns) return count;
    const size_t index = size_t(row) * size_t(columns) + size_t(column);
    // Points in the gaps between cards fall outside every frame and yield count.
    if (index >= count || !frame(index).contains(point)) return count;
    return index;
}

}  // namespace ob
