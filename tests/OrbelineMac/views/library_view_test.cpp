// The channel grid on real widgets: cards of a scope in order without duplicates, search as the
// user types, titles and the empty state, press/release/Return/secondary click, the card menu,
// the last-watched badge, the scroll pause of the preview scheduler and the minute timer.
#include "views_fixture.h"

#include "views/GridLayout.h"
#include "views/LibraryViewController.h"

#include <QClipboard>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollBar>

namespace ob::viewtest {
namespace {

const char* const kList =
    "#EXTM3U\n"
    "#EXTINF:-1 tvg-id=\"news\" group-title=\"新闻\" catchup=\"shift\",新闻一台\nhttp://127.0.0.1:9/news\n"
    "#EXTINF:-1 group-title=\"新闻\",新闻一台\nhttp://127.0.0.1:9/news-copy\n"
    "#EXTINF:-1 tvg-id=\"sport\" group-title=\"体育\",Sport One\nhttp://127.0.0.1:9/sport1\n"
    "#EXTINF:-1 group-title=\"体育\",Sport Two\nhttp://127.0.0.1:9/sport2\n"
    "#EXTINF:-1 group-title=\"电影\",Movie & <b>Co</b>\nhttp://127.0.0.1:9/movie\n";

class LibraryView : public ViewTest {
protected:
    void open(const std::string& list = kList) {
        storeSource("Home", list);
        make();
        loadActive();
        grid = std::make_unique<LibraryViewController>(*library);
        grid->onTitle = [this](const std::string& t, const std::string& s) {
            title = t;
            subtitle = s;
        };
        grid->onPlay = [this](const Channel& c, const Scope&) { played.push_back(c.name); };
        host(grid->view());
        // As the main window does once its window is visible.
        grid->setActive(true);
        ASSERT_TRUE(until([&] { return !seams.shown.empty(); }));
    }
    void TearDown() override {
        grid.reset();
        ViewTest::TearDown();
    }
    std::vector<std::string> names() {
        std::vector<std::string> list;
        for (const auto& key : grid->itemKeys()) list.push_back(grid->channel(key)->name);
        return list;
    }
    QPoint centre(size_t index) {
        GridView* view = grid->collectionView();
        return view->frameOf(index).center() - QPoint(0, view->verticalScrollBar()->value());
    }
    QWidget* viewport() { return grid->collectionView()->viewport(); }

