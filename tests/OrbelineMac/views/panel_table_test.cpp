// The panel's table on its own: rows of given heights, widgets only for the rows near the
// visible part and reused by identifier, scrolling a row into view, clicks and selection.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QScrollBar>
#include <QTest>

#include "views/PanelTable.h"

namespace ob {
namespace {

struct Rows : PanelTableSource {
    PanelTable* table = nullptr;
    int count = 0;
    std::function<int(int)> height = [](int) { return 40; };
    int made = 0;
    int asked = 0;
    int numberOfRows() override { return count; }
    int heightOfRow(int row) override { return height(row); }
    QWidget* viewForRow(int row) override {
        ++asked;
        auto* label = qobject_cast<QLabel*>(table->dequeue("row"));
        if (!label) {
            label = new QLabel;
            PanelTable::setIdentifier(label, "row");
            ++made;
        }
        label->setText(QString::number(row));
        return label;
    }
    bool shouldSelectRow(int row) override { return row % 2 == 0; }
    bool isGroupRow(int) override { return false; }
};

class PanelTableTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "panel_table_test";
        static char* argv[] = {name, nullptr};
        if (!QApplication::instance()) new QApplication(argc, argv);
    }
    void SetUp() override {
        table.setSource(&rows);
        rows.table = &table;
        table.resize(280, 400);
        table.show();
    }
    PanelTable table;
    Rows rows;
};

TEST_F(PanelTableTest, TenThousandRowsKeepWidgetsOnlyNearTheVisiblePart) {
    rows.count = 10000;
    table.reloadData();
    // 400 points of 40-point rows: ten visible, one screen kept above and below.
    EXPECT_EQ(table.visibleRows(), (std::pair<int, int>{0, 10}));
    EXPECT_LE(table.liveWidgetCount(), 21);
    const int madeAtStart = rows.made;
    table.verticalScrollBar()->setValue(200000);
    EXPECT_EQ(table.visibleRows().first, 5000);
    EXPECT_LE(table.liveWidgetCount(), 31);
    // The widgets of rows that left are reused, not made anew.
    EXPECT_LE(rows.made, madeAtStart + 12);
    auto* label = qobject_cast<QLabel*>(table.widgetForRow(5001));
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), "5001");
    EXPECT_EQ(label->geometry(), QRect(PanelTable::kInset, 40, table.viewport()->width() - 2 * PanelTable::kInset, 40));
}

TEST_F(PanelTableTest, VaryingHeightsScrollIntoViewAndReRowsByIndex) {
    rows.count = 100;
    rows.height = [](int row) { return row % 3 == 0 ? 24 : 54; };
    table.reloadData();
    table.scrollRowToVisible(60);
    const QRect rect = table.rectOfRow(60);
    EXPECT_GE(rect.top(), 0);
    EXPECT_LE(rect.bottom(), table.viewport()->height());
    EXPECT_EQ(rect.height(), 24);
    EXPECT_EQ(table.rowAt(rect.top() + 5), 60);
    // A row whose height changes moves the rows below it and nothing else is asked again.
    rows.height = [](int row) { return row == 61 ? 80 : row % 3 == 0 ? 24 : 54; };
    const int askedBefore = rows.asked;
    const int below = table.rectOfRow(62).top();
    table.noteHeightsChanged({61});
    EXPECT_EQ(table.rectOfRow(62).top(), below + 26);
    table.reloadRows({61});
    EXPECT_EQ(rows.asked, askedBefore + 1);
}

TEST_F(PanelTableTest, ClicksSelectSelectableRowsAndReportTheRow) {
    rows.count = 5;
    table.reloadData();
    int clicks = 0;
    QObject::connect(&table, &PanelTable::clicked, [&] { ++clicks; });
    QTest::mouseClick(table.viewport(), Qt::LeftButton, {}, QPoint(50, 2 * 40 + 10));
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(table.clickedRow(), 2);
    EXPECT_EQ(table.selectedRow(), 2);
    QTest::mouseClick(table.viewport(), Qt::LeftButton, {}, QPoint(50, 1 * 40 + 10));
    EXPECT_EQ(table.clickedRow(), 1);
    EXPECT_EQ(table.selectedRow(), 2);  // row 1 does not take the selection
    QTest::mouseClick(table.viewport(), Qt::LeftButton, {}, QPoint(50, 390));
    EXPECT_EQ(table.clickedRow(), -1);  // below the last row
    EXPECT_EQ(clicks, 3);
}

TEST_F(PanelTableTest, EmptyTableAndReloadToFewerRows) {
    table.reloadData();
    EXPECT_EQ(table.numberOfRows(), 0);
    EXPECT_EQ(table.visibleRows(), (std::pair<int, int>{0, 0}));
    rows.count = 50;
    table.reloadData();
    table.selectRow(40);
    rows.count = 3;
    table.reloadData();
    EXPECT_EQ(table.selectedRow(), -1);
    EXPECT_EQ(table.liveWidgetCount(), 3);
}

}  // namespace
}  // namespace ob
