// The shared look on real widgets: colours per palette, a palette switch seen in grabbed
// pixels, the logo view's rules, plain-text safety, closure menu items and the player hooks.
#include <QApplication>
#include <QMenu>
#include <QElapsedTimer>
#include <QPainter>

#include <gtest/gtest.h>

#include "bridge/Prefs.h"
#include "platform/exec/MainQueue.h"
#include "platform/ui/QtMainQueue.h"
#include "player/PlayerHooks.h"
#include "previews/ImageCache.h"
#include "widgets/ClosureMenuItem.h"
#include "widgets/MacTheme.h"

using namespace ob;

namespace {

// The application and main queue are created once and kept for the whole process. argc and argv
// are static because QApplication keeps references to them for its lifetime.
QApplication& app() {
    static int argc = 1;
    static char name[] = "theme_test";
    static char* argv[] = {name, nullptr};
    static QApplication* application = new QApplication(argc, argv);
    static plat::QtMainQueue* queue = new plat::QtMainQueue;
    (void)queue;
    return *application;
}

QPalette paletteWithWindow(QColor window) {
    // QPalette(QColor) derives the whole palette from one colour. Window is set explicitly too, so
    // MacTheme::isDark sees exactly the colour given.
    QPalette palette(window);
    palette.setColor(QPalette::Window, window);
    return palette;
}

class ThemeTest : public ::testing::Test {
protected:
    // Each test starts and ends on a white window palette, so a palette switch inside one test
    // does not carry into the next.
    void SetUp() override {
        app();
        QApplication::setPalette(paletteWithWindow(QColor("#ffffff")));
    }
    void TearDown() override { QApplication::setPalette(paletteWithWindow(QColor("#ffffff"))); }
};

// A picture of w x h pixels, opaque or transparent as the function says.
QImage pattern(int transparentPixels, QColor opaque) {
    // The image is 12 × 12 and filled opaque; the first transparentPixels pixels, row by row,
    // become fully transparent. For example, 29 means two full rows and five pixels of the third.
    QImage image(12, 12, QImage::Format_RGBA8888);
    image.fill(opaque);
    for (int i = 0; i < transparentPixels; ++i) image.setPixelColor(i % 12, i / 12, QColor(0, 0, 0, 0));
    return image;
}

}  // namespace

TEST_F(ThemeTest, NamedColoursResolvePerPalette) {
    struct Case {
        ThemeColor color;
        const char* light;
        const char* dark;
    };
    const Case cases[] = {
        {MacTheme::canvas(), "#fafbfc", "#171b21"},        {MacTheme::surface(), "#edf1f4", "#1e242c"},
        {MacTheme::track(), "#e1e7ee", "#313b49"},         {MacTheme::text(), "#354150", "#e9eef4"},
        {MacTheme::secondaryText(), "#5a6675", "#bdc7d3"}, {MacTheme::tertiaryText(), "#647180", "#b0bbc7"},
        {MacTheme::highlight(), "#dcecf6", "#253c4d"},     {MacTheme::accent(), "#0369a1", "#78cef7"},
        {MacTheme::brightAccent(), "#4fc3f7", "#4fc3f7"},
    };
    for (const auto& c : cases) {
        // Each named colour has one fixed light and one fixed dark value; brightAccent is the same
        // in both.
        EXPECT_EQ(c.color.resolve(false).name(), c.light);
        EXPECT_EQ(c.color.resolve(true).name(), c.dark);
    }
    // The dark test has its boundary between grey 127 (dark) and 128 (light).
    EXPECT_FALSE(MacTheme::isDark(paletteWithWindow(QColor(128, 128, 128))));
    EXPECT_TRUE(MacTheme::isDark(paletteWithWindow(QColor(127, 127, 127))));
}

TEST_F(ThemeTest, CanvasFollowsARunTimePaletteSwitch) {
    CanvasView canvas;
    canvas.resize(40, 30);
    // The canvas is grabbed after each switch, so it must pick the new palette's canvas colour
    // without being rebuilt; a fixed colour then ignores the palette.
    QApplication::setPalette(paletteWithWindow(QColor("#202020")));
    EXPECT_EQ(canvas.grab().toImage().pixelColor(20, 15).name(), "#171b21");
    QApplication::setPalette(paletteWithWindow(QColor("#f0f0f0")));
    EXPECT_EQ(canvas.grab().toImage().pixelColor(20, 15).name(), "#fafbfc");
    canvas.setColor(ThemeColor::fixed(0x000000));
    EXPECT_EQ(canvas.grab().toImage().pixelColor(5, 5).name(), "#000000");
}