    std::unique_ptr<LibraryViewController> grid;
    std::string title, subtitle;
    std::vector<std::string> played;
};

TEST(GridLayoutTable, ColumnsAndCardSizesFollowTheWidth) {
    struct Case {
        double width;
        int columns, card, height;
    };
    for (const Case& c : std::vector<Case>{{200, 1, 144, 123},
                                           {245, 1, 189, 149},
                                           {300, 1, 244, 180},
                                           {500, 2, 213, 162},
                                           {656, 3, 188, 148},
                                           {900, 4, 197, 153},
                                           {1200, 5, 214, 163},
                                           {1920, 9, 191, 150}}) {
        const GridLayout layout = GridLayout::forWidth(c.width);
        EXPECT_EQ(layout.columns, c.columns) << c.width;
        EXPECT_EQ(layout.cardWidth, c.card) << c.width;
        EXPECT_EQ(layout.cardHeight, c.height) << c.width;
    }
    EXPECT_EQ(GridLayout::pictureHeight(208) + 42, 159);
    EXPECT_EQ(GridLayout::pictureHeight(250), 141);
    for (int width = 200; width < 4000; width += 37) EXPECT_LE(GridLayout::forWidth(width).cardWidth, 260);
}

TEST_F(LibraryView, CardsShowTheScopeInListOrderOnceEach) {
    open();
    EXPECT_EQ(names(), (std::vector<std::string>{"新闻一台", "Sport One", "Sport Two", "Movie & <b>Co</b>"}));
    EXPECT_EQ(grid->channel(grid->itemKeys()[0])->url, "http://127.0.0.1:9/news");  // the first listed wins
    EXPECT_EQ(title, "全部频道");  // no sources shown together in the sidebar
    EXPECT_EQ(subtitle, "4 个频道 · Home");
    // The cards on screen are handed to the preview store in reading order.
    ASSERT_FALSE(seams.shown.empty());
    EXPECT_EQ(seams.shown.back(), names());

    // Geometry: 900 wide gives four 197-point cards; each card widget covers its frame and the ring.
    GridView* view = grid->collectionView();
    const GridLayout layout = GridLayout::forWidth(view->viewport()->width());
    ASSERT_NE(view->item(1), nullptr);
    EXPECT_EQ(view->item(1)->geometry(), view->frameOf(1).adjusted(-3, -3, 3, 3));
    EXPECT_EQ(view->frameOf(1).width(), layout.cardWidth);
    EXPECT_EQ(view->item(1)->accessibleName().toStdString(), "Sport One");
    EXPECT_EQ(view->item(0)->subtitleText().toStdString(), "暂无节目单");

    grid->select(Scope{Scope::Kind::group, "体育"});
    EXPECT_EQ(names(), (std::vector<std::string>{"Sport One", "Sport Two"}));
    EXPECT_EQ(title, "体育");
}

TEST_F(LibraryView, SearchFiltersAsTheUserTypes) {
    open();
    struct Case {
        std::string text;
        std::vector<std::string> expected;
        std::string subtitle;
    };
    const std::vector<Case> cases = {
        {"sport", {"Sport One", "Sport Two"}, "「sport」· 2 个结果 · Home"},
        {"  SPORT o \t", {"Sport One"}, "「SPORT o」· 1 个结果 · Home"},
        {"   ", {"新闻一台", "Sport One", "Sport Two", "Movie & <b>Co</b>"}, "4 个频道 · Home"},
        {"新闻", {"新闻一台"}, "「新闻」· 1 个结果 · Home"},
        {"<b>", {"Movie & <b>Co</b>"}, "「<b>」· 1 个结果 · Home"},
        {"sport\n", {}, "「sport\n」· 0 个结果 · Home"},
    };
    for (const Case& c : cases) {
        grid->search(c.text);
        EXPECT_EQ(names(), c.expected) << c.text;
        EXPECT_EQ(subtitle, c.subtitle) << c.text;
    }
    EXPECT_EQ(grid->emptyLabel()->text().toStdString(), "没有找到「sport\n」");

    // A repeated identical search does nothing: no reload, no scroll.
    grid->search("");
    subtitle.clear();
    grid->search("  ");
    EXPECT_TRUE(subtitle.empty());
}

TEST_F(LibraryView, SearchMatchesTheProgrammeOnAir) {
    const int64_t now = unixSeconds(std::chrono::system_clock::now());
    storeSource("Home", kList);
    make();
    loadActive();
    loadGuide(xmltv({{"sport", now - 600, now + 3000, "World Cup"}, {"news", now - 600, now + 3000, "Evening"}}), now);
    grid = std::make_unique<LibraryViewController>(*library);
    host(grid->view());
    grid->search("world");
    EXPECT_EQ(names(), (std::vector<std::string>{"Sport One"}));
    // Typing on looks only at the channels still shown; each step matches a search made afresh.
    const std::pair<std::string, std::vector<std::string>> typed[] = {
        {"e", {"新闻一台", "Sport One", "Movie & <b>Co</b>"}},
        {"ev", {"新闻一台"}},
        {"even", {"新闻一台"}},
        {"w", {"Sport One", "Sport Two"}},
        {"wo", {"Sport One", "Sport Two"}},
        {"wor", {"Sport One"}},
        {"wo", {"Sport One", "Sport Two"}},
    };
    for (const auto& [text, expected] : typed) {
        grid->search(text);
        EXPECT_EQ(names(), expected) << text;
    }
    grid->search("");
    GridView* view = grid->collectionView();
    ASSERT_NE(view->item(1), nullptr);
    EXPECT_EQ(view->item(1)->subtitleText().toStdString(), "World Cup");
    EXPECT_EQ(view->item(1)->accessibleName().toStdString(), "Sport One，World Cup");
    ASSERT_TRUE(view->item(1)->progress);
    EXPECT_NEAR(*view->item(1)->progress, 600.0 / 3600.0, 0.01);
    EXPECT_FALSE(view->item(2)->progress);
}

TEST_F(LibraryView, EmptyStateTable) {
    // Before the library has loaded.
    make();
    {
        LibraryViewController early(*library);
        host(early.view());
        EXPECT_EQ(early.emptyLabel()->text().toStdString(), "正在载入…");
        EXPECT_FALSE(early.firstRunButtons()->isVisibleTo(early.firstRun()));
        window.reset();
    }
    // No source at all: the message and the three buttons; Return adds a subscription.
    loadActive();
    {
        LibraryViewController none(*library);
        int adds = 0;
        none.onAddSubscription = [&] { ++adds; };
        host(none.view());
        EXPECT_EQ(none.emptyLabel()->text().toStdString(),
                  "还没有播放源\n添加 m3u / txt 列表就能看；以后在「文件」菜单里添加、更换");
        EXPECT_TRUE(none.firstRunButtons()->isVisible());
        EXPECT_FALSE(none.addChannelButton()->isVisible());
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
        QTest::keyClick(window.get(), Qt::Key_Return);
        EXPECT_EQ(adds, 1);
        window.reset();
    }
}

// Every line of an empty-state message shows whole: the label is as high as its wrapped lines
// need at the width it got, lies inside the view and keeps within 360 points, at every window
// size and in either language.
TEST_F(LibraryView, EmptyStateMessagesShowWholeAtEverySizeAndInEitherLanguage) {
    make();
    loadActive();
    const std::string longQuery = "an-unbroken-search-text-longer-than-any-line-of-the-message-can-be";
    for (const char* language : {"zh-Hans", "en"}) {
        I18n::install(language, I18n::tableText(language));
        LibraryViewController none(*library);
        host(none.view());
        QLabel* label = none.emptyLabel();
        for (const bool searching : {false, true}) {
            if (searching) none.search(longQuery);
            for (const QSize size : {QSize(520, 400), QSize(900, 600), QSize(1600, 1000)}) {
                window->resize(size);
                ASSERT_TRUE(until([&] { return window->size() == size; }));
                QCoreApplication::processEvents();
                const std::string what = std::string(language) + " " + std::to_string(size.width()) + " " +
                                         label->text().toStdString();
                ASSERT_TRUE(label->isVisible()) << what;
                EXPECT_GE(label->height(), label->heightForWidth(label->width())) << what;
                EXPECT_LE(label->width(), 360) << what;
                const QRect inView(label->mapTo(none.view(), QPoint(0, 0)), label->size());
                EXPECT_TRUE(none.view()->rect().contains(inView)) << what;
                // Wrapped at no narrower than the view allows: a line is cut only where the room ends.
                EXPECT_GE(label->width(), std::min(360, none.view()->width() - 40)) << what;
            }
        }
        window.reset();
    }
    I18n::install("zh-Hans", "");
}

TEST_F(LibraryView, EmptyStatesOfAManualSourceAndOfFavourites) {
    storeSource("Mine", std::string("#EXTM3U\n"), Profile::Kind::manual);
    make();
    loadActive();
    LibraryViewController manual(*library);
    host(manual.view());
    EXPECT_EQ(manual.emptyLabel()->text().toStdString(), "还没有频道\n把直播链接贴进来就能看");
    EXPECT_TRUE(manual.addChannelButton()->isVisible());
    EXPECT_FALSE(manual.firstRunButtons()->isVisible());
    manual.select(Scope{Scope::Kind::favorites, ""});
    EXPECT_EQ(manual.emptyLabel()->text().toStdString(), "还没有收藏\n在频道上点右键收藏");
    EXPECT_FALSE(manual.addChannelButton()->isVisible());
    window.reset();
}

TEST_F(LibraryView, PressReleaseAndReturnPlayThroughTheSeam) {
    open();
    // Press and release on the same card: prewarm, release, play.
    QTest::mousePress(viewport(), Qt::LeftButton, {}, centre(2));
    QTest::mouseRelease(viewport(), Qt::LeftButton, {}, centre(2));
    EXPECT_EQ(seams.prewarm, (std::vector<std::string>{"start:Sport Two", "release"}));
    EXPECT_EQ(played, (std::vector<std::string>{"Sport Two"}));
    EXPECT_EQ(grid->collectionView()->selection(), 2u);
    EXPECT_TRUE(grid->collectionView()->item(2)->isSelected());

    // Press on one card and release on another: no activation.
    seams.prewarm.clear();
    played.clear();
    QTest::mousePress(viewport(), Qt::LeftButton, {}, centre(0));
    QTest::mouseRelease(viewport(), Qt::LeftButton, {}, centre(1));
    EXPECT_EQ(seams.prewarm, (std::vector<std::string>{"start:新闻一台", "release"}));
    EXPECT_TRUE(played.empty());

    // Press on empty space: no press, the selection stays, the release is still told.
    seams.prewarm.clear();
    const QPoint empty(5, viewport()->height() - 5);
    QTest::mousePress(viewport(), Qt::LeftButton, {}, empty);
    QTest::mouseRelease(viewport(), Qt::LeftButton, {}, empty);
    EXPECT_EQ(seams.prewarm, (std::vector<std::string>{"release"}));
    EXPECT_EQ(grid->collectionView()->selection(), 0u);

    // Return and keypad Enter play the selected card; arrows move the selection.
    QTest::keyClick(grid->collectionView(), Qt::Key_Right);
    EXPECT_EQ(grid->collectionView()->selection(), 1u);
    QTest::keyClick(grid->collectionView(), Qt::Key_Return);
    QTest::keyClick(grid->collectionView(), Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_EQ(played, (std::vector<std::string>{"Sport One", "Sport One"}));

    // A double click is two activations.
    played.clear();
    // As the server delivers it: press, release, then a double-click event in place of the
    // second press, and its release.
    QTest::mouseClick(viewport(), Qt::LeftButton, {}, centre(3));
    QMouseEvent second(QEvent::MouseButtonDblClick, centre(3), viewport()->mapToGlobal(centre(3)), Qt::LeftButton,
                       Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(viewport(), &second);
    QTest::mouseRelease(viewport(), Qt::LeftButton, {}, centre(3));
    EXPECT_EQ(played.size(), 2u);
}

TEST_F(LibraryView, OnlyTheLeftButtonPressesAndPlays) {
    open();
    seams.prewarm.clear();
    for (const Qt::MouseButton button : {Qt::MiddleButton, Qt::BackButton}) {
        QTest::mouseClick(viewport(), button, {}, centre(2));
        QMouseEvent twice(QEvent::MouseButtonDblClick, centre(2), viewport()->mapToGlobal(centre(2)), button, button,
                          Qt::NoModifier);
        QCoreApplication::sendEvent(viewport(), &twice);
        QTest::mouseRelease(viewport(), button, {}, centre(2));
    }
    EXPECT_TRUE(played.empty());
    EXPECT_TRUE(seams.prewarm.empty());
    EXPECT_NE(grid->collectionView()->selection(), std::optional<size_t>(2));
    // A middle click while the left button is held on a card leaves that press to the left release.
    QTest::mousePress(viewport(), Qt::LeftButton, {}, centre(1));
    QTest::mouseClick(viewport(), Qt::MiddleButton, {}, centre(1));
    QTest::mouseRelease(viewport(), Qt::LeftButton, {}, centre(1));
    EXPECT_EQ(played, (std::vector<std::string>{"Sport One"}));
}

TEST_F(LibraryView, TheCardMenuActsOnItsChannel) {
    open();
    Prefs::shared().setPreview("auto");
    // A secondary click selects the card and opens its menu; it drops any prewarm.
    QContextMenuEvent click(QContextMenuEvent::Mouse, centre(2), viewport()->mapToGlobal(centre(2)));
    QCoreApplication::sendEvent(viewport(), &click);
    EXPECT_EQ(grid->collectionView()->selection(), 2u);
    EXPECT_EQ(seams.prewarm, (std::vector<std::string>{"cancel"}));
    ASSERT_TRUE(until([] { return QApplication::activePopupWidget() != nullptr; }));
    QApplication::activePopupWidget()->close();

    // On empty space: no menu, the selection stays.
    QContextMenuEvent none(QContextMenuEvent::Mouse, QPoint(5, viewport()->height() - 5), QPoint());
    QCoreApplication::sendEvent(viewport(), &none);
    EXPECT_EQ(grid->collectionView()->selection(), 2u);
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);

    std::unique_ptr<QMenu> menu(grid->menu(4 - 1));
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->title().toStdString(), "Movie && <b>Co</b>");
    std::vector<std::string> entries;
    for (QAction* action : menu->actions()) entries.push_back(action->isSeparator() ? "-" : action->text().toStdString());
    EXPECT_EQ(entries, (std::vector<std::string>{"播放", "-", "收藏", "刷新预览图", "拷贝播放链接"}));

    menu->actions()[2]->trigger();
    const Channel movie = *grid->channel(3);
    EXPECT_TRUE(library->isFavorite(movie));
    std::unique_ptr<QMenu> again(grid->menu(3));
    EXPECT_EQ(again->actions()[2]->text().toStdString(), "取消收藏");

    again->actions()[4]->trigger();
    const QMimeData* copied = QGuiApplication::clipboard()->mimeData();
    ASSERT_TRUE(copied);
    EXPECT_EQ(copied->formats(), QStringList{"text/plain"});
    EXPECT_EQ(copied->data("text/plain").toStdString(), "http://127.0.0.1:9/movie");

    again->actions()[0]->trigger();
    EXPECT_EQ(played, (std::vector<std::string>{"Movie & <b>Co</b>"}));

    Prefs::shared().setPreview("off");
    std::unique_ptr<QMenu> off(grid->menu(3));
    EXPECT_FALSE(off->actions()[3]->isEnabled());
    EXPECT_TRUE(off->actions()[4]->isEnabled());
    Prefs::shared().setPreview("auto");
}

TEST_F(LibraryView, TheLastWatchedBadgeMoves) {
    open();
    GridView* view = grid->collectionView();
    library->saveLast(*grid->channel(1));
    ASSERT_TRUE(until([&] { return view->item(1)->isLast; }));
    EXPECT_EQ(view->item(1)->accessibleName().toStdString(), "Sport One，上次观看");
    library->saveLast(*grid->channel(3));
    ASSERT_TRUE(until([&] { return view->item(3)->isLast; }));
    EXPECT_FALSE(view->item(1)->isLast);
    EXPECT_EQ(grid->lastName(), library->key(*grid->channel(3)));
}

TEST_F(LibraryView, ScrollingPausesTheSchedulerOnceAndKeepsFewCards) {
    std::string list = "#EXTM3U\n";
    for (int i = 0; i < 3000; ++i)
        list += "#EXTINF:-1 group-title=\"G" + std::to_string(i % 20) + "\",Channel " + std::to_string(i) +
                "\nhttp://127.0.0.1:9/" + std::to_string(i) + "\n";
    open(list);
    GridView* view = grid->collectionView();
    EXPECT_EQ(grid->itemKeys().size(), 3000u);
    EXPECT_LT(view->keptCount(), 200u);
    seams.pauses.clear();
    // Continuous scrolling: each step follows the last at once, well inside 0.15 s.
    for (int step = 0; step < 30; ++step) {
        view->verticalScrollBar()->setValue(view->verticalScrollBar()->value() + 24);
        QCoreApplication::processEvents();
    }
    ASSERT_TRUE(until([&] { return seams.pauses.size() == 2; }));
    EXPECT_TRUE(seams.pauses[0].first);
    EXPECT_FALSE(seams.pauses[1].first);
    EXPECT_GE(seams.pauses[1].second - seams.pauses[0].second, 150);
    EXPECT_LT(view->keptCount(), 200u);
    // The visible list handed over after the scroll is what the viewport shows.
    const auto visible = view->visibleIndexes();
    // Lists handed over during the scroll may come first; the last one must match.
    const std::string first = grid->channel(visible.front())->name;
    EXPECT_TRUE(until([&] {
        return !seams.shown.empty() && seams.shown.back().size() == visible.size() && seams.shown.back().front() == first;
    }));
}

TEST_F(LibraryView, AHiddenWindowHandsNoVisibleList) {
    storeSource("Home", kList);
    make();
    loadActive();
    grid = std::make_unique<LibraryViewController>(*library);
    grid->view();
    grid->markVisibleDirty();
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_TRUE(seams.shown.empty());
    grid->setActive(true);  // not in a window: nothing
    EXPECT_FALSE(grid->minuteTimerRunning());
}

TEST_F(LibraryView, ACardShowsItsPreviewPictureWithTheBarAndLogo) {
    Prefs::shared().setPreview("auto");
    open();
    // The picture of one channel's slot, as the preview store would give it.
    auto identity = std::make_shared<int>(0);
    int conversions = 0;
    PreviewSeam::shared().picture = [&](const Channel& c) -> std::optional<CardPicture> {
        if (c.name != "Sport One") return std::nullopt;
        return CardPicture{identity, [&] {
                               ++conversions;
                               QImage image(64, 36, QImage::Format_RGB32);
                               image.fill(QColor(200, 30, 30));
                               return image;
                           }};
    };
    grid->search("x");
    grid->search("");
    GridView* view = grid->collectionView();
    ChannelItem* card = view->item(1);
    ASSERT_NE(card, nullptr);
    EXPECT_TRUE(card->hasImage);
    EXPECT_FALSE(view->item(0)->hasImage);
    card->refreshPreview();
    card->update();
    const QImage shot = window->grab().toImage();
    const QRect frame = view->frameOf(1).translated(view->viewport()->mapTo(window.get(), QPoint(0, 0)));
    EXPECT_EQ(shot.pixelColor(frame.left() + 20, frame.top() + 20), QColor(200, 30, 30));
    EXPECT_EQ(conversions, 1);  // once per picture, not per paint or refresh

    // With previews off the mark shows again.
    Prefs::shared().setPreview("off");
    card->refreshPreview();
    EXPECT_FALSE(card->hasImage);
    Prefs::shared().setPreview("auto");
}

TEST(MinuteTimer, FirstFiresHalfASecondAfterTheNextMinute) {
    const TimePoint at = fromUnixSeconds(1700000000 - 1700000000 % 60 + 42);  // hh:mm:42
    const TimePoint fire = LibraryViewController::minuteFireAfter(at);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(fire - at).count(), 18500);
}

}  // namespace
}  // namespace ob::viewtest

