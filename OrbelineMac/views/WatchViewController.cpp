/*
 * The watch screen's controller and its two helper widgets. KeyView is the focusable root that
 * hands keys to handleKey, and VideoWindow is the frameless window that the player's single video
 * widget is moved into when detached. The controller moves that widget between its root and the
 * window's content, sizing it through event filters on both, and takes it back on close. The
 * blurred backdrop redraws on a five-second timer while ambientAllowed holds, with one image
 * request at a time. play and zap save the outgoing picture first, then hand the old list to
 * Library::freeOnPool.
 */
#include "views/WatchViewController.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QTimer>
#include <QWindow>

#include "bridge/Observation.h"
#include "bridge/Prefs.h"
#include "library/Library.h"
#include "platform/exec/MainQueue.h"
#include "views/AmbientImage.h"
#include "views/AmbientView.h"
#include "views/MacPlayerController.h"
#include "views/PanelPictures.h"
#include "views/WatchLayout.h"

namespace ob {

namespace {

// The main window's Escape handling: its cancel operation when it offers one, else the Escape
// key delivered to the window itself, which hands it to its cancel handler.
void cancelInWindow(QWidget* window) {
    // The meta-object probe means invokeMethod is tried only when a cancelOperation slot exists;
    // if the invoke fails, the synthetic Escape below is sent instead.
    if (window->metaObject()->indexOfMethod("cancelOperation()") >= 0 &&
        QMetaObject::invokeMethod(window, "cancelOperation"))
        return;
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(window, &escape);
}

}  // namespace

// ---- KeyView ----

KeyView::KeyView(QWidget* parent) : CanvasView(parent) { setFocusPolicy(Qt::StrongFocus); }

// The player owns its view; a view that goes away with its window never takes it along.
KeyView::~KeyView() {
    // owner is a QPointer, so a controller that is already gone leaves it null and the video
    // untouched.
    if (!owner || !owner->player) return;
    QWidget* video = owner->player->view();
    // Only a video that is still this view's child is detached. Clearing its parent keeps Qt's
    // child deletion from destroying the player's widget along with this view.
    if (video && video->parentWidget() == this) {
        video->hide();
        video->setParent(nullptr);
    }
}

void KeyView::keyPressEvent(QKeyEvent* event) {
    // handleKey returns false for keys it does not use, such as Left and Right when skip declines.
    if (owner && owner->handleKey(event->key())) {
        event->accept();
        return;
    }
    // Declined keys go on to the parent widgets.
    event->ignore();
}

void KeyView::showEvent(QShowEvent* event) {
    CanvasView::showEvent(event);
    // Taking the focus on show lets Space and the arrows reach handleKey without a click first.
    if (window()) setFocus(Qt::OtherFocusReason);
}

void KeyView::changeEvent(QEvent* event) {
    CanvasView::changeEvent(event);
    // When the view is moved into a new parent while shown, it takes the focus again so keys keep
    // arriving.
    if (event->type() == QEvent::ParentChange && isVisible()) setFocus(Qt::OtherFocusReason);
}

// ---- VideoWindow ----

VideoWindow::VideoWindow() : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint), content_(new KeyView(this)) {
    // Closing only hides the window; closeVideoWindow deletes it later.
    setAttribute(Qt::WA_DeleteOnClose, false);
    QPalette black = palette();
    black.setColor(QPalette::Window, Qt::black);
    setPalette(black);
    setAutoFillBackground(true);
    content_->setColor(ThemeColor::fixed(0x000000));
}

void VideoWindow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange) updateFullScreen();
}

void VideoWindow::updateFullScreen() {
    // wasFullScreen_ turns state changes into edges: each callback fires once per entry into or
    // exit from full screen, not on every window-state event.
    const bool full = windowState() & Qt::WindowFullScreen;
    if (full && !wasFullScreen_) {
        wasFullScreen_ = true;
        if (onEnterFullScreen) onEnterFullScreen();
    } else if (!full && wasFullScreen_) {
        wasFullScreen_ = false;
        if (onExitFullScreen) onExitFullScreen();
    }
}

