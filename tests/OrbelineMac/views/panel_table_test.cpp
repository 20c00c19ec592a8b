// The panel's table on its own: rows of given heights, widgets only for the rows near the
// visible part and reused by identifier, scrolling a row into view, clicks and selection.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QScrollBar>
#include <QStyle>
#include <QStyleFactory>
#include <QTest>

#include <cmath>
#include <memory>

#include "widgets/MacTheme.h"
#include "views/PanelRows.h"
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

// Contrast of two colours as text against its background (1 to 21).
double contrast(QColor a, QColor b) {
    const auto luminance = [](QColor c) {
        const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double x = luminance(a), y = luminance(b);
    return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

TEST_F(PanelTableTest, TheSelectedRowsTextsReadOnItsFillInBothPalettes) {
    rows.count = 3;
    table.reloadData();
    table.selectRow(0);
    const QPalette before = QApplication::palette();
    const std::unique_ptr<QStyle> fusion(QStyleFactory::create("Fusion"));
    QPalette light = fusion->standardPalette();
    // A dark palette whose highlight is a mid blue, as desktops' dark themes have.
    QPalette dark = light;
    dark.setColor(QPalette::Window, QColor(0x2b, 0x2d, 0x31));
    dark.setColor(QPalette::WindowText, QColor(0xe8, 0xea, 0xed));
    dark.setColor(QPalette::Base, QColor(0x1f, 0x21, 0x24));
    dark.setColor(QPalette::Highlight, QColor(0x3b, 0x82, 0xc4));
    for (const auto& [name, palette] : {std::pair{"light", light}, std::pair{"dark", dark}}) {
        QApplication::setPalette(palette);
        QApplication::processEvents();
        const QImage picture = table.grab().toImage();
        const QRect row = table.rectOfRow(0);
        // The right end of the row: the fill, clear of the row's text.
        const QPoint at = table.viewport()->mapTo(&table, QPoint(row.right() - 20, row.center().y()));
        const QColor fill = picture.pixelColor(at);
        // The selected row is the playing channel's: its name and programme line stay readable.
        ChannelRow playing;
        Channel channel;
        channel.name = "Harbour News";
        channel.url = "http://127.0.0.1:9/x.ts";
        playing.configure(channel, std::nullopt, true);
        for (const ThemeColor& text : {playing.name()->color(), playing.programme()->color()}) {
            const QColor colour = text.resolve(&table);
            EXPECT_GE(contrast(colour, fill), 4.5) << name << ": " << colour.name().toStdString() << " on "
                                                   << fill.name().toStdString();
        }
    }
    QApplication::setPalette(before);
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
