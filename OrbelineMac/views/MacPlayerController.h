// The watch window's player: the channel or replay being played, its track lists and the
// callbacks the main window listens to. Main thread only.
#pragma once

#include <QObject>
#include <QPointer>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bridge/Model.h"
#include "player/PlayerEngine.h"

class QWidget;

namespace ob {

class MacPlayerController : public QObject {
    Q_OBJECT
public:
    // A catch-up or on-demand playback.
    struct Replay {
        Programme programme;
        bool ondemand = false;
    };

    explicit MacPlayerController(QObject* parent = nullptr);
    ~MacPlayerController() override;

    // The widget the picture is drawn in.
    QWidget* view() const { return view_; }

    std::optional<Channel> channel;
    std::optional<Replay> replay;
    AudioTracks audioTracks;
    AudioTracks subtitleTracks;
    VideoTracks videoTracks;
    std::function<void(int)> onAudioChosen;
    std::function<void()> onStateChange;
    std::function<void()> onRestoreFromPiP;
    std::function<void()> onPiPClosed;

    // Picture in picture runs.
    bool pipActive() const { return false; }
    void stopPictureInPicture() {}
    void enterPiP();

    void play(const Channel& channel);
    void stop();
    void startReplay(const Programme& programme, const Channel& channel, std::optional<double> at);
    void selectAudioTrack(int index);
    int selectedVideoIndex() const;
    void selectVideoTrack(int index);
    void selectSubtitle(int index);
    // The full-screen button's look ("退出全屏" or "全屏").
    void setFullScreenLook(bool fullScreen);
    bool fullScreenLook() const { return fullScreenLook_; }

private:
    QPointer<QWidget> view_;
    bool fullScreenLook_ = false;
};

}  // namespace ob
