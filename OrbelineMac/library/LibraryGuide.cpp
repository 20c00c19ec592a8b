// Programme guides: which addresses belong to a source and to the active list, their cache
// files, loading cached guides into list slots, and the refresh pass that fetches each address
// (one transfer at a time) and has the core import new guides into its slot and cache file.
#include "library/SourceLoader.h"

#include "bridge/Core.h"
#include "platform/exec/MainQueue.h"

#include <orbeline/ffi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace ob {

namespace {

// During a pass, an address whose cache matched no channels and that was updated within this span
// is not fetched again.
constexpr double kFreshGuideSeconds = 259200;  // 3 days
// Seconds after playback starts before a guide transfer may begin.
constexpr double kPlaybackQuiet = 5.0;

bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

void removeFile(const std::filesystem::path& file) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
}

// Wall time as seconds since 1970 in a double, the same scale as the stored update times it is
// compared with.
double nowSince1970(const plat::Clock& clock) {
    using namespace std::chrono;
    return duration<double>(clock.wall().time_since_epoch()).count();
}

}  // namespace

// ---- Addresses and cache files ----

std::string SourceLoader::epgCacheName(std::string_view address) {
    // Each address byte is XORed into a 64-bit value that is then multiplied with wrap-around, so
    // the same address always maps to the same cache file name.
    uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char byte : address) {
        hash ^= byte;
        hash *= 0x100000001b3ull;
    }
    // Room for up to 16 hex digits plus the terminator; leading zeros are not printed.
    char hex[17];
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(hash));
    return std::string("epg-") + hex + ".bin";
}

std::filesystem::path SourceLoader::epgCacheFile(std::string_view address) const {
    return library_.cacheDir() / epgCacheName(address);
}

// Orders a source's guide addresses with a shared limit of 16: the source's own address first,
// then list-named addresses, then every global one. Global addresses are counted against the limit
// before any list address is taken. With an own address, 3 global and 20 list addresses, the
// budget is 16−1−3 = 12, so 12 list addresses plus the 3 globals are returned.
std::vector<std::string> SourceLoader::epgSources(const std::string& profileURL,
                                                  const std::vector<std::string>& listed) const {
    const auto global = Library::addressLines(library_.epgURL());
    std::vector<std::string> out;
    int64_t budget = 16;
    if (!profileURL.empty()) {
        out.push_back(profileURL);
        budget -= 1;
    }
    for (const auto& address : global)
        if (address != profileURL) budget -= 1;
    for (const auto& address : listed) {
        if (contains(out, address)) continue;
        // A list-named address that is also global costs nothing here, since it was already
        // counted.
        if (contains(global, address)) {
            out.push_back(address);
        } else if (budget > 0) {
            out.push_back(address);
            budget -= 1;
        }
    }
    for (const auto& address : global)
        if (!contains(out, address)) out.push_back(address);
    return out;
}

std::vector<std::string> SourceLoader::epgURLs() const {
    const Profile* active = library_.activeProfile();
    // The active source's own guide address plus the addresses named by the loaded playlist.
    return epgSources(active ? active->epgURL : std::string(), library_.playlist().epg);
}

// Addresses the user typed (a source's own guide address, the global list) may be smb://;
// the addresses a downloaded list names are fetched over HTTP(S) only.
plat::UrlOrigin SourceLoader::guideOrigin(const std::string& address) const {
    // Every source's own guide address counts as typed by the user, not only the active source's.
    if (contains(Library::addressLines(library_.epgURL()), address)) return plat::UrlOrigin::userGuide;
    for (const auto& profile : library_.profiles())
        if (profile.epgURL == address) return plat::UrlOrigin::userGuide;
    return plat::UrlOrigin::listGuide;
}

// Order matters: the same addresses in another order give another key.
std::string SourceLoader::guideKey(const std::vector<std::string>& addresses) {
    std::string key = "epg:";
    for (size_t i = 0; i < addresses.size(); ++i) key += (i ? "," : "") + addresses[i];
    return key;
}