// The window manager takes a full-screen request only for a window it already manages: the
// request goes out one turn after the window is first exposed.
void VideoWindow::showFullScreenWhenExposed() {
    // Once the window is already exposed, the request is posted at once.
    if (windowHandle() && windowHandle()->isExposed()) {
        postFullScreen();
        return;
    }
    fullScreenPending_ = true;
    // create() makes the native window so that windowHandle() exists for the filter to watch its
    // Expose events.
    create();
    windowHandle()->installEventFilter(this);
}

void VideoWindow::postFullScreen() {
    QPointer<VideoWindow> self(this);
    // The QPointer drops the request if the window is deleted before the posted turn comes.
    plat::MainQueue::post([self] {
        if (self) self->showFullScreen();
    });
}

bool VideoWindow::eventFilter(QObject* watched, QEvent* event) {
    if (fullScreenPending_ && watched == windowHandle() && event->type() == QEvent::Expose && windowHandle()->isExposed()) {
        // Clearing the flag first means only the first exposure asks; later Expose events pass
        // straight through.
        fullScreenPending_ = false;
        postFullScreen();
    }
    return QWidget::eventFilter(watched, event);
}

void VideoWindow::closeEvent(QCloseEvent* event) {
    QWidget::closeEvent(event);
    // onClose runs after the close is handled, so the controller takes the video back from a
    // hidden window.
    if (onClose) onClose();
}

void VideoWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The controller filters the content's Resize to size the video, so the video follows this
    // geometry.
    content_->setGeometry(rect());
}

// ---- WatchViewController ----

WatchViewController::WatchViewController(Library& library, QObject* parent)
    : QObject(parent), player(std::make_unique<MacPlayerController>()), library_(library) {
    // The view is built during construction, so view() is valid at once.
    loadView();
}

WatchViewController::~WatchViewController() {
    // Closing the detached window first brings the video back into root_ before the player goes.
    closeVideoWindow();
    // The player's view sits inside this view: the player goes first and takes it out.
    player.reset();
    // root_ is null if the hosting window already deleted it; deleting null does nothing.
    delete root_;
}

void WatchViewController::loadView() {
    root_ = new KeyView;
    // Every later use of root_ checks it, because the hosting window may destroy it.
    connect(root_, &QObject::destroyed, this, [this] { root_ = nullptr; });
    root_->owner = this;
    // A 16:9 starting size, kept until the first real layout.
    root_->resize(800, 450);
    root_->installEventFilter(this);
    ambient = new AmbientView(root_);
    ambient->setGeometry(root_->rect());
    ambient->hide();
    QWidget* video = player->view();
    video->setParent(root_);
    video->show();
    QPointer<WatchViewController> self(this);
    player->onPlaying = [self] {
        if (self) self->updateAmbient(true);
    };
    player->onDoubleClick = [self] {
        if (self) self->toggleVideoWindow();
    };
    // The closure lives as long as life_ does and reads the ambient preference before refreshing
    // the backdrop.
    keepObserving(life_, [self] {
        if (!self) return;
        (void)Prefs::shared().ambient();
        self->updateAmbient(true);
    });
    viewDidLayout();
}

bool WatchViewController::eventFilter(QObject* watched, QEvent* event) {
    if (watched == root_ && (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest)) viewDidLayout();
    // Checking videoWindow stops resizing once closeVideoWindow has cleared it, although the
    // filter may still be attached.
    if (videoWindow && watched == videoWindow->content() && event->type() == QEvent::Resize)
        player->view()->setGeometry(videoWindow->content()->rect());
    return QObject::eventFilter(watched, event);
}

void WatchViewController::viewDidLayout() {
    ambient->setGeometry(root_->rect());
    QWidget* video = player->view();
    // While the video is in the detached window, that window's filter owns its geometry.
    if (video->parentWidget() != root_) return;
    const VideoBox box = videoBox(root_->width(), root_->height(), 0);
    // Setting the frame only when it changes spares the player a resize on every layout request.
    if (video->geometry() != box.frame) video->setGeometry(box.frame);
    // The backdrop is reconsidered only when the margin crosses 4: a margin that goes from 3 to 4
    // calls updateAmbient(true) and renders at once, and one that falls back to 3 turns it off.
    if ((box.margin >= 4) != hasMargin_) {
        hasMargin_ = box.margin >= 4;
        updateAmbient(hasMargin_);
    }
}

