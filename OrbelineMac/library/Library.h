// The one store of the user's sources and everything that belongs to them: the source records,
// the active and loaded source, the loaded list, per-source and per-channel choices and the
// other shown sources in list slots 1 to 63. Main thread only; list parsing runs on the
// library's parse queue and its results come back to the main thread.
#pragma once

#include "bridge/Core.h"
#include "bridge/CoreError.h"
#include "bridge/Model.h"
#include "bridge/Observation.h"
#include "bridge/Prefs.h"
#include "library/LoadedSource.h"
#include "library/Profile.h"
#include "library/ScopeChannels.h"
#include "library/SourceSecrets.h"
#include "platform/exec/SerialQueue.h"
#include "platform/store/Defaults.h"

#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ob {

using StringSet = std::set<std::string, std::less<>>;
using StringMap = std::map<std::string, std::string, std::less<>>;
using IntMap = std::map<std::string, int64_t, std::less<>>;
using OptionsMap = std::map<std::string, ChannelOptions, std::less<>>;

// What the grid shows: all channels of the active source, favourites, or a group or scope key.
struct Scope {
    enum class Kind { all, favorites, group };
    Kind kind = Kind::all;
    std::string group;
    // Compared by case and key text.
    bool operator==(const Scope&) const = default;
};

// A conditional-download stamp.
struct Stamp {
    std::string etag;
    std::string modified;
    std::string hash;  // SHA-256 digest bytes
    bool operator==(const Stamp&) const = default;
};

// A fetched list: a temporary file, or none when the list has not changed.
struct Download {
    std::optional<std::filesystem::path> file;
    std::optional<Stamp> stamp;
};

template <class T>
struct Outcome {
    std::optional<T> value;
    std::optional<CoreError> error;
};

// The services of source loading that this store calls: downloads, guides and source checks.
// Each has a harmless default so that the store works on its own.
struct SourceLoading {
    // Downloads a subscription's list unconditionally (an Xtream account or an address whose
    // full form, password included, the store builds for this request only).
    std::function<void(const Profile&, const std::string& requestAddress, const ChannelOptions&,
                       std::function<void(Outcome<Download>)>)>
        fetchList;
    std::function<void(double seconds)> scheduleCheck;
    std::function<void(bool recheck, bool force, std::function<void()> done)> refreshGuideIfDue;
    std::function<void(std::vector<std::shared_ptr<LoadedSource>>, std::function<void()> done)> loadGuide;
    std::function<void()> runSourceChecks;
    std::function<void(const std::string& id, bool force)> refresh;
    // A source was deleted: its running refresh stops and puts nothing back.
    std::function<void(const std::string& id)> forget;

    // The defaults: no downloads, no checks, guides left as they are.
    static SourceLoading standalone();
};

class Library {
public:
    using Done = std::function<void()>;

    struct Config {
        plat::Defaults* defaults = nullptr;
        std::filesystem::path supportDir;
        std::filesystem::path cacheDir;
        SecretStoreSeam* secrets = nullptr;
        // The guide cache file of a text of guide addresses; the legacy guide cache moves there.
        std::function<std::filesystem::path(const std::string& addresses)> epgCacheFile;
        // The settings whose engine choice applies to channels without one of their own;
        // the process-wide settings when none is given.
        Prefs* prefs = nullptr;
    };

    explicit Library(Config config);
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    static Library* current();

