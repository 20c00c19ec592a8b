// The watch screen against the real engine and core: channels of solid colours played, zapped
// and seen in the grabbed picture; the keyboard; the bar; seeking a catch-up and the live
// picture, with the peer's log of the times asked for; the detached full-screen window; the
// backdrop's colour; and the side panel's pages.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include <QComboBox>
#include <QHBoxLayout>
#include <QTextEdit>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QLayout>
#include <QScreen>
#include <QScrollBar>
#include <QSlider>
#include <QToolButton>
#include <QWindow>
#include <QPlatformSurfaceEvent>
#include <QPointer>

#include "WatchFixture.h"
#include "bridge/I18n.h"
#include "bridge/Prefs.h"
#include "engine/TSEngine.h"
#include "widgets/MacTheme.h"
#include "platform/media/FrameImage.h"
#include "platform/ui/PipController.h"
#include "previews/PreviewStore.h"
#include "views/AmbientView.h"
#include "platform/gl/VideoView.h"
#include "views/BarViews.h"
#include "views/MacPlayerController.h"
#include "views/PanelRows.h"
#include "views/WatchPanelController.h"
#include "views/WatchViewController.h"

namespace ob {
namespace {

using obtest::eventually;
using obtest::Rgb;
using obtest::WatchWorld;

const Rgb kRed = obtest::kShownRed, kGreen = obtest::kShownGreen, kBlue = obtest::kShownBlue;

// Until the main window hosts them, the two views sit side by side in a window of the test,
// which records the keys that reach it and the Escape handling asked of it.
class HostWindow : public QWidget {
    Q_OBJECT
public:
    std::vector<int> keys;
    int cancels = 0;

public slots:
    void cancelOperation() { ++cancels; }

protected:
    void keyPressEvent(QKeyEvent* event) override { keys.push_back(event->key()); }
};

// A top-level window's native window as it was when watching began. The toolkit re-creates a
// window (a new X window; the old one leaves the screen for a moment) when the first GL view
// appears in one made without GL content, destroying the old surface on the way.
class NativeWindowWatch final : public QObject {
public:
    explicit NativeWindowWatch(QWidget* window) : window_(window), id_(window->winId()), handle_(window->windowHandle()) {
        handle_->installEventFilter(this);
    }
    bool kept() const {
        return destroyed_ == 0 && window_ && handle_ && window_->windowHandle() == handle_.data() && window_->winId() == id_;
    }
    std::string describe() const {
        return "surfaces destroyed " + std::to_string(destroyed_) + ", X window " + std::to_string(id_) + " now " +
               (window_ ? std::to_string(window_->winId()) : std::string("gone"));
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::PlatformSurface &&
            static_cast<QPlatformSurfaceEvent*>(event)->surfaceEventType() == QPlatformSurfaceEvent::SurfaceAboutToBeDestroyed)
            ++destroyed_;
        return QObject::eventFilter(watched, event);
    }

private:
    QPointer<QWidget> window_;
    WId id_;
    QPointer<QWindow> handle_;
    int destroyed_ = 0;
};

// Every test runs with each way of presenting pictures: the GL view, and the painted one a
// software OpenGL driver gets.
// Every shown element of the bar keeps its own room: inside the bar, overlapping no other, the
// times at least their 56 points and read whole, the slider at least 160; the status reads whole
// unless it must give way (and then it alone does).
std::string describeRect(const QRect& r) {
    return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "×" + std::to_string(r.height());
}

void expectBarLaidOut(MacPlayerController& player, const std::string& state, bool statusWhole = true) {
    QApplication::processEvents();
    player.bar()->layout()->activate();
    QWidget* bar = player.bar();
    std::vector<std::pair<std::string, QWidget*>> parts = {
        {"play", player.playButton()},   {"status", player.liveLabel()}, {"elapsed", player.elapsedLabel()},
        {"slider", player.slider()},     {"total", player.totalLabel()}, {"mute", player.muteButton()},
        {"pip", player.pipButton()},     {"full", player.fullButton()}};
    std::vector<std::pair<std::string, QRect>> shown;
    for (auto& [name, part] : parts)
        if (part->isVisibleTo(bar)) shown.emplace_back(name, QRect(part->mapTo(bar, QPoint(0, 0)), part->size()));
    for (size_t i = 0; i < shown.size(); ++i) {
        EXPECT_TRUE(bar->rect().contains(shown[i].second)) << state << ": " << shown[i].first << " outside the bar";
        EXPECT_GT(shown[i].second.width(), 0) << state << ": " << shown[i].first << " has no width";
        for (size_t j = i + 1; j < shown.size(); ++j)
            EXPECT_FALSE(shown[i].second.intersects(shown[j].second))
                << state << ": " << shown[i].first << " overlaps " << shown[j].first << " (" << describeRect(shown[i].second)
                << " and " << describeRect(shown[j].second) << ")";
    }
    if (player.slider()->isVisibleTo(bar)) {
        for (ThemeLabel* time : {player.elapsedLabel(), player.totalLabel()}) {
            EXPECT_GE(time->width(), 56) << state;
            EXPECT_EQ(time->text(), time->fullText()) << state << ": a time is cut";
        }
        EXPECT_GE(player.slider()->width(), 160) << state;
    }
    if (statusWhole) {
        EXPECT_EQ(player.liveLabel()->text(), player.liveLabel()->fullText()) << state << ": the status is cut";
        EXPECT_GE(player.liveLabel()->width(), QFontMetrics(player.liveLabel()->font()).horizontalAdvance(
                                                   player.liveLabel()->fullText()))
            << state;
    }
}

// Notes when the application handles a move of the pointer to a given place on the screen.
class MotionSeen final : public QObject {
public:
    explicit MotionSeen(QPoint global) : global_(global) { qApp->installEventFilter(this); }
    ~MotionSeen() override { qApp->removeEventFilter(this); }
    bool arrived = false;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::MouseMove && static_cast<QMouseEvent*>(event)->globalPosition().toPoint() == global_)
            arrived = true;
        return false;
    }

