// Source loading and refresh: list downloads installed as list files, Xtream Codes accounts,
// the guides of the active and shown sources, the scheduled source checks with their retry
// throttle, and SMB lists. It plugs into the library's loading seam and runs on the main
// thread; transfers run on the network queue, blocking work (SMB copies, hashing, Xtream
// conversions) on the work pool, where unrelated jobs may run side by side, and parses on the
// library's one ordered parse queue.
#pragma once

#include "bridge/Observation.h"
#include "library/Library.h"
#include "library/ListDownload.h"
#include "platform/exec/Clock.h"
#include "platform/exec/WorkItem.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ob {

namespace Smb {
class SavedServers;
}

class SourceLoader {
public:
    struct Config {
        Library* library = nullptr;
        plat::HttpClient* http = nullptr;
        plat::WorkerPool* worker = nullptr;  // none: the process's work pool
        const plat::Clock* clock = nullptr;
        // Where saved SMB servers are read; none: shares are reached as a guest or with the
        // login typed into the address.
        plat::SecretStore* smbSecrets = nullptr;
    };
    explicit SourceLoader(Config config);
    ~SourceLoader();
    SourceLoader(const SourceLoader&) = delete;
    SourceLoader& operator=(const SourceLoader&) = delete;

    Library& library() { return library_; }
    ListDownloads& downloads() { return *downloads_; }

    // ---- Downloads ----
    using DownloadDone = std::function<void(Outcome<Download>)>;
    // A subscription's list address (HTTP(S) or a typed smb:// address).
    Transfer downloadList(const std::string& address, const ChannelOptions& options, const std::optional<Stamp>& stamp,
                          bool force, DownloadDone done);
    // An Xtream Codes account: three answers converted by the core into one list file.
    void downloadXtream(const Profile& profile, const std::string& address, const ChannelOptions& options,
                        const std::optional<Stamp>& stamp, DownloadDone done);

    // ---- List refresh of one subscription ----
    void refresh(const std::string& id, bool force, std::function<void()> done = {});
    // A deleted source: its refresh is cancelled and nothing of it is put back.
    void forget(const std::string& id);

    // ---- Guides ----
    static std::string epgCacheName(std::string_view address);
    std::filesystem::path epgCacheFile(std::string_view address) const;
    std::vector<std::string> epgSources(const std::string& profileURL, const std::vector<std::string>& listed) const;
    std::vector<std::string> epgURLs() const;
    void refreshGuideIfDue(bool recheck, bool force, std::function<void()> done = {});
    void refreshGuide(bool force, std::function<void()> done = {});
    void loadGuide(std::vector<std::shared_ptr<LoadedSource>> sources, std::function<void()> done = {});
    void setEpgURLs(const std::string& text);
    static int64_t guideDays(std::optional<int64_t> stored);

    bool epgUpdating() const { return accessTracked(box_, "epgUpdating", epgUpdating_); }
    const std::optional<std::string>& epgError() const { return accessTracked(box_, "epgError", epgError_); }
    const std::optional<EpgStats>& epgStats() const { return accessTracked(box_, "epgStats", epgStats_); }
    const std::optional<std::vector<std::string>>& epgLoadedFor() const { return epgLoadedFor_; }

    // ---- Checks, schedule and throttles ----
    void setForeground(bool foreground);
    bool foreground() const { return foreground_; }
    void scheduleCheck(double seconds);
    void runCheck();
    bool isUpdateDue(const Profile& profile, bool force);
    bool shouldTry(const std::string& key, std::optional<double> updatedAt, bool force);
    void runSourceChecks();
    void playbackStarted() { playStartedAt_ = clock_.momentNs(); }
    bool sourceChecking() const { return sourceChecking_; }
    bool checkPending() const { return !checkTask_.isCancelled(); }

private:
    struct GuidePass;
    void finishRefresh(const std::string& id, const std::optional<CoreError>& error, const std::optional<Stamp>& stamp,
                       const std::function<void()>& done);
    void installRefreshed(const std::string& id, const std::filesystem::path& file, const std::optional<Stamp>& stamp,
                          const std::function<void()>& done);
    void convertXtream(const Profile& profile, std::string address, std::vector<std::filesystem::path> files,
                       std::optional<Stamp> stamp, DownloadDone done);
    void runGuidePass(std::shared_ptr<GuidePass> pass);
    void guideAddress(std::shared_ptr<GuidePass> pass, size_t index);
    void checkSource(const std::string& id, std::shared_ptr<LoadedSource> source, Profile profile);
    void checkGuides(std::shared_ptr<LoadedSource> source, std::function<void()> done);
    void updateSourceGuides(std::shared_ptr<LoadedSource> source, std::vector<std::string> addresses, bool changed,
                            std::set<std::string> skipping, std::function<void()> done);
    void publishGuide(const EpgStats& stats, const std::vector<std::string>& addresses);
    void settleGuideSlot(uint32_t slot, const std::shared_ptr<LoadedSource>& source,
                         const std::vector<std::string>& addresses, std::function<void()> done);
    plat::UrlOrigin guideOrigin(const std::string& address) const;
    // The throttle key of a list of guide addresses.
    static std::string guideKey(const std::vector<std::string>& addresses);
    // When the guides of a slot were last confirmed (seconds since 2001): the newest date of the
    // dated addresses, when the slot holds exactly `all` and every dated cache file exists.
    std::optional<double> guideUpdatedAt(const std::optional<std::vector<std::string>>& loadedFor,
                                         const std::vector<std::string>& all,
                                         const std::vector<std::string>& dated) const;
    double playAge() const;
    double wallSeconds2001() const;

    Library& library_;
    const plat::Clock& clock_;
    // Shared with the SMB copies on the work pool, which may outlive the loader.
    std::shared_ptr<Smb::SavedServers> smbServers_;
    std::unique_ptr<ListDownloads> downloads_;
    std::shared_ptr<bool> alive_;
    ObservationBox box_ = ObservationBox::standard();

    std::map<std::string, Transfer, std::less<>> refreshing_;

    Tracked<bool> epgUpdating_{false};
    Tracked<std::optional<std::string>> epgError_;
    Tracked<std::optional<EpgStats>> epgStats_;
    std::optional<std::vector<std::string>> epgLoadedFor_;

    bool foreground_ = false;
    bool checkEveryForeground_ = false;
    bool forceCheck_ = false;
    bool openCheck_ = false;
    plat::WorkItem checkTask_;
    std::optional<uint64_t> playStartedAt_;
    std::map<std::string, uint64_t, std::less<>> lastTry_;
    bool sourceChecking_ = false;
    plat::WorkItem sourceCheckTask_;
};

}  // namespace ob