    // ---- Tracked fields: each read registers with the observation layer, and a write of a
    // different value tells the observers waiting on that field. ----
    const ObservationBox& observation() const { return observation_; }
    const std::vector<Profile>& profiles() const { return tracked("profiles", profiles_); }
    const std::optional<std::string>& activeID() const { return tracked("activeID", activeID_); }
    const std::optional<std::string>& loadedID() const { return tracked("loadedID", loadedID_); }
    const StringSet& updating() const { return tracked("updating", updating_); }
    const Playlist& playlist() const { return *tracked("playlist", playlist_); }
    bool loaded() const { return tracked("loaded", loaded_); }
    const LinesMap& lines() const { return *tracked("lines", lines_); }
    // The all scope of the loaded list (the first channel of each key, in list order), made with
    // the list and shared by every view that shows it; observed as "playlist".
    const std::shared_ptr<const ScopeChannels>& allScope() const {
        (void)tracked("playlist", playlist_);
        return allScope_;
    }
    const StringSet& favorites() const { return tracked("favorites", favorites_); }
    const StringMap& chosenLines() const { return tracked("chosenLines", chosenLines_); }
    const StringSet& hiddenGroups() const { return tracked("hiddenGroups", hiddenGroups_); }
    int64_t manualVersion() const { return tracked("manualVersion", manualVersion_); }
    int64_t epgVersion() const { return tracked("epgVersion", epgVersion_); }
    const std::string& epgURL() const { return tracked("epgURL", epgURL_); }
    void setEpgURL(std::string text);
    const std::string& lastChannelKey() const { return tracked("lastChannelKey", lastChannelKey_); }
    const std::string& lastPlayed() const { return tracked("lastPlayed", lastPlayed_); }
    void setLastPlayed(std::string address);
    const std::vector<SourceRef>& shownSources() const { return tracked("shownSources", shownSources_); }
    const std::map<std::string, bool, std::less<>>& sourceFold() const { return tracked("sourceFold", sourceFold_); }
    int64_t sourcesVersion() const { return tracked("sourcesVersion", sourcesVersion_); }
    int64_t sourceFavoritesVersion() const { return tracked("sourceFavoritesVersion", sourceFavoritesVersion_); }
    const std::map<std::string, plat::Date, std::less<>>& epgUpdated() const { return tracked("epgUpdated", epgUpdated_); }
    int64_t hiddenVersion() const { return tracked("hiddenVersion", hiddenVersion_); }
    const StringSet& cloudUnsynced() const { return tracked("cloudUnsynced", cloudUnsynced_); }

    // ---- Plain fields ----
    const IntMap& chosenAudio() const { return chosenAudio_; }
    const StringMap& chosenKernel() const { return chosenKernel_; }
    const StringMap& optionTexts() const { return optionTexts_; }
    const OptionsMap& options() const { return options_; }
    bool profilesUnreadable() const { return profilesUnreadable_; }
    const Playlist& raw() const { return *raw_; }
    const std::map<std::string, std::shared_ptr<LoadedSource>, std::less<>>& sources() const { return sources_; }
    const std::array<std::shared_ptr<LoadedSource>, 64>& bySlot() const { return bySlot_; }
    const StringSet& sourceFailed() const { return sourceFailed_; }
    const std::vector<std::string>& sourceChecks() const { return sourceChecks_; }
    const std::map<std::string, Stamp, std::less<>>& stamps() const { return stamps_; }
    const std::filesystem::path& profileDir() const { return profileDir_; }
    const std::filesystem::path& cacheDir() const { return cacheDir_; }
    std::filesystem::path listFile(std::string_view id) const;
    plat::Defaults& defaults() { return defaults_; }
    SourceLoading& loading() { return loading_; }

    // ---- Store fields and keys ----
    static std::string defaultsKey(std::string_view name, std::string_view profileID);
    static std::vector<std::string> addressLines(std::string_view text);
    void saveProfiles();
    void updateProfile(std::string_view id, const std::function<void(Profile&)>& change);
    void markListCacheLost(std::string_view id);
    void updateProfileCounts(std::string_view id, int64_t channels, int64_t groups);
    void updateManualCounts(std::string_view id, const std::vector<ManualChannel>& channels, const StringSet& groups);
    void markUpdated(std::string_view id);
    void markFailed(std::string_view id, const std::string& error);
    void saveGroupOrder(const std::vector<std::string>& groups, std::string_view id);
    void saveStamp(const std::optional<Stamp>& stamp, const std::string& key);
    void saveLastPlayed();

    // Typed readers of stored dictionaries: all values convert, or none at all.
    static std::optional<std::map<std::string, bool, std::less<>>> boolMap(const plat::Dict& dict);
    static std::optional<std::map<std::string, plat::Date, std::less<>>> dateMap(const plat::Dict& dict);
    static std::optional<StringMap> stringMap(const plat::Dict& dict);
    static std::optional<IntMap> intMap(const plat::Dict& dict);

