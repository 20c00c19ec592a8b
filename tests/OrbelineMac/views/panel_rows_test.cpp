// The panel's row views on given values: geometry of channel rows and two-line cells in both
// layouts, fonts and colours by state, the summary's line breaks, the popover's size, and the
// thumbnail's one conversion per picture.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QTextEdit>

#include <cmath>

#include "bridge/I18n.h"
#include "views/PanelRows.h"

namespace ob {
namespace {

class PanelRowsTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "panel_rows_test";
        static char* argv[] = {name, nullptr};
        if (!QApplication::instance()) new QApplication(argc, argv);
    }
};

Channel channel(std::string name) {
    Channel c;
    c.name = std::move(name);
    c.url = "http://127.0.0.1:9/x.ts";
    return c;
}

TEST_F(PanelRowsTest, ChannelRowLayoutAndTexts) {
    ChannelRow row;
    row.resize(260, 60);
    NowNext now;
    now.title = "<b>News</b>";
    row.configure(channel("One & <i>Two</i>"), now, true);
    EXPECT_EQ(row.thumb()->geometry(), QRect(4, 5, 88, 50));
    EXPECT_EQ(row.mark()->geometry(), QRect(24, 14, 40, 22));
    EXPECT_EQ(row.name()->geometry(), QRect(102, 13, 154, 17));
    EXPECT_EQ(row.programme()->geometry(), QRect(102, 32, 154, 15));
    EXPECT_EQ(row.name()->textFormat(), Qt::PlainText);
    EXPECT_EQ(row.name()->fullText().toStdString(), "One & <i>Two</i>");
    EXPECT_EQ(row.programme()->fullText().toStdString(), "<b>News</b>");
    EXPECT_EQ(row.name()->color(), MacTheme::accent());
    EXPECT_EQ(row.programme()->color(), MacTheme::secondaryText());
    row.configure(channel("Three"), std::nullopt, false);
    EXPECT_EQ(row.programme()->fullText().toStdString(), tr("暂无节目单"));
    EXPECT_EQ(row.name()->color(), MacTheme::text());
    EXPECT_EQ(row.programme()->color(), MacTheme::tertiaryText());
    EXPECT_FALSE(row.thumb()->hasPicture());
}

TEST_F(PanelRowsTest, ThumbnailConvertsEachPictureOnce) {
    ThumbBox box;
    box.resize(88, 50);
    QImage picture(32, 18, QImage::Format_RGB32);
    picture.fill(Qt::red);
    int identity = 0;
    box.setPicture(picture, &identity);
    box.setPicture(picture, &identity);
    box.repaint();
    box.repaint();
    EXPECT_EQ(box.conversions(), 1);
    int other = 0;
    box.setPicture(picture, &other);
    EXPECT_EQ(box.conversions(), 2);
    box.setPicture(std::nullopt, nullptr);
    EXPECT_FALSE(box.hasPicture());
}

TEST_F(PanelRowsTest, TwoLineCellLayouts) {
    TwoLineCell cell;
    // An information row at 22 points: label and right-aligned value on one line.
    cell.resize(240, 22);
    cell.configure("分辨率", "1920 × 1080", "", std::nullopt, true, false);
    EXPECT_EQ(cell.title()->geometry(), QRect(4, 3, 80, 16));
    EXPECT_EQ(cell.detail()->geometry(), QRect(88, 3, 148, 16));
    EXPECT_TRUE(cell.detail()->alignment() & Qt::AlignRight);
    EXPECT_EQ(cell.title()->color(), MacTheme::tertiaryText());
    EXPECT_EQ(cell.detail()->color(), MacTheme::text());
    EXPECT_TRUE(cell.summary()->isHidden());
    // A programme without summary: title and detail around the middle.
    cell.resize(240, 40);
    cell.configure("20:00  News", "稍后", "", std::nullopt, false, false);
    EXPECT_EQ(cell.title()->geometry(), QRect(4, 4, 232, 17));
    EXPECT_EQ(cell.detail()->geometry(), QRect(4, 21, 232, 15));
    EXPECT_EQ(cell.title()->font().weight(), QFont::Normal);
    EXPECT_EQ(cell.title()->color(), MacTheme::text());
    // With a summary: title at the top, summary below it, detail 5 above the bottom.
    cell.resize(240, 54);
    cell.configure("20:00  News", "直播", "line one\nline two", std::nullopt, false, true);
    EXPECT_FALSE(cell.summary()->isHidden());
    EXPECT_EQ(cell.summary()->text().toStdString(), "line one line two");
    EXPECT_EQ(cell.title()->geometry(), QRect(4, 0, 232, 17));
    EXPECT_EQ(cell.summary()->geometry(), QRect(4, 17, 232, 16));
    EXPECT_EQ(cell.detail()->geometry(), QRect(4, 34, 232, 15));
    EXPECT_EQ(cell.title()->font().weight(), QFont::DemiBold);
    EXPECT_EQ(cell.title()->color(), MacTheme::accent());
    EXPECT_EQ(cell.detail()->color(), MacTheme::accent());
    // With a channel the logo takes the left.
    cell.resize(240, 40);
    cell.configure("t", "d", "", channel("Logo"), false, false);
    EXPECT_FALSE(cell.logo()->isHidden());
    EXPECT_EQ(cell.logo()->geometry(), QRect(4, 10, 34, 20));
    EXPECT_EQ(cell.title()->geometry().x(), 44);
}

TEST_F(PanelRowsTest, PopoverIsThreePlainRunsCappedAt360) {
    ProgrammeDescPopover small("<b>Title</b>", "今天 20:00–21:00 · 60 分钟", "one\ntwo");
    EXPECT_EQ(small.width(), 320);
    // The text's own height, its 14-point insets above and below included.
    EXPECT_LT(small.height(), 200);
    EXPECT_GT(small.height(), 28 + 4 * QFontMetrics(MacTheme::systemFont(11)).height());
    EXPECT_EQ(small.textView()->toPlainText().toStdString(), "<b>Title</b>\n今天 20:00–21:00 · 60 分钟\n\none\ntwo");
    EXPECT_TRUE(small.textView()->isReadOnly());
    std::string megabyte;
    while (megabyte.size() < (1 << 20)) megabyte += "word word\n";
    ProgrammeDescPopover huge("t", "x", megabyte);
    EXPECT_EQ(huge.height(), 360);
}

}  // namespace
}  // namespace ob