namespace ob::viewtest {
namespace {

// Library changes reach the grid in place: a new favourite appears in the favourites scope
// without a full reload, and its card is filled.
TEST_F(LibraryView, LibraryChangesUpdateTheGridInPlace) {
    open();
    grid->select(Scope{Scope::Kind::favorites, ""});
    EXPECT_TRUE(names().empty());
    const int reloads = grid->reloads();
    library->toggleFavorite(library->playlist().channels[2]);
    ASSERT_TRUE(until([&] { return names() == std::vector<std::string>{"Sport One"}; }));
    EXPECT_EQ(grid->reloads(), reloads);
    ASSERT_NE(grid->collectionView()->item(0), nullptr);
    EXPECT_EQ(grid->collectionView()->item(0)->nameText().toStdString(), "Sport One");
    EXPECT_TRUE(grid->firstRun()->isHidden());
}

TEST_F(LibraryView, TheAllScopeIsTheLibrarysOwnAndAReplacedListIsLetGo) {
    open();
    EXPECT_EQ(grid->sharedChannels().scope(), library->allScope());
    EXPECT_EQ(grid->channel(grid->itemKeys().front()), &library->playlist().channels.front());
    // A new list arrives while a group shows: the old one is not kept for a return to all.
    const std::weak_ptr<const ScopeChannels> old = library->allScope();
    grid->select(Scope{Scope::Kind::group, "体育"});
    Playlist changed = library->raw();
    changed.channels.pop_back();
    library->installPlaylist(changed);
    ASSERT_TRUE(until([&] { return old.expired(); }));
    grid->select(Scope{Scope::Kind::all, ""});
    EXPECT_EQ(names(), (std::vector<std::string>{"新闻一台", "Sport One", "Sport Two"}));
    EXPECT_EQ(grid->sharedChannels().scope(), library->allScope());
}

}  // namespace
}  // namespace ob::viewtest

