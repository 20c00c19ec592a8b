/*
 * Builds and drives a floating control bar over the bottom of a player view. It adds to
 * PlayerController a play/stop/pause button, a status label, a seek timeline, and mute, picture in
 * picture and full screen buttons. Mouse events reach noteMouseMove through the event filter,
 * which shows the bar and arms a hide that autoHideFired reschedules until the mouse has rested.
 * The base class's hooks and the bar's 1 s timer call refreshBar and refreshTimeline, which redraw
 * from replay(), stopped and liveShift_. Slider releases and skips go through seek, which holds
 * back seeks closer than 0.6 s and checks that the held one still fits before running it.
 */
#include "views/MacPlayerController.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QTimer>
#include <QToolButton>
#include <QWindow>

#include <cmath>

#include "bridge/Core.h"
#include "bridge/I18n.h"
#include "platform/exec/MainQueue.h"
#include "platform/ui/PipController.h"
#include "player/PlayerFormat.h"
#include "widgets/MacTheme.h"
#include "views/BarViews.h"
#include "views/Symbols.h"
#include "views/WatchClock.h"
#include "views/WatchLayout.h"

namespace ob {

namespace {

// Seconds of mouse rest before the bar hides. The rest threshold sits 0.1 s below it, so a hide
// armed at the last move still hides the bar if it fires a little early, instead of rescheduling a
// near-zero wait.
constexpr double kHideAfter = 2.5;
constexpr double kRestThreshold = 2.4;
// Minimum seconds between two seeks' restarts.
constexpr double kSeekGap = 0.6;
// How close to the end of the live span, in seconds, a target still counts as live.
constexpr double kLiveEdge = 10;

QString qt(const std::string& text) { return QString::fromStdString(text); }

// Gives a bar button its borderless look, icon, tooltip and accessible name. NoFocus keeps a click
// from taking keyboard focus.
void styleSymbolButton(QToolButton* button, const char* symbol, const std::string& title) {
    button->setAutoRaise(true);
    button->setFocusPolicy(Qt::NoFocus);
    button->setIcon(symbolIcon(symbol));
    button->setIconSize(QSize(14, 14));
    button->setToolTip(MacTheme::tooltipText(title));
    button->setAccessibleName(qt(title));
    button->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"));
}

// shown caches the symbol name on display, so the icon is rebuilt only when the symbol actually
// changes.
void setSymbol(QToolButton* button, std::string& shown, const char* symbol) {
    if (shown == symbol) return;
    shown = symbol;
    button->setIcon(symbolIcon(symbol));
}

// The window is on screen, and the view is not hidden.
bool visibleOnScreen(const QWidget* view) {
    const QWidget* window = view->window();
    if (!window || !window->isVisible() || (window->windowState() & Qt::WindowMinimized)) return false;
    const QWindow* handle = window->windowHandle();
    return handle && handle->isExposed() && view->isVisible();
}

}  // namespace

// The whole bar is built here, so every widget pointer is set once construction ends.
MacPlayerController::MacPlayerController(const plat::Clock& clock) : PlayerController(clock) { buildBar(); }

// Cancels queued hide and seek work. Their callbacks also check a QPointer, so neither can touch a
// destroyed controller.
MacPlayerController::~MacPlayerController() {
    hideWork_.cancel();
    seekWork_.cancel();
}

// ---- Building the bar ----

void MacPlayerController::buildBar() {
    QWidget* root = view();
    root->setMouseTracking(true);
    // The picture and its overlays never take the mouse; the click view above them gets every
    // click that does not land on the bar.
    for (QWidget* overlay : {curtain(), still(), held(), shade(), messageBox(), captionBox(), captionImage()})
        if (overlay) overlay->setAttribute(Qt::WA_TransparentForMouseEvents);
    // The click view covers the whole view under the bar and catches double clicks. Its callback
    // goes through a QPointer, so a double click after destruction does nothing.
    clickView_ = new ClickView(root);
    clickView_->setGeometry(root->rect());
    QPointer<MacPlayerController> self(this);
    clickView_->onDoubleClick = [self] {
        if (self && self->onDoubleClick) self->onDoubleClick();
    };
    bar_ = new BarPlate(root);
    clickView_->passThrough = bar_;
    bar_->setMouseTracking(true);

    playButton_ = new QToolButton(bar_);
    muteButton_ = new QToolButton(bar_);
    pipButton_ = new QToolButton(bar_);
    fullButton_ = new QToolButton(bar_);
    // The buttons start in the live-playing state. The symbol caches set below must match these
    // icons, or setSymbol's skip would keep a wrong icon.
    styleSymbolButton(playButton_, "stop.fill", ob::tr("停止"));
    styleSymbolButton(muteButton_, "speaker.wave.2.fill", ob::tr("静音"));
    styleSymbolButton(pipButton_, "pip.enter", ob::tr("画中画"));
    styleSymbolButton(fullButton_, "arrow.up.left.and.arrow.down.right", ob::tr("全屏"));
    playSymbol_ = "stop.fill";
    muteSymbol_ = "speaker.wave.2.fill";
    fullSymbol_ = "arrow.up.left.and.arrow.down.right";
    connect(playButton_, &QToolButton::clicked, this, [this] { togglePlay(); });
    connect(muteButton_, &QToolButton::clicked, this, [this] { toggleMute(); });
    connect(pipButton_, &QToolButton::clicked, this, [this] { enterPiP(); });
    connect(fullButton_, &QToolButton::clicked, this, [this] { toggleFullScreen(); });

    const ThemeColor white = ThemeColor::fixed(0xFFFFFF);
    liveLabel_ = makeLabel(MacTheme::systemFont(12, QFont::Medium), white, bar_);
    // The status asks for its whole text and is the first to give way when the bar is short (it
    // alone may shrink below what it asks for; elided then, never overlapped).
    liveLabel_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    liveLabel_->setMinimumWidth(0);
    elapsedLabel_ = makeLabel(MacTheme::monospacedDigitFont(12, QFont::Medium), white, bar_);
    totalLabel_ = makeLabel(MacTheme::monospacedDigitFont(12, QFont::Medium), white, bar_);
    elapsedLabel_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // The times keep their 56 each, or what a clock past the hour needs in the desktop's font
    // ("-0:00:00" of a two-hour replay was cut there): a label that lets the layout ignore its
    // width is given none, and drawn at its fixed width over the slider and the buttons.
    const int clockWidth =
        std::max(56, QFontMetrics(elapsedLabel_->font()).horizontalAdvance(QStringLiteral("-0:00:00")) + 2);
    for (ThemeLabel* time : {elapsedLabel_, totalLabel_}) {
        time->setFixedWidth(clockWidth);
        time->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    }

    slider_ = new SeekSlider(bar_);
    // Placeholder range; setSliderSeconds replaces it with milliseconds whenever the timeline
    // updates.
    slider_->setRange(0, 1000);
    slider_->setValue(0);
    slider_->setAccessibleName(qt(ob::tr("播放进度")));
    slider_->setMinimumWidth(160);
    slider_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Press and release of the slider mark a drag. While dragging_ is set, timeline updates leave
    // the thumb where the user holds it.
    slider_->onBegin = [self] {
        if (self) self->sliderBegan();
    };
    slider_->onEnd = [self] {
        if (self) self->sliderEnded();
    };
    // moved fires while the thumb is dragged. Changes made in code are kept quiet by
    // setSliderSeconds' signal blocker.
    connect(slider_, &SeekSlider::moved, this, [this] { sliderMoved(); });

    // The timeline's three controls sit 6 apart; the bar's items 14 apart.
    timelineBox_ = new QWidget(bar_);
    auto* timeline = new QHBoxLayout(timelineBox_);
    timeline->setContentsMargins(0, 0, 0, 0);
    timeline->setSpacing(6);
    timeline->addWidget(elapsedLabel_);
    timeline->addWidget(slider_, 1);
    timeline->addWidget(totalLabel_);
    timelineBox_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // The spacer takes the timeline's place when there is no timeline, which keeps the right-hand
    // buttons at the bar's right edge.
    spacer_ = new QWidget(bar_);
    spacer_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* stack = new QHBoxLayout(bar_);
    stack->setContentsMargins(14, 0, 14, 0);
    stack->setSpacing(14);
    stack->addWidget(playButton_);
    stack->addWidget(liveLabel_, 0);
    stack->addWidget(timelineBox_, 1);
    stack->addWidget(spacer_, 1);
    stack->addWidget(muteButton_);
    stack->addWidget(pipButton_);
    stack->addWidget(fullButton_);
    // The timeline starts hidden; refreshTimeline shows it only for a replay or a live shift.
    elapsedLabel_->hide();
    slider_->hide();
    totalLabel_->hide();
    timelineBox_->hide();

    root->installEventFilter(this);
    clickView_->installEventFilter(this);
    bar_->installEventFilter(this);
    // Children are found once, here. A widget added to the bar later gets neither mouse tracking
    // nor this filter.
    for (QWidget* child : bar_->findChildren<QWidget*>()) {
        child->setMouseTracking(true);
        child->installEventFilter(this);
    }
    // Laid out and drawn once at the start. After that, the event filter and the state hooks keep
    // them current.
    layoutBar();
    refreshBar();
}

void MacPlayerController::layoutBar() {
    const QRect area = view()->rect();
    clickView_->setGeometry(area);
    // The bar is inset 16 at the sides and 14 from the bottom, and is 40 tall. In an 800×450 view
    // it sits at (16, 396) with size 768×40, and its width never goes negative. Raising both last
    // keeps them above the picture's overlays.
    bar_->setGeometry(16, area.height() - 14 - 40, std::max(0, area.width() - 32), 40);
    clickView_->raise();
    bar_->raise();
}

// Only the active window's player reacts to the mouse, so hovering over an inactive window leaves
// its bar as it is.
bool MacPlayerController::heeded() const {
    const QWidget* window = view()->window();
    return window && window->isActiveWindow();
}

bool MacPlayerController::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    // Resizes, layout requests and new children trigger a relayout, so the click view and bar keep
    // the view's size and stay on top of any newly added child.
    if (watched == view()) {
        if (type == QEvent::Resize || type == QEvent::LayoutRequest || type == QEvent::ChildAdded) layoutBar();
        if (type == QEvent::Enter && heeded()) noteMouseMove();
        // Leaving the view hides the bar at once, except mid-drag, when the thumb may be pulled
        // outside the view.
        if (type == QEvent::Leave && heeded() && !dragging_) setBarVisible(false);
    } else if (watched == bar_) {
        // While the pointer is over the bar, overBar_ holds off the auto hide; leaving the bar
        // restarts the rest count.
        if (type == QEvent::Enter && heeded()) {
            overBar_ = true;
            noteMouseMove();
        }
        if (type == QEvent::Leave && heeded()) {
            overBar_ = false;
            noteMouseMove();
        }
    } else if (type == QEvent::MouseMove && heeded()) {
        noteMouseMove();
    }
    // Events are never consumed here, so the base class still sees every one.
    return PlayerController::eventFilter(watched, event);
}