private:
    QPoint global_;
};

class WatchScreen : public testing::TestWithParam<plat::VideoPresenter> {
protected:
    void SetUp() override {
        plat::setVideoPresenterForTesting(GetParam());
        WatchWorld& world = WatchWorld::get();
        ASSERT_TRUE(world.ready) << world.failure;
        channels = world.channels;
        ASSERT_EQ(channels.size(), 3u);
        Prefs::shared().setAmbient(true);
        host = std::make_unique<HostWindow>();
        watch = std::make_unique<WatchViewController>(*world.library);
        panel = std::make_unique<WatchPanelController>(*world.library, *watch);
        auto* layout = new QHBoxLayout(host.get());
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        layout->addWidget(watch->view(), 1);
        panel->view()->setFixedWidth(280);
        layout->addWidget(panel->view());
        host->setWindowTitle("Orbeline");
        host->resize(1080, 450);
        // As the application's main window is.
        plat::prepareWindowForVideo(host.get());
        host->show();
        host->activateWindow();
        ASSERT_TRUE(eventually([&] { return host->isActiveWindow(); }));
        watch->active = true;
        panel->active = true;
        watch->updateAmbient(false);
    }
    void TearDown() override {
        if (watch) {
            watch->closeVideoWindow();
            watch->player->stop();
            panel.reset();
            watch.reset();
            host.reset();
        }
        plat::setVideoPresenterForTesting(std::nullopt);
    }

    QWidget* engineView() { return watch->player->engine() ? watch->player->engine()->view() : nullptr; }
    bool shows(Rgb colour) { return obtest::near(obtest::shownCentre(engineView()), colour, 6); }
    void playAndSee(size_t index, Rgb colour) {
        watch->play(channels[index], channels);
        ASSERT_TRUE(eventually([&] { return shows(colour); })) << obtest::describe(obtest::shownCentre(engineView()));
    }
    void key(int code, QWidget* to = nullptr) { QTest::keyClick(to ? to : watch->view(), Qt::Key(code)); }
    // The bar heeds the pointer only in the active window, and the window manager may still be
    // handing the focus back from an earlier test's window: the moves wait for it. Qt drops a move
    // to where the pointer already is, and an earlier test may have left it at this very point: a
    // step beside it first makes every call a real move. QTest moves the X server's pointer, and
    // the motion comes back as an X event that a busy machine delivers after QTest's one turn of
    // the event loop: the move returns once the application has handled it. On a loaded machine
    // such a move now and then never came back at all, though the pointer stood at its place (no
    // move event in 15 s, about once in forty runs of a shard beside seven others): the move is
    // made again each second until the application has seen one.
    void moveMouse(QPoint at) {
        EXPECT_TRUE(eventually([&] { return host->isActiveWindow(); }));
        QWidget* target = watch->player->clickView();
        MotionSeen seen(target->mapToGlobal(at));
        for (int attempt = 0; attempt < 15 && !seen.arrived; ++attempt) {
            QTest::mouseMove(target, at + QPoint(1, 1));
            QTest::mouseMove(target, at);
            eventually([&] { return seen.arrived; }, 1000);
        }
        EXPECT_TRUE(seen.arrived) << "the pointer's move did not arrive";
    }

    std::vector<Channel> channels;
    std::unique_ptr<HostWindow> host;
    std::unique_ptr<WatchViewController> watch;
    std::unique_ptr<WatchPanelController> panel;
};

