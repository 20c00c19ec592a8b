// The library's stored fields: construction from stored state, the legacy single-list
// migration, per-source keys, the source list and changes of one stored record.
#include "library/Library.h"

#include "bridge/TextFile.h"

#include <orbeline/ffi.h>

#include <QUrl>

#include <chrono>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

namespace ob {

namespace {

// Set by each constructed library, and cleared by a destructor only while it still points at that
// library; `Library::current` returns it.
Library* currentLibrary = nullptr;

// Stored byte values hold text; these two helpers copy byte for byte in each direction.
std::string bytesText(const plat::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
plat::Bytes textBytes(std::string_view text) { return plat::Bytes(text.begin(), text.end()); }

// Wall-clock seconds counted from the reference named in the function, the unit used for
// `updatedAt` in records.
double secondsSince2001() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count() - 978307200.0;
}

// Reads one stored fetch stamp. The etag, modified and hash keys must all be strings or the stamp
// is rejected. The hash is stored base64-encoded and decoded back to raw bytes here.
std::optional<Stamp> stampFromJSON(const nlohmann::json& object) {
    if (!object.is_object()) return std::nullopt;
    auto text = [&](const char* key) -> std::optional<std::string> {
        auto it = object.find(key);
        if (it == object.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto etag = text("etag"), modified = text("modified"), hash = text("hash");
    if (!etag || !modified || !hash) return std::nullopt;
    QByteArray decoded = QByteArray::fromBase64(QByteArray::fromStdString(*hash), QByteArray::AbortOnBase64DecodingErrors);
    return Stamp{*etag, *modified, decoded.toStdString()};
}

// Inverse of `stampFromJSON`: the raw hash bytes are base64-encoded so they fit in a JSON string.
nlohmann::json stampToJSON(const Stamp& stamp) {
    return {{"etag", stamp.etag},
            {"modified", stamp.modified},
            {"hash", QByteArray::fromStdString(stamp.hash).toBase64().toStdString()}};
}

// Unicode space separators and the tab, as UTF-8.
bool trimmableAt(std::string_view text, size_t at, size_t& length) {
    static const char* const spaces[] = {" ", "\t", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
                                         "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
                                         "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
                                         "\xE2\x80\x8A", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    // Tries each listed sequence at the offset and reports the byte length of the first match.
    for (const char* space : spaces) {
        std::string_view s(space);
        if (text.substr(at).starts_with(s)) {
            length = s.size();
            return true;
        }
    }
    return false;
}

// Strips the listed separators from both ends. The front is removed sequence by sequence. At the
// back, the code looks for a sequence that ends exactly at the last byte, trying starts one, two
// and three bytes back, since a multi-byte separator there starts up to three bytes before the
// end.
std::string_view trimSpaces(std::string_view text) {
    size_t length = 0;
    while (!text.empty() && trimmableAt(text, 0, length)) text.remove_prefix(length);
    bool trimmed = true;
    while (trimmed && !text.empty()) {
        trimmed = false;
        // The `length == back` test requires the match to end exactly at the end of the text. A
        // one-byte space two bytes before the end, followed by another character, is therefore not
        // trimmed.
        for (size_t back = 1; back <= std::min<size_t>(3, text.size()); ++back)
            if (trimmableAt(text, text.size() - back, length) && length == back) {
                text.remove_suffix(back);
                trimmed = true;
                break;
            }
    }
    return text;
}

}  // namespace

// Builds a loader whose every hook does nothing: list fetches fail at once with an error, and the
// guide hooks call their completion straight away so that callers waiting on them still finish.
// The constructor installs it as the starting loader.
SourceLoading SourceLoading::standalone() {
    SourceLoading loading;
    loading.fetchList = [](const Profile&, const std::string&, const ChannelOptions&,
                           std::function<void(Outcome<Download>)> done) {
        done({std::nullopt, CoreError{"无法打开列表"}});
    };
    loading.scheduleCheck = [](double) {};
    loading.refreshGuideIfDue = [](bool, bool, std::function<void()> done) { done(); };
    loading.loadGuide = [](std::vector<std::shared_ptr<LoadedSource>>, std::function<void()> done) { done(); };
    loading.runSourceChecks = [] {};
    loading.refresh = [](const std::string&, bool) {};
    loading.forget = [](const std::string&) {};
    return loading;
}

Library* Library::current() { return currentLibrary; }

// Builds the library from stored state, step by step. A stored piece that is missing or of the
// wrong shape is skipped rather than failing construction. An unreadable source list is kept aside
// under its own key; with no stored source list at all, a single legacy list is migrated instead.
Library::Library(Config config)
    : defaults_(*config.defaults),
      prefs_(config.prefs ? *config.prefs : Prefs::shared()),
      secrets_(config.secrets),
      epgCacheFile_(config.epgCacheFile),
      pendingJobsShared_(std::make_shared<std::atomic<int>>(0)),
      pendingJobs_(*pendingJobsShared_),
      alive_(std::make_shared<bool>(true)) {
    // Without a secret store in the config, passwords go to one in-memory store shared by the
    // whole process.
    static MemorySecrets fallbackSecrets;
    if (!secrets_) secrets_ = &fallbackSecrets;
    parseQueue_ = std::make_unique<plat::SerialQueue>("orbeline.parse", plat::Priority::utility);
    manualQueue_ = std::make_unique<plat::SerialQueue>("orbeline.manual", plat::Priority::userInitiated);
    loading_ = SourceLoading::standalone();

    // Step 1: fold state.
    if (auto stored = defaults_.dict("sourceExpanded"))
        if (auto fold = boolMap(*stored)) sourceFold_.value = std::move(*fold);
    // Step 2: folders, private to the user.
    cacheDir_ = config.cacheDir;
    profileDir_ = config.supportDir / "profiles";
    std::error_code ignored;
    std::filesystem::create_directories(profileDir_, ignored);
    // `owner_all` replaces the folder's permission bits, leaving no group or other access to the
    // list files inside.
    std::filesystem::permissions(profileDir_, std::filesystem::perms::owner_all, ignored);
    // Steps 3-5.
    epgURL_.value = defaults_.string("epgURL").value_or("");
    if (auto stored = defaults_.dict("epgUpdated"))
        if (auto dates = dateMap(*stored)) epgUpdated_.value = std::move(*dates);
    // Fetch stamps are read all or nothing: one malformed entry discards the whole stored map.
    if (auto stored = defaults_.data("stamps")) {
        auto json = nlohmann::json::parse(bytesText(*stored), nullptr, false);
        if (json.is_object()) {
            std::map<std::string, Stamp, std::less<>> read;
            bool complete = true;
            for (const auto& [key, value] : json.items()) {
                auto stamp = stampFromJSON(value);
                if (!stamp) {
                    complete = false;
                    break;
                }
                read.emplace(key, std::move(*stamp));
            }
            if (complete) stamps_ = std::move(read);
        }
    }
    // Step 6: the source list, entry by entry.
    auto stored = defaults_.value("profiles");
    if (!stored) {
        migrateLegacy(config.supportDir);
    } else {
        // A stored value that is not bytes counts as unreadable and gives an empty source list.
        const auto* bytes = std::get_if<plat::Bytes>(&*stored);
        DecodedProfiles decoded = bytes ? decodeProfiles(bytesText(*bytes)) : DecodedProfiles{{}, false};
        if (!decoded.complete) {
            profilesUnreadable_ = true;
            // The raw value is copied aside only once, so a later unreadable read never overwrites
            // the first saved copy.
            if (!defaults_.contains("profiles.unreadable")) defaults_.set("profiles.unreadable", *stored);
        }
        setTracked("profiles", profiles_, std::move(decoded.profiles));
        // Step 7.
        std::optional<std::string> active;
        auto storedActive = defaults_.string("activeProfile");
        // The stored active id is kept only while that source exists. Otherwise the first source
        // becomes active, or none when the list is empty; the choice is not written back here.
        if (storedActive && profile(*storedActive)) active = storedActive;
        else if (!profiles().empty()) active = profiles().front().id;
        setTracked("activeID", activeID_, active);
    }
    currentLibrary = this;
}

// `alive_` is cleared before the queues are torn down, so callbacks that check the shared flag
// return without touching this object.
Library::~Library() {
    *alive_ = false;
    // Queued jobs finish before the queues go; their results find the library gone.
    parseQueue_.reset();
    manualQueue_.reset();
    if (currentLibrary == this) currentLibrary = nullptr;
}

// Turns the single legacy list in the support folder into the first source of the new layout;
// without that file nothing happens. The source takes its name from the stored address's host, its
// kind from whether an address was stored, and its update time from the file's modification time.
void Library::migrateLegacy(const std::filesystem::path& supportDir) {
    const auto legacyList = supportDir / "playlist";
    std::error_code error;
    if (!std::filesystem::is_regular_file(legacyList, error)) return;
    const std::string address = defaults_.string("url").value_or("");
    Profile created;
    created.id = Profile::newID();
    const QUrl url(QString::fromStdString(address));
    created.name = url.isValid() && !url.host().isEmpty() ? url.host().toStdString() : "我的列表";
    created.kind = address.empty() ? Profile::Kind::file : Profile::Kind::subscription;
    created.address = address.empty() ? "播放列表" : address;
    created.autoUpdate = true;
    struct stat info {};
    // The modification time is converted to the same reference as `secondsSince2001`. A failed
    // stat leaves `updatedAt` as the new record holds it.
    if (::stat(legacyList.c_str(), &info) == 0)
        created.updatedAt = double(info.st_mtim.tv_sec) + double(info.st_mtim.tv_nsec) / 1e9 - 978307200.0;
    // Copy first and remove the legacy layout only once the new source list is saved: a crash
    // in between leaves the legacy layout for the next launch instead of losing the list.
    const auto destination = listFile(created.id);
    std::filesystem::create_directories(profileDir_, error);
    std::filesystem::copy_file(legacyList, destination, std::filesystem::copy_options::overwrite_existing, error);
    // A failed copy removes any partial destination and returns with the legacy file and keys
    // untouched, so the next launch tries again.
    if (error) {
        std::filesystem::remove(destination, error);
        return;
    }
    // The old unversioned keys are copied to this source's keys. `defaultsKey` gives "favorites"
    // and "lines" their versioned form and keeps "last" and "group" plain.
    static const char* const legacyKeys[] = {"favorites", "lines", "last", "group"};
    for (const char* name : legacyKeys)
        if (auto value = defaults_.value(name)) defaults_.set(defaultsKey(name, created.id), *value);

    const auto legacyGuide = cacheDir_ / "epg.bin";
    bool moveGuide = false;
    // The legacy guide cache moves only when a guide address is set. Its old update date is filed
    // under that address before the date map is saved.
    if (!epgURL().empty() && std::filesystem::exists(legacyGuide, error)) {
        moveGuide = true;
        if (auto updated = defaults_.date("epgUpdatedAt")) {
            auto dates = epgUpdated();
            dates[epgURL()] = *updated;
            setTracked("epgUpdated", epgUpdated_, std::move(dates));
        }
        plat::Dict stored;
        for (const auto& [key, date] : epgUpdated()) stored.emplace(key, date);
        defaults_.set("epgUpdated", std::move(stored));
    }
    setTracked("profiles", profiles_, std::vector<Profile>{created});
    setTracked("activeID", activeID_, std::optional<std::string>(created.id));
    saveProfiles();
    defaults_.set("activeProfile", created.id);
    // Written through to storage before any legacy key or file is removed below.
    defaults_.flushNow();

    for (const char* name : legacyKeys) defaults_.remove(name);
    defaults_.remove("url");
    // The guide file is renamed to the cache path for the current guide address. Without a
    // cache-path function, it stays where it is.
    if (moveGuide && epgCacheFile_) std::filesystem::rename(legacyGuide, epgCacheFile_(epgURL()), error);
    defaults_.remove("epgUpdatedAt");
    std::filesystem::remove(legacyList, error);
}

std::filesystem::path Library::listFile(std::string_view id) const {
    return profileDir_ / (std::string(id) + ".m3u");
}

void Library::setEpgURL(std::string text) {
    setTracked("epgURL", epgURL_, std::move(text));
    defaults_.set("epgURL", epgURL());
}

void Library::setLastPlayed(std::string address) {
    setTracked("lastPlayed", lastPlayed_, std::move(address));
    saveLastPlayed();
}

// Writes only while a loaded source exists and is still in the list; otherwise the value stays in
// memory.
void Library::saveLastPlayed() {
    if (loadedID() && profile(*loadedID())) defaults_.set(defaultsKey("last", *loadedID()), lastPlayed());
}

// Builds the stored key for one per-source setting; the five listed names get a version tag. For
// example, "lines" with id X becomes "lines.v2.X", while "last" with id X becomes "last.X".
std::string Library::defaultsKey(std::string_view name, std::string_view profileID) {
    const bool current = name == "favorites" || name == "lines" || name == "audio" || name == "kernel" || name == "options";
    std::string key(name);
    key += current ? ".v2." : ".";
    key += profileID;
    return key;
}

// Splits text into at most eight distinct lines, each trimmed of separator spaces. Empty pieces
// and repeats are dropped, and pieces after the eighth kept line are ignored.
std::vector<std::string> Library::addressLines(std::string_view text) {
    static const char* const breaks[] = {"\n", "\v", "\f", "\r", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"};
    std::vector<std::string> kept;
    size_t start = 0;
    auto take = [&](std::string_view piece) {
        piece = trimSpaces(piece);
        if (piece.empty() || kept.size() >= 8) return;
        if (std::find(kept.begin(), kept.end(), piece) == kept.end()) kept.emplace_back(piece);
    };
    for (size_t at = 0; at < text.size();) {
        size_t length = 0;
        // The scan goes on after a match, so the last matching entry sets the length. A CR
        // followed by LF ends a piece at the CR and yields an empty piece at the LF, which `take`
        // drops: "a\r\nb" gives ["a", "b"].
        for (const char* lineBreak : breaks)
            if (text.substr(at).starts_with(lineBreak)) length = std::string_view(lineBreak).size();
        if (length) {
            take(text.substr(start, at - start));
            at += length;
            start = at;
        } else {
            ++at;
        }
    }
    // The text after the last break, or the whole text when there is no break, becomes the final
    // piece.
    take(text.substr(start));
    return kept;
}

// Stores the encoded list, then brings any loaded sources and the visible source list in line with
// it.
void Library::saveProfiles() {
    defaults_.set("profiles", textBytes(encodeProfiles(profiles())));
    if (!sources_.empty()) syncLoadedSources();
    refreshVisibleSources();
}

// Applies `change` to a copy of the record with this id and stores the copy only when it differs.
// An edit that changes nothing saves nothing and triggers no refresh, and an unknown id is
// ignored.
void Library::updateProfile(std::string_view idView, const std::function<void(Profile&)>& change) {
    // The id may point into the record that is about to be replaced.
    const std::string id(idView);
    auto it = std::find_if(profiles().begin(), profiles().end(), [&](const Profile& p) { return p.id == id; });
    if (it == profiles().end()) return;
    Profile copy = *it;
    change(copy);
    if (copy == *it) return;
    auto changed = profiles();
    changed[static_cast<size_t>(it - profiles().begin())] = std::move(copy);
    setTracked("profiles", profiles_, std::move(changed));
    saveProfiles();
    // Slot shifts are applied only when the changed source is loaded or present among the loaded
    // sources.
    if ((loadedID() && *loadedID() == id) || sources_.count(id)) applySlotShifts();
}

void Library::markListCacheLost(std::string_view id) {
    updateProfile(id, [](Profile& p) { p.error = "列表缓存已被系统清除，请重新导入"; });
}

void Library::updateProfileCounts(std::string_view id, int64_t channels, int64_t groups) {
    updateProfile(id, [&](Profile& p) {
        p.channels = channels;
        p.groups = groups;
    });
}

// The channel count is the number of distinct channel names, so two entries with the same name
// count once. The group count is the size of the set passed in.
void Library::updateManualCounts(std::string_view id, const std::vector<ManualChannel>& channels, const StringSet& groups) {
    StringSet names;
    for (const auto& channel : channels) names.insert(channel.name);
    updateProfile(id, [&](Profile& p) {
        p.channels = static_cast<int64_t>(names.size());
        p.groups = static_cast<int64_t>(groups.size());
        p.error.reset();
    });
}

// Records a successful refresh: the current time and a cleared error.
void Library::markUpdated(std::string_view id) {
    updateProfile(id, [](Profile& p) {
        p.updatedAt = secondsSince2001();
        p.error.reset();
    });
}

void Library::markFailed(std::string_view id, const std::string& error) {
    updateProfile(id, [&](Profile& p) { p.error = error; });
}

// Group order is stored only when there are at least two sources. It is rewritten only when it
// differs from the stored array in length or in any entry.
void Library::saveGroupOrder(const std::vector<std::string>& groups, std::string_view id) {
    if (profiles().size() < 2) return;
    const auto key = defaultsKey("groups", id);
    if (auto stored = defaults_.array(key)) {
        bool same = stored->size() == groups.size();
        for (size_t i = 0; same && i < groups.size(); ++i) {
            const auto* text = std::get_if<std::string>(&(*stored)[i]);
            same = text && *text == groups[i];
        }
        if (same) return;
    }
    plat::Array array(groups.begin(), groups.end());
    defaults_.set(key, std::move(array));
}

// A missing stamp removes the key. The whole map is then serialized and stored again on every
// call.
void Library::saveStamp(const std::optional<Stamp>& stamp, const std::string& key) {
    if (stamp) stamps_[key] = *stamp;
    else if (auto it = stamps_.find(key); it != stamps_.end()) stamps_.erase(it);
    nlohmann::json all = nlohmann::json::object();
    for (const auto& [name, value] : stamps_) all[name] = stampToJSON(value);
    defaults_.set("stamps", textBytes(all.dump()));
}

// Each of these converters is all or nothing: one value of another type returns no map at all, and
// an empty dict gives an empty map.
std::optional<std::map<std::string, bool, std::less<>>> Library::boolMap(const plat::Dict& dict) {
    std::map<std::string, bool, std::less<>> out;
    for (const auto& [key, value] : dict) {
        const auto* flag = std::get_if<bool>(&value);
        if (!flag) return std::nullopt;
        out.emplace(key, *flag);
    }
    return out;
}

std::optional<std::map<std::string, plat::Date, std::less<>>> Library::dateMap(const plat::Dict& dict) {
    std::map<std::string, plat::Date, std::less<>> out;
    for (const auto& [key, value] : dict) {
        const auto* date = std::get_if<plat::Date>(&value);
        if (!date) return std::nullopt;
        out.emplace(key, *date);
    }
    return out;
}

std::optional<StringMap> Library::stringMap(const plat::Dict& dict) {
    StringMap out;
    for (const auto& [key, value] : dict) {
        const auto* text = std::get_if<std::string>(&value);
        if (!text) return std::nullopt;
        out.emplace(key, *text);
    }
    return out;
}

std::optional<IntMap> Library::intMap(const plat::Dict& dict) {
    IntMap out;
    for (const auto& [key, value] : dict) {
        const auto* number = std::get_if<int64_t>(&value);
        if (!number) return std::nullopt;
        out.emplace(key, *number);
    }
    return out;
}

}  // namespace ob