namespace ob::viewtest {
namespace {

// A channel's logo, served on 127.0.0.1, becomes its card's mark.
TEST_F(LibraryView, ACardShowsItsServedLogoAsItsMark) {
    const auto www = root / "www";
    std::filesystem::create_directories(www);
    QImage logo(60, 30, QImage::Format_RGB32);
    logo.fill(QColor(20, 200, 20));
    ASSERT_TRUE(logo.save(QString::fromStdString((www / "logo.png").string())));
    obtest::PipedChild server;
    ASSERT_TRUE(server.start("python3 -u -m http.server 0 --bind 127.0.0.1 --directory " + testsupport::shell_quote(www)));
    std::string banner;
    while (banner.find('\n') == std::string::npos) {
        const auto bytes = server.read();
        ASSERT_FALSE(bytes.empty()) << "the logo server did not start";
        banner.append(bytes.begin(), bytes.end());
    }
    const auto port = banner.substr(banner.find("port ") + 5, banner.find(' ', banner.find("port ") + 5) - banner.find("port ") - 5);
    open("#EXTM3U\n#EXTINF:-1 tvg-logo=\"http://127.0.0.1:" + port + "/logo.png\",Logo One\nhttp://127.0.0.1:9/1\n");
    GridView* view = grid->collectionView();
    ASSERT_NE(view->item(0), nullptr);
    ASSERT_TRUE(until([&] { return view->item(0)->hasLogo(); }, 20000));
    const QImage shot = window->grab().toImage();
    const QRect frame = view->frameOf(0).translated(view->viewport()->mapTo(window.get(), QPoint(0, 0)));
    const QColor mark = shot.pixelColor(frame.left() + frame.width() / 2, frame.top() + GridLayout::pictureHeight(frame.width()) / 2);
    EXPECT_GT(mark.green(), mark.red() + 60) << mark.name().toStdString();
}

}  // namespace
}  // namespace ob::viewtest