// Returns a time only when the loaded guides belong to exactly these addresses and every dated
// address still has its cache file; the newest stored update among them is then shifted by
// 978307200 seconds. A missing file or no stored dates gives nothing.
std::optional<double> SourceLoader::guideUpdatedAt(const std::optional<std::vector<std::string>>& loadedFor,
                                                   const std::vector<std::string>& all,
                                                   const std::vector<std::string>& dated) const {
    if (loadedFor != all) return std::nullopt;
    for (const auto& address : dated) {
        std::error_code error;
        if (!std::filesystem::exists(epgCacheFile(address), error)) return std::nullopt;
    }
    std::optional<double> newest;
    for (const auto& address : dated)
        if (auto it = library_.epgUpdated().find(address); it != library_.epgUpdated().end())
            newest = std::max(newest.value_or(it->second.secondsSince1970), it->second.secondsSince1970);
    if (!newest) return std::nullopt;
    return *newest - 978307200.0;
}

int64_t SourceLoader::guideDays(std::optional<int64_t> stored) {
    const int64_t value = stored.value_or(0);
    // Missing or zero means 7 days; other values are clamped to 1–10, so 15 gives 10 and −3 gives
    // 1.
    if (value == 0) return 7;
    return std::clamp<int64_t>(value, 1, 10);
}

// ---- Loading cached guides ----

void SourceLoader::refreshGuideIfDue(bool recheck, bool force, std::function<void()> done) {
    const auto addresses = epgURLs();
    if (addresses.empty()) {
        if (done) done();
        return;
    }
    auto afterLoad = [this, addresses, recheck, force, done, alive = alive_] {
        if (!*alive) return;
        const auto updated = guideUpdatedAt(epgLoadedFor_, addresses, addresses);
        // Without a recheck, a complete, dated set of cached guides is enough and no fetch is
        // tried.
        if (!recheck && updated) {
            if (done) done();
            return;
        }
        const std::string key = guideKey(addresses);
        // Forcing only takes effect together with a recheck.
        if (shouldTry(key, updated, recheck && force)) refreshGuide(false, done);
        else if (done) done();
    };
    if (epgLoadedFor_ == addresses) {
        afterLoad();
        return;
    }
    std::vector<std::filesystem::path> files;
    for (const auto& address : addresses) files.push_back(epgCacheFile(address));
    // On a failed load the stats are cleared but the loaded addresses are kept as they were, so
    // the next call tries the load again; afterLoad runs in both cases.
    library_.enqueueParse<CoreResult<EpgStats>>(
        [files] { return Core::loadEpg(0, files); },
        [this, addresses, afterLoad, alive = alive_](CoreResult<EpgStats> loaded) {
            if (!*alive) return;
            if (loaded) {
                withMutation(box_, "epgStats", epgStats_, std::optional<EpgStats>(*loaded), [](auto&, auto&) { return false; });
                epgLoadedFor_ = addresses;
                library_.bumpEpgVersion();
            } else {
                withMutation(box_, "epgStats", epgStats_, std::optional<EpgStats>(), [](auto&, auto&) { return false; });
            }
            afterLoad();
        });
}

// Loads cached guides into the slots of the given sources on the parse queue, skipping sources
// whose profile is gone or whose guides already match their addresses.
void SourceLoader::loadGuide(std::vector<std::shared_ptr<LoadedSource>> sources, std::function<void()> done) {
    struct Item {
        std::shared_ptr<LoadedSource> source;
        std::vector<std::string> addresses;
        uint32_t slot;
        std::vector<std::filesystem::path> files;
    };
    std::vector<Item> items;
    for (const auto& source : sources) {
        const Profile* p = library_.profile(source->id);
        std::vector<std::string> addresses = p ? epgSources(p->epgURL, source->raw.epg) : std::vector<std::string>{};
        if (addresses.empty() || source->epgLoadedFor == addresses) continue;
        Item item{source, addresses, source->slot, {}};
        for (const auto& address : addresses) item.files.push_back(epgCacheFile(address));
        items.push_back(std::move(item));
    }
    if (items.empty()) {
        if (done) done();
        return;
    }
    std::vector<std::pair<uint32_t, std::vector<std::filesystem::path>>> pairs;
    // Only slot numbers and file paths are handed to the parse job.
    for (const auto& item : items) pairs.emplace_back(item.slot, item.files);
    using Loaded = std::vector<std::optional<EpgStats>>;
    library_.enqueueParse<Loaded>(
        [pairs] {
            Loaded out;
            for (const auto& [slot, files] : pairs) {
                auto stats = Core::loadEpg(slot, files);
                out.push_back(stats ? std::optional<EpgStats>(*stats) : std::nullopt);
            }
            return out;
        },
        [this, items, done, alive = alive_](Loaded loaded) {
            if (!*alive) return;
            bool any = false;
            for (size_t i = 0; i < items.size() && i < loaded.size(); ++i)
                if (loaded[i] && library_.bySlot()[items[i].slot] == items[i].source) {
                    items[i].source->epgLoadedFor = items[i].addresses;
                    any = true;
                }
            if (any) library_.bumpEpgVersion();
            if (done) done();
        });
}

