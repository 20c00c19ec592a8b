// The side panel's one-column table: rows of varying height whose widgets exist only for the
// rows within one screen of the visible part, reused by their identifier as the user scrolls,
// so thousands of rows cost only the widgets on screen.
#pragma once

#include <QAbstractScrollArea>
#include <QPointer>

#include <functional>
#include <map>
#include <vector>

class QMenu;

namespace ob {

// What the table asks of its owner, row by row.
class PanelTableSource {
public:
    virtual ~PanelTableSource() = default;
    virtual int numberOfRows() = 0;
    virtual int heightOfRow(int row) = 0;
    // A filled widget for the row; take a spare one with PanelTable::dequeue first.
    virtual QWidget* viewForRow(int row) = 0;
    virtual bool shouldSelectRow(int row) = 0;
    virtual bool isGroupRow(int row) = 0;
};

class PanelTable : public QAbstractScrollArea {
    Q_OBJECT
public:
    static constexpr int kInset = 10;

    explicit PanelTable(QWidget* parent = nullptr);
    ~PanelTable() override;

    void setSource(PanelTableSource* source) { source_ = source; }
    // The reuse identifier a row widget carries.
    static void setIdentifier(QWidget* row, const char* identifier);
    static QString identifierOf(const QWidget* row);
    // A spare row widget with that identifier, or none; the caller refills it.
    QWidget* dequeue(const char* identifier);

    int rowHeight() const { return rowHeight_; }
    void setRowHeight(int height) { rowHeight_ = height; }
    int numberOfRows() const { return int(offsets_.empty() ? 0 : offsets_.size() - 1); }

    void reloadData();
    // Asks the source again for these rows' widgets, or only for their heights.
    void reloadRows(const std::vector<int>& rows);
    void noteHeightsChanged(const std::vector<int>& rows);

    void selectRow(int row);  // -1 clears the selection
    int selectedRow() const { return selected_; }
    int clickedRow() const { return clicked_; }
    // The rows meeting the visible part: first and count.
    std::pair<int, int> visibleRows() const;
    void scrollRowToVisible(int row);
    // The row's rectangle in the viewport's coordinates.
    QRect rectOfRow(int row) const;
    int rowAt(int viewportY) const;
    // The widget showing the row now, if any (for tests and the popover's anchor).
    QWidget* widgetForRow(int row) const;
    int liveWidgetCount() const { return int(live_.size()); }

    QMenu* contextMenu() const { return menu_; }

signals:
    void clicked();
    void scrolled();

protected:
    void resizeEvent(QResizeEvent*) override;
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void contextMenuEvent(QContextMenuEvent*) override;
    void scrollContentsBy(int dx, int dy) override;
    bool viewportEvent(QEvent*) override;

private:
    void measure();
    void updateScrollRange();
    void layoutRows();
    void recycle(int row);
    int rowTop(int row) const { return offsets_[size_t(row)]; }

    PanelTableSource* source_ = nullptr;
    int rowHeight_ = 40;
    std::vector<int> offsets_;                         // top of each row, then the total height
    std::map<int, QPointer<QWidget>> live_;            // row -> widget placed for it
    std::multimap<QString, QPointer<QWidget>> spare_;  // hidden widgets ready for reuse
    int selected_ = -1;
    int clicked_ = -1;
    QMenu* menu_;
};

}  // namespace ob
