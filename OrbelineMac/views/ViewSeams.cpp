/*
 * Fills the prewarm and preview seams with lambdas that forward to the application's shared
 * Prewarm and PreviewStore, and keeps one process-wide instance of each seam. shared() builds its
 * seam from application() on its first call and returns a reference, so anything a caller assigns
 * into an entry replaces the forwarding for every later caller.
 */
#include "views/ViewSeams.h"

#include "platform/media/FrameImage.h"
#include "player/Prewarm.h"
#include "previews/PreviewStore.h"

#include <orbeline/ffi.h>

namespace ob {

PrewarmSeam PrewarmSeam::application() {
    PrewarmSeam seam;
    seam.start = [](const Channel& channel) { Prewarm::shared().start(channel); };
    seam.releaseSoon = [] { Prewarm::shared().releaseSoon(); };
    seam.cancel = [] { Prewarm::shared().cancel(); };
    return seam;
}

PrewarmSeam& PrewarmSeam::shared() {
    // A function-local static, initialised once on the first call; later calls return the same
    // object.
    static PrewarmSeam seam = application();
    return seam;
}

PreviewSeam PreviewSeam::application() {
    PreviewSeam seam;
    seam.show = [](const std::vector<Channel>& channels, const void* owner) {
        PreviewStore::shared().show(channels, owner);
    };
    seam.hide = [](const void* owner) { PreviewStore::shared().hide(owner); };
    seam.tick = [] { PreviewStore::shared().tick(); };
    seam.setPaused = [](bool paused, int64_t uptimeMs) {
        // The scheduler call takes an integer flag, so the bool becomes 1 or 0.
        ffi_sched_set_paused(PreviewStore::shared().sched(), paused ? 1 : 0, uptimeMs);
    };
    // The refresh's result is dropped: the callback ignores the string it receives.
    seam.refresh = [](const Channel& channel) { PreviewStore::shared().refresh(channel, [](const std::string&) {}); };
    seam.picture = [](const Channel& channel) -> std::optional<CardPicture> {
        Picture picture = PreviewStore::shared().image(channel);
        if (!picture) return std::nullopt;
        // The QImage conversion waits until the card asks for it, and identity is the store's own
        // picture object, so an unchanged picture keeps the same identity.
        return CardPicture{picture, [picture] { return plat::FrameImage::toImage(*picture); }};
    };
    seam.refreshing = [](const Channel& channel) {
        PreviewStore& store = PreviewStore::shared();
        return store.slot(store.card(channel)).refreshing();
    };
    return seam;
}

PreviewSeam& PreviewSeam::shared() {
    static PreviewSeam seam = application();
    return seam;
}

}  // namespace ob