void SourceLoader::setEpgURLs(const std::string& text) {
    const auto old = Library::addressLines(library_.epgURL());
    const auto lines = Library::addressLines(text);
    // Lines are compared after address normalization, so edits that leave the same addresses
    // change nothing.
    if (old == lines) return;
    std::string joined;
    for (size_t i = 0; i < lines.size(); ++i) joined += (i ? "\n" : "") + lines[i];
    library_.setEpgURL(joined);
    // The wait between tries spares a server automatic retries; an address the user has just
    // entered is tried at once, also one tried minutes ago (before another one was entered).
    lastTry_.erase(guideKey(epgURLs()));
    std::vector<std::shared_ptr<LoadedSource>> collected;
    for (const auto& source : library_.bySlot())
        if (source) collected.push_back(source);
    // An old global address stays cached while the active list, any loaded source or any source's
    // own guide address still uses it.
    std::set<std::string> inUse;
    for (const auto& address : epgURLs()) inUse.insert(address);
    for (const auto& source : collected)
        if (const Profile* p = library_.profile(source->id))
            for (const auto& address : epgSources(p->epgURL, source->raw.epg)) inUse.insert(address);
    for (const auto& profile : library_.profiles()) inUse.insert(profile.epgURL);
    std::vector<std::filesystem::path> removed;
    for (const auto& address : old)
        if (!inUse.count(address)) removed.push_back(epgCacheFile(address));
    // Refresh the active guide, reload the other sources' guides, queue source checks, and only
    // then delete the unused cache files.
    plat::MainQueue::post([this, collected, removed, alive = alive_] {
        if (!*alive) return;
        refreshGuideIfDue(true, false, [this, collected, removed, alive] {
            if (!*alive) return;
            loadGuide(collected, [this, collected, removed, alive] {
                if (!*alive) return;
                for (const auto& source : collected) library_.queueSourceCheck(source->id);
                for (const auto& file : removed) removeFile(file);
            });
        });
    });
}

// ---- The refresh pass ----

struct SourceLoader::GuidePass {
    uint32_t slot = 0;
    std::vector<std::string> addresses;
    bool changed = false;
    bool force = false;
    // Addresses in this set are passed over without a transfer.
    std::set<std::string> skipping;
    // Set for a pass over another source's slot; the pass then ends once that slot holds something
    // else.
    std::shared_ptr<LoadedSource> source;  // none: the active list in slot 0
    std::vector<std::filesystem::path> files;
    // Matched-channel count per address from its cache file; −1 where no count came back.
    std::vector<int64_t> counts;
    // Set once any address was confirmed; the pass then reports success even if others failed.
    bool success = false;
    // After any failure, later addresses are no longer skipped as fresh.
    bool failed = false;
    std::optional<CoreError> lastError;
    std::function<void(std::optional<CoreError>)> done;
};


// Only one pass for the active list runs at a time; a call while one runs returns at once. The
// pass reloads the caches first when the loaded addresses differ from the current ones.
void SourceLoader::refreshGuide(bool force, std::function<void()> done) {
    const auto addresses = epgURLs();
    if (addresses.empty() || epgUpdating_.value) {
        if (done) done();
        return;
    }
    withMutation(box_, "epgUpdating", epgUpdating_, true);
    withMutation(box_, "epgError", epgError_, std::optional<std::string>());
    auto pass = std::make_shared<GuidePass>();
    pass->slot = 0;
    pass->addresses = addresses;
    pass->changed = epgLoadedFor_ != addresses;
    pass->force = force;
    // If the addresses changed while the pass ran, another pass runs for the new ones and the
    // caller's done waits for it.
    pass->done = [this, addresses, done, alive = alive_](std::optional<CoreError> failure) {
        if (!*alive) return;
        if (failure) withMutation(box_, "epgError", epgError_, std::optional<std::string>(failure->localizedDescription()));
        withMutation(box_, "epgUpdating", epgUpdating_, false);
        if (epgURLs() != addresses) {
            refreshGuide(false, [this, done, alive] {
                if (!*alive) return;
                withMutation(box_, "epgUpdating", epgUpdating_, false);
                if (done) done();
            });
            return;
        }
        if (done) done();
    };
    runGuidePass(pass);
}


