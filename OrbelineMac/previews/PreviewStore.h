// Which channel cards show a preview picture, and those pictures: one observable slot per card,
// keyed by the channel's address. Main thread only.
#pragma once

#include <QImage>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/Model.h"
#include "bridge/Observation.h"

namespace ob {

class PreviewStore {
public:
    // One card's picture and whether a user refresh of it runs; views observe both.
    class Slot {
    public:
        const ObservationBox& observation() const { return observation_; }
        std::optional<QImage> image() const { return accessTracked(observation_, "image", image_); }
        void setImage(std::optional<QImage> image) {
            withMutation(observation_, "image", image_, std::move(image), sameImage);
        }
        bool refreshing() const { return accessTracked(observation_, "refreshing", refreshing_); }
        void setRefreshing(bool value) { withMutation(observation_, "refreshing", refreshing_, value); }

    private:
        static bool sameImage(const std::optional<QImage>& a, const std::optional<QImage>& b) {
            return a.has_value() == b.has_value() && (!a || a->cacheKey() == b->cacheKey());
        }
        ObservationBox observation_ = ObservationBox::standard();
        Tracked<std::optional<QImage>> image_;
        Tracked<bool> refreshing_{false};
    };

    static PreviewStore& shared();

    // The setting "previewWhilePlaying", copied in by the application.
    bool whilePlaying = false;

    // The cards on screen, in display order, for an owning view (its identity).
    void show(const std::vector<Channel>& channels, const void* owner);
    void hide(const void* owner);
    void tick();
    void refresh(const Channel& channel, std::function<void(std::string)> onFailure);
    int32_t card(const Channel& channel);
    Slot& slot(int32_t card);
    std::optional<QImage> image(const Channel& channel);
    // The playing channel's last frame becomes its picture.
    void offerFrame(const QImage& frame, const Channel& channel);
    // Playback began: previews keep quiet for a while.
    void playbackStarted();
    // Re-evaluates whether previews pause (hidden application, playback, network path).
    void applyPauseRules();
    // The application was hidden or shown again.
    void setBackground(bool background);

    // For tests: how often the pause rules were applied, and the owner of the visible cards.
    int pauseRuleRuns() const { return pauseRuleRuns_; }
    const void* owner() const { return owner_; }

private:
    std::map<std::string, int32_t> cardOf_;
    std::map<int32_t, std::unique_ptr<Slot>> slots_;
    const void* owner_ = nullptr;
    bool background_ = false;
    int pauseRuleRuns_ = 0;
};

}  // namespace ob
