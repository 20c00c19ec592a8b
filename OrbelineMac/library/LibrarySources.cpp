// Adding, editing, moving, deleting and activating sources.
#include "library/Library.h"

#include "bridge/Core.h"
#include "bridge/I18n.h"

#include <nlohmann/json.hpp>

#include <QDate>
#include <QDateTime>
#include <QLocale>

#include <chrono>

namespace ob {

namespace {

// Current wall-clock time in seconds counted from the reference named in the function, which is
// the unit `updatedAt` holds in every record written here.
double secondsSince2001() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count() - 978307200.0;
}

// Lists every per-source stored setting name. `deleteProfile` removes each one for a deleted id,
// in both its versioned and its plain key form.
const char* const kSourceKeyNames[] = {"favoritesPending", "favorites", "lines",    "audio",   "video",    "kernel",
                                       "options",          "hidden",    "last",     "lastChannel", "lastName", "lastGroup",
                                       "group",            "tvGroup",   "manual",   "groups",  "xtream"};

}  // namespace

bool isXtream(const Profile& profile) {
    return profile.kind == Profile::Kind::subscription && profile.address.find("/player_api.php?") != std::string::npos &&
           profile.address.find("username=") != std::string::npos;
}

// Builds the address that is actually requested. A password held in the secret store for this id
// is put back into the stored address, which keeps none. With no stored password, the address is
// used as it is.
std::string Library::requestAddress(const Profile& profile) const {
    if (auto password = secrets_->password(profile.id)) return withSecret(profile.address, *password);
    return profile.address;
}

// A password typed into the address moves to the secret store; the record keeps none.
void Library::keepSecretsOf(Profile& profile) {
    // `splitSecret` separates any password from the typed address. When none is found, the profile
    // is left untouched and nothing reaches the secret store.
    auto split = splitSecret(profile.address);
    if (!split.password) return;
    secrets_->keep(profile.id, *split.password);
    profile.address = std::move(split.address);
}

// Builds the short account line from the core's stored Xtream answer: the expiry date or the
// no-limit text, plus the connection limit when one is set. Returns nothing when no answer is
// stored, when the answer is not a JSON object, or when any of channels, exp and max is missing or
// not an integer.
std::optional<std::string> Library::xtreamInfo(std::string_view id) const {
    auto stored = defaults_.data(defaultsKey("xtream", id));
    if (!stored) return std::nullopt;
    auto json = nlohmann::json::parse(std::string(stored->begin(), stored->end()), nullptr, false);
    if (!json.is_object()) return std::nullopt;
    auto integer = [&](const char* key) -> std::optional<int64_t> {
        auto it = json.find(key);
        if (it == json.end() || !it->is_number_integer()) return std::nullopt;
        return it->get<int64_t>();
    };
    auto channels = integer("channels"), expiry = integer("exp"), max = integer("max");
    if (!channels || !expiry || !max) return std::nullopt;
    std::string out;
    // An expiry below 1, such as 0, is read as no time limit. Otherwise exp is Unix seconds, shown
    // as a short date in the user's locale.
    if (*expiry < 1) {
        out = tr("不限期");
    } else {
        const QDate date = QDateTime::fromSecsSinceEpoch(*expiry).date();
        out = tr("{0} 到期", {QLocale().toString(date, QLocale::ShortFormat).toStdString()});
    }
    // A max of 0 or less adds no connection text. So exp 0 with max 0 gives only the no-limit
    // text, while exp 0 with max 2 gives that text, the separator and the two-connection text.
    if (*max > 0) out += " · " + tr("最多 {0} 个连接", {*max});
    return out;
}

// Adds a new source. The list is fetched, checked and installed first; only then is the record
// stored and made active. A failed fetch therefore leaves no record behind and reports its error
// through `done`.
void Library::add(Profile profile, const std::optional<std::filesystem::path>& file,
                  std::function<void(std::optional<CoreError>)> done) {
    // The id names the list file inside the profile folder and the secret, so anything that is not
    // UUID text is replaced with a fresh id before either is touched.
    if (!isUUIDText(profile.id)) profile.id = Profile::newID();
    keepSecretsOf(profile);
    // The lambda is mutable so that its own copy of the profile can take the update time and the
    // cleared error before `switchActive` stores it.
    obtainList(profile, file, [this, profile, done](Outcome<Playlist> obtained) mutable {
        if (obtained.error) {
            done(obtained.error);
            return;
        }
        profile.updatedAt = secondsSince2001();
        profile.error.reset();
        switchActive(profile, [done] { done(std::nullopt); });
    });
}