// Runs a pass for another source's slot; its errors are not passed on to the caller.
void SourceLoader::updateSourceGuides(std::shared_ptr<LoadedSource> source, std::vector<std::string> addresses,
                                      bool changed, std::set<std::string> skipping, std::function<void()> done) {
    auto pass = std::make_shared<GuidePass>();
    pass->slot = source->slot;
    pass->addresses = std::move(addresses);
    pass->changed = changed;
    pass->skipping = std::move(skipping);
    pass->source = std::move(source);
    pass->done = [done](std::optional<CoreError>) {
        if (done) done();
    };
    runGuidePass(pass);
}

// On the parse queue, optionally reloads the caches into the slot, then counts matched channels
// per cache file; the counts are padded with −1 to one per address before the first address is
// handled.
void SourceLoader::runGuidePass(std::shared_ptr<GuidePass> pass) {
    for (const auto& address : pass->addresses) pass->files.push_back(epgCacheFile(address));
    const bool load = pass->changed;
    const uint32_t slot = pass->slot;
    const auto files = pass->files;
    library_.enqueueParse<std::vector<int64_t>>(
        [load, slot, files] {
            if (load) (void)Core::loadEpg(slot, files);
            std::vector<int64_t> counts;
            for (const auto& file : files) counts.push_back(ffi_epg_count_matched(file.c_str()));
            return counts;
        },
        [this, pass, alive = alive_](std::vector<int64_t> counts) {
            if (!*alive) return;
            pass->counts = std::move(counts);
            pass->counts.resize(pass->addresses.size(), -1);
            guideAddress(pass, 0);
        });
}