// At the bar's normal width every element keeps its room in every state: live, stopped, a
// catch-up and an on-demand item; a catch-up title too long for the room is cut, and nothing else.
TEST_P(WatchScreen, TheBarKeepsEveryElementsRoomInEveryState) {
    playAndSee(0, kRed);
    MacPlayerController& player = *watch->player;
    moveMouse(QPoint(100, 100));
    ASSERT_TRUE(player.barOn());
    ASSERT_TRUE(player.liveShift().has_value());
    expectBarLaidOut(player, "live");
    key(Qt::Key_Space);
    ASSERT_TRUE(player.stopped);
    expectBarLaidOut(player, "stopped");
    key(Qt::Key_Space);
    ASSERT_TRUE(eventually([&] { return shows(kRed); }));
    moveMouse(QPoint(110, 100));
    ASSERT_TRUE(player.liveShift().has_value());
    const Programme airing = *player.liveShift();
    player.startReplay(airing, channels[0], std::nullopt);
    ASSERT_TRUE(player.replay().has_value());
    moveMouse(QPoint(100, 100));
    EXPECT_EQ(player.liveLabel()->fullText().toStdString(), tr("回看 · {0}", {"Airing"}));
    expectBarLaidOut(player, "catch-up");
    Programme long_ = airing;
    long_.title = std::string(40, 'W') + " the evening's long-running programme with a title of many words";
    player.startReplay(long_, channels[0], std::nullopt);
    moveMouse(QPoint(110, 100));
    expectBarLaidOut(player, "catch-up with a long title", false);
    EXPECT_NE(player.liveLabel()->text(), player.liveLabel()->fullText()) << "the long title is cut";
    EXPECT_GT(player.liveLabel()->width(), 0);
    // A film's two hours: its length reads whole beside the slider.
    Programme film = airing;
    film.stop = film.start + std::chrono::hours(2);
    player.startReplay(film, channels[0], std::nullopt);
    moveMouse(QPoint(100, 100));
    ASSERT_TRUE(eventually([&] { return player.totalLabel()->fullText() == "2:00:00"; }))
        << player.totalLabel()->fullText().toStdString();
    expectBarLaidOut(player, "catch-up of two hours");
    // On demand: a stream with a length, reached from live (a catch-up's own length is no on-demand).
    watch->play(channels[1], channels);
    ASSERT_TRUE(eventually([&] { return shows(kGreen) && !player.replay(); }));
    player.beginOnDemand(channels[1], 15 * 60);
    ASSERT_TRUE(player.replay().has_value());
    moveMouse(QPoint(100, 100));
    EXPECT_EQ(player.liveLabel()->fullText().toStdString(), tr("点播"));
    expectBarLaidOut(player, "on demand");
}

TEST_P(WatchScreen, ZapsBothWaysAndWrapsAtBothEnds) {
    playAndSee(0, kRed);
    key(Qt::Key_Down);
    ASSERT_TRUE(eventually([&] { return shows(kGreen); }));
    EXPECT_EQ(watch->player->channel()->name, "Green");
    key(Qt::Key_Up);
    key(Qt::Key_Up);  // from the first entry to the last
    ASSERT_TRUE(eventually([&] { return shows(kBlue) && watch->player->playingSince() > 0; }));
    key(Qt::Key_Down);  // from the last entry to the first
    ASSERT_TRUE(eventually([&] { return shows(kRed); }));
    EXPECT_EQ(watch->player->channel()->name, "Red");
    // The live channel left behind keeps its last picture as its preview: Blue's is blue.
    const Picture blue = PreviewStore::shared().image(channels[2]);
    ASSERT_NE(blue, nullptr);
    const QImage picture = plat::FrameImage::toImage(*blue);
    EXPECT_TRUE(obtest::near(picture.pixel(picture.width() / 2, picture.height() / 2), kBlue, 8));
}

TEST_P(WatchScreen, ZapFindsAChannelPlayingAnotherLinesAddressAndOneEntryListsReplay) {
    Channel otherLine = channels[1];
    otherLine.url = channels[2].url;  // Green's entry, played through Blue's address
    watch->play(otherLine, channels);
    ASSERT_TRUE(eventually([&] { return shows(kBlue); }));
    key(Qt::Key_Down);
    ASSERT_TRUE(eventually([&] { return shows(kBlue) && watch->player->channel()->url == channels[2].url; }));
    EXPECT_EQ(watch->player->channel()->name, "Blue");
    watch->play(channels[0], {channels[0]});
    ASSERT_TRUE(eventually([&] { return shows(kRed); }));
    key(Qt::Key_Down);
    EXPECT_EQ(watch->player->channel()->name, "Red");
    EXPECT_EQ(watch->list.size(), 1u);
}

TEST_P(WatchScreen, KeysLiveSpaceEscapeAndArrowsReachingTheParent) {
    playAndSee(1, kGreen);
    MacPlayerController& player = *watch->player;
    key(Qt::Key_Space);
    EXPECT_TRUE(player.stopped);
    EXPECT_EQ(player.playSymbol(), "play.fill");
    EXPECT_EQ(player.liveLabel()->fullText().toStdString(), tr("已停止"));
    EXPECT_EQ(player.playButton()->toolTip().toStdString(), tr("继续"));
    key(Qt::Key_Space);
    EXPECT_FALSE(player.stopped);
    EXPECT_EQ(player.playSymbol(), "stop.fill");
    EXPECT_EQ(player.liveLabel()->fullText().toStdString(), "● " + tr("直播"));
    ASSERT_TRUE(eventually([&] { return shows(kGreen); }));
    key(Qt::Key_Escape);
    EXPECT_EQ(host->cancels, 1);
    host->keys.clear();
    key(Qt::Key_Left);
    key(Qt::Key_Right);
    EXPECT_EQ(host->keys, (std::vector<int>{Qt::Key_Left, Qt::Key_Right}));
    // With modifiers the keys mean the same.
    QTest::keyClick(watch->view(), Qt::Key_Down, Qt::ShiftModifier);
    EXPECT_EQ(player.channel()->name, "Blue");
}