bool MacPlayerController::cursorHidden() const {
    // WA_SetCursor separates an explicitly set cursor from an inherited one, so the blank shape
    // counts only when hideCursor set it.
    return clickView_->testAttribute(Qt::WA_SetCursor) && clickView_->cursor().shape() == Qt::BlankCursor;
}

void MacPlayerController::hideCursor() { clickView_->setCursor(Qt::BlankCursor); }

// ---- Showing and hiding ----

void MacPlayerController::noteMouseMove() {
    // Each move restarts the rest count and shows the bar. A hide is armed only when none is
    // waiting, so a stream of moves does not pile up queued hides.
    lastMove_ = clock().uptime();
    if (cursorHidden()) clickView_->unsetCursor();
    setBarVisible(true);
    if (hideWork_.isCancelled()) scheduleHide(kHideAfter);
}

void MacPlayerController::scheduleHide(double after) {
    QPointer<MacPlayerController> self(this);
    // Replaces hideWork_ with the newly queued call; the QPointer drops the call if the controller
    // is gone.
    hideWork_ = plat::MainQueue::after(after, [self] {
        if (self) self->autoHideFired();
    });
}

// Hides only after kRestThreshold seconds without a move, otherwise waits out the rest of
// kHideAfter. Example: the hide is armed at t=10 and fires at 12.5, but the mouse moved at 11, so
// rested is 1.5. It waits 1.0 more and hides at 13.5. Over the bar or mid-drag it returns without
// rescheduling.
void MacPlayerController::autoHideFired() {
    hideWork_ = {};
    if (overBar_ || dragging_) return;
    const double rested = clock().uptime() - lastMove_;
    if (rested >= kRestThreshold) setBarVisible(false);
    else scheduleHide(kHideAfter - rested);
}

