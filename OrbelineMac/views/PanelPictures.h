// What the panel's rows show of the preview store and the logo library.
#pragma once

#include <QImage>

#include <map>
#include <optional>
#include <vector>
#include <string>

#include "bridge/Model.h"
#include "platform/media/VideoFormat.h"

namespace ob {

// The channel's logo address (its own, else the logo library's for its name).
std::string panelLogoURL(const Channel& channel);
// The channel's preview picture, read observed; identity names the picture so a row converts
// each picture once.
std::optional<QImage> panelPreviewPicture(const Channel& channel, const void** identity);

}  // namespace ob

namespace ob {

// The preview store's visible channels for this owner, or none; the scheduler's pause.
void panelShowPreviews(const std::vector<Channel>& channels, const void* owner);
void panelHidePreviews(const void* owner);
void panelPauseScheduler(bool paused);
// The picture on screen becomes the playing channel's preview.
void panelOfferFrame(const plat::VideoFrame& frame, const Channel& channel);

}  // namespace ob