TEST_P(WatchScreen, BarComesWithTheMouseHidesAfterRestingAndStaysOverTheBar) {
    playAndSee(0, kRed);
    MacPlayerController& player = *watch->player;
    EXPECT_FALSE(player.barOn());
    moveMouse(QPoint(100, 100));
    ASSERT_TRUE(player.barOn());
    ASSERT_TRUE(eventually([&] { return player.bar()->alpha() > 0.99; }, 2000));
    // Resting: hidden after about 2.5 s, and the cursor with it.
    ASSERT_TRUE(eventually([&] { return !player.barOn(); }, 6000));
    EXPECT_TRUE(player.cursorHidden());
    moveMouse(QPoint(120, 100));
    EXPECT_TRUE(player.barOn());
    EXPECT_FALSE(player.cursorHidden());
    // Over the bar it stays.
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(player.bar(), &enter);
    EXPECT_TRUE(player.overBar());
    QTest::qWait(3200);
    EXPECT_TRUE(player.barOn());
    QEvent leaveBar(QEvent::Leave);
    QApplication::sendEvent(player.bar(), &leaveBar);
    EXPECT_FALSE(player.overBar());
    EXPECT_TRUE(player.barOn());
    // Leaving the picture hides it at once.
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(player.view(), &leave);
    EXPECT_FALSE(player.barOn());
}

TEST_P(WatchScreen, MuteReachesTheRendererAndTheNextChannelStartsMuted) {
    playAndSee(0, kRed);
    MacPlayerController& player = *watch->player;
    player.muteButton()->click();
    EXPECT_TRUE(PlayerController::muted);
    EXPECT_EQ(player.muteSymbol(), "speaker.slash.fill");
    EXPECT_EQ(player.muteButton()->toolTip().toStdString(), tr("取消静音"));
    // The engine applies it on its own queue.
    EXPECT_TRUE(eventually([&] { return TSOutput::shared()->audioRenderer->muted(); }));
    key(Qt::Key_Down);
    ASSERT_TRUE(eventually([&] { return shows(kGreen) && player.playingSince() > 0; }));
    QTest::qWait(100);
    EXPECT_TRUE(TSOutput::shared()->audioRenderer->muted());
    player.muteButton()->click();
    EXPECT_FALSE(PlayerController::muted);
    EXPECT_TRUE(eventually([&] { return !TSOutput::shared()->audioRenderer->muted(); }));
    EXPECT_EQ(player.muteSymbol(), "speaker.wave.2.fill");
}

TEST_P(WatchScreen, LiveShiftBackStartsACatchUpThereAndTheArrowsSeekWithinIt) {
    WatchWorld& world = WatchWorld::get();
    playAndSee(0, kRed);
    MacPlayerController& player = *watch->player;
    moveMouse(QPoint(100, 100));
    ASSERT_TRUE(player.liveShift().has_value());
    EXPECT_EQ(unixSeconds(player.liveShift()->start), world.programmeStart);
    EXPECT_FALSE(player.slider()->isHidden());
    EXPECT_TRUE(player.spacer()->isHidden());
    EXPECT_EQ(player.totalLabel()->fullText().toStdString(), tr("直播"));
    // Within 10 s of live: stays live.
    const size_t askedBefore = world.asked().size();
    player.sliderBegan();
    player.slider()->setValue(player.slider()->maximum() - 5000);
    player.sliderMoved();
    EXPECT_EQ(player.totalLabel()->fullText().toStdString(), tr("直播"));
    player.sliderEnded();
    EXPECT_FALSE(player.replay().has_value());
    EXPECT_EQ(player.slider()->value(), player.slider()->maximum());
    // Back to minute 4 of the programme: a catch-up from there, its colour on screen.
    QTest::qWait(650);
    player.sliderBegan();
    player.slider()->setValue(4 * 60 * 1000 + 20 * 1000);
    player.sliderMoved();
    EXPECT_EQ(player.totalLabel()->fullText().toStdString().front(), '-');
    player.sliderEnded();
    ASSERT_TRUE(player.replay().has_value());
    ASSERT_TRUE(eventually([&] { return shows(obtest::minuteColour(4)); }, 20000))
        << obtest::describe(obtest::shownCentre(engineView()));
    auto asked = world.asked();
    ASSERT_GT(asked.size(), askedBefore);
    EXPECT_NEAR(double(asked.back()), double(world.programmeStart + 260), 1);
    EXPECT_EQ(player.liveLabel()->fullText().toStdString(), tr("回看 · {0}", {"Airing"}));
    EXPECT_EQ(player.playSymbol(), "pause.fill");
    // Right: 10 s on from where the catch-up is at the key (it plays on meanwhile, longer on a
    // loaded machine), asked of the server after the throttle.
    QTest::qWait(650);
    const auto before = player.replayTime();
    ASSERT_TRUE(before.has_value());
    key(Qt::Key_Right);
    ASSERT_TRUE(eventually([&] { return world.asked().size() > asked.size(); }));
    EXPECT_NEAR(double(world.asked().back()), double(unixSeconds(*before) + 10), 2);
    // Space pauses and resumes the catch-up; paused, the timeline stands still.
    key(Qt::Key_Space);
    EXPECT_TRUE(player.replayPaused());
    EXPECT_EQ(player.playSymbol(), "play.fill");
    EXPECT_EQ(player.playButton()->toolTip().toStdString(), tr("继续"));
    EXPECT_FALSE(player.barTimerRunning());
    key(Qt::Key_Space);
    EXPECT_FALSE(player.replayPaused());
    EXPECT_EQ(player.playSymbol(), "pause.fill");
    EXPECT_EQ(player.playButton()->toolTip().toStdString(), tr("暂停"));
}