TEST_F(ThemeTest, UntrustedTextStaysPlain) {
    struct Case {
        std::string in;
        QString plain, menu, title;
    };
    const Case cases[] = {
        {"<b>News</b>", "<b>News</b>", "<b>News</b>", "<b>News</b>"},
        {"Tom & Jerry", "Tom & Jerry", "Tom && Jerry", "Tom & Jerry"},
        {"a\tb\nc\x7f", QString("a\uFFFDb\uFFFDc\uFFFD"), QString("a\uFFFDb\uFFFDc\uFFFD"),
         QString("a\uFFFDb\uFFFDc\uFFFD")},
        {"[*] x", "[*] x", "[*] x", "[*][*] x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MacTheme::plainLine(c.in), c.plain) << c.in;
        EXPECT_EQ(MacTheme::menuText(c.in), c.menu) << c.in;
        EXPECT_EQ(MacTheme::windowTitleText(c.in), c.title) << c.in;
    }
    // The text is wrapped in U+2068 and U+2069 (first-strong isolate and pop directional isolate),
    // so right-to-left names don't reorder the text around them.
    EXPECT_EQ(MacTheme::isolated("قناة"), QString(QChar(0x2068)) + "قناة" + QChar(0x2069));
    EXPECT_EQ(MacTheme::tooltipText("<b>x</b>"), "<p style='white-space:pre'>&lt;b&gt;x&lt;/b&gt;</p>");

    // The label has no parent, so it is deleted here by hand. A 10,000-character text must stay
    // plain, keep its size hint within 600 and be shown elided with U+2026.
    ThemeLabel* label = makeLabel(MacTheme::systemFont(12), MacTheme::text());
    label->resize(80, 20);
    label->setFullText(QString::fromStdString(std::string(10000, 'W')));
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_LE(label->sizeHint().width(), 600);
    EXPECT_TRUE(label->text().endsWith(QChar(0x2026)));
    delete label;
}

TEST_F(ThemeTest, LogoViewShowsTheInitialAndAsksForThreeTimesThePixels) {
    LogoView logo;
    logo.resize(40, 20);
    // The initial is the first letter of the name and is shown; an empty name leaves it empty.
    logo.show("", "CCTV-1", 22);
    EXPECT_EQ(logo.initial()->fullText(), "C");
    EXPECT_TRUE(logo.initial()->isVisibleTo(&logo));
    logo.show("", "", 22);
    EXPECT_EQ(logo.initial()->fullText(), "");
    // Worked: 22 × 3 × 2 = 132.
    EXPECT_EQ(logo.pixelsFor(22), 132);  // no window: scale 2
    logo.setVisible(true);

    struct Size {
        int height;
        double letter;
        int line;
    };
    // At a height of 20 the letter is 12.4 px, rounded to 12, on a 16-point line; at 40 it is 22
    // on 28. processEvents lets the resize reach the layout before reading sizes.
    for (const Size s : {Size{20, 12.4, 16}, Size{40, 22, 28}}) {
        logo.resize(60, s.height);
        QApplication::processEvents();
        EXPECT_EQ(logo.initial()->height(), s.line) << s.height;
        EXPECT_EQ(logo.initial()->font().pixelSize(), int(std::lround(s.letter))) << s.height;
    }
}

TEST_F(ThemeTest, LogoFetchFollowsTheSettingAndTheAddress) {
    // With logos switched off, show keeps no address and starts no fetch.
    Prefs::shared().setShowLogos(false);
    LogoView logo;
    logo.show("http://127.0.0.1:9/logo.png", "News", 22);
    EXPECT_EQ(logo.url(), "");
    EXPECT_FALSE(logo.fetchPending());
    Prefs::shared().setShowLogos(true);
    logo.show("http://127.0.0.1:9/logo.png", "News", 22);
    EXPECT_EQ(logo.url(), "http://127.0.0.1:9/logo.png");
    EXPECT_TRUE(logo.fetchPending());
    // Without a picture the same address fetches again; the setting turned off cancels it.
    logo.show("http://127.0.0.1:9/logo.png", "News", 22);
    EXPECT_TRUE(logo.fetchPending());
    Prefs::shared().setShowLogos(false);
    logo.show("http://127.0.0.1:9/logo.png", "News", 22);
    EXPECT_FALSE(logo.fetchPending());
    Prefs::shared().setShowLogos(true);
    // The fetches it started finish on the cache's queues; the program must not end under them.
    QElapsedTimer waited;
    waited.start();
    // Events are pumped until the shared cache has nothing running or waiting, and the test fails
    // after 20 seconds.
    while (ImageCache::shared().runningCount() != 0 || ImageCache::shared().waitingCount() != 0) {
        ASSERT_LT(waited.elapsed(), 20000) << "logo fetches never finished";
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
}

TEST_F(ThemeTest, LightLogoTest) {
    struct Case {
        int transparent;
        QColor colour;
        bool light;
    };
    // An image counts as light only if it has some transparency (29 of 144 pixels is enough, 28 is
    // not) and its opaque part is bright. An empty image is never light.
    const Case cases[] = {
        {60, QColor(255, 255, 255), true},   // white on transparency
        {0, QColor(255, 255, 255), false},   // opaque: never light, however bright
        {28, QColor(255, 255, 255), false},  // 28 transparent pixels are not enough
        {29, QColor(255, 255, 255), true},
        {60, QColor(20, 20, 20), false},     // dark on transparency
    };
    for (const auto& c : cases)
        EXPECT_EQ(LogoView::isLightImage(pattern(c.transparent, c.colour)), c.light) << c.transparent;
    EXPECT_FALSE(LogoView::isLightImage(QImage()));
}

TEST_F(ThemeTest, LowContrastFadesPictureAndLetter) {
    LogoView logo;
    EXPECT_DOUBLE_EQ(logo.imageAlpha(), 1.0);
    // Low contrast sets the picture to 0.72 and the letter's alpha to 0.75; setting it twice
    // doesn't compound, and turning it off restores full opacity.
    logo.setLowContrast(true);
    EXPECT_NEAR(logo.imageAlpha(), 0.72, 1e-6);
    EXPECT_NEAR(logo.initial()->color().alpha, 0.75, 1e-9);
    logo.setLowContrast(true);
    EXPECT_NEAR(logo.imageAlpha(), 0.72, 1e-6);
    logo.setLowContrast(false);
    EXPECT_DOUBLE_EQ(logo.imageAlpha(), 1.0);
}

TEST_F(ThemeTest, BadgeStartsBlackAtSixTenths) {
    BadgeLabel badge;
    // Alpha 153 is 0.6 × 255; after setFill, a pixel inside the badge shows the new fill.
    EXPECT_EQ(badge.fill(), QColor(0, 0, 0, 153));
    EXPECT_EQ(badge.textFormat(), Qt::PlainText);
    badge.setFill(QColor("#4fc3f7"));
    badge.setText("LIVE");
    badge.resize(40, 16);
    EXPECT_EQ(badge.grab().toImage().pixelColor(2, 8).name(), "#4fc3f7");
}

TEST_F(ThemeTest, SlotObservationStopsWithANewGeneration) {
    struct Observed {
        ObservationBox box = ObservationBox::standard();
        Tracked<int> value{0};
        int get() const { return accessTracked(box, "value", value); }
        void set(int v) { withMutation(box, "value", value, v); }
    } source;
    auto slot = std::make_shared<ObservedSlot>();
    int runs = 0;
    // The closure runs once at once and records the tracked reads. A later set schedules a rerun,
    // which processEvents delivers. After the slot's generation changes, sets no longer rerun it.
    observeInSlot(slot, [&] {
        source.get();
        ++runs;
    });
    EXPECT_EQ(runs, 1);
    source.set(1);
    QApplication::processEvents();
    EXPECT_EQ(runs, 2);
    slot->generation += 1;  // reconfigured for something else
    source.set(2);
    QApplication::processEvents();
    EXPECT_EQ(runs, 2);
}

TEST_F(ThemeTest, ClosureMenuItemsAskEnabledWhen) {
    QMenu menu;
    int fired = 0;
    bool allowed = false;
    auto* item = new ClosureMenuItem("添加频道…", QKeySequence("Ctrl+Shift+N"), [&] { ++fired; }, &menu);
    item->enabledWhen = [&] { return allowed; };
    auto* plain = new ClosureMenuItem("搜索", QKeySequence(), [&] { fired += 10; }, &menu);
    menu.addAction(item);
    menu.addAction(plain);
    // validateMenu asks each item's enabledWhen; an item without one stays enabled. fire() also
    // checks enabledWhen, so nothing runs while it answers false; the total 11 is one call of each
    // closure.
    ClosureMenuItem::validateMenu(&menu);
    EXPECT_FALSE(item->isEnabled());
    EXPECT_TRUE(plain->isEnabled());
    item->fire();
    EXPECT_EQ(fired, 0);
    allowed = true;
    item->fire();
    plain->trigger();
    EXPECT_EQ(fired, 11);
    EXPECT_EQ(item->shortcutContext(), Qt::ApplicationShortcut);
}

TEST_F(ThemeTest, PlayerHooksAnswerDefaultsUntilFilled) {
    PlayerHooks::reset();
    Channel channel;
    channel.id = 5;
    // After reset every hook gives its default: no audio choice (−1), no video choice, the engine
    // from Prefs and no source ID. Assigning a closure overrides a hook until the next reset.
    EXPECT_EQ(PlayerHooks::audioChoice(channel), -1);
    EXPECT_EQ(PlayerHooks::videoChoice(channel), "");
    EXPECT_EQ(PlayerHooks::engineChoice(channel), Prefs::shared().engine());
    EXPECT_EQ(PlayerHooks::sourceID(channel), std::nullopt);
    PlayerHooks::setVideoChoice(channel, "k");
    PlayerHooks::playbackStarted();
    PlayerHooks::audioChoice = [](const Channel&) { return int64_t(2); };
    EXPECT_EQ(PlayerHooks::audioChoice(channel), 2);
    PlayerHooks::reset();
    EXPECT_EQ(PlayerHooks::audioChoice(channel), -1);
}