// Showing the bar during live play first recomputes the live shift, since the programme may have
// changed while the bar was hidden. refreshTimeline then starts or stops the 1 s timer to match
// barOn_. Hiding also blanks the cursor.
void MacPlayerController::setBarVisible(bool visible) {
    if (visible == barOn_) return;
    barOn_ = visible;
    if (visible && !replay()) refreshLiveShift();
    refreshTimeline();
    bar_->fadeTo(visible ? 1 : 0);
    if (!visible) hideCursor();
}

// Base-class hook: hides like setBarVisible(false), but skips the live-shift lookup.
void MacPlayerController::hideBar() {
    if (!barOn_) return;
    barOn_ = false;
    refreshTimeline();
    bar_->fadeTo(0);
    hideCursor();
}

// ---- Redrawing ----

bool MacPlayerController::isPaused() const { return replay() ? replayPaused() : stopped; }

void MacPlayerController::refreshBar() {
    // In live mode paused means stopped, since live play can only stop.
    const bool paused = isPaused();
    const bool catchup = replay().has_value();
    // Paused shows play, a playing replay shows pause, and playing live shows stop. The tooltip
    // follows the same three cases.
    setSymbol(playButton_, playSymbol_, paused ? "play.fill" : catchup ? "pause.fill" : "stop.fill");
    playButton_->setToolTip(qt(paused ? ob::tr("继续") : catchup ? ob::tr("暂停") : ob::tr("停止")));
    setSymbol(muteButton_, muteSymbol_, PlayerController::muted ? "speaker.slash.fill" : "speaker.wave.2.fill");
    muteButton_->setToolTip(qt(PlayerController::muted ? ob::tr("取消静音") : ob::tr("静音")));
    // The status picks one of four texts: live stopped, live playing, an on-demand replay, or a
    // catch-up replay that carries the programme title.
    std::string label;
    if (!catchup) label = stopped ? ob::tr("已停止") : "● " + ob::tr("直播");
    else if (replay()->ondemand) label = ob::tr("点播");
    else label = ob::tr("回看 · {0}", {replay()->programme.title});
    liveLabel_->setFullText(MacTheme::plainLine(label));
    liveLabel_->setToolTip(MacTheme::tooltipText(label));
    // Picture in picture is offered only when a pip controller exists and the platform supports
    // it.
    pipButton_->setEnabled(pip() != nullptr && plat::PipController::isSupported());
    refreshTimeline();
}