void WatchViewController::play(const Channel& channel, ChannelList list) {
    // This must run before the channel changes, because savePreview reads the current channel and
    // frame.
    savePreview();
    // The rows given up may be the last hold on a replaced list of many channels.
    Library::freeOnPool(std::exchange(this->list, std::move(list)));
    library_.saveLast(channel);
    player->stopped = false;
    // The qualified call runs PlayerController's play directly and skips any override of it in
    // MacPlayerController.
    player->PlayerController::play(channel);
    player->refreshBar();
    if (onChannelChange) onChannelChange(channel);
}

void WatchViewController::savePreview() {
    // Only a live channel that has been playing yields a preview; replays and playback that has
    // not started are skipped.
    if (!player->engine() || player->playingSince() <= 0 || !player->channel() || player->replay()) return;
    if (auto frame = player->engine()->displayedPixelBuffer()) panelOfferFrame(*frame, *player->channel());
}

void WatchViewController::zap(int step) {
    // An empty list or nothing playing makes zapping a no-op.
    if (list.empty() || !player->channel()) return;
    const size_t index = zapIndex(list, *player->channel(), step);
    // The local copy holds the rows that same[index] reads while play swaps out this->list.
    const ChannelList same = list;
    play(library_.playable(same[index]), same);
}

bool WatchViewController::handleKey(int key) {
    switch (key) {
    case Qt::Key_Space: player->togglePlay(); return true;
    case Qt::Key_Escape:
        // Escape always counts as handled: it first leaves the detached window, otherwise it goes
        // to the host window's cancel.
        if (videoWindow) toggleVideoWindow();
        else if (root_ && root_->window() && root_->window() != root_) cancelInWindow(root_->window());
        return true;
    // Left and Right count as handled only when skip accepts them; otherwise they travel on to the
    // parents.
    case Qt::Key_Left: return player->skip(-10);
    case Qt::Key_Right: return player->skip(+10);
    case Qt::Key_Down: zap(+1); return true;
    case Qt::Key_Up: zap(-1); return true;
    default: return false;
    }
}

void WatchViewController::toggleVideoWindow() {
    if (videoWindow) {
        // Both branches end in closeVideoWindow, because showNormal triggers the exit edge, which
        // calls onExitFullScreen.
        if (videoWindow->isFullScreen()) videoWindow->showNormal();
        else closeVideoWindow();
        return;
    }
    // Detaching needs the panel active and root_ hosted inside another window.
    if (!active || !root_ || !root_->window() || root_->window() == root_) return;
    QWidget* video = player->view();
    // The new window opens exactly over the video's current place on screen, then goes full
    // screen.
    const QRect onScreenRect(video->mapToGlobal(QPoint(0, 0)), video->size());
    auto* window = new VideoWindow;
    window->setWindowTitle(root_->window()->windowTitle());
    window->setGeometry(onScreenRect);
    // The window's content forwards keys to this controller, just like root_.
    window->content()->owner = this;
    video->setParent(window->content());
    video->setGeometry(window->content()->rect());
    video->show();
    // The video follows the window's size from now on.
    window->content()->installEventFilter(this);
    QPointer<WatchViewController> self(this);
    window->onEnterFullScreen = [self] {
        if (self) self->player->setFullScreenLook(true);
    };
    window->onExitFullScreen = [self] {
        if (self) self->closeVideoWindow();
    };
    window->onClose = [self] {
        if (self) self->closeVideoWindow();
    };
    // This is set before show so that the filter and callbacks, which check videoWindow, already
    // see it.
    videoWindow = window;
    window->show();
    window->raise();
    window->activateWindow();
    window->showFullScreenWhenExposed();
}

