#include "views/PanelPictures.h"

namespace ob {

std::string panelLogoURL(const Channel& channel) { return channel.logo; }

std::optional<QImage> panelPreviewPicture(const Channel&, const void** identity) {
    *identity = nullptr;
    return std::nullopt;
}

}  // namespace ob


namespace ob {

void panelShowPreviews(const std::vector<Channel>&, const void*) {}
void panelHidePreviews(const void*) {}
void panelPauseScheduler(bool) {}
void panelOfferFrame(const plat::VideoFrame&, const Channel&) {}

}  // namespace ob