TEST_P(WatchScreen, ThreeReleasesWithinTheThrottleGiveTheFirstAndTheLast) {
    WatchWorld& world = WatchWorld::get();
    playAndSee(0, kRed);
    MacPlayerController& player = *watch->player;
    player.startReplay(*player.liveProgramme(*player.channel(), std::chrono::system_clock::now()), *player.channel(),
                       fromUnixSeconds(world.programmeStart + 60));
    ASSERT_TRUE(eventually([&] { return shows(obtest::minuteColour(1)); }, 20000));
    QTest::qWait(650);
    const size_t before = world.asked().size();
    for (int minute : {2, 3, 5}) {
        player.sliderBegan();
        player.slider()->setValue(minute * 60 * 1000);
        player.sliderEnded();
    }
    EXPECT_TRUE(player.pendingSeek().has_value());
    ASSERT_TRUE(eventually([&] { return world.asked().size() >= before + 2 && !player.pendingSeek(); }));
    ASSERT_TRUE(eventually([&] { return shows(obtest::minuteColour(5)); }, 20000));
    const auto asked = world.asked();
    ASSERT_EQ(asked.size(), before + 2);
    EXPECT_EQ(asked[before], world.programmeStart + 120);
    EXPECT_EQ(asked[before + 1], world.programmeStart + 300);
    // A seek left waiting is dropped when the channel changes.
    QTest::qWait(650);
    player.seek(100);
    player.seek(200);
    ASSERT_TRUE(player.pendingSeek().has_value());
    watch->zap(+1);
    QTest::qWait(700);
    EXPECT_EQ(world.asked().size(), before + 3);
    EXPECT_FALSE(player.replay().has_value());
}

TEST_P(WatchScreen, DoubleClickDetachesIntoFullScreenAndEscapeBringsItBack) {
    playAndSee(2, kBlue);
    QWidget* video = watch->player->view();
    QTest::mouseDClick(watch->player->clickView(), Qt::LeftButton, {}, QPoint(50, 50));
    ASSERT_NE(watch->videoWindow.data(), nullptr);
    ASSERT_TRUE(eventually([&] { return watch->videoWindow.data() && watch->videoWindow.data()->isFullScreen(); }))
        << (watch->videoWindow ? "state " + std::to_string(int(watch->videoWindow->windowState())) + " visible " +
                                     std::to_string(watch->videoWindow->isVisible())
                               : std::string("closed"));
    EXPECT_EQ(video->window(), watch->videoWindow.data());
    EXPECT_TRUE(eventually([&] { return watch->player->fullSymbol() == "arrow.down.right.and.arrow.up.left"; }))
        << watch->videoWindow->geometry().x() << "," << watch->videoWindow->geometry().y() << " "
        << watch->videoWindow->geometry().width() << "x" << watch->videoWindow->geometry().height() << " screen "
        << (watch->videoWindow->screen() ? watch->videoWindow->screen()->geometry().width() : -1);
    auto* view = qobject_cast<plat::VideoView*>(engineView());
    ASSERT_NE(view, nullptr);
    const auto pts = view->lastShownPts();
    ASSERT_TRUE(eventually([&] { return view->lastShownPts() > pts && shows(kBlue); }));
    key(Qt::Key_Escape, watch->videoWindow.data()->content());
    ASSERT_TRUE(eventually([&] { return watch->videoWindow.isNull(); }));
    EXPECT_EQ(video->window(), host.get());
    EXPECT_EQ(watch->player->fullSymbol(), "arrow.up.left.and.arrow.down.right");
    const auto back = view->lastShownPts();
    ASSERT_TRUE(eventually([&] { return view->lastShownPts() > back && shows(kBlue); }));
}

TEST_P(WatchScreen, DetachedWindowClosedBeforeItsFullScreenLeavesNothingBehind) {
    playAndSee(2, kBlue);
    QWidget* video = watch->player->view();
    watch->toggleVideoWindow();
    ASSERT_FALSE(watch->videoWindow.isNull());
    watch->videoWindow->close();  // before the full-screen request of the next turn runs
    EXPECT_TRUE(watch->videoWindow.isNull());
    EXPECT_EQ(video->window(), host.get());
    QTest::qWait(50);
    EXPECT_EQ(video->window(), host.get());
    ASSERT_TRUE(eventually([&] { return shows(kBlue); }));
    // Not watching, or no window: nothing opens.
    watch->active = false;
    watch->toggleVideoWindow();
    EXPECT_TRUE(watch->videoWindow.isNull());
}

TEST_P(WatchScreen, PictureInPictureButtonWorksUnderXcbAndHidesTheBar) {
    playAndSee(0, kRed);
    MacPlayerController& player = *watch->player;
    ASSERT_TRUE(plat::PipController::isSupported());
    ASSERT_TRUE(eventually([&] { return player.pip() != nullptr; }));
    player.refreshBar();
    EXPECT_TRUE(player.pipButton()->isEnabled());
    moveMouse(QPoint(100, 100));
    ASSERT_TRUE(player.barOn());
    player.pipButton()->click();
    ASSERT_TRUE(eventually([&] { return player.pipActive(); }));
    EXPECT_FALSE(player.barOn());
    player.pip()->stop();
    ASSERT_TRUE(eventually([&] { return !player.pipActive(); }));
    // The window manager hands the focus back from the closed window before the next test.
    EXPECT_TRUE(eventually([&] { return host->isActiveWindow(); }));
}

