// The grid and the guide wired as the main window wires them, to the real player, the engine
// prewarm and the preview store, over live channels of solid colours served on 127.0.0.1: a
// clicked card's first picture, the connection a pressed card opens and its menu closes, the
// cards' preview pictures, and a guide click's replay request with the programme's times.
#include "views_fixture.h"

#include "ColourStreams.h"
#include "player/Prewarm.h"
#include "network/LatencyStore.h"
#include "previews/PreviewStore.h"
#include "views/GuideViewController.h"
#include "views/LibraryViewController.h"
#include "views/WatchViewController.h"

#include <QHBoxLayout>
#include <QMenu>
#include <QScrollBar>

namespace ob::viewtest {
namespace {

using obtest::kShownBlue;
using obtest::kShownGreen;
using obtest::kShownRed;
using obtest::Rgb;

// The peer of the whole program; it ends with the program's tests.
obtest::ColourStreams& peer() {
    static auto* streams = new obtest::ColourStreams;
    return *streams;
}
class StopPeer final : public ::testing::Environment {
public:
    void TearDown() override { peer().stop(); }
};
const auto* const stopPeer = ::testing::AddGlobalTestEnvironment(new StopPeer);

class GridWired : public ViewTest {
protected:
    static void SetUpTestSuite() {
        failure = peer().start(unixSeconds(std::chrono::system_clock::now()) - 600);
        obtest::installWindowedOutputs();
    }

    void SetUp() override {
        ViewTest::SetUp();
        ASSERT_TRUE(failure.empty()) << failure;
        // Presses reach the application's prewarm; previews stay with the recorder unless a
        // test hands them to the real store.
        PrewarmSeam::shared() = PrewarmSeam::application();
    }
    void TearDown() override {
        if (watch) watch->player->stop();
        grid.reset();
        guide.reset();
        watch.reset();
        Prewarm::shared().cancel();
        LatencyStore::shared().setPlaying(false);
        ViewTest::TearDown();
    }

    // The served channels as a subscription's list, with a catch-up template that names the
    // programme's start and end.
    void loadList() {
        std::string list = "#EXTM3U\n";
        for (const char* colour : {"red", "green", "blue"}) {
            std::string name = colour;
            name[0] = char(std::toupper(name[0]));
            list += std::string("#EXTINF:-1 tvg-id=\"") + colour +
                    "\" catchup=\"append\" catchup-days=\"1\" catchup-source=\"?utc={utc}&utcend={utcend}\"," + name +
                    "\n" + peer().url(std::string("live/") + colour + ".ts") + "\n";
        }
        storeSource("Served", list);
        make();
        loadActive();
    }

    // The view beside the watch screen in one window, as the main window switches between them.
    void hostWithWatch(QWidget* view) {
        watch = std::make_unique<WatchViewController>(*library);
        auto* both = new QWidget;
        auto* layout = new QHBoxLayout(both);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(view, 1);
        layout->addWidget(watch->view(), 1);
        host(both, {1280, 480});
        watch->active = true;
    }
    // What the main window does to play a channel from the grid or the guide.
    void playChannel(const Channel& channel, const std::vector<Channel>& list) {
        LatencyStore::shared().setPlaying(true);
        watch->play(channel, list);
    }

    void openGrid() {
        loadList();
        grid = std::make_unique<LibraryViewController>(*library);
        grid->onPlay = [this](const Channel& channel, const Scope&) { playChannel(channel, grid->channels()); };
        hostWithWatch(grid->view());
        grid->setActive(true);
        ASSERT_EQ(grid->itemKeys().size(), 3u);
    }
    QWidget* viewport() { return grid->collectionView()->viewport(); }
    QPoint centre(size_t index) {
        GridView* view = grid->collectionView();
        return view->frameOf(index).center() - QPoint(0, view->verticalScrollBar()->value());
    }

    QWidget* engineView() { return watch->player->engine() ? watch->player->engine()->view() : nullptr; }
    bool shows(Rgb colour) { return obtest::near(obtest::shownCentre(engineView()), colour, 6); }
    std::string shown() { return obtest::describe(obtest::shownCentre(engineView())); }

