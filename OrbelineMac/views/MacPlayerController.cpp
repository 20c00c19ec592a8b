// Until the player lands, playing only records the channel: no engine, no tracks, no picture
// in picture.
#include "views/MacPlayerController.h"

#include <QWidget>

#include "player/PlayerHooks.h"

namespace ob {

MacPlayerController::MacPlayerController(QObject* parent) : QObject(parent), view_(new QWidget) {
    view_->setObjectName("player");
}

MacPlayerController::~MacPlayerController() {
    if (view_ && !view_->parent()) delete view_.data();
}

void MacPlayerController::enterPiP() {}

void MacPlayerController::play(const Channel& next) {
    channel = next;
    replay.reset();
    if (PlayerHooks::playbackStarted) PlayerHooks::playbackStarted();
    if (onStateChange) onStateChange();
}

void MacPlayerController::stop() {
    channel.reset();
    replay.reset();
    audioTracks = {};
    subtitleTracks = {};
    videoTracks = {};
}

void MacPlayerController::startReplay(const Programme& programme, const Channel& next, std::optional<double>) {
    channel = next;
    replay = Replay{programme, false};
    if (onStateChange) onStateChange();
}

void MacPlayerController::selectAudioTrack(int index) {
    audioTracks.selected = index;
    if (onAudioChosen) onAudioChosen(index);
}

int MacPlayerController::selectedVideoIndex() const {
    if (!channel) return -1;
    const std::string key = PlayerHooks::videoChoice(*channel);
    if (key.empty()) return -1;
    for (size_t i = 0; i < videoTracks.keys.size(); ++i)
        if (videoTracks.keys[i] == key) return int(i);
    return -1;
}

void MacPlayerController::selectVideoTrack(int index) {
    if (!channel) return;
    const std::string key = index >= 0 && size_t(index) < videoTracks.keys.size() ? videoTracks.keys[size_t(index)] : "";
    PlayerHooks::setVideoChoice(*channel, key);
}

void MacPlayerController::selectSubtitle(int index) { subtitleTracks.selected = index < 0 ? -1 : index; }

void MacPlayerController::setFullScreenLook(bool fullScreen) { fullScreenLook_ = fullScreen; }

}  // namespace ob