TEST_P(WatchScreen, FailingChannelsShowTheMessageWhileBarAndPanelStayUsable) {
    WatchWorld& world = WatchWorld::get();
    panel->show(WatchPanelController::Page::guide);
    for (const char* path : {"status/404", "page.html"}) {
        Channel broken = channels[1];
        broken.url = world.url(path);
        watch->play(broken, channels);
        moveMouse(QPoint(100, 100));
        ASSERT_TRUE(eventually([&] { return !watch->player->messageText().empty(); })) << path;
        EXPECT_TRUE(watch->player->barOn()) << path;
        EXPECT_EQ(watch->player->liveLabel()->fullText().toStdString(), "● " + tr("直播"));
        panel->reload();
        key(Qt::Key_Down);
        ASSERT_TRUE(eventually([&] { return shows(kBlue); })) << path;
    }
}

TEST_P(WatchScreen, LeavingWhileABackdropPictureIsMadeLeavesNothingBehind) {
    host->resize(1180, 450);
    ASSERT_TRUE(eventually([&] { return watch->hasMargin(); }));
    playAndSee(0, kRed);
    ASSERT_TRUE(eventually([&] { return !watch->ambientBusy(); }));
    watch->ambient->clearContents();
    watch->renderAmbient();
    EXPECT_TRUE(watch->ambientBusy());
    watch->player->stop();
    panel.reset();
    watch.reset();
    // The picture made for the controller that is gone is dropped on the main thread.
    QTest::qWait(200);
}

TEST_P(WatchScreen, AWindowClosedBeforeItsControllersTakesNeitherThePlayerNorThePanelAlong) {
    playAndSee(1, kGreen);
    QWidget* video = watch->player->view();
    host.reset();  // the window deletes the views it hosts
    EXPECT_EQ(watch->view(), nullptr);
    EXPECT_EQ(panel->view(), nullptr);
    EXPECT_EQ(video->parentWidget(), nullptr);
    panel->reload();
    watch->zap(+1);
    watch->player->stop();
    panel.reset();
    watch.reset();
}

TEST_P(WatchScreen, BackdropFollowsThePictureAndHidesWithoutMargin) {
    host->resize(1180, 450);  // the watch view 900 × 450: 50 points on each side
    ASSERT_TRUE(eventually([&] { return watch->hasMargin(); }));
    playAndSee(0, kRed);
    ASSERT_TRUE(eventually([&] { return watch->ambient->isVisible() && watch->ambient->hasContents(); }));
    const QImage red = watch->ambient->contents();
    EXPECT_TRUE(obtest::near(red.pixel(32, 18), Rgb{226, 0, 0}, 4)) << obtest::describe(red.pixel(32, 18));
    EXPECT_EQ(watch->ambient->lastFadeMs(), 300);
    key(Qt::Key_Up);  // to Blue, the last entry
    ASSERT_TRUE(eventually([&] { return shows(kBlue); }));
    ASSERT_TRUE(eventually([&] { return obtest::near(watch->ambient->contents().pixel(32, 18), Rgb{0, 0, 226}, 4); }));
    EXPECT_EQ(watch->ambient->lastFadeMs(), 1000);
    // The grabbed margin shows the backdrop.
    ASSERT_TRUE(eventually([&] {
        const QImage shot = watch->view()->grab().toImage();
        return obtest::near(shot.pixel(5, shot.height() / 2), Rgb{0, 0, 226}, 4);
    }));
    // An exact 16:9 view has no margin and hides it; the image stays.
    host->resize(1080, 450);  // the watch view exactly 800 × 450
    ASSERT_TRUE(eventually([&] { return !watch->hasMargin(); }));
    EXPECT_FALSE(watch->ambient->isVisible());
    EXPECT_FALSE(watch->ambientTimerRunning());
    EXPECT_TRUE(watch->ambient->hasContents());
    host->resize(1084, 450);  // 4 points wider: the margin is back, and a fresh image with it
    ASSERT_TRUE(eventually([&] { return watch->hasMargin() && watch->ambient->isVisible(); }));
    // Full screen hides it and keeps the image; the setting off clears it.
    watch->fullScreen = true;
    watch->updateAmbient(false);
    EXPECT_FALSE(watch->ambient->isVisible());
    EXPECT_TRUE(watch->ambient->hasContents());
    watch->fullScreen = false;
    watch->updateAmbient(true);
    EXPECT_TRUE(watch->ambient->isVisible());
    Prefs::shared().setAmbient(false);
    ASSERT_TRUE(eventually([&] { return !watch->ambient->hasContents(); }));
    EXPECT_FALSE(watch->ambient->isVisible());
    Prefs::shared().setAmbient(true);
    ASSERT_TRUE(eventually([&] { return watch->ambient->hasContents(); }));
}