// Stopped by the program (another channel plays in the window), picture in picture ends as the
// platform's own controller ends it: through the restore of the window, so its end is not taken
// for the user closing it, which would stop the new channel and leave watch mode.
void MacPlayerController::stopPictureInPicture() {
    if (pip() && pip()->isActive()) pip()->restore();
}

void MacPlayerController::setFullScreenLook(bool fullScreen) {
    // Only changes the button's look; the window's real state is changed by toggleFullScreen.
    fullScreenLook_ = fullScreen;
    const std::string title = fullScreen ? ob::tr("退出全屏") : ob::tr("全屏");
    setSymbol(fullButton_, fullSymbol_, fullScreen ? "arrow.down.right.and.arrow.up.left" : "arrow.up.left.and.arrow.down.right");
    fullButton_->setToolTip(MacTheme::tooltipText(title));
    fullButton_->setAccessibleName(qt(title));
}

// ---- Actions ----

void MacPlayerController::togglePlay() {
    // In live mode, a stopped player restarts the current channel (nothing happens without a
    // channel) and a playing one stops; in a replay it toggles pause. stopped is set after stop(),
    // so the overridden stop runs first.
    if (!replay()) {
        if (stopped) {
            if (channel()) {
                stopped = false;
                // Copied so that play receives a value of its own rather than a reference into the
                // controller's current channel.
                const Channel again = *channel();
                PlayerController::play(again);
                refreshBar();
            }
        } else {
            stop();
            stopped = true;
        }
    } else {
        togglePause();
    }
    refreshBar();
}

