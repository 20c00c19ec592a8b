// The player screen of the main window: the video in a centred 16:9 box over a blurred copy of
// itself, channels started and zapped within a list, the keyboard, the last picture of a live
// channel handed to the preview store, and the detached full-screen window. Main thread only.
#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "bridge/Model.h"
#include "library/ScopeChannels.h"
#include "enginecontract/PlayerEngine.h"
#include "widgets/MacTheme.h"
#include "views/AmbientView.h"
#include "views/MacPlayerController.h"
#include "views/PanelGuide.h"

class QKeyEvent;
class QTimer;

namespace ob {

class Library;
class WatchViewController;

// The watch screen's root and the detached window's content: it takes the focus when it enters
// a window and hands keys to its owner; keys the owner declines go on to the parents.
class KeyView : public CanvasView {
    Q_OBJECT
public:
    explicit KeyView(QWidget* parent = nullptr);
    ~KeyView() override;
    QPointer<WatchViewController> owner;

protected:
    void keyPressEvent(QKeyEvent*) override;
    void showEvent(QShowEvent*) override;
    void changeEvent(QEvent*) override;
};

// The detached video window: frameless, black, reporting its full-screen changes and its close.
class VideoWindow : public QWidget {
    Q_OBJECT
public:
    VideoWindow();
    std::function<void()> onEnterFullScreen;
    std::function<void()> onExitFullScreen;
    std::function<void()> onClose;
    KeyView* content() const { return content_; }
    // Asks for full screen one turn after the window is first on screen.
    void showFullScreenWhenExposed();
    bool eventFilter(QObject* watched, QEvent* event) override;

protected:
    void changeEvent(QEvent*) override;
    void closeEvent(QCloseEvent*) override;
    void resizeEvent(QResizeEvent*) override;

private:
    void updateFullScreen();
    void postFullScreen();

    KeyView* content_;
    bool fullScreenPending_ = false;
    bool wasFullScreen_ = false;
};

class WatchViewController : public QObject {
    Q_OBJECT
public:
    explicit WatchViewController(Library& library, QObject* parent = nullptr);
    ~WatchViewController() override;

    // The screen; the main window fills it black in full screen.
    CanvasView* view() const { return root_; }

    std::unique_ptr<MacPlayerController> player;
    // The channels zapping walks through, listed by the panel's channels page: the scope's
    // rows shared with the grid or the guide, never a copy of a long list.
    ChannelList list;
    std::function<void(const Channel&)> onChannelChange;
    // The blurred backdrop behind the picture.
    QPointer<AmbientView> ambient;
    // Written by the owner.
    bool active = false;
    bool fullScreen = false;
    bool onScreen = true;
    // The detached full-screen video window, while it is open.
    QPointer<VideoWindow> videoWindow;
    bool hasMargin() const { return hasMargin_; }

    void play(const Channel& channel, ChannelList list);
    void play(const Channel& channel, const std::vector<Channel>& list) { play(channel, ChannelList(list)); }
    void savePreview();
    void zap(int step);
    bool handleKey(int key);
    void toggleVideoWindow();
    void closeVideoWindow();

    // The backdrop.
    void updateAmbient(bool refresh);
    void renderAmbient();
    void showAmbient(std::optional<QImage> image);
    bool ambientTimerRunning() const;
    bool ambientOn() const { return ambient && ambient->isVisibleTo(root_); }
    // The owner empties the backdrop when watching ends.
    void clearAmbient();
    bool ambientBusy() const { return ambientBusy_; }
    bool ambientAllowed() const;

    // What the side panel reads of the player and asks of it.
    std::optional<Channel> playingChannel() const;
    std::optional<ReplayMark> replayMark() const;
    PlaybackInfo playbackInfo() const;
    // playbackInfo() handed to done on the main thread, which does not wait for it meanwhile.
    void requestPlaybackInfo(std::function<void(PlaybackInfo)> done) const;
    void startReplay(const Programme& programme, const Channel& channel);
    void returnToLive(const Channel& channel);

    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void loadView();
    void viewDidLayout();

    Library& library_;
    // The window that hosts the view may delete it first; then this is cleared.
    KeyView* root_ = nullptr;
    QTimer* ambientTimer_ = nullptr;
    bool ambientBusy_ = false;
    bool hasMargin_ = false;
    std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace ob