TEST_P(WatchScreen, ChannelsPageSelectsThePlayingRowAndAClickPlaysItsChannel) {
    playAndSee(1, kGreen);
    panel->show(WatchPanelController::Page::channels);
    PanelTable* table = panel->table();
    EXPECT_EQ(panel->heading()->fullText().toStdString(), tr("频道"));
    EXPECT_EQ(table->numberOfRows(), 3);
    EXPECT_EQ(table->selectedRow(), 1);
    auto* row = qobject_cast<ChannelRow*>(table->widgetForRow(1));
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->name()->fullText().toStdString(), "Green");
    EXPECT_EQ(row->name()->color(), MacTheme::accent());
    EXPECT_EQ(row->programme()->fullText().toStdString(), tr("暂无节目单"));
    auto* red = qobject_cast<ChannelRow*>(table->widgetForRow(0));
    ASSERT_NE(red, nullptr);
    EXPECT_EQ(red->programme()->fullText().toStdString(), "Airing");
    EXPECT_EQ(red->name()->color(), MacTheme::text());
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->rectOfRow(2).center());
    ASSERT_TRUE(eventually([&] { return shows(kBlue); }));
    EXPECT_EQ(watch->player->channel()->name, "Blue");
    EXPECT_EQ(table->selectedRow(), 2);
    // Refresh requests within one turn of the main queue cost one refresh.
    QTest::qWait(20);
    const int refreshes = panel->visibleRefreshCount();
    panel->scheduleVisibleRefresh();
    panel->scheduleVisibleRefresh();
    panel->scheduleVisibleRefresh();
    ASSERT_TRUE(eventually([&] { return panel->visibleRefreshCount() > refreshes; }));
    QTest::qWait(20);
    EXPECT_EQ(panel->visibleRefreshCount(), refreshes + 1);
    // Scrolling the channels pauses previews until 0.15 s after the last movement.
    table->verticalScrollBar()->setMaximum(100);
    table->verticalScrollBar()->setValue(1);
    EXPECT_TRUE(panel->scrolling());
    ASSERT_TRUE(eventually([&] { return !panel->scrolling(); }, 2000));
}

TEST_P(WatchScreen, GuidePageListsTheDaysHighlightsTheAiringProgrammeAndReplaysOnClick) {
    WatchWorld& world = WatchWorld::get();
    playAndSee(0, kRed);
    panel->show(WatchPanelController::Page::guide);
    EXPECT_EQ(panel->heading()->fullText().toStdString(), tr("节目单"));
    const auto& rows = panel->guideRows();
    ASSERT_FALSE(rows.empty());
    int days = 0;
    for (const GuideRow& row : rows) days += row.isDay();
    // Every listed day has rows: the guide covers all eight.
    EXPECT_EQ(days, 8);
    EXPECT_EQ(panel->dayMenu()->count(), 8);
    EXPECT_EQ(panel->dayMenu()->currentText().toStdString(), tr("今天"));
    EXPECT_TRUE(panel->dayMenu()->isVisible());
    EXPECT_FALSE(panel->emptyNote()->isVisible());
    int airing = -1;
    for (size_t i = 0; i < rows.size(); ++i)
        if (!rows[i].isDay() && unixSeconds(rows[i].programme.start) == world.programmeStart) airing = int(i);
    ASSERT_GE(airing, 0);
    // Revealed with a row above it.
    const QRect rect = panel->table()->rectOfRow(airing);
    EXPECT_GE(rect.top(), 0);
    EXPECT_LE(rect.bottom(), panel->table()->viewport()->height());
    auto* cell = qobject_cast<TwoLineCell*>(panel->table()->widgetForRow(airing));
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->detail()->fullText().toStdString(), tr("直播 · 可从头看"));
    EXPECT_EQ(cell->title()->color(), MacTheme::accent());
    EXPECT_EQ(cell->summary()->text().toStdString(), "Now on the air");
    EXPECT_EQ(rect.height(), 54);
    QTest::mouseClick(panel->table()->viewport(), Qt::LeftButton, {}, rect.center());
    ASSERT_TRUE(watch->player->replay().has_value());
    EXPECT_EQ(unixSeconds(watch->player->replay()->programme.start), world.programmeStart);
    ASSERT_TRUE(eventually([&] { return shows(obtest::minuteColour(0)); }, 20000));
    panel->reload();
    cell = qobject_cast<TwoLineCell*>(panel->table()->widgetForRow(airing));
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->detail()->fullText().toStdString(), tr("回看中"));
    // The description popover: 320 wide, the text's height.
    panel->showDesc(rows[size_t(airing)].programme);
    ASSERT_NE(panel->popover(), nullptr);
    EXPECT_EQ(panel->popover()->width(), 320);
    EXPECT_LT(panel->popover()->height(), 360);
    EXPECT_TRUE(panel->popover()->textView()->toPlainText().contains("Now on\nthe air"));
    panel->popover()->close();
}

TEST_P(WatchScreen, InformationPageShowsTheEnginesFactsAndRedrawsOnlyChangedRows) {
    playAndSee(0, kRed);
    panel->show(WatchPanelController::Page::info);
    EXPECT_EQ(panel->heading()->fullText().toStdString(), tr("播放信息"));
    EXPECT_TRUE(panel->infoTimerRunning());
    ASSERT_TRUE(eventually([&] {
        return !panel->infoRows().empty() && panel->infoRows()[0].second == "320 × 180";
    }));
    const auto rows = panel->infoRows();
    EXPECT_EQ(rows[1].second, "H.264");
    // How pictures are drawn, with the OpenGL driver's name.
    const std::string drawing = GetParam() == plat::VideoPresenter::openGL ? "OpenGL · " : "逐帧缩放 · ";
    EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [&](const auto& row) {
        return row.first == "画面绘制" && row.second.starts_with(drawing) && row.second.size() > drawing.size();
    }));
    // Row views follow the rows; an unchanged information leaves them alone.
    auto* first = qobject_cast<TwoLineCell*>(panel->table()->widgetForRow(0));
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->mono());
    EXPECT_EQ(first->detail()->fullText().toStdString(), "320 × 180");
    const int configured = first->configureCount();
    panel->refreshInfo(false);
    EXPECT_EQ(first->configureCount(), configured);
    panel->show(WatchPanelController::Page::channels);
    EXPECT_FALSE(panel->infoTimerRunning());
}

