// The programme guide on real widgets over the real core's guide: the range and its width across
// daylight-saving changes, blocks, gaps, the empty-row bar and the now line read back from a grab
// of the window, the catch-up marks, what clicks play, the column and ruler following the grid,
// a new guide version repainting only the grid, and the dark palette.
#include "views_fixture.h"

#include "previews/LogoURL.h"
#include "views/GuideViewController.h"

#include <QImage>
#include <QScrollBar>
#include <QWheelEvent>

namespace ob::viewtest {
namespace {

constexpr int64_t kSpringNoon = 1711879200;  // 2024-03-31 12:00 in Berlin (CEST)
constexpr int64_t kAutumnNoon = 1730026800;  // 2024-10-27 12:00 in Berlin (CET)

const char* const kList =
    "#EXTM3U\n"
    "#EXTINF:-1 tvg-id=\"one\" catchup=\"shift\" catchup-days=\"1\",One\nhttp://127.0.0.1:9/one\n"
    "#EXTINF:-1 tvg-id=\"two\",Two\nhttp://127.0.0.1:9/two\n"
    "#EXTINF:-1,Bare\nhttp://127.0.0.1:9/bare\n";

struct Played {
    std::string channel;
    std::optional<std::string> programme;
    bool operator==(const Played&) const = default;
};

class GuideView : public ViewTest {
protected:
    void open(int64_t present) {
        P = present;
        clock = std::make_unique<ShiftedClock>(fromUnixSeconds(present));
        plat::installWallClock(clock.get());
        storeSource("Home", kList);
        make();
        loadActive();
        const int64_t h = 3600;
        loadGuide(xmltv({{"one", P - 26 * h, P - 25 * h, "Old"},
                         {"one", P - 3 * h, P - h, "Morning"},
                         {"one", P - h / 2, P + h / 2, "Noon"},
                         {"one", P + h / 2, P + 3 * h / 2, "Afternoon"},
                         {"one", P + h, P + 2 * h, "Overlap"},
                         {"one", P + 11 * h, P + 13 * h, "Late"},
                         {"two", P - 2 * h, P - h, "Past"},
                         {"two", P + 2 * h, P + 3 * h, "Later"}}),
                  present);
        guide = std::make_unique<GuideViewController>(*library);
        guide->onPlay = [this](const Channel& c, const std::optional<Programme>& p) {
            played.push_back({c.name, p ? std::optional(p->title) : std::nullopt});
        };
        host(guide->view(), {1000, 400});
        std::vector<Channel> rows = library->playlist().channels;
        Channel unknown = rows.back();
        unknown.id = 0xFFFFF0;
        unknown.name = "Unknown";
        rows.push_back(unknown);
        guide->setChannels(rows);
        // The core fills every hole, also of channels it does not know, so only a failed
        // answer leaves a row empty: this row stands for one.
        guide->cache[unknown.id] = {};
        ASSERT_TRUE(until([&] { return guide->scroll()->horizontalScrollBar()->value() > 0; }));
    }
    void TearDown() override {
        guide.reset();
        ViewTest::TearDown();
        clock.reset();
    }

    double x(int64_t seconds) const { return guide->x(fromUnixSeconds(seconds)); }
    // Where a document point of the grid shows in the window.
    QPoint inWindow(double docX, double docY) const {
        const QRect visible = guide->scroll()->visibleRect();
        return guide->grid()->mapTo(window.get(), QPoint(int(std::lround(docX)) - visible.left(), int(docY) - visible.top()));
    }
    QImage grab() {
        QCoreApplication::processEvents();
        return window->grab().toImage();
    }
    static bool near(QColor a, QColor b, int tolerance = 6) {
        return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
               std::abs(a.blue() - b.blue()) <= tolerance;
    }
    QColor at(const QImage& image, double docX, double docY) const { return image.pixelColor(inWindow(docX, docY)); }
    // Scrolls so a time stands 100 points right of the left edge.
    void showTime(int64_t seconds) {
        guide->scroll()->horizontalScrollBar()->setValue(int(x(seconds)) - 100);
        QCoreApplication::processEvents();
    }
    void clickGrid(int64_t seconds, int row, Qt::MouseButton button = Qt::LeftButton) {
        showTime(seconds);
        const QRect visible = guide->scroll()->visibleRect();
        QTest::mouseClick(guide->grid(), button, {},
                          QPoint(int(x(seconds)) - visible.left(), row * 46 + 20 - visible.top()));
    }

