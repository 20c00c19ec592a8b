// Loading lists into the core's list slots: the active source into slot 0, shown sources into
// slots 1 to 63, fetched lists checked in a scratch slot, and publishing the loaded list.
#include "library/Library.h"

#include "bridge/Core.h"

#include <orbeline/ffi.h>

#include <tuple>
#include <unordered_set>
#include <utility>

namespace ob {

namespace {

using ParseResult = std::optional<Playlist>;

// A group name that begins with U+0000, U+0001 or U+0002 could pose as a scope key of the
// sidebar; those leading characters are dropped when a list is read.
std::string cleanGroup(std::string group) {
    // Counts the leading bytes with value 0 to 2 so one erase drops them all; for example
    // "\x01\x02News" gives drop 2 and leaves "News", and a group made only of such bytes becomes
    // empty.
    size_t drop = 0;
    while (drop < group.size() && static_cast<unsigned char>(group[drop]) <= 2) ++drop;
    group.erase(0, drop);
    return group;
}

// Cleans the group list and each channel's group with the same rule, so a channel still names a
// group that is in the list after cleaning.
Playlist cleaned(Playlist list) {
    for (auto& group : list.groups) group = cleanGroup(std::move(group));
    for (auto& channel : list.channels) channel.group = cleanGroup(std::move(channel.group));
    return list;
}

// A free wrapper around the static Library::parseListFile, for background jobs that capture no
// Library instance.
ParseResult parseFile(const std::filesystem::path& file, uint32_t slot) { return Library::parseListFile(file, slot); }

// A missing key gives an empty vector, and one non-string element drops the whole array rather
// than keeping the strings before it.
std::vector<std::string> textArray(const plat::Defaults& defaults, const std::string& key) {
    std::vector<std::string> out;
    if (auto array = defaults.array(key))
        for (const auto& value : *array) {
            const auto* text = std::get_if<std::string>(&value);
            if (!text) return {};
            out.push_back(*text);
        }
    return out;
}

// Turns a stored hour offset into seconds for the core: no value gives 0, 3 gives 10800, -5 gives
// -18000 and 30 gives 0.
int32_t shiftSeconds(const std::optional<int64_t>& hours) {
    const int64_t value = hours.value_or(0);
    // The dialog offers -12 to +14 hours; anything beyond a day is no shift at all.
    if (value < -24 || value > 24) return 0;
    return static_cast<int32_t>(value * 3600);
}

}  // namespace

// Parses into the given core slot and cleans the group names; a failed parse gives nullopt and
// drops the failure's details.
std::optional<Playlist> Library::parseListFile(const std::filesystem::path& file, uint32_t slot) {
    auto parsed = Core::parsePlaylist(file, slot);
    if (!parsed) return std::nullopt;
    return cleaned(std::move(parsed).value());
}

// Like parseListFile, but hands the earlier answer text and the earlier list to the core's second
// parse; the earlier list is passed by non-const reference.
std::optional<Playlist> Library::parseListFileAgain(const std::filesystem::path& file, uint32_t slot,
                                                    const Core::ListAnswerText& earlierAnswer, Playlist& earlier) {
    auto parsed = Core::parsePlaylistAgain(file, slot, earlierAnswer, earlier);
    if (!parsed) return std::nullopt;
    return cleaned(std::move(parsed).value());
}

// Each output is set from the value stored under this id, and a missing or malformed entry resets
// it to empty, so nothing from an earlier source survives.
void Library::readChoices(const std::string& id, StringSet& favorites, StringMap& chosenLines, IntMap& chosenAudio,
                          StringMap& chosenKernel, StringMap& optionTexts, StringSet& hidden) {
    auto favoriteKeys = textArray(defaults_, defaultsKey("favorites", id));
    favorites = StringSet(favoriteKeys.begin(), favoriteKeys.end());
    // A dictionary that is missing or that stringMap refuses gives an empty map.
    auto readStrings = [&](const char* name) {
        if (auto dict = defaults_.dict(defaultsKey(name, id)))
            if (auto map = stringMap(*dict)) return std::move(*map);
        return StringMap();
    };
    chosenLines = readStrings("lines");
    chosenAudio.clear();
    if (auto dict = defaults_.dict(defaultsKey("audio", id)))
        if (auto map = intMap(*dict)) chosenAudio = std::move(*map);
    chosenKernel = readStrings("kernel");
    optionTexts = readStrings("options");
    auto hiddenNames = textArray(defaults_, defaultsKey("hidden", id));
    hidden = StringSet(hiddenNames.begin(), hiddenNames.end());
}

// ---- The active source ----

void Library::loadActive(Done done) {
    // Only one activation runs at a time: a call made during one gets its callback at once, not
    // when that activation ends, while the first caller's callback waits in loadDone_.
    if (activating_) {
        if (done) done();
        return;
    }
    activating_ = true;
    loadDone_.push_back(std::move(done));
    loadActiveStep();
}

// Repeats until the loaded list matches the active source: each pass finishes, clears everything
// when no source is active, or starts a background parse whose apply step calls this again.
void Library::loadActiveStep() {
    if (activeID() == loadedID() && loaded()) {
        finishLoadActive();
        return;
    }
    const Profile* active = activeProfile();
    // With no active source, an empty list and empty choices are published and the waiting
    // callbacks run here, without finishLoadActive's guide step.
    if (!active) {
        setLoadedID(std::nullopt);
        installPlaylist(Playlist{});
        setTracked("favorites", favorites_, StringSet{});
        setTracked("chosenLines", chosenLines_, StringMap{});
        setTracked("hiddenGroups", hiddenGroups_, StringSet{});
        setTracked("loaded", loaded_, true);
        activating_ = false;
        // The callbacks are moved out before they run, so one that calls loadActive again starts
        // with an empty queue.
        auto callbacks = std::move(loadDone_);
        for (auto& callback : callbacks)
            if (callback) callback();
        return;
    }
    const std::string id = active->id;
    const auto file = listFile(id);
    // The options and the line index are prepared with the parse, off the main thread, from
    // the stored option texts and the record as they are now; the main thread uses them when
    // nothing changed meanwhile.
    struct Prepared {
        // Holds the parse only until it moves into raw, then is reset so the list is held once.
        ParseResult parsed;
        StringMap optionTexts;
        OptionsMap options;
        std::optional<Profile> profile;
        std::shared_ptr<const Playlist> raw;
        // Built in the job from raw with the options read there; used only if the main thread
        // finds those options and the profile unchanged.
        std::optional<PreparedList> ready;
    };
    // Runs on the main thread with the job's result; the captured id shows whether the source was
    // switched during the parse.
    auto apply = [this, id](Prepared prepared) {
        // The user picked another source while the list parsed: start over with that one.
        if (!activeID() || *activeID() != id) {
            loadActiveStep();
            return;
        }
        // A missing or unreadable file leaves raw empty, and the source then loads as an empty
        // list.
        std::shared_ptr<const Playlist> list = prepared.raw ? prepared.raw : std::make_shared<const Playlist>();
        // No suspension from here to the end: observers see the whole switch at once.
        setLoadedID(id);
        // Choice keys are migrated against the new channels before readChoices reads them.
        migrateChoiceKeys(id, list->channels);
        StringSet favorites, hidden;
        StringMap lines, kernel, optionTexts;
        IntMap audio;
        readChoices(id, favorites, lines, audio, kernel, optionTexts, hidden);
        setTracked("favorites", favorites_, std::move(favorites));
        setTracked("chosenLines", chosenLines_, std::move(lines));
        chosenAudio_ = std::move(audio);
        chosenKernel_ = std::move(kernel);
        // The prepared options count only if the option texts and the profile record both equal
        // what the job read; a profile missing on either side refuses them.
        const bool preparedHolds = optionTexts == prepared.optionTexts && profile(id) && prepared.profile &&
                                   *profile(id) == *prepared.profile;
        optionTexts_ = std::move(optionTexts);
        // Otherwise the options are parsed here again from the texts just read.
        options_ = preparedHolds ? std::move(prepared.options) : parseOptionTexts(optionTexts_);
        setTracked("hiddenGroups", hiddenGroups_, std::move(hidden));
        setTracked("lastChannelKey", lastChannelKey_, defaults_.string(defaultsKey("lastChannel", id)).value_or(""));
        setLastPlayed(defaults_.string(defaultsKey("last", id)).value_or(""));
        // The prepared list is published as it is only when it holds and the shown list belongs to
        // another owner; otherwise installPlaylist builds it from raw and may skip publishing when
        // the result equals what is shown.
        if (preparedHolds && playlistOwner_ != loadedID()) {
            freeOnPool(std::exchange(raw_, std::move(list)));
            publishPrepared(prepared.ready ? std::move(*prepared.ready) : prepareList(Playlist{}, {}, {}));
        } else {
            installPlaylist(std::move(list));
            // The unused prepared list is handed to freeOnPool.
            if (prepared.ready) freeOnPool(std::move(*prepared.ready));
        }
        setTracked("loaded", loaded_, true);
        // Calls the step again so the loop ends through finishLoadActive, or loads again if the
        // active source changed meanwhile.
        loadActiveStep();
    };
    // With an error code, exists does not throw, and an error counts as a missing file.
    std::error_code error;
    if (!std::filesystem::exists(file, error)) {
        apply(Prepared{});
        return;
    }
    // The job gets a copy of the profile record and a pointer to defaults_, and reads the option
    // texts itself so they match that record.
    std::optional<Profile> record = *active;
    plat::Defaults* store = &defaults_;
    enqueueParse<Prepared>(
        [file, id, record, store] {
            Prepared prepared;
            // Slot 0 is the loaded list's slot.
            prepared.parsed = parseFile(file, 0);
            prepared.profile = record;
            if (auto dict = store->dict(defaultsKey("options", id)))
                if (auto map = stringMap(*dict)) prepared.optionTexts = std::move(*map);
            prepared.options = parseOptionTexts(prepared.optionTexts);
            if (prepared.parsed) {
                prepared.raw = std::make_shared<const Playlist>(std::move(*prepared.parsed));
                prepared.parsed.reset();
                // record always holds a value here, since it is a copy of *active.
                prepared.ready = prepareRaw(prepared.raw, &*record, prepared.options);
            }
            return prepared;
        },
        apply);
}

// Runs a list check when the active source has no file, schedules another check in three seconds,
// then leaves the waiting callbacks to the guide refresh's answer.
void Library::finishLoadActive() {
    if (const Profile* active = activeProfile()) {
        std::error_code error;
        if (!std::filesystem::exists(listFile(active->id), error)) checkListFile(*active);
    }
    loading_.scheduleCheck(3.0);
    // alive guards against the Library being gone before the guide step answers.
    loading_.refreshGuideIfDue(false, false, [this, alive = alive_] {
        if (!*alive) return;
        // A source picked while the guide step ran is loaded now rather than never.
        if (activeID() != loadedID()) {
            loadActiveStep();
            return;
        }
        // Activation ends and the queued callbacks run only here, with the loaded and active ids
        // equal.
        activating_ = false;
        auto callbacks = std::move(loadDone_);
        for (auto& callback : callbacks)
            if (callback) callback();
    });
}

// A change of id releases all shown sources first; setting the same id again keeps them, though
// shifts and visible sources are still refreshed.
void Library::setLoadedID(const std::optional<std::string>& id) {
    if (id != loadedID() && std::any_of(bySlot_.begin(), bySlot_.end(), [](const auto& s) { return s != nullptr; }))
        releaseSources();
    setTracked("loadedID", loadedID_, id);
    applySlotShifts();
    refreshVisibleSources();
}

// Copies the list once into a shared pointer.
void Library::installPlaylist(const Playlist& list) { installPlaylist(std::make_shared<const Playlist>(list)); }

// raw_ always takes the new list; the shown list is raw_ itself when no options apply, or a new
// list with the profile's options applied.
void Library::installPlaylist(std::shared_ptr<const Playlist> list) {
    freeOnPool(std::exchange(raw_, std::move(list)));
    const Profile* owner = loadedID() ? profile(*loadedID()) : nullptr;
    std::shared_ptr<const Playlist> applied =
        optionsApply(owner, options_) ? std::make_shared<const Playlist>(applyProfileOptions(*raw_, owner, options_)) : raw_;
    // When the shown list already belongs to this id and equals the result, nothing is indexed or
    // published and observers are not told.
    if (playlistOwner_ == loadedID() && *applied == playlist()) return;
    LinesMap index = lineIndex(applied->channels);
    GroupCounts counts = countGroups(index);
    publishPrepared(prepareList(std::move(applied), std::move(index), std::move(counts)));
}

// Wraps the list in a shared pointer; the index and counts pass through unchanged.
Library::PreparedList Library::prepareList(Playlist list, LinesMap lines, GroupCounts counts) {
    return prepareList(std::make_shared<const Playlist>(std::move(list)), std::move(lines), std::move(counts));
}

// With options, applyAndIndex builds the merged list and its index together; without, the raw
// pointer itself becomes the shown list.
Library::PreparedList Library::prepareRaw(std::shared_ptr<const Playlist> raw, const Profile* profile,
                                          const OptionsMap& options) {
    if (optionsApply(profile, options)) {
        auto [applied, lines] = applyAndIndex(*raw, profile, options);
        GroupCounts counts = countGroups(lines);
        return prepareList(std::move(applied), std::move(lines), std::move(counts));
    }
    // Nothing to merge: the list as read is the list shown, held once.
    LinesMap lines = lineIndex(raw->channels);
    GroupCounts counts = countGroups(lines);
    return prepareList(std::move(raw), std::move(lines), std::move(counts));
}

// The all-channels scope is built from the same list and index pointers the prepared list holds.
Library::PreparedList Library::prepareList(std::shared_ptr<const Playlist> list, LinesMap lines, GroupCounts counts) {
    PreparedList prepared;
    prepared.list = std::move(list);
    prepared.lines = std::make_shared<const LinesMap>(std::move(lines));
    prepared.counts = std::move(counts);
    prepared.all = ScopeChannels::allOf(prepared.list, prepared.lines);
    return prepared;
}

// Wraps an owned list into a prepared one and publishes it.
void Library::publishPlaylist(Playlist list, LinesMap lines, GroupCounts counts) {
    publishPrepared(prepareList(std::move(list), std::move(lines), std::move(counts)));
}

// The owner is recorded before the exchanges so installPlaylist's equality shortcut compares
// against it.
void Library::publishPrepared(PreparedList prepared) {
    playlistOwner_ = loadedID();
    // The scope first: observers told of the list read it with the list.
    auto previousScope = std::exchange(allScope_, std::move(prepared.all));
    auto previous = exchangeTracked("playlist", playlist_, std::move(prepared.list));
    groupCounts_ = std::move(prepared.counts);
    auto previousLines = exchangeTracked("lines", lines_, std::move(prepared.lines));
    // The replaced list, index and scope go to freeOnPool as one tuple once all three are swapped.
    freeOnPool(std::make_tuple(std::move(previous), std::move(previousLines), std::move(previousScope)));
    // Group order and counts are stored only for a loaded source, and an empty list leaves the
    // stored counts as they were.
    if (loadedID()) {
        saveGroupOrder(playlist().groups, *loadedID());
        if (!playlist().channels.empty())
            updateProfileCounts(*loadedID(), static_cast<int64_t>(this->lines().size()),
                                static_cast<int64_t>(playlist().groups.size()));
    }
    // Bumping the guide version makes views drop programmes kept for the old list.
    setTracked("epgVersion", epgVersion_, epgVersion() + 1);
}

// The parse only refills the core's slot 0 from the loaded source's file and its result is
// dropped; with no loaded id or no file, done runs at once.
void Library::restoreLoadedList(Done done) {
    std::error_code error;
    if (!loadedID() || !std::filesystem::exists(listFile(*loadedID()), error)) {
        if (done) done();
        return;
    }
    const auto file = listFile(*loadedID());
    enqueueParse<ParseResult>([file] { return parseFile(file, 0); },
                              [done](ParseResult) {
                                  if (done) done();
                              });
}

// Parses the loaded source's own file into slot 0 and publishes it, once the core holds it.
void Library::reloadLoadedFromFile(Done done) {
    if (!loadedID()) {
        if (done) done();
        return;
    }
    const std::string id = *loadedID();
    const auto file = listFile(id);
    // The result is installed only if the same source is still loaded; done runs either way.
    enqueueParse<ParseResult>([file] { return parseFile(file, 0); }, [this, id, done](ParseResult parsed) {
        if (loadedID() && *loadedID() == id && parsed) installPlaylist(std::make_shared<const Playlist>(std::move(*parsed)));
        if (done) done();
    });
}

void Library::installRefreshedList(Playlist list, Done done) {
    // A list can hold hundreds of thousands of channels: it is shared with the parse job, never
    // copied, and the main thread only compares and moves.
    struct Snapshot {
        std::optional<std::string> loadedID;
        std::optional<Profile> profile;
        OptionsMap options;
        std::shared_ptr<const Playlist> raw;
    };
    // The snapshot holds the loaded id, profile and options as they were at the call, to compare
    // with when the answer comes back.
    auto snapshot = std::make_shared<Snapshot>();
    snapshot->loadedID = loadedID();
    if (loadedID())
        if (const Profile* p = profile(*loadedID())) snapshot->profile = *p;
    snapshot->options = options_;
    snapshot->raw = std::make_shared<const Playlist>(std::move(list));
    using Answer = PreparedList;
    enqueueParse<Answer>(
        [snapshot]() -> Answer {
            return prepareRaw(snapshot->raw, snapshot->profile ? &*snapshot->profile : nullptr, snapshot->options);
        },
        [this, snapshot, done](Answer answer) {
            // profileChanged is true when the record appeared, vanished or differs from the
            // snapshot's.
            const Profile* current = loadedID() ? profile(*loadedID()) : nullptr;
            const bool profileChanged =
                current ? (!snapshot->profile || !(*current == *snapshot->profile)) : snapshot->profile.has_value();
            // Another source was loaded meanwhile: the answer is dropped and slot 0 is parsed from
            // the loaded source's file again.
            if (loadedID() != snapshot->loadedID) {
                freeOnPool(std::make_pair(std::move(answer), std::move(snapshot->raw)));
                restoreLoadedList(done);
                return;
            }
            // The prepared list was built with outdated settings, so installPlaylist rebuilds it
            // from the new raw list.
            if (profileChanged || !(options_ == snapshot->options)) {
                installPlaylist(snapshot->raw);
                freeOnPool(std::move(answer));
            } else {
                // Settings unchanged: raw_ takes the new list, and the prepared one is published
                // unless it equals the list already shown for this owner.
                freeOnPool(std::exchange(raw_, std::move(snapshot->raw)));
                if (!(playlistOwner_ == snapshot->loadedID && *answer.list == playlist()))
                    publishPrepared(std::move(answer));
                else
                    freeOnPool(std::move(answer));
            }
            if (done) done();
        });
}

// ---- Shown sources in slots 1 to 63 ----

void Library::loadSources(const std::vector<std::string>& ids) {
    // Each new shown source gets the lowest slot from 1 to 63 that neither a source nor a check
    // holds; ids that are loaded, already in a slot, once failed, hidden or without a file are
    // skipped, as is every id once the slots run out.
    std::vector<std::shared_ptr<LoadedSource>> jobs;
    for (const auto& id : ids) {
        if (loadedID() && id == *loadedID()) continue;
        if (std::any_of(bySlot_.begin(), bySlot_.end(), [&](const auto& s) { return s && s->id == id; })) continue;
        if (sourceFailed_.count(id)) continue;
        const Profile* p = profile(id);
        if (!p || !p->shownInAll()) continue;
        std::error_code error;
        if (!std::filesystem::exists(listFile(id), error)) continue;
        uint32_t slot = 1;
        while (slot < 64 && (bySlot_[slot] || scratchSlots_.count(slot))) ++slot;
        if (slot >= 64) continue;
        auto source = std::make_shared<LoadedSource>(id, slot);
        // The slot is taken at once so later ids in this call search past it.
        bySlot_[slot] = source;
        jobs.push_back(source);
    }
    // Parsing starts from the main queue after this call returns; alive guards against the Library
    // being gone by then.
    if (!jobs.empty()) plat::MainQueue::post([this, jobs, alive = alive_] {
        if (*alive) loadSlots(jobs);
    });
}

// One job parses every file into its own slot and returns results in job order, so results[i]
// answers jobs[i].
void Library::loadSlots(std::vector<std::shared_ptr<LoadedSource>> jobs) {
    std::vector<std::pair<uint32_t, std::filesystem::path>> files;
    for (const auto& job : jobs) files.emplace_back(job->slot, listFile(job->id));
    enqueueParse<std::vector<ParseResult>>(
        [files] {
            std::vector<ParseResult> out;
            for (const auto& [slot, file] : files) out.push_back(parseFile(file, slot));
            return out;
        },
        [this, jobs](std::vector<ParseResult> results) {
            bool changed = false;
            std::vector<std::shared_ptr<LoadedSource>> installed;
            for (size_t i = 0; i < jobs.size(); ++i) {
                const auto& source = jobs[i];
                const uint32_t slot = source->slot;
                const Profile* p = profile(source->id);
                // A source is kept only if its slot still holds this very object and its profile
                // still exists and is shown.
                const bool wanted = bySlot_[slot] == source && p && p->shownInAll();
                if (!wanted) {
                    if (bySlot_[slot] == source) bySlot_[slot].reset();
                    // The core slot is cleared only when no other source has taken it meanwhile.
                    if (!bySlot_[slot]) queueSlotClear(slot);
                    continue;
                }
                // A failed parse frees the slot and puts the id in sourceFailed_, which keeps
                // loadSources from trying it again.
                if (i >= results.size() || !results[i]) {
                    bySlot_[slot].reset();
                    sourceFailed_.insert(source->id);
                    queueSlotClear(slot);
                    changed = true;
                    continue;
                }
                migrateChoiceKeys(source->id, results[i]->channels);
                readChoices(source->id, source->favorites, source->chosenLines, source->chosenAudio, source->chosenKernel,
                            source->optionTexts, source->hiddenGroups);
                source->options = parseOptionTexts(source->optionTexts);
                sources_[source->id] = source;
                // The core slot gets the profile's shifts before the list is installed.
                ffi_slot_set_shifts(slot, shiftSeconds(p->epgShift), shiftSeconds(p->catchupShift));
                // No announcement per source: the versions are bumped once for the whole batch
                // below.
                installSourcePlaylist(*source, *results[i], false);
                installed.push_back(source);
            }
            if (changed || !installed.empty()) {
                setTracked("epgVersion", epgVersion_, epgVersion() + 1);
                setTracked("sourcesVersion", sourcesVersion_, sourcesVersion() + 1);
            }
            if (!installed.empty())
                setTracked("sourceFavoritesVersion", sourceFavoritesVersion_, sourceFavoritesVersion() + 1);
            // Each installed source is queued for a check once the guide has loaded for them.
            loading_.loadGuide(installed, [this, installed, alive = alive_] {
                if (!*alive) return;
                for (const auto& source : installed) queueSourceCheck(source->id);
            });
        });
}

// Removing the slot runs as a job through enqueueParse rather than directly; its answer does
// nothing.
void Library::queueSlotClear(uint32_t slot) {
    enqueueParse<bool>(
        [slot] {
            ffi_epg_remove_slot(slot);
            return true;
        },
        [](bool) {});
}

void Library::queueSourceCheck(const std::string& id) {
    // An id already queued is not queued twice; the check runner is started either way.
    if (std::find(sourceChecks_.begin(), sourceChecks_.end(), id) == sourceChecks_.end()) sourceChecks_.push_back(id);
    loading_.runSourceChecks();
}

// Keeps the list as read in raw and the merged list in playlist, and builds the index and group
// counts from the merged one; announce bumps the guide and sources versions.
void Library::installSourcePlaylist(LoadedSource& source, const Playlist& list, bool announce) {
    source.raw = list;
    const Profile* p = profile(source.id);
    source.playlist = applyProfileOptions(list, p, source.options);
    source.lines = lineIndex(source.playlist.channels);
    source.groupCounts = countGroups(source.lines);
    saveGroupOrder(list.groups, source.id);
    if (announce) {
        setTracked("epgVersion", epgVersion_, epgVersion() + 1);
        setTracked("sourcesVersion", sourcesVersion_, sourcesVersion() + 1);
    }
}

// Parses the source's file into its own slot and updates the source only if the slot still holds
// it.
void Library::reparseSource(const std::shared_ptr<LoadedSource>& source, Done done) {
    const uint32_t slot = source->slot;
    const auto file = listFile(source->id);
    enqueueParse<ParseResult>([file, slot] { return parseFile(file, slot); }, [this, source, slot, done](ParseResult parsed) {
        // A refused file leaves the core's slot as it was, so the source keeps its list.
        if (parsed && bySlot_[slot] == source) {
            const Profile* p = profile(source->id);
            Playlist applied = applyProfileOptions(*parsed, p, source->options);
            // The merged list is unchanged: only raw is replaced and nothing is announced.
            if (applied == source->playlist) source->raw = *parsed;
            else installSourcePlaylist(*source, *parsed, true);
        }
        if (done) done();
    });
}

// Drops every loaded source whose profile is gone or no longer shown, clearing its core slot, and
// bumps both versions once if any went.
void Library::syncLoadedSources() {
    bool changed = false;
    for (auto it = sources_.begin(); it != sources_.end();) {
        const Profile* p = profile(it->first);
        if (p && p->shownInAll()) {
            ++it;
            continue;
        }
        const uint32_t slot = it->second->slot;
        // The slot may already hold another source, which is left in place.
        if (bySlot_[slot] == it->second) bySlot_[slot].reset();
        queueSlotClear(slot);
        it = sources_.erase(it);
        changed = true;
    }
    if (changed) {
        setTracked("epgVersion", epgVersion_, epgVersion() + 1);
        setTracked("sourcesVersion", sourcesVersion_, sourcesVersion() + 1);
    }
}

// The occupied slots are listed before bySlot_ is reset, since afterwards nothing shows which core
// slots to clear.
void Library::releaseSources() {
    std::vector<uint32_t> occupied;
    for (uint32_t slot = 0; slot < bySlot_.size(); ++slot)
        if (bySlot_[slot]) occupied.push_back(slot);
    sources_.clear();
    bySlot_ = {};
    sourceChecks_.clear();
    for (uint32_t slot : occupied) queueSlotClear(slot);
}

void Library::applySlotShifts() {
    // The core shifts the guide as it is read, so the programmes the views keep are stale once
    // a shift changed: they drop them when the guide version moves.
    const auto changed = [this](bool answer) {
        if (answer) setTracked("epgVersion", epgVersion_, epgVersion() + 1);
    };
    // With no loaded profile, slot 0 gets zero shifts.
    const Profile* loaded = loadedID() ? profile(*loadedID()) : nullptr;
    // A nonzero answer means the slot's shifts changed, and each such answer bumps the guide
    // version.
    changed(ffi_slot0_set_shifts(loaded ? shiftSeconds(loaded->epgShift) : 0,
                                 loaded ? shiftSeconds(loaded->catchupShift) : 0) != 0);
    for (const auto& [id, source] : sources_)
        if (const Profile* p = profile(id))
            changed(ffi_slot_set_shifts(source->slot, shiftSeconds(p->epgShift), shiftSeconds(p->catchupShift)) != 0);
}

// ---- Checking fetched lists ----

std::optional<uint32_t> Library::reserveScratchSlot() {
    // Searches from 63 downward, away from the low slots loadSources fills first; nullopt when all
    // of 1 to 63 are held by sources or checks.
    for (uint32_t slot = 63; slot >= 1; --slot)
        if (!bySlot_[slot] && !scratchSlots_.count(slot)) {
            scratchSlots_.insert(slot);
            return slot;
        }
    return std::nullopt;
}

// Parses a fetched file to check it and hands the cleaned list to done; on a failure or an empty
// list the file is deleted and done gets the error.
void Library::checkList(const std::filesystem::path& file, std::function<void(Outcome<Playlist>)> done,
                        std::shared_ptr<Core::ListAnswerText> answer) {
    using Checked = std::variant<Playlist, CoreError>;
    // Runs on the main thread and releases the scratch slot first, so the slot is free again
    // whatever the outcome.
    auto finish = [this, file, done](std::optional<uint32_t> scratch, Checked checked) {
        if (scratch) scratchSlots_.erase(*scratch);
        std::error_code ignored;
        if (auto* error = std::get_if<CoreError>(&checked)) {
            std::filesystem::remove(file, ignored);
            done({std::nullopt, *error});
            return;
        }
        auto& list = std::get<Playlist>(checked);
        if (list.channels.empty()) {
            std::filesystem::remove(file, ignored);
            done({std::nullopt, CoreError{"列表中没有频道"}});
            return;
        }
        done({std::move(list), std::nullopt});
    };
    // With an answer text the core parses with it; a failure without a core error is described
    // through localizedDescription.
    auto parse = [answer](const std::filesystem::path& path, uint32_t slot) -> Checked {
        auto parsed = answer ? Core::parsePlaylist(path, slot, *answer) : Core::parsePlaylist(path, slot);
        if (!parsed) return parsed.coreError() ? *parsed.coreError() : CoreError{localizedDescription(parsed.failure())};
        return cleaned(std::move(parsed).value());
    };
    if (auto scratch = reserveScratchSlot()) {
        // The scratch slot is neither the loaded list's nor a shown source's, so no other
        // list's channel keys ever answer for the checked one.
        const uint32_t slot = *scratch;
        enqueueParse<Checked>(
            [file, slot, parse] {
                Checked checked = parse(file, slot);
                // The checked list's data is removed from the scratch slot in the same job, before
                // the slot is released.
                ffi_epg_remove_slot(slot);
                return checked;
            },
            [finish, slot](Checked checked) { finish(slot, std::move(checked)); });
        return;
    }
    // Every slot is taken: check in slot 0 and put the loaded list back in the same job.
    std::optional<std::filesystem::path> loadedFile;
    std::error_code error;
    // loadedFile stays empty when no source is loaded or its file is gone, and slot 0 then keeps
    // the checked list.
    if (loadedID() && std::filesystem::exists(listFile(*loadedID()), error)) loadedFile = listFile(*loadedID());
    enqueueParse<Checked>(
        [file, loadedFile, parse] {
            Checked checked = parse(file, 0);
            // The reparse's result is dropped; it only refills slot 0 in the core.
            if (loadedFile) parseFile(*loadedFile, 0);
            return checked;
        },
        [finish](Checked checked) { finish(std::nullopt, std::move(checked)); });
}

// Counts distinct channel names, not channels: names A, A and B give 2, paired with the number of
// groups.
void Library::recount(const std::string& id, std::shared_ptr<const Playlist> list, Done done) {
    using Counts = std::pair<int64_t, int64_t>;
    enqueueParse<Counts>(
        [list = std::move(list)]() mutable {
            std::unordered_set<std::string> names;
            for (const auto& channel : list->channels) names.insert(channel.name);
            const Counts counts{static_cast<int64_t>(names.size()), static_cast<int64_t>(list->groups.size())};
            // The job's reference to the list is released inside the job.
            list.reset();
            return counts;
        },
        [this, id, done](Counts counts) {
            updateProfileCounts(id, counts.first, counts.second);
            if (done) done();
        });
}

}  // namespace ob