// The page's update each second leaves the engine's thread to build the information: with that
// thread busy the ask returns at once, and the answer comes once it is free.
TEST_P(WatchScreen, InformationPageUpdatesWithoutWaitingForTheEnginesThread) {
    playAndSee(0, kRed);
    panel->show(WatchPanelController::Page::info);
    ASSERT_NE(dynamic_cast<TSEngine*>(watch->player->engine().get()), nullptr);
    // Holds the engine's thread until released, ten seconds at most; released on every way out.
    struct Hold {
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::shared_ptr<std::atomic<bool>> held = std::make_shared<std::atomic<bool>>(false);
        std::shared_ptr<std::atomic<bool>> ranOut = std::make_shared<std::atomic<bool>>(false);
        bool open = false;
        void letGo() {
            if (!open) release.set_value();
            open = true;
        }
        ~Hold() { letGo(); }
    } hold;
    TSEngine::sharedQueue().async([released = hold.released, held = hold.held, ranOut = hold.ranOut] {
        *held = true;
        if (released.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) *ranOut = true;
    });
    ASSERT_TRUE(eventually([&] { return hold.held->load(); }));
    panel->askInfo();
    EXPECT_FALSE(hold.ranOut->load());
    EXPECT_TRUE(panel->infoAsked());
    hold.letGo();
    EXPECT_TRUE(eventually([&] { return !panel->infoAsked(); }));
    EXPECT_FALSE(panel->infoRows().empty());
}

// The watch screen's window, the detached full-screen window and picture in picture each keep
// their native window from the moment they show until their pictures play.
TEST_P(WatchScreen, WindowsKeepTheirNativeWindowAsPicturesStart) {
    NativeWindowWatch hostWindow(host.get());
    playAndSee(2, kBlue);
    auto* view = qobject_cast<plat::VideoView*>(engineView());
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->presenter(), GetParam());
    const auto shown = view->lastShownPts();
    ASSERT_TRUE(eventually([&] { return view->lastShownPts() > shown; }));
    EXPECT_TRUE(hostWindow.kept()) << hostWindow.describe();

    watch->toggleVideoWindow();
    ASSERT_FALSE(watch->videoWindow.isNull());
    NativeWindowWatch detached(watch->videoWindow.data());
    ASSERT_TRUE(eventually([&] { return watch->videoWindow && watch->videoWindow->isFullScreen(); }));
    const auto inWindow = view->lastShownPts();
    ASSERT_TRUE(eventually([&] { return view->lastShownPts() > inWindow && shows(kBlue); }));
    EXPECT_TRUE(detached.kept()) << detached.describe();
    watch->closeVideoWindow();
    ASSERT_TRUE(eventually([&] { return watch->videoWindow.isNull(); }));
    const auto back = view->lastShownPts();
    ASSERT_TRUE(eventually([&] { return view->lastShownPts() > back; }));
    EXPECT_TRUE(hostWindow.kept()) << hostWindow.describe();

    MacPlayerController& player = *watch->player;
    ASSERT_TRUE(eventually([&] { return player.pip() != nullptr; }));
    player.pip()->start();
    ASSERT_TRUE(player.pip()->window());
    NativeWindowWatch pipWindow(player.pip()->window());
    auto* pipView = player.pip()->window()->findChild<plat::VideoView*>();
    ASSERT_NE(pipView, nullptr);
    ASSERT_TRUE(eventually([&] { return pipView->lastShownPts() >= 0; }));
    const auto inPip = pipView->lastShownPts();
    ASSERT_TRUE(eventually([&] { return pipView->lastShownPts() > inPip; }));
    // The small window shows the channel's own picture, not black.
    EXPECT_TRUE(eventually([&] { return obtest::near(obtest::shownCentre(pipView), kBlue, 6); }))
        << obtest::describe(obtest::shownCentre(pipView));
    EXPECT_TRUE(pipWindow.kept()) << pipWindow.describe();
    player.pip()->stop();
    ASSERT_TRUE(eventually([&] { return !player.pipActive(); }));
    EXPECT_TRUE(hostWindow.kept()) << hostWindow.describe();
    EXPECT_TRUE(eventually([&] { return host->isActiveWindow(); }));
}

INSTANTIATE_TEST_SUITE_P(Presenters, WatchScreen, testing::Values(plat::VideoPresenter::openGL, plat::VideoPresenter::raster),
                         [](const testing::TestParamInfo<plat::VideoPresenter>& info) {
                             return info.param == plat::VideoPresenter::openGL ? "OpenGL" : "Raster";
                         });

}  // namespace
}  // namespace ob

#include "watch_screen_test.moc"
