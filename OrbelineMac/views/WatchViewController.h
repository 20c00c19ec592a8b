// The player screen: the picture of the playing channel on a canvas, the ambient backdrop and
// the channel list kept for zapping. Main thread only.
#pragma once

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <vector>

#include "bridge/Model.h"
#include "library/Library.h"
#include "shell/MacTheme.h"
#include "views/MacPlayerController.h"

namespace ob {

class WatchViewController : public QObject {
    Q_OBJECT
public:
    explicit WatchViewController(Library& library, QObject* parent = nullptr);
    ~WatchViewController() override;

    // The screen; its colour is set by the main window (black in full screen).
    CanvasView* view() const { return view_; }

    std::unique_ptr<MacPlayerController> player;
    // The channels zapping walks through.
    std::vector<Channel> list;
    std::function<void(const Channel&)> onChannelChange;
    // The blurred backdrop behind the picture.
    QPointer<QWidget> ambient;
    bool active = false;
    bool fullScreen = false;
    bool onScreen = false;
    // The detached full-screen video window, while it is open.
    QPointer<QWidget> videoWindow;

    // Ends the detached video window and puts the player view back.
    void closeVideoWindow();
    // Hands the previous channel's frame to the preview store, keeps the list, records the last
    // channel, plays the channel, calls onChannelChange.
    void play(const Channel& channel, const std::vector<Channel>& list);
    // When a live channel plays, its current frame becomes its preview picture.
    void savePreview();
    // The ambient backdrop is on when the setting is, the screen is active, not full screen, on
    // screen and has margins.
    void updateAmbient(bool refresh);

    bool ambientOn() const { return ambientOn_; }

private:
    Library& library_;
    QPointer<CanvasView> view_;
    bool ambientOn_ = false;
};

}  // namespace ob