// Fetches the source's list into a temporary file, checks it, and installs it under this id;
// `done` gets the checked playlist or the first error. The fetch stamp is saved under "pl:" plus
// the id only after the install succeeds, so a failed check or install keeps the previous stamp.
void Library::obtainList(const Profile& profile, const std::optional<std::filesystem::path>& file,
                         std::function<void(Outcome<Playlist>)> done) {
    const std::string id = profile.id;
    // `alive_` is shared with the library. If the library was destroyed while the fetch ran, the
    // result is dropped and `done` is never called.
    fetchNewList(profile, file, [this, id, done, alive = alive_](Outcome<Download> fetched) {
        if (!*alive) return;
        if (fetched.error) {
            done({std::nullopt, fetched.error});
            return;
        }
        const auto temporary = *fetched.value->file;
        const auto stamp = fetched.value->stamp;
        checkList(temporary, [this, id, temporary, stamp, done](Outcome<Playlist> checked) {
            if (checked.error) {
                done(std::move(checked));
                return;
            }
            if (auto failed = installListFile(temporary, id)) {
                done({std::nullopt, failed});
                return;
            }
            saveStamp(stamp, "pl:" + id);
            done(std::move(checked));
        });
    });
}

// Appends the profile to the source list and makes it both the active and the loaded source. The
// per-source selections (favorites, lines, audio, kernel, options, hidden groups, last channel and
// last played) are cleared before the new list is installed. `done` runs only after the guide
// refresh finishes.
void Library::switchActive(Profile profile, Done done) {
    const std::string id = profile.id;
    auto apply = [this, profile, id, done](Playlist list) {
        auto all = profiles();
        // Appends without looking for an existing record with the same id.
        all.push_back(profile);
        setTracked("profiles", profiles_, std::move(all));
        saveProfiles();
        setTracked("activeID", activeID_, std::optional<std::string>(id));
        defaults_.set("activeProfile", id);
        // The new id is marked loaded before the cleared last-played value is saved, so
        // `saveLastPlayed` writes the empty value under this source's key.
        setLoadedID(id);
        setTracked("favorites", favorites_, StringSet{});
        setTracked("chosenLines", chosenLines_, StringMap{});
        chosenAudio_.clear();
        chosenKernel_.clear();
        optionTexts_.clear();
        options_.clear();
        setTracked("hiddenGroups", hiddenGroups_, StringSet{});
        setTracked("lastChannelKey", lastChannelKey_, std::string());
        setTracked("lastPlayed", lastPlayed_, std::string());
        saveLastPlayed();
        installPlaylist(list);
        setTracked("loaded", loaded_, true);
        loading_.refreshGuideIfDue(true, false, [done] {
            if (done) done();
        });
    };
    std::error_code error;
    const auto file = listFile(id);
    // A missing list file, or a parse that yields nothing, still completes the switch with an
    // empty playlist.
    if (!std::filesystem::exists(file, error)) {
        apply(Playlist{});
        return;
    }
    // The checked list was read in a scratch slot: the loaded list's slot takes it now.
    enqueueParse<std::optional<Playlist>>(
        [file] { return parseListFile(file, 0); },
        [apply](std::optional<Playlist> parsed) { apply(parsed.value_or(Playlist{})); });
}

// Applies an edited record; an unknown id ends with no error and no change. A new list is fetched
// only when a file is given or a subscription's address changed. Otherwise the edit is applied at
// once, with a placeholder playlist that `finishUpdate` does not read when nothing was fetched.
void Library::update(Profile edited, const std::optional<std::filesystem::path>& file,
                     std::function<void(std::optional<CoreError>)> done) {
    const Profile* found = profile(edited.id);
    if (!found) {
        done(std::nullopt);
        return;
    }
    const Profile stored = *found;
    // Secrets are split out before the comparison below. Re-entering the same address with a
    // password inside it therefore compares equal to the stored address and triggers no fetch,
    // while the password still moves to the secret store.
    keepSecretsOf(edited);
    const bool fetch = file || (edited.kind == Profile::Kind::subscription && edited.address != stored.address);
    if (!fetch) {
        finishUpdate(stored, edited, false, Playlist{}, done);
        return;
    }
    obtainList(edited, file, [this, stored, edited, done](Outcome<Playlist> obtained) {
        if (obtained.error) {
            done(obtained.error);
            return;
        }
        finishUpdate(stored, edited, true, *obtained.value, done);
    });
}