    int64_t P = 0;
    std::unique_ptr<ShiftedClock> clock;
    std::unique_ptr<GuideViewController> guide;
    std::vector<Played> played;
};

TEST_F(GuideView, TheRangeRunsFromYesterdayToTomorrowAcrossDaylightSaving) {
    struct Case {
        int64_t present;
        int width;
        int64_t start;  // 00:00 yesterday, local
    };
    for (const Case& c : {Case{kSpringNoon, 17040, 1711753200}, Case{kAutumnNoon, 17520, 1729893600}}) {
        open(c.present);
        EXPECT_EQ(guide->scroll()->documentSize().width(), c.width) << c.present;
        EXPECT_EQ(unixSeconds(guide->rangeStart()), c.start) << c.present;
        EXPECT_EQ(guide->scroll()->documentSize().height(), 4 * 46);
        // Now − 30 minutes stands at the left edge.
        EXPECT_NEAR(guide->scroll()->horizontalScrollBar()->value(), x(c.present) - 120, 1) << c.present;
        guide.reset();
        window.reset();
        library.reset();
        stored.clear();
    }
}

TEST_F(GuideView, BlocksGapsTheEmptyBarAndTheNowLineAsDrawn) {
    open(kSpringNoon);
    const QImage image = grab();
    const QColor airing = QColor(0xDCECF6), upcoming = QColor(0xEDF1F4), accent = QColor(0x0369A1);
    const int64_t h = 3600;
    // The airing block "Noon" (row 0) spans x(start) + 1.5 to x(stop) − 1.5.
    const double noonStart = x(P - h / 2), noonStop = x(P + h / 2);
    EXPECT_TRUE(near(at(image, noonStart + 3, 23), airing)) << at(image, noonStart + 3, 23).name().toStdString();
    EXPECT_FALSE(near(at(image, noonStart, 23), airing));
    EXPECT_TRUE(near(at(image, noonStop - 3, 23), airing));
    // The now line, over the blocks, at x(now).
    EXPECT_TRUE(near(at(image, x(P), 41), accent, 40)) << at(image, x(P), 41).name().toStdString();
    // "Afternoon" is upcoming and starts 3 points after Noon ends.
    EXPECT_TRUE(near(at(image, noonStop + 3, 23), upcoming));
    EXPECT_FALSE(near(at(image, noonStop, 23), upcoming));
    // Row 1 ("Two") has a 3-hour hole after "Past": the core answers it as hourly "无信息" items.
    std::vector<std::string> hole;
    for (const Programme& p : guide->programmes(guide->channels[1]))
        if (p.start >= fromUnixSeconds(P - h) && p.stop <= fromUnixSeconds(P + 2 * h)) hole.push_back(p.title);
    EXPECT_EQ(hole, (std::vector<std::string>{"无信息", "无信息", "无信息"}));
    EXPECT_TRUE(near(at(image, x(P) + 20, 46 + 23), airing));
    // The channel without any guide shows such blocks too, not the empty bar.
    EXPECT_TRUE(near(at(image, x(P) + 20, 2 * 46 + 23), airing));
    // Row 3 has an empty list: one bar across the row.
    EXPECT_TRUE(guide->programmes(guide->channels[3]).empty());
    const QColor bar(242, 245, 247);  // the surface at alpha 0.6 over the canvas
    EXPECT_TRUE(near(at(image, x(P) + 60, 3 * 46 + 23), bar)) << at(image, x(P) + 60, 3 * 46 + 23).name().toStdString();
}

TEST_F(GuideView, ClicksPlayLiveOrReplayAnEndedProgramme) {
    open(kSpringNoon);
    const int64_t h = 3600;
    struct Case {
        const char* what;
        int64_t at;
        int row;
        std::vector<Played> expected;
    };
    const std::vector<Case> cases = {
        {"airing plays live", P, 0, {{"One", std::nullopt}}},
        {"ended with catch-up replays", P - 2 * h, 0, {{"One", "Morning"}}},
        {"ended outside the catch-up window", P - 25 * h - h / 2, 0, {}},
        {"upcoming", P + h * 3 / 4, 0, {}},
        {"ended without catch-up", P - h - h / 2, 1, {}},
        {"a row without a guide list", P, 3, {}},
    };
    for (const Case& c : cases) {
        played.clear();
        clickGrid(c.at, c.row);
        EXPECT_EQ(played, c.expected) << c.what;
    }
    // The channel column always plays live.
    played.clear();
    QTest::mouseClick(guide->column(), Qt::LeftButton, {}, QPoint(100, 3 * 46 + 20));
    QTest::mouseClick(guide->column(), Qt::LeftButton, {}, QPoint(100, 0 * 46 + 20));
    EXPECT_EQ(played, (std::vector<Played>{{"Unknown", std::nullopt}, {"One", std::nullopt}}));
}

TEST_F(GuideView, OnlyTheLeftButtonPlays) {
    open(kSpringNoon);
    for (const Qt::MouseButton button : {Qt::RightButton, Qt::MiddleButton}) {
        played.clear();
        clickGrid(P, 0, button);
        clickGrid(P - 2 * 3600, 0, button);
        QTest::mouseClick(guide->column(), button, {}, QPoint(100, 0 * 46 + 20));
        EXPECT_TRUE(played.empty()) << int(button);
    }
}

TEST_F(GuideView, TheReplayMarkOnlyOnEndedCatchUp) {
    open(kSpringNoon);
    const int64_t h = 3600;
    showTime(P - 2 * h);
    grab();
    EXPECT_TRUE(guide::lineCached('m', QString::fromUtf8("09:00–11:30  ↺")));
    EXPECT_TRUE(guide::lineCached('t', QStringLiteral("Morning")));
    showTime(P);
    grab();
    EXPECT_TRUE(guide::lineCached('m', QString::fromUtf8("11:30–12:30")));
    EXPECT_FALSE(guide::lineCached('m', QString::fromUtf8("11:30–12:30  ↺")));
    // "Past" of the channel without catch-up has ended: no mark.
    EXPECT_TRUE(guide::lineCached('m', QString::fromUtf8("10:00–11:00")));
    EXPECT_FALSE(guide::lineCached('m', QString::fromUtf8("10:00–11:00  ↺")));
}

TEST_F(GuideView, TheColumnAndTheRulerFollowTheGrid) {
    open(kSpringNoon);
    guide->scroll()->resize(guide->scroll()->width(), 100);  // room to scroll vertically
    QCoreApplication::processEvents();
    QScrollBar* across = guide->scroll()->horizontalScrollBar();
    QScrollBar* down = guide->scroll()->verticalScrollBar();
    for (auto [left, top] : std::vector<std::pair<int, int>>{{3000, 40}, {2976, 16}, {5000, 0}, {4999, 60}}) {
        across->setValue(left);
        down->setValue(std::min(top, down->maximum()));
        EXPECT_EQ(guide->ruler()->offset, across->value());
        EXPECT_EQ(guide->column()->offset, down->value());
    }
    // Wheel turns over the ruler scroll the grid.
    const int before = across->value() + down->value();
    QWheelEvent wheel(QPointF(50, 10), guide->ruler()->mapToGlobal(QPointF(50, 10)), QPoint(), QPoint(0, -120),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(guide->ruler(), &wheel);
    EXPECT_NE(across->value() + down->value(), before);
    EXPECT_EQ(guide->ruler()->offset, across->value());
}

// Counts the paint events a widget receives.
class PaintCounter : public QObject {
public:
    int paints = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints;
        return false;
    }
};

TEST_F(GuideView, ANewGuideVersionRepaintsOnlyTheGrid) {
    open(kSpringNoon);
    grab();
    ASSERT_GT(guide->cachedRows(), 0u);
    PaintCounter grid, column, ruler;
    guide->grid()->installEventFilter(&grid);
    guide->column()->installEventFilter(&column);
    guide->ruler()->installEventFilter(&ruler);
    QCoreApplication::processEvents();
    grid.paints = column.paints = ruler.paints = 0;
    library->bumpEpgVersion();
    ASSERT_TRUE(until([&] { return grid.paints > 0; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(column.paints, 0);
    EXPECT_EQ(ruler.paints, 0);
}

TEST_F(GuideView, TheDarkPaletteRedrawsWithItsColours) {
    open(kSpringNoon);
    grab();
    EXPECT_GT(guide::lineCacheSize(), 0);
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(0x202020));
    EXPECT_TRUE(guide::lineCached('t', QStringLiteral("Noon")));
    window->setPalette(dark);
    // The cached lines of the old palette are gone before anything is drawn again.
    EXPECT_FALSE(guide::lineCached('t', QStringLiteral("Noon")));
    const QImage image = grab();
    EXPECT_TRUE(near(at(image, x(P - 1800) + 3, 23), QColor(0x253C4D)));
}

TEST_F(GuideView, TheMinuteTickRunsWhileShown) {
    open(kSpringNoon);
    EXPECT_TRUE(guide->minuteTimerRunning());
    guide->setActive(false);
    EXPECT_FALSE(guide->minuteTimerRunning());
    guide->setActive(true);
    EXPECT_TRUE(guide->minuteTimerRunning());
    window->hide();
    EXPECT_FALSE(guide->minuteTimerRunning());
}

}  // namespace
}  // namespace ob::viewtest

namespace ob::viewtest {
namespace {

TEST_F(GuideView, ALogoWithoutAnImageIsNotFetchedAgainAtOnce) {
    Prefs::shared().setShowLogos(true);
    clock = std::make_unique<ShiftedClock>(fromUnixSeconds(kSpringNoon));
    plat::installWallClock(clock.get());
    // Nothing listens on port 9 of this machine: the fetch gives no image.
    storeSource("Logos", std::string("#EXTM3U\n#EXTINF:-1 tvg-logo=\"http://127.0.0.1:9/logo.png\",Logo One\n"
                                     "http://127.0.0.1:9/one\n"));
    make();
    loadActive();
    guide = std::make_unique<GuideViewController>(*library);
    host(guide->view(), {800, 300});
    guide->setChannels(library->playlist().channels);
    ASSERT_EQ(logoURL(guide->channels.front()), "http://127.0.0.1:9/logo.png") << "the channel's logo lost its address";
    GuideColumnView* column = guide->column();
    ASSERT_TRUE(until([&] { return !column->failed.empty(); }, 20000));
    EXPECT_TRUE(column->loading.empty());
    column->repaint();
    EXPECT_TRUE(column->loading.empty());  // not asked again
    EXPECT_EQ(column->failed.count("http://127.0.0.1:9/logo.png"), 1u);
}

}  // namespace
}  // namespace ob::viewtest

namespace ob::viewtest {
namespace {

// Names and programmes a list or guide may hold: each is drawn or skipped, nothing hangs.
TEST_F(GuideView, BadNamesAndProgrammesAreDrawnOrSkipped) {
    const int64_t P = kSpringNoon;
    clock = std::make_unique<ShiftedClock>(fromUnixSeconds(P));
    plat::installWallClock(clock.get());
    const std::string longName(10 * 1024, 'N');
    std::string list = "#EXTM3U\n";
    const std::vector<std::string> names = {longName, "ctl\x01\x02\x1b[31mred", "\u05e9\u05dc\u05d5\u05dd rtl",
                                            "<b>bold</b> &amp; <i>x</i>", ""};
    for (size_t i = 0; i < names.size(); ++i)
        list += "#EXTINF:-1 tvg-id=\"c" + std::to_string(i) + "\"," + names[i] + "\nhttp://127.0.0.1:9/" +
                std::to_string(i) + "\n";
    storeSource("Bad", list);
    make();
    loadActive();
    std::vector<GuideEntry> entries = {
        {"c0", P + 600, P - 600, "stop before start"},
        {"c0", P + 1200, P + 1200, "zero length"},
        {"c1", P - 400 * 86400, P - 399 * 86400, "far before"},
        {"c1", P + 400 * 86400, P + 401 * 86400, "far after"},
        {"c2", P - 31 * 86400, P + 31 * 86400, "62 days"},
    };
    for (int i = 0; i < 10000; ++i) entries.push_back({"c3", P - 86400 + i * 20, P - 86400 + (i + 1) * 20, "p"});
    loadGuide(xmltv(entries), P);
    guide = std::make_unique<GuideViewController>(*library);
    host(guide->view(), {1000, 400});
    guide->setChannels(library->playlist().channels);
    ASSERT_EQ(guide->channels.size(), names.size());
    for (int left : {0, 4000, 8000, 16000}) {
        guide->scroll()->horizontalScrollBar()->setValue(left);
        const QImage shot = window->grab().toImage();
        EXPECT_FALSE(shot.isNull());
    }
    EXPECT_GE(guide->programmes(guide->channels[3]).size(), 4000u);
    // A click on the 62-day programme, which is airing, plays live.
    played.clear();
    guide->onPlay = [this](const Channel& c, const std::optional<Programme>& p) {
        played.push_back({c.name, p ? std::optional(p->title) : std::nullopt});
    };
    guide->activate(2, fromUnixSeconds(P + 3600));
    EXPECT_EQ(played.size(), 1u);
}

}  // namespace
}  // namespace ob::viewtest