    // ---- Choice key migration and channel options ----
    void migrateChoiceKeys(std::string_view id, const std::vector<Channel>& channels);
    static Playlist applyProfileOptions(const Playlist& list, const Profile* profile, const OptionsMap& options);
    // Whether applyProfileOptions changes anything at all for the profile and options.
    static bool optionsApply(const Profile* profile, const OptionsMap& options);
    static LinesMap lineIndex(const std::vector<Channel>& channels);
    // applyProfileOptions and the lineIndex of its result, the two side by side.
    static std::pair<Playlist, LinesMap> applyAndIndex(const Playlist& list, const Profile* profile,
                                                       const OptionsMap& options);
    static OptionsMap parseOptionTexts(const StringMap& texts);

    // ---- Channel choices, lines and favourites ----
    std::string key(const Channel& channel) const;
    std::optional<std::string> sourceID(const Channel& channel) const;
    std::vector<Channel> lines(const Channel& channel) const;
    void chooseLine(const Channel& line);
    Channel playable(const Channel& channel) const;
    Channel resolveLine(const Channel& channel) const;
    bool isFavorite(const Channel& channel) const;
    void toggleFavorite(const Channel& channel);
    std::vector<std::string> favorites(std::string_view profileID) const;
    void loadFavoriteSources();
    std::vector<Channel> favoriteChannels() const;
    // favoriteChannels().size(), without listing them.
    int64_t favoriteCount() const;
    int64_t audioChoice(const Channel& channel) const;
    void setAudio(int64_t index, const Channel& channel);
    std::string videoChoice(const Channel& channel);
    void setVideoChoice(const std::string& track, const Channel& channel);
    StringMap videoChoices(const std::string& profileID);
    std::string kernelChoice(const Channel& channel) const;
    void saveLast(const Channel& channel);
    std::optional<Channel> lastWatchedChannel() const;
    std::optional<Channel> findChannel(std::string_view name, const std::optional<std::string>& group,
                                       const std::optional<std::string>& sourceID) const;

    // ---- Scopes, shown sources and sidebar sections ----
    const Profile* profile(std::string_view id) const;
    const Profile* activeProfile() const;
    bool isManualActive() const;
    std::vector<Profile> shownSourceProfiles() const;
    bool hasUngroupedChannels() const;
    std::vector<std::string> groups() const;
    std::vector<std::string> sidebarGroups() const;
    std::vector<std::string> groupNames(std::string_view id) const;
    StringSet hiddenGroups(std::string_view id) const;
    std::vector<std::string> visibleGroups(std::string_view id) const;
    std::vector<Channel> channels(const std::optional<std::string>& group) const;
    std::vector<Channel> visibleChannels() const;
    std::vector<Channel> channelsOfSource(std::string_view id) const;
    std::vector<Channel> channelsOfSource(std::string_view id, const std::optional<std::string>& group) const;
    std::vector<Channel> allSourceChannels();
    bool ensureSourceLoaded(const std::string& id);
    std::vector<Channel> channelsInSourceScope(const std::optional<std::string>& key);
    std::optional<int64_t> scopeCount(const std::optional<std::string>& key) const;
    std::string scopeTitle(const std::optional<std::string>& key) const;
    std::optional<std::string> normalizedScope(const std::optional<std::string>& key) const;
    std::optional<std::string> sourceIDOfScope(const std::optional<std::string>& key) const;
    bool isSourceScope(const std::optional<std::string>& key) const;
    bool isSourceExpanded(std::string_view id) const;
    void setSourceExpanded(const std::string& id, bool expanded);
    std::vector<std::optional<std::string>> sourceSections(const Scope& selected, bool ignoreFold, bool expandAll) const;
    void refreshVisibleSources();

