// Which channel cards show a preview picture, and the pictures themselves: the application's
// side of the core's preview scheduler. It tells the scheduler what is on screen, carries out
// its plans through the grabber, keeps up to 120 pictures within 24 MiB (least recently used
// go first) and pauses grabbing by the preview setting, playback, the network path, the
// application being hidden and a quiet time after playback starts. Main thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <orbeline/ffi.h>

#include "bridge/Model.h"
#include "bridge/Observation.h"
#include "platform/exec/Clock.h"
#include "platform/exec/WorkItem.h"
#include "platform/net/NetworkPath.h"
#include "previews/PreviewTypes.h"

namespace ob::plat {
class AppVisibility;
}

namespace ob {

class LatencyStore;

class PreviewStore : public std::enable_shared_from_this<PreviewStore> {
public:
    // The observable picture of one card.
    class Slot {
    public:
        Picture image() const { return accessTracked(observation_, "image", image_); }
        void setImage(Picture image) { withMutation(observation_, "image", image_, std::move(image)); }
        bool refreshing() const { return accessTracked(observation_, "refreshing", refreshing_); }
        void setRefreshing(bool value) { withMutation(observation_, "refreshing", refreshing_, value); }

    private:
        ObservationBox observation_ = ObservationBox::standard();
        Tracked<Picture> image_;
        Tracked<bool> refreshing_{false};
    };

    struct Dependencies {
        std::shared_ptr<PreviewGrabber> loader;
        LatencyStore* latency = nullptr;
        const plat::Clock* clock = nullptr;
        // Makes the path monitor while the setting is "wifi".
        std::function<std::unique_ptr<plat::NetworkPath>()> makeNetworkPath;
    };

    static constexpr int kPictureWidth = 384;
    static constexpr size_t kMaxPictures = 120;
    static constexpr size_t kMaxPictureBytes = 25165824;  // 24 MiB

    static std::shared_ptr<PreviewStore> make(Dependencies dependencies);
    static PreviewStore& shared();
    ~PreviewStore();
    PreviewStore(const PreviewStore&) = delete;
    PreviewStore& operator=(const PreviewStore&) = delete;

    // The scheduler, which channel views tell about scrolling before they call tick().
    PreviewScheduler* sched() const { return sched_.get(); }

    void show(const std::vector<Channel>& channels, const void* owner);
    void hide(const void* owner);
    void refresh(const Channel& channel, std::function<void(const std::string&)> onFailure);
    Picture image(const Channel& channel);
    int32_t card(const Channel& channel);
    Slot& slot(int32_t card);
    // The last frame of the channel a viewer leaves; true when it was stored.
    bool offerFrame(const plat::VideoFrame& frame, const Channel& channel);
    void playbackStarted();
    void applyPauseRules();
    void tick();
    // Drops every picture (low memory); cards, channels and running jobs stay.
    void purge();
    void applicationDidHide();
    void applicationDidUnhide();
    // Follows the application's hide and unhide signals from now on (the shell's one watcher).
    void followVisibility(plat::AppVisibility& visibility);

    bool whilePlaying = false;
    // Change callbacks by owner identity; no part of the application registers one yet.
    std::map<const void*, std::function<void()>> listeners;

    // For tests and diagnostics.
    int32_t pauseLevel() const { return pauseLevel_; }
    size_t imageBytes() const { return imageBytes_; }
    size_t pictureCount() const { return lru_.size(); }
    bool hasJob(uint64_t job) const { return jobs_.count(job) != 0; }
    bool isUnsupported(int32_t card) const { return unsupported_.count(card) != 0; }
    bool monitoringPath() const { return monitor_ != nullptr; }
    void setConcurrencyForTesting(int32_t jobs) { ffi_sched_set_limits(sched_.get(), jobs, 0, 0, 0); }

    // A finished grab, on the main thread.
    void jobFinished(uint64_t job, PreviewResult result);

private:
    struct SchedulerFree {
        void operator()(PreviewScheduler* scheduler) const { ffi_sched_free(scheduler); }
    };

    explicit PreviewStore(Dependencies dependencies);
    void start();
    int64_t nowMs() const;
    double uptime() const;
    void storeImage(Picture picture, int32_t card);
    void touch(int32_t card);
    void pathUpdated(plat::NetworkPath::Status status);
    void notifyListeners();

    Dependencies deps_;
    std::unique_ptr<PreviewScheduler, SchedulerFree> sched_;
    std::unordered_map<std::string, int32_t> cardOf_;
    std::unordered_map<int32_t, Channel> channelOf_;
    std::unordered_map<int32_t, std::unique_ptr<Slot>> slots_;
    std::deque<int32_t> lru_;
    size_t imageBytes_ = 0;
    std::set<int32_t> unsupported_;
    std::unordered_map<uint64_t, int32_t> jobs_;
    std::unordered_map<int32_t, std::function<void(const std::string&)>> refreshFailed_;
    plat::WorkItem wake_;
    std::optional<const void*> owner_;
    bool background_ = false;
    bool onWiFi_ = true;
    std::unique_ptr<plat::NetworkPath> monitor_;
    plat::NetworkPath::Subscription monitorSubscription_;
    int32_t pauseLevel_ = -1;
    double quietUntil_ = 0;
    plat::WorkItem quietWork_;
};

}  // namespace ob
