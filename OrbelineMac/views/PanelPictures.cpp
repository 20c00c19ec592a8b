#include "views/PanelPictures.h"

namespace ob {

std::string panelLogoURL(const Channel& channel) { return channel.logo; }

std::optional<QImage> panelPreviewPicture(const Channel&, const void** identity) {
    *identity = nullptr;
    return std::nullopt;
}

}  // namespace ob

#include "bridge/Core.h"

namespace ob {

std::map<int64_t, NowNext> panelNowNext(const std::vector<Channel>& channels, TimePoint now, int64_t) {
    std::vector<int64_t> ids;
    ids.reserve(channels.size());
    for (const Channel& channel : channels) ids.push_back(channel.id);
    std::map<int64_t, NowNext> found;
    const auto answers = Core::nowNext(ids, now);
    for (size_t i = 0; i < answers.size() && i < ids.size(); ++i)
        if (answers[i]) found.emplace(ids[i], *answers[i]);
    return found;
}

void panelShowPreviews(const std::vector<Channel>&, const void*) {}
void panelHidePreviews(const void*) {}
void panelPauseScheduler(bool) {}
void panelOfferFrame(const plat::VideoFrame&, const Channel&) {}

}  // namespace ob