    // ---- Loading the active source and shown sources ----
    void loadActive(Done done = {});
    void setLoadedID(const std::optional<std::string>& id);
    void installPlaylist(const Playlist& list);
    void installPlaylist(std::shared_ptr<const Playlist> list);
    // Publishes a list with its line index and group counts, making its all scope here; the
    // previous list, index and scope are freed on the work pool.
    void publishPlaylist(Playlist list, LinesMap lines, GroupCounts counts);
    // A list ready to publish: the list, its index and counts and its all scope, made together
    // on the parse queue so that publishing costs the main thread nothing but the exchange.
    struct PreparedList {
        std::shared_ptr<const Playlist> list;
        std::shared_ptr<const LinesMap> lines;
        GroupCounts counts;
        std::shared_ptr<const ScopeChannels> all;
    };
    static PreparedList prepareList(Playlist list, LinesMap lines, GroupCounts counts);
    static PreparedList prepareList(std::shared_ptr<const Playlist> list, LinesMap lines, GroupCounts counts);
    // The list as read with the options applied, indexed and counted; the list read is shared
    // as the applied one when no option changes it.
    static PreparedList prepareRaw(std::shared_ptr<const Playlist> raw, const Profile* profile, const OptionsMap& options);
    void publishPrepared(PreparedList prepared);
    void restoreLoadedList(Done done = {});
    void loadSources(const std::vector<std::string>& ids);
    void reparseSource(const std::shared_ptr<LoadedSource>& source, Done done = {});
    void installSourcePlaylist(LoadedSource& source, const Playlist& list, bool announce);
    void syncLoadedSources();
    void releaseSources();
    void applySlotShifts();
    void queueSourceCheck(const std::string& id);
    void installRefreshedList(Playlist list, Done done = {});

    // ---- List files ----
    static constexpr uint64_t listSizeLimit = 268435456;
    void fetchNewList(const Profile& profile, const std::optional<std::filesystem::path>& file,
                      std::function<void(Outcome<Download>)> done);
    // Parses a fetched file in a scratch slot, never the loaded one; refuses a list without channels.
    // With `answer`, the list answer's text is kept there, for parseListFileAgain.
    void checkList(const std::filesystem::path& file, std::function<void(Outcome<Playlist>)> done,
                   std::shared_ptr<Core::ListAnswerText> answer = nullptr);
    std::optional<CoreError> installListFile(const std::filesystem::path& file, std::string_view id);
    // Counts a source's channels and groups on the parse queue, which also frees the list.
    void recount(const std::string& id, std::shared_ptr<const Playlist> list, Done done = {});
    void checkListFile(const Profile& profile);
    // Writes the list file first; when that fails the edit is refused with its message, and
    // neither the stored channels nor the previous file change.
    using Refused = std::function<void(std::optional<CoreError>)>;
    void rebuildManualList(const std::string& id, std::vector<ManualChannel> channels, bool publish, Refused done = {});

    // ---- Adding, editing, deleting and switching sources ----
    void add(Profile profile, const std::optional<std::filesystem::path>& file,
             std::function<void(std::optional<CoreError>)> done);
    void switchActive(Profile profile, Done done = {});
    void update(Profile edited, const std::optional<std::filesystem::path>& file,
                std::function<void(std::optional<CoreError>)> done);
    void moveProfile(std::string_view id, int64_t position);
    void deleteProfile(std::string_view id);
    bool activate(std::string_view id);
    std::optional<std::string> xtreamInfo(std::string_view id) const;
    // The address to request for a source: its stored address with the kept password put back.
    std::string requestAddress(const Profile& profile) const;

    // ---- Manual sources ----
    std::vector<ManualChannel> manualChannels(std::string_view id) const;
    void saveManual(std::string_view id, const std::vector<ManualChannel>& channels);
    std::optional<ManualChannel> manualChannel(const Channel& channel) const;
    void newBlankProfile(const std::string& name, Done done = {});
    // The same, telling whether the new source's list could be written.
    void newBlankProfile(const std::string& name, std::function<void(std::optional<CoreError>)> done);
    void addChannels(const std::string& name, const std::string& group, const std::string& text,
                     std::function<void(Outcome<ManualChannel>)> done);
    void editChannel(const ManualChannel& record, const std::string& name, const std::string& group,
                     const std::string& url, std::function<void(Outcome<ManualChannel>)> done);
    void removeChannel(const Channel& channel, Done done = {});

