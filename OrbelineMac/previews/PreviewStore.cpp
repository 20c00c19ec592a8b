// Until the preview loader lands the store hands out empty slots and grabs nothing.
#include "previews/PreviewStore.h"

namespace ob {

PreviewStore& PreviewStore::shared() {
    static PreviewStore store;
    return store;
}

void PreviewStore::show(const std::vector<Channel>&, const void* owner) { owner_ = owner; }

void PreviewStore::hide(const void* owner) {
    if (owner == owner_) owner_ = nullptr;
}

void PreviewStore::tick() {}

void PreviewStore::refresh(const Channel&, std::function<void(std::string)>) {}

int32_t PreviewStore::card(const Channel& channel) {
    auto [it, added] = cardOf_.try_emplace(channel.url, int32_t(cardOf_.size()));
    return it->second;
}

PreviewStore::Slot& PreviewStore::slot(int32_t card) {
    auto& held = slots_[card];
    if (!held) held = std::make_unique<Slot>();
    return *held;
}

std::optional<QImage> PreviewStore::image(const Channel& channel) { return slot(card(channel)).image(); }

void PreviewStore::offerFrame(const QImage&, const Channel&) {}

void PreviewStore::playbackStarted() {}

void PreviewStore::applyPauseRules() { ++pauseRuleRuns_; }

void PreviewStore::setBackground(bool background) { background_ = background; }

}  // namespace ob