    static inline std::string failure;
    std::unique_ptr<LibraryViewController> grid;
    std::unique_ptr<GuideViewController> guide;
    std::unique_ptr<WatchViewController> watch;
};

TEST_F(GridWired, AClickedCardPlaysItsChannelOnThePressedCardsConnection) {
    openGrid();
    const auto before = peer().connections("/live/green.ts");
    QTest::mousePress(viewport(), Qt::LeftButton, {}, centre(1));
    ASSERT_TRUE(Prewarm::shared().engine());
    QTest::mouseRelease(viewport(), Qt::LeftButton, {}, centre(1));
    ASSERT_TRUE(watch->player->channel());
    EXPECT_EQ(watch->player->channel()->name, "Green");
    ASSERT_TRUE(until([&] { return shows(kShownGreen); }, 20000)) << shown();
    // The engine the press opened plays: the channel was asked for once.
    EXPECT_EQ(peer().connections("/live/green.ts").first, before.first + 1);
    EXPECT_FALSE(Prewarm::shared().engine());
}

TEST_F(GridWired, APressedCardConnectsAndItsMenuClosesThatConnection) {
    openGrid();
    const auto before = peer().connections("/live/blue.ts");
    QTest::mousePress(viewport(), Qt::LeftButton, {}, centre(2));
    ASSERT_TRUE(until([&] { return peer().connections("/live/blue.ts").first == before.first + 1; }))
        << "the press did not reach the server";
    EXPECT_EQ(peer().connections("/live/blue.ts").second, before.second);
    // Still within the two seconds a held press keeps its engine.
    ASSERT_TRUE(Prewarm::shared().engine());
    QContextMenuEvent menu(QContextMenuEvent::Mouse, centre(2), viewport()->mapToGlobal(centre(2)));
    QCoreApplication::sendEvent(viewport(), &menu);
    EXPECT_FALSE(Prewarm::shared().engine());
    ASSERT_TRUE(until([&] { return peer().connections("/live/blue.ts").second == before.second + 1; }))
        << "the server did not see the connection closed";
    ASSERT_TRUE(until([] { return QApplication::activePopupWidget() != nullptr; }));
    QApplication::activePopupWidget()->close();
    EXPECT_EQ(peer().connections("/live/blue.ts").first, before.first + 1);
}

TEST_F(GridWired, ServedCardsShowTheirPreviewPictures) {
    const std::string setting = Prefs::shared().preview();
    Prefs::shared().setPreview("auto");
    const std::shared_ptr<void> restore(nullptr, [setting](void*) { Prefs::shared().setPreview(setting); });
    PreviewSeam::shared() = PreviewSeam::application();
    // Only pictures grabbed now count.
    PreviewStore::shared().purge();
    openGrid();
    GridView* view = grid->collectionView();
    ASSERT_TRUE(until([&] {
        for (size_t i = 0; i < 3; ++i)
            if (!view->item(i) || !view->item(i)->hasImage) return false;
        return true;
    }, 30000)) << "not every card got its picture";
    const QImage shot = window->grab().toImage();
    const Rgb colours[] = {kShownRed, kShownGreen, kShownBlue};
    for (size_t i = 0; i < 3; ++i) {
        const QRect frame = view->frameOf(i).translated(view->viewport()->mapTo(window.get(), QPoint(0, 0)));
        const int pictureHeight = frame.width() * 9 / 16;
        for (const QPoint at : {QPoint(frame.left() + 20, frame.top() + 20), QPoint(frame.center().x(), frame.top() + pictureHeight / 2)})
            EXPECT_TRUE(obtest::near(shot.pixel(at), colours[i], 12)) << grid->channel(i)->name << " " << obtest::describe(shot.pixel(at));
    }
    // As when the window is hidden: the store grabs for these cards no more.
    grid->setActive(false);
}

TEST_F(GridWired, AGuideClickOnAnEndedCatchUpProgrammeAsksTheServerForItsTimes) {
    loadList();
    const int64_t now = unixSeconds(std::chrono::system_clock::now());
    const int64_t h = 3600;
    const int64_t start = now - 3 * h, stop = now - h;
    loadGuide(xmltv({{"red", start, stop, "Morning"}, {"red", stop, now + h, "Noon"}}), now);
    guide = std::make_unique<GuideViewController>(*library);
    guide->onPlay = [this](const Channel& channel, const std::optional<Programme>& programme) {
        playChannel(channel, guide->channels);
        if (programme) watch->player->startReplay(*programme, channel, std::nullopt);
    };
    hostWithWatch(guide->view());
    guide->setChannels(library->playlist().channels);
    ASSERT_TRUE(until([&] { return guide->scroll()->horizontalScrollBar()->value() > 0; }));
    const size_t asked = peer().replays().size();

    // A click on "Morning" in Red's row, shown 100 points right of the left edge.
    const int64_t at = start + h;
    guide->scroll()->horizontalScrollBar()->setValue(int(guide->x(fromUnixSeconds(at))) - 100);
    QCoreApplication::processEvents();
    const QRect visible = guide->scroll()->visibleRect();
    QTest::mouseClick(guide->grid(), Qt::LeftButton, {},
                      QPoint(int(guide->x(fromUnixSeconds(at))) - visible.left(), 20 - visible.top()));
    ASSERT_TRUE(watch->player->replay().has_value());
    EXPECT_EQ(watch->player->replay()->programme.title, "Morning");
    ASSERT_TRUE(until([&] { return peer().replays().size() > asked; }));
    const auto requests = peer().replays();
    ASSERT_EQ(requests.size(), asked + 1);
    EXPECT_EQ(requests.back().first, "/live/red.ts");
    EXPECT_EQ(requests.back().second, "utc=" + std::to_string(start) + "&utcend=" + std::to_string(stop));
    // What plays is the programme the server answered with, not the live channel.
    ASSERT_TRUE(until([&] {
        for (int minute = 0; minute < 3; ++minute)
            if (shows(obtest::minuteColour(minute))) return true;
        return false;
    }, 20000)) << shown();
}

}  // namespace
}  // namespace ob::viewtest