void MacPlayerController::toggleMute() {
    // The muted flag flips even without an engine; when an engine exists it gets the new value at
    // once.
    PlayerController::muted = !PlayerController::muted;
    if (engine()) engine()->setMuted(PlayerController::muted);
    refreshBar();
}

void MacPlayerController::enterPiP() {
    if (pip() && plat::PipController::isSupported()) pip()->start();
}

void MacPlayerController::toggleFullScreen() {
    QWidget* window = view()->window();
    // Nothing to do when the view is its own top-level window.
    if (!window || window == view()) return;
    if (window->isFullScreen()) window->showNormal();
    else window->showFullScreen();
}

// ---- Hooks ----

void MacPlayerController::stop() {
    // Queued seeks and the live shift are dropped before the base stop, so a held seek cannot
    // restart play after stopping.
    seekWork_.cancel();
    pendingSeek_.reset();
    liveShift_.reset();
    PlayerController::stop();
}

void MacPlayerController::play(const Channel& channel) {
    // Cleared before the base play, so refreshBar and any hook that play triggers see a playing
    // state.
    stopped = false;
    PlayerController::play(channel);
    refreshBar();
}

void MacPlayerController::timelineChanged() {
    // In live mode the shift is recomputed only while the bar shows. While the bar is hidden the
    // shift is dropped, and setBarVisible looks it up again when the bar returns.
    if (!replay() && (liveShift_ || barOn_)) {
        liveShift_.reset();
        if (barOn_) refreshLiveShift();
    }
    refreshBar();
    if (onStateChange) onStateChange();
}

void MacPlayerController::stateChanged() {
    // A replay draws its timeline from its own programme, so a leftover live shift would be stale.
    if (replay()) liveShift_.reset();
    refreshBar();
    if (onStateChange) onStateChange();
}

void MacPlayerController::pipRestore() {
    if (onRestoreFromPiP) onRestoreFromPiP();
}

void MacPlayerController::pipClosed(bool restoring) {
    // While the window is being restored, the end of picture in picture is not reported as a user
    // close.
    if (!restoring && onPiPClosed) onPiPClosed();
}

// ---- Timeline ----

std::optional<Programme> MacPlayerController::liveProgramme(const Channel& channel, TimePoint now) const {
    // A gap programme for the channel wins. Otherwise it takes the first programme around now (a
    // one-second window) that allows catch-up and began more than 30 s ago. A programme that began
    // 20 s ago gives no live timeline.
    if (auto gap = Core::gapProgramme(channel)) return gap;
    for (const Programme& programme : Core::programmes(channel.id, now, addSeconds(now, 1)))
        if (programme.catchup != Programme::Catchup::none && secondsBetween(programme.start, now) > 30) return programme;
    return std::nullopt;
}

bool MacPlayerController::refreshLiveShift() {
    // Only live play that isn't stopped and has a channel gets a shift; any other state clears it.
    if (!replay() && !stopped && channel()) liveShift_ = liveProgramme(*channel(), watchNow());
    else liveShift_.reset();
    return liveShift_.has_value();
}

bool MacPlayerController::barTimerRunning() const { return barTimer_ && barTimer_->isActive(); }

void MacPlayerController::refreshTimeline() {
    // When show equals isHidden, the widgets' visibility disagrees with show. They are toggled
    // only then, with the spacer always set to the opposite.
    const bool show = replay().has_value() || liveShift_.has_value();
    if (show == slider_->isHidden()) {
        elapsedLabel_->setVisible(show);
        slider_->setVisible(show);
        totalLabel_->setVisible(show);
        timelineBox_->setVisible(show);
        spacer_->setVisible(!show);
    }
    if (show) {
        updateTimeline();
        // The 1 s timer runs only while the timeline shows, the bar is on and play isn't paused;
        // every other path stops and deletes it. deleteLater matters because barTick reaches this
        // code from the timer's own timeout.
        if (barOn_ && !replayPaused()) {
            if (!barTimer_) {
                barTimer_ = new QTimer(this);
                barTimer_->setInterval(1000);
                barTimer_->setTimerType(Qt::CoarseTimer);
                QPointer<MacPlayerController> self(this);
                connect(barTimer_, &QTimer::timeout, this, [self] {
                    if (self) self->barTick();
                });
                barTimer_->start();
            }
            return;
        }
    }
    if (barTimer_) {
        barTimer_->stop();
        barTimer_->deleteLater();
        barTimer_ = nullptr;
    }
}