void WatchViewController::closeVideoWindow() {
    // Repeated calls do nothing once videoWindow is cleared.
    if (!videoWindow) return;
    QPointer<VideoWindow> window = videoWindow;
    // The pointer and callbacks are cleared before hiding, so nothing the window does next calls
    // back in here.
    videoWindow = nullptr;
    window->onEnterFullScreen = nullptr;
    window->onExitFullScreen = nullptr;
    window->onClose = nullptr;
    window->content()->removeEventFilter(this);
    // The player's look returns to the main window's own full-screen flag.
    player->setFullScreenLook(fullScreen);
    QWidget* video = player->view();
    if (root_) {
        video->setParent(root_);
        video->raise();
        video->show();
        viewDidLayout();
    }
    window->hide();
    // The deletion is deferred because this may run from the window's own closeEvent through
    // onClose.
    window->deleteLater();
    if (root_ && root_->window() && root_->window() != root_) {
        root_->window()->raise();
        root_->window()->activateWindow();
        root_->setFocus(Qt::OtherFocusReason);
    }
}

// ---- Backdrop ----

bool WatchViewController::ambientAllowed() const {
    // All five must hold; for example, a main window in full screen or a margin under 4 keeps the
    // backdrop off.
    return Prefs::shared().ambient() && active && !fullScreen && onScreen && hasMargin_;
}

bool WatchViewController::ambientTimerRunning() const { return ambientTimer_ && ambientTimer_->isActive(); }

void WatchViewController::updateAmbient(bool refresh) {
    if (!root_) return;
    if (ambientAllowed()) {
        ambient->show();
        ambient->lower();
        // The timer is made once and redraws every five seconds; refresh also draws at once.
        if (!ambientTimer_) {
            ambientTimer_ = new QTimer(this);
            ambientTimer_->setInterval(5000);
            ambientTimer_->setTimerType(Qt::CoarseTimer);
            QPointer<WatchViewController> self(this);
            connect(ambientTimer_, &QTimer::timeout, this, [self] {
                if (self) self->renderAmbient();
            });
            ambientTimer_->start();
        }
        if (refresh) renderAmbient();
        return;
    }
    if (ambientTimer_) {
        ambientTimer_->stop();
        ambientTimer_->deleteLater();
        ambientTimer_ = nullptr;
    }
    ambient->hide();
    // Contents are cleared only when the preference is off, so a passing block such as going off
    // screen keeps the last image.
    if (!Prefs::shared().ambient()) ambient->clearContents();
}

void WatchViewController::renderAmbient() {
    // ambientBusy_ allows one request in flight; showAmbient clears it.
    if (!ambientAllowed() || ambientBusy_) return;
    std::optional<plat::VideoFrame> frame = player->engine() ? player->engine()->displayedPixelBuffer() : std::nullopt;
    // Without a frame the timer stops; a later updateAmbient, for example from onPlaying, creates
    // it again.
    if (!frame) {
        if (ambientTimer_) {
            ambientTimer_->stop();
            ambientTimer_->deleteLater();
            ambientTimer_ = nullptr;
        }
        return;
    }
    ambientBusy_ = true;
    WatchViewController* self = this;
    requestAmbientImage(std::move(*frame), life_, [self](std::optional<QImage> image) { self->showAmbient(std::move(image)); });
}

void WatchViewController::clearAmbient() {
    if (ambient) ambient->clearContents();
}

void WatchViewController::showAmbient(std::optional<QImage> image) {
    ambientBusy_ = false;
    // Permission is checked again because conditions may have changed while the image was being
    // made.
    if (!image || !ambientAllowed()) return;
    ambient->setContents(*image);
}

// ---- What the panel reads ----

std::optional<Channel> WatchViewController::playingChannel() const { return player->channel(); }

std::optional<ReplayMark> WatchViewController::replayMark() const {
    if (!player->replay()) return std::nullopt;
    return ReplayMark{player->replay()->programme.start, player->replay()->ondemand};
}

PlaybackInfo WatchViewController::playbackInfo() const {
    // Without an engine the info is empty.
    return player->engine() ? player->engine()->playbackInfo() : PlaybackInfo{};
}

void WatchViewController::requestPlaybackInfo(std::function<void(PlaybackInfo)> done) const {
    if (player->engine()) player->engine()->requestPlaybackInfo(std::move(done));
    else done(PlaybackInfo{});
}

void WatchViewController::startReplay(const Programme& programme, const Channel& channel) {
    player->startReplay(programme, channel, std::nullopt);
}

// Unlike play(), this keeps the list, saves no preview and does not call onChannelChange.
void WatchViewController::returnToLive(const Channel& channel) { player->play(channel); }

}  // namespace ob
