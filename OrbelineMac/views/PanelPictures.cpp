/*
 * Forwards the panel rows' needs to the shared preview store and the logo lookup, so row code
 * calls plain functions instead of reaching the store itself.
 */
#include "views/PanelPictures.h"

#include <orbeline/ffi.h>

#include "platform/media/FrameImage.h"
#include "previews/LogoURL.h"
#include "previews/PreviewStore.h"
#include "views/WatchClock.h"

namespace ob {

std::string panelLogoURL(const Channel& channel) { return logoURL(channel); }

std::optional<QImage> panelPreviewPicture(const Channel& channel, const void** identity) {
    const Picture picture = PreviewStore::shared().image(channel);
    *identity = picture.get();
    if (!picture) return std::nullopt;
    QImage image = plat::FrameImage::toImage(*picture);
    if (image.isNull()) return std::nullopt;
    return image;
}

void panelShowPreviews(const std::vector<Channel>& channels, const void* owner) {
    PreviewStore::shared().show(channels, owner);
}

void panelHidePreviews(const void* owner) { PreviewStore::shared().hide(owner); }

void panelPauseScheduler(bool paused) {
    PreviewStore& store = PreviewStore::shared();
    // The pause is stamped with the uptime in milliseconds, and the store is then ticked once
    // right away.
    ffi_sched_set_paused(store.sched(), paused ? 1 : 0, int64_t(uptimeSeconds() * 1000));
    store.tick();
}

void panelOfferFrame(const plat::VideoFrame& frame, const Channel& channel) {
    PreviewStore::shared().offerFrame(frame, channel);
}

}  // namespace ob