// Handles one address and continues with the next only from its completion, so transfers run one
// after another.
void SourceLoader::guideAddress(std::shared_ptr<GuidePass> pass, size_t index) {
    // done is moved out before use, so a pass reports at most once; with nothing confirmed and
    // nothing failed, it reports no error.
    auto stop = [pass] {
        auto done = std::move(pass->done);
        if (!done) return;
        if (pass->success) done(std::nullopt);
        else done(pass->lastError);
    };
    if (index >= pass->addresses.size()) return stop();
    const std::string& address = pass->addresses[index];
    auto next = [this, pass, index, alive = alive_] {
        if (*alive) guideAddress(pass, index + 1);
    };
    bool fresh = false;
    // The first address is never skipped as fresh. E.g. index 1, count 0, last updated two days
    // ago: skipped.
    if (!pass->force && index > 0 && !pass->failed && pass->counts[index] == 0)
        if (auto it = library_.epgUpdated().find(address); it != library_.epgUpdated().end())
            fresh = nowSince1970(clock_) - it->second.secondsSince1970 < kFreshGuideSeconds;
    if (pass->skipping.count(address) || fresh) return next();

    auto holds = [this, pass] {
        if (pass->source) return library_.bySlot()[pass->slot] == pass->source;
        return epgURLs() == pass->addresses;
    };
    auto transfer = [this, pass, index, holds, stop, next, alive = alive_] {
        if (!*alive) return;
        // The whole pass stops once its slot or address list has changed or the app is not in the
        // foreground.
        if (!holds() || !foreground_) return stop();
        const std::string& address = pass->addresses[index];
        const auto cache = pass->files[index];
        std::optional<Stamp> stamp;
        std::error_code error;
        // A stored stamp is sent only when a count was read and the cache file exists, so a
        // missing cache gets a full answer.
        if (pass->counts[index] >= 0 && std::filesystem::exists(cache, error))
            if (auto it = library_.stamps().find("epg:" + address); it != library_.stamps().end()) stamp = it->second;
        DownloadRequest request;
        request.address = address;
        request.stamp = stamp;
        request.conditional = true;
        request.origin = guideOrigin(address);
        downloads_->start(std::move(request), [this, pass, index, holds, stop, next, cache,
                                               alive](Outcome<Download> got) {
            // The library is gone: a downloaded file is deleted and the pass is abandoned without
            // reporting.
            if (!*alive) {
                if (got.value && got.value->file) removeFile(*got.value->file);
                return;
            }
            const std::string& address = pass->addresses[index];
            // A failed download is recorded and the pass moves on to the next address.
            if (got.error) {
                pass->lastError = got.error;
                pass->failed = true;
                return next();
            }
            const Stamp stamp = got.value->stamp.value_or(Stamp{});
            // Stamp, update time and success are recorded only once the guide is in place, or the
            // server reported no change.
            auto confirmed = [this, pass, address, stamp] {
                library_.saveStamp(stamp, "epg:" + address);
                library_.setEpgUpdated(address, plat::Date{nowSince1970(clock_)});
                pass->success = true;
            };
            if (!got.value->file) {
                confirmed();
                return next();
            }
            const auto file = *got.value->file;
            // The slot or addresses changed during the download: the file is discarded and the
            // pass stops.
            if (!holds()) {
                removeFile(file);
                return stop();
            }
            const int64_t days = guideDays(library_.defaults().integer("epgDays"));
            const uint32_t slot = pass->slot;
            const int64_t now = static_cast<int64_t>(nowSince1970(clock_));
            library_.enqueueParse<CoreResult<EpgStats>>(
                [slot, file, cache, days, now] {
                    auto stats = Core::decodeStats(ffi_epg_import(slot, file.c_str(), cache.c_str(), now,
                                                                  static_cast<uint32_t>(days)));
                    removeFile(file);
                    if (!stats) return CoreResult<EpgStats>(stats.failure());
                    return CoreResult<EpgStats>(EpgStats{stats->channels, stats->programmes, stats->matched, stats->ms,
                                                         stats->truncated.value_or(false), stats->parts.value_or(1)});
                },
                [this, pass, confirmed, next, alive](CoreResult<EpgStats> imported) {
                    if (!*alive) return;
                    if (!imported) {
                        const CoreFailure& failure = imported.failure();
                        // A core error is kept as it is; any other failure kind becomes an error
                        // carrying its description.
                        pass->lastError = std::holds_alternative<CoreError>(failure)
                                              ? std::get<CoreError>(failure)
                                              : CoreError{localizedDescription(failure)};
                        pass->failed = true;
                        return next();
                    }
                    if (!pass->source) {
                        publishGuide(*imported, pass->addresses);
                        confirmed();
                        return next();
                    }
                    // A source slot is settled before confirming, because the slot may now belong
                    // to another source.
                    settleGuideSlot(pass->slot, pass->source, pass->addresses, [confirmed, next] {
                        confirmed();
                        next();
                    });
                });
        });
    };
    // Shortly after playback starts, the transfer waits out the rest of the quiet span: an age of
    // 2 seconds delays it by 3.
    const double age = playAge();
    if (age < kPlaybackQuiet) {
        plat::MainQueue::afterContinuous(kPlaybackQuiet - age, transfer);
        return;
    }
    transfer();
}

void SourceLoader::publishGuide(const EpgStats& stats, const std::vector<std::string>& addresses) {
    withMutation(box_, "epgStats", epgStats_, std::optional<EpgStats>(stats), [](auto&, auto&) { return false; });
    epgLoadedFor_ = addresses;
    library_.bumpEpgVersion();
}

// Settles a slot after an import: an empty slot has its guide removed in the core, the same source
// is marked as loaded, and a slot now held by another source has its marker cleared and its own
// guides reloaded before done runs.
void SourceLoader::settleGuideSlot(uint32_t slot, const std::shared_ptr<LoadedSource>& source,
                                   const std::vector<std::string>& addresses, std::function<void()> done) {
    const auto& holder = library_.bySlot()[slot];
    if (!holder) {
        library_.enqueueParse<bool>(
            [slot] {
                ffi_epg_remove_slot(slot);
                return true;
            },
            [](bool) {});
    } else if (holder == source) {
        source->epgLoadedFor = addresses;
    } else {
        auto other = holder;
        other->epgLoadedFor.reset();
        loadGuide({other}, [this, done, alive = alive_] {
            if (!*alive) return;
            library_.bumpEpgVersion();
            if (done) done();
        });
        return;
    }
    library_.bumpEpgVersion();
    if (done) done();
}

double SourceLoader::playAge() const {
    // Without playback the age is huge, so no transfer waits; a clock reading earlier than the
    // start counts as age zero.
    if (!playStartedAt_) return 1e18;
    const uint64_t now = clock_.momentNs();
    return now >= *playStartedAt_ ? static_cast<double>(now - *playStartedAt_) / 1e9 : 0.0;
}

}  // namespace ob