void MacPlayerController::barTick() {
    // While the window is hidden, minimized or not exposed, the bar is marked off without the
    // usual hide path, and refreshTimeline then stops the timer.
    if (visibleOnScreen(view())) {
        updateTimeline();
        return;
    }
    barOn_ = false;
    bar_->fadeTo(0, false);
    refreshTimeline();
}

// The slider counts milliseconds; the timeline works in seconds.
void MacPlayerController::setSliderSeconds(double maximum, std::optional<double> value) {
    // Signals are blocked so that range and value changes don't emit moved and rewrite the labels
    // as if dragged. Lengths below 1 s become 1 s, so a zero-length programme still gets a 1000 ms
    // range. 90.5 s of 3600 becomes 90500 of 3600000.
    const QSignalBlocker quiet(slider_);
    slider_->setMaximum(int(std::llround(std::max(maximum, 1.0) * 1000)));
    if (value) slider_->setValue(int(std::llround(*value * 1000)));
}

double MacPlayerController::sliderSeconds() const { return slider_->value() / 1000.0; }
double MacPlayerController::sliderMaximumSeconds() const { return slider_->maximum() / 1000.0; }

void MacPlayerController::updateTimeline() {
    if (!replay()) {
        updateLiveTimeline();
        return;
    }
    // In a replay the range is always set, even mid-drag, but the thumb and the elapsed text are
    // set only when no drag or queued seek owns them. A programme 20:00–21:00 replaying at
    // 20:15:30 gives length 3600 and position 930, so the value is 930000.
    const Programme& programme = replay()->programme;
    const double length = secondsBetween(programme.start, programme.stop);
    setSliderSeconds(length, std::nullopt);
    totalLabel_->setFullText(qt(formatClock(length)));
    if (dragging_ || pendingSeek_) return;
    // Before the engine reports a time, the replay's from point is used.
    const TimePoint at = replayTime().value_or(replay()->from);
    const double position = secondsBetween(programme.start, at);
    setSliderSeconds(length, position);
    elapsedLabel_->setFullText(qt(formatClock(position)));
}

void MacPlayerController::updateLiveTimeline() {
    if (!liveShift_) return;
    const TimePoint now = watchNow();
    // Once now passes the shown programme's end, the next programme is looked up. With none,
    // refreshTimeline hides the timeline; its own call back into here returns at once because
    // liveShift_ is then empty.
    if (!dragging_ && !pendingSeek_ && now >= liveShift_->stop) {
        if (!refreshLiveShift()) {
            refreshTimeline();
            return;
        }
    }
    // Live: the span runs from the programme's start to now, capped at its stop, and the thumb
    // sits at its right end. For a programme that started at 20:00, at 20:42 the span is 2520 s
    // and the value 2520000.
    const TimePoint end = std::min(liveShift_->stop, now);
    const double span = secondsBetween(liveShift_->start, end);
    setSliderSeconds(span, std::nullopt);
    if (dragging_ || pendingSeek_) return;
    setSliderSeconds(span, sliderMaximumSeconds());
    elapsedLabel_->setFullText(qt(formatClock(span)));
    totalLabel_->setFullText(qt(ob::tr("直播")));
}

void MacPlayerController::sliderBegan() {
    // A queued seek's timer is cancelled while dragging; the release decides the seek.
    dragging_ = true;
    seekWork_.cancel();
}