    // Parses a list file into a slot with group names cleaned; none when the core refuses it.
    static std::optional<Playlist> parseListFile(const std::filesystem::path& file, uint32_t slot);
    // parseListFile of a file read before into `earlier` from `earlierAnswer`, which it takes
    // over when the core answers the same (see Core::parsePlaylistAgain).
    static std::optional<Playlist> parseListFileAgain(const std::filesystem::path& file, uint32_t slot,
                                                      const Core::ListAnswerText& earlierAnswer, Playlist& earlier);

    // ---- What source loading changes on the library ----
    // Marks a source's refresh as running; false when one runs already.
    bool beginUpdating(const std::string& id);
    void endUpdating(const std::string& id);
    // Records when the guide of an address was last confirmed, and stores the whole map.
    void setEpgUpdated(const std::string& address, plat::Date date);
    void bumpEpgVersion();
    // The oldest queued source check, taken off the queue.
    std::optional<std::string> takeSourceCheck();

    // ---- Parse queue ----
    // Runs a job on the parse queue (in order, one at a time) and hands its result to the main thread.
    template <class T>
    void enqueueParse(std::function<T()> job, std::function<void(T)> onMain);
    // Frees a large value (a list of hundreds of thousands of channels takes tenths of a second)
    // on the work pool rather than on the calling thread.
    template <class T>
    static void freeOnPool(T value);
    // Jobs still queued or running; tests wait for it to reach 0.
    int pendingParseJobs() const { return pendingJobs_.load(); }

private:
    friend struct LibraryAccess;
    // The observed read of a tracked field.
    template <class T>
    const T& tracked(std::string_view field, const Tracked<T>& member) const {
        return accessTracked(observation_, field, member);
    }
    // The observed write: an equal value is skipped, a different one tells the observers first.
    template <class T>
    void setTracked(std::string_view field, Tracked<T>& member, T value) {
        withMutation(observation_, field, member, std::move(value));
    }
    // setTracked that hands the previous value back instead of freeing it here.
    template <class T>
    T exchangeTracked(std::string_view field, Tracked<T>& member, T value) {
        if (!(member.value == value)) observation_.registrar->willSet(field);
        std::swap(member.value, value);
        return value;
    }
    // An observed change made in place, for writes known to change the value (no copy, no compare).
    template <class T, class Change>
    void changeTracked(std::string_view field, Tracked<T>& member, Change&& change) {
        observation_.registrar->willSet(field);
        change(member.value);
    }

    void construct();
    void migrateLegacy(const std::filesystem::path& supportDir);
    void loadActiveStep();
    void finishLoadActive();
    void readChoices(const std::string& id, StringSet& favorites, StringMap& chosenLines, IntMap& chosenAudio,
                     StringMap& chosenKernel, StringMap& optionTexts, StringSet& hidden);
    struct Owner;
    Owner ownerOf(const Channel& channel) const;
    void loadSlots(std::vector<std::shared_ptr<LoadedSource>> jobs);
    void queueSlotClear(uint32_t slot);
    std::optional<uint32_t> reserveScratchSlot();
    void reloadLoadedFromFile(Done done);
    // Fetches, checks and installs a source's list and stores its stamp.
    void obtainList(const Profile& profile, const std::optional<std::filesystem::path>& file,
                    std::function<void(Outcome<Playlist>)> done);
    void finishUpdate(const Profile& stored, const Profile& edited, bool fetched, const Playlist& checked,
                      std::function<void(std::optional<CoreError>)> done);
    std::optional<std::string> requireManualLoaded() const;
    void keepSecretsOf(Profile& profile);

    ObservationBox observation_ = ObservationBox::standard();
    plat::Defaults& defaults_;
    Prefs& prefs_;
    SecretStoreSeam* secrets_;
    std::function<std::filesystem::path(const std::string&)> epgCacheFile_;
    SourceLoading loading_;
    std::unique_ptr<plat::SerialQueue> parseQueue_;
    std::shared_ptr<std::atomic<int>> pendingJobsShared_;
    std::atomic<int>& pendingJobs_;
    std::shared_ptr<bool> alive_;

