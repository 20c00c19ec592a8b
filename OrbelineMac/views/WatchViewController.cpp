// Until the watch screen lands, playing records the channel on the player and tells the window.
#include "views/WatchViewController.h"

#include <QVBoxLayout>

namespace ob {

WatchViewController::WatchViewController(Library& library, QObject* parent)
    : QObject(parent), player(std::make_unique<MacPlayerController>()), library_(library), view_(new CanvasView) {
    view_->setObjectName("watch");
    ambient = new QWidget(view_);
    ambient->hide();
    auto* layout = new QVBoxLayout(view_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(player->view());
}

WatchViewController::~WatchViewController() {
    if (view_ && !view_->parent()) delete view_.data();
}

void WatchViewController::closeVideoWindow() {
    if (videoWindow) videoWindow->close();
    videoWindow = nullptr;
}

void WatchViewController::play(const Channel& channel, const std::vector<Channel>& channels) {
    list = channels;
    library_.saveLast(channel);
    player->play(channel);
    if (onChannelChange) onChannelChange(channel);
}

void WatchViewController::savePreview() {}

void WatchViewController::updateAmbient(bool) {
    ambientOn_ = Prefs::shared().ambient() && active && !fullScreen && onScreen;
    if (ambient) ambient->setVisible(false);
}

}  // namespace ob