// Replaces the stored record with the edit, then refreshes whatever depends on it. For the loaded
// source, a fetched list is reloaded from its file and an unfetched edit reinstalls `raw_`; either
// way the guide refresh runs before `done`. For any other source, a fetched list is recounted;
// otherwise only changed headers or a changed guide address cause work.
void Library::finishUpdate(const Profile& stored, const Profile& edited, bool fetched, const Playlist& checked,
                           std::function<void(std::optional<CoreError>)> done) {
    const std::string id = edited.id;
    // The whole record is replaced. The update time and the cleared error are written only when a
    // new list was fetched; otherwise they stay as the edited record carries them.
    updateProfile(id, [&](Profile& record) {
        record = edited;
        if (fetched) {
            record.updatedAt = secondsSince2001();
            record.error.reset();
        }
    });
    auto guideThenDone = [this, done] {
        loading_.refreshGuideIfDue(true, false, [done] { done(std::nullopt); });
    };
    if (loadedID() && *loadedID() == id) {
        if (fetched) reloadLoadedFromFile(guideThenDone);
        else {
            installPlaylist(raw_);
            guideThenDone();
        }
        return;
    }
    if (fetched) {
        // The check never touched slot 0, so the loaded list needs no restoring.
        recount(id, std::make_shared<const Playlist>(checked), [this, id, done] {
            // Only a source present in `sources_` is reparsed; any other source just gets its
            // counts.
            if (auto it = sources_.find(id); it != sources_.end()) reparseSource(it->second);
            done(std::nullopt);
        });
        return;
    }
    auto it = sources_.find(id);
    if (it == sources_.end()) {
        done(std::nullopt);
        return;
    }
    auto source = it->second;
    // A changed user agent or referer reinstalls the source's playlist from its raw list.
    if (edited.userAgent != stored.userAgent || edited.referer != stored.referer)
        installSourcePlaylist(*source, source->raw, true);
    // A changed guide address loads the guide for this source alone and queues a source check
    // before `done`. With no guide change, the update ends at once.
    if (edited.epgURL != stored.epgURL) {
        loading_.loadGuide({source}, [this, id, done] {
            queueSourceCheck(id);
            done(std::nullopt);
        });
        return;
    }
    done(std::nullopt);
}

// Moves a source to a new index, clamped to the list. An unknown id, or a move onto its own index,
// changes nothing and saves nothing.
void Library::moveProfile(std::string_view id, int64_t position) {
    auto it = std::find_if(profiles().begin(), profiles().end(), [&](const Profile& p) { return p.id == id; });
    if (it == profiles().end()) return;
    const int64_t from = it - profiles().begin();
    // With three sources, a position of 10 clamps to 2 and -4 clamps to 0. The list holds the
    // found record, so size minus one is never negative here.
    const int64_t target = std::clamp<int64_t>(position, 0, static_cast<int64_t>(profiles().size()) - 1);
    if (target == from) return;
    auto moved = profiles();
    Profile record = moved[static_cast<size_t>(from)];
    // The record is erased before it is inserted, so target indexes the shortened list: moving
    // index 0 of three to 2 makes it last.
    moved.erase(moved.begin() + from);
    moved.insert(moved.begin() + target, std::move(record));
    setTracked("profiles", profiles_, std::move(moved));
    saveProfiles();
}

// Removes a source together with everything kept for it: its loading state, record, list file,
// fetch stamp, every per-source setting and its secret. Deleting the active source moves activity
// to the first remaining source, or clears it when none remain.
void Library::deleteProfile(std::string_view idView) {
    const std::string id(idView);
    auto it = std::find_if(profiles().begin(), profiles().end(), [&](const Profile& p) { return p.id == id; });
    if (it == profiles().end()) return;
    loading_.forget(id);
    auto remaining = profiles();
    remaining.erase(remaining.begin() + (it - profiles().begin()));
    setTracked("profiles", profiles_, std::move(remaining));
    saveProfiles();
    // Ids are UUID text (checked when read), so the list file is always inside the folder.
    std::error_code ignored;
    if (isUUIDText(id)) std::filesystem::remove(listFile(id), ignored);
    saveStamp(std::nullopt, "pl:" + id);
    // Both key forms are removed because `defaultsKey` adds a version tag to some names. For
    // "lines", both "lines.v2.<id>" and "lines.<id>" go; for "last", the two forms are the same
    // key.
    for (const char* name : kSourceKeyNames) {
        defaults_.remove(defaultsKey(name, id));
        defaults_.remove(std::string(name) + "." + id);
    }
    secrets_->forget(id);
    if (activeID() && *activeID() == id) {
        std::optional<std::string> next;
        if (!profiles().empty()) next = profiles().front().id;
        setTracked("activeID", activeID_, next);
        if (next) defaults_.set("activeProfile", *next);
        else defaults_.remove("activeProfile");
    }
}

// Makes an existing source active without loading it. Returns false for an unknown id, and true
// with nothing written when the source is already active.
bool Library::activate(std::string_view id) {
    if (!profile(id)) return false;
    if (activeID() && *activeID() == id) return true;
    setTracked("activeID", activeID_, std::optional<std::string>(std::string(id)));
    defaults_.set("activeProfile", std::string(id));
    return true;
}

}  // namespace ob