    Tracked<std::vector<Profile>> profiles_;
    Tracked<std::optional<std::string>> activeID_;
    Tracked<std::optional<std::string>> loadedID_;
    Tracked<StringSet> updating_;
    Tracked<std::shared_ptr<const Playlist>> playlist_{std::make_shared<const Playlist>()};
    Tracked<bool> loaded_{false};
    Tracked<std::shared_ptr<const LinesMap>> lines_{std::make_shared<const LinesMap>()};
    std::shared_ptr<const ScopeChannels> allScope_ = ScopeChannels::allOf(playlist_.value, lines_.value);
    GroupCounts groupCounts_;
    Tracked<StringSet> favorites_;
    Tracked<StringMap> chosenLines_;
    IntMap chosenAudio_;
    StringMap chosenKernel_;
    StringMap optionTexts_;
    OptionsMap options_;
    Tracked<StringSet> hiddenGroups_;
    Tracked<int64_t> manualVersion_{0};
    bool profilesUnreadable_ = false;
    Tracked<int64_t> epgVersion_{0};
    Tracked<int64_t> hiddenVersion_{0};
    Tracked<StringSet> cloudUnsynced_;
    Tracked<std::map<std::string, plat::Date, std::less<>>> epgUpdated_;
    Tracked<std::string> epgURL_;
    Tracked<std::string> lastChannelKey_;
    std::map<std::string, StringMap, std::less<>> videoMaps_;
    Tracked<std::string> lastPlayed_;
    std::filesystem::path profileDir_;
    std::filesystem::path cacheDir_;
    bool activating_ = false;
    std::vector<Done> loadDone_;
    std::map<std::string, Stamp, std::less<>> stamps_;
    Tracked<std::vector<SourceRef>> shownSources_;
    Tracked<std::map<std::string, bool, std::less<>>> sourceFold_;
    Tracked<int64_t> sourcesVersion_{0};
    Tracked<int64_t> sourceFavoritesVersion_{0};
    StringSet sourceFailed_;
    std::vector<std::string> sourceChecks_;
    // The list as read; the published list itself when no option changes it (held once).
    std::shared_ptr<const Playlist> raw_ = std::make_shared<const Playlist>();
    std::optional<std::string> playlistOwner_;
    std::map<std::string, std::shared_ptr<LoadedSource>, std::less<>> sources_;
    std::array<std::shared_ptr<LoadedSource>, 64> bySlot_;
    std::set<uint32_t> scratchSlots_;
    // Manual list writes run one after another on their own queue, in edit order.
    std::unique_ptr<plat::SerialQueue> manualQueue_;
    // Manual records handed to that queue and not yet stored: an edit made before the one
    // before it is written builds on these, so quick edits in a row never drop each other.
    struct ManualInFlight {
        uint64_t job = 0;
        std::vector<ManualChannel> channels;
    };
    std::map<std::string, ManualInFlight, std::less<>> manualInFlight_;
    uint64_t manualJobs_ = 0;
};

}  // namespace ob

#include "platform/exec/MainQueue.h"
#include "platform/exec/WorkerPool.h"

namespace ob {

template <class T>
void Library::freeOnPool(T value) {
    auto held = std::make_shared<T>(std::move(value));
    plat::WorkerPool::work().async([held = std::move(held)]() mutable { held.reset(); });
}

template <class T>
void Library::enqueueParse(std::function<T()> job, std::function<void(T)> onMain) {
    pendingJobs_.fetch_add(1);
    parseQueue_->async([job = std::move(job), onMain = std::move(onMain), alive = alive_,
                        pending = pendingJobsShared_]() mutable {
        auto result = std::make_shared<T>(job());
        plat::MainQueue::post([result, onMain = std::move(onMain), alive, pending] {
            if (*alive) onMain(std::move(*result));
            pending->fetch_sub(1);
        });
    });
}

}  // namespace ob