void MacPlayerController::sliderMoved() {
    // The elapsed label tracks the thumb. In live mode the right label shows the live text within
    // kLiveEdge of the end, and otherwise the time left, shown as formatClock of it after a minus
    // sign.
    elapsedLabel_->setFullText(qt(formatClock(sliderSeconds())));
    if (replay() || !liveShift_) return;
    const double remaining = sliderMaximumSeconds() - sliderSeconds();
    totalLabel_->setFullText(qt(remaining <= kLiveEdge ? ob::tr("直播") : "-" + formatClock(remaining)));
}

void MacPlayerController::sliderEnded() {
    dragging_ = false;
    // The release seeks and then counts as a mouse move, which restarts the rest count for the
    // auto hide.
    seek(sliderSeconds());
    noteMouseMove();
}

std::optional<Programme> MacPlayerController::currentProgramme() const {
    // The programme the timeline currently shows: the replay's, the live shift, or none.
    if (replay()) return replay()->programme;
    return liveShift_;
}

void MacPlayerController::seek(double value) {
    seekWork_.cancel();
    // Runs at once if nothing is queued and the last restart finished at least 0.6 s ago.
    // Otherwise the newest value replaces any queued one and waits 0.6 s. Example: last seek at
    // 5.0 and a release at 5.3 is queued and runs at 5.9; a release at 5.7 runs at once.
    if (!pendingSeek_ && clock().uptime() - lastSeek_ >= kSeekGap) {
        seekNow(value);
        return;
    }
    // Channel, programme and mode are captured so that firePendingSeek can drop the seek if any of
    // them changed in the meantime.
    pendingSeek_ = PendingSeek{value, channel(), currentProgramme(), !replay()};
    QPointer<MacPlayerController> self(this);
    seekWork_ = plat::MainQueue::after(kSeekGap, [self] {
        if (self) self->firePendingSeek();
    });
}

void MacPlayerController::seekNow(double value) {
    // A replay value is seconds from the programme's start; live values go through seekLive.
    if (replay()) seekReplay(addSeconds(replay()->programme.start, value));
    else seekLive(value);
    // The gap runs from when this seek's restart is done: on a busy machine the restart itself
    // can take longer than the gap, and releases queued meanwhile would each restart again.
    lastSeek_ = clock().uptime();
}

// Targets within kLiveEdge seconds of the live end stay live and only redraw. With a span from
// 20:00 to now at 20:30, a target after 20:29:50 keeps live play, while an earlier one starts a
// replay of the programme at the target.
void MacPlayerController::seekLive(double value) {
    if (!liveShift_ || !channel()) return;
    const TimePoint target = addSeconds(liveShift_->start, value);
    const TimePoint end = std::min(liveShift_->stop, watchNow());
    if (target >= addSeconds(end, -kLiveEdge)) {
        updateLiveTimeline();
        return;
    }
    const Programme span = *liveShift_;
    const Channel playing = *channel();
    startReplay(span, playing, target);
}

void MacPlayerController::firePendingSeek() {
    if (!pendingSeek_) return;
    const PendingSeek pending = *pendingSeek_;
    pendingSeek_.reset();
    const bool sameChannel = pending.channel == channel();
    const bool sameMode = pending.live == !replay().has_value();
    const bool sameProgramme = pending.programme == currentProgramme();
    if (sameChannel && sameMode && sameProgramme) seekNow(pending.value);
    else refreshTimeline();
}

bool MacPlayerController::skip(double seconds) {
    // Only replays skip; in live mode it does nothing and returns false.
    if (!replay()) return false;
    const Programme programme = replay()->programme;
    TimePoint base;
    // While a seek into this same replay is queued, the next skip counts from its value instead of
    // the older play position, so quick skips add up. For example, a queued 620 s makes 620 the
    // base.
    if (pendingSeek_ && !pendingSeek_->live && pendingSeek_->programme == programme)
        base = addSeconds(programme.start, pendingSeek_->value);
    else
        base = replayTime().value_or(replay()->from);
    const TimePoint target = skipTarget(base, seconds, programme, watchNow());
    const double offset = secondsBetween(programme.start, target);
    noteMouseMove();
    // The thumb and labels move at once, ahead of the seek, which the gap may hold back.
    setSliderSeconds(sliderMaximumSeconds(), offset);
    sliderMoved();
    seek(offset);
    return true;
}

}  // namespace ob
