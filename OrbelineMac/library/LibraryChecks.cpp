// The schedule of source checks while the application is in the foreground (3 s after coming
// forward, then every 43 200 s), the due rule of a list, the 600 s retry throttle, and the
// per-source checks of the other shown sources, one at a time, away from a playback start.
#include "library/SourceLoader.h"

#include "platform/exec/MainQueue.h"

#include <chrono>

namespace ob {

namespace {

// Two roles: the minimum gap between tries of one key, and the age below which a recorded update
// counts as fresh enough to skip.
constexpr double kRetrySeconds = 600;
// An Xtream list updated less than 42 600 s ago is not due. That is 600 s short of the check
// interval, so a list updated during one check is again due at the next check 43 200 s later, even
// if that update finished up to 600 s late.
constexpr double kXtreamSeconds = 42600;
constexpr double kCheckInterval = 43200;
// Neither kind of check starts until 5 s after playback last started.
constexpr double kPlaybackQuiet = 5.0;

}  // namespace

// Coming forward arms a check after 3 s, marks it as an open check, and forces it when
// checkEveryForeground_ is set. Going back cancels both pending tasks, so no check runs in the
// background.
void SourceLoader::setForeground(bool foreground) {
    foreground_ = foreground;
    if (foreground) {
        forceCheck_ = checkEveryForeground_;
        openCheck_ = true;
        scheduleCheck(3.0);
    } else {
        checkTask_.cancel();
        checkTask_ = {};
        sourceCheckTask_.cancel();
        sourceCheckTask_ = {};
    }
}

void SourceLoader::scheduleCheck(double seconds) {
    checkTask_.cancel();
    if (!foreground_) return;
    // The shared alive flag is captured with this, so a callback that fires after the loader is
    // gone does nothing.
    checkTask_ = plat::MainQueue::afterContinuous(seconds, [this, alive = alive_] {
        if (*alive) runCheck();
    });
}

void SourceLoader::runCheck() {
    // Returns without rescheduling, so periodic checks stop until the next scheduleCheck, for
    // example on coming forward again.
    if (!library_.loaded() || library_.loadedID() != library_.activeID()) return;
    const double age = playAge();
    // For example, playback that started 2 s ago gives a retry after 3 s. The force and open flags
    // are read only below, so they survive the delay.
    if (age < kPlaybackQuiet) {
        scheduleCheck(kPlaybackQuiet - age);
        return;
    }
    const bool force = forceCheck_;
    const bool open = openCheck_;
    // The flags are consumed here, so a later periodic check is neither forced nor treated as an
    // open check.
    forceCheck_ = false;
    openCheck_ = false;
    if (const Profile* active = library_.activeProfile(); active && active->kind == Profile::Kind::subscription) {
        const std::string id = active->id;
        // An open check on a profile that forces updates refreshes with force set, whatever the
        // due rule says.
        if (open && active->forcesUpdate()) {
            plat::MainQueue::post([this, id, alive = alive_] {
                if (*alive) refresh(id, true);
            });
        } else if (active->autoUpdate && isUpdateDue(*active, force)) {
            plat::MainQueue::post([this, id, alive = alive_] {
                if (*alive) refresh(id, false);
            });
        }
    }
    // The guide refresh is posted on every run that gets this far, with the force flag passed on.
    plat::MainQueue::post([this, force, alive = alive_] {
        if (*alive) refreshGuideIfDue(true, force);
    });
    std::vector<std::string> ids;
    for (const auto& [id, source] : library_.sources()) ids.push_back(id);
    // Every loaded source is queued; runSourceChecks works through them one at a time.
    for (const auto& id : ids) library_.queueSourceCheck(id);
    // The periodic check is rearmed only after a run that passed both gates above.
    scheduleCheck(kCheckInterval);
}

// Xtream profiles bypass force and the recorded update time in shouldTry: once past the 42 600 s
// window they are throttled only by their last try.
bool SourceLoader::isUpdateDue(const Profile& profile, bool force) {
    const std::string key = "pl:" + profile.id;
    if (isXtream(profile)) {
        if (profile.updatedAt) {
            const double age = wallSeconds2001() - *profile.updatedAt;
            if (age >= 0 && age < kXtreamSeconds) return false;
        }
        return shouldTry(key, std::nullopt, false);
    }
    return shouldTry(key, profile.updatedAt, force);
}

// A true result records now as the key's last try, so the next true for that key needs 600 s to
// pass unless force is set. For example, a last try 300 s ago gives false and one 700 s ago gives
// true. A recorded time ahead of now does not block.
bool SourceLoader::shouldTry(const std::string& key, std::optional<double> updatedAt, bool force) {
    const uint64_t now = clock_.momentNs();
    if (!force) {
        if (updatedAt) {
            const double age = wallSeconds2001() - *updatedAt;
            if (age >= 0 && age < kRetrySeconds) return false;
        }
        if (auto it = lastTry_.find(key); it != lastTry_.end() && now >= it->second &&
                                          static_cast<double>(now - it->second) / 1e9 < kRetrySeconds)
            return false;
    }
    lastTry_[key] = now;
    return true;
}

// sourceChecking_ allows only one check in flight; it is cleared by the finish step in
// checkSource, which calls back here. The loop drops queued ids whose source or profile is gone
// and takes the next one.
void SourceLoader::runSourceChecks() {
    for (;;) {
        if (sourceChecking_ || library_.sourceChecks().empty() || !foreground_) return;
        const double age = playAge();
        if (age < kPlaybackQuiet) {
            sourceCheckTask_.cancel();
            sourceCheckTask_ = plat::MainQueue::afterContinuous(kPlaybackQuiet - age, [this, alive = alive_] {
                if (*alive) runSourceChecks();
            });
            return;
        }
        const auto id = library_.takeSourceCheck();
        auto it = library_.sources().find(*id);
        const Profile* profile = library_.profile(*id);
        if (it == library_.sources().end() || !profile) continue;
        sourceChecking_ = true;
        // The source pointer and a copy of the profile travel with the task, so later library
        // changes do not alter what is checked.
        plat::MainQueue::post([this, id = *id, source = it->second, copy = *profile, alive = alive_] {
            if (*alive) checkSource(id, source, copy);
        });
        return;
    }
}

void SourceLoader::checkSource(const std::string& id, std::shared_ptr<LoadedSource> source, Profile profile) {
    // Every path ends in finish, which frees the single check slot and starts the next queued
    // check.
    auto guides = [this, id, source, alive = alive_] {
        if (!*alive) return;
        auto finish = [this, alive] {
            if (!*alive) return;
            sourceChecking_ = false;
            runSourceChecks();
        };
        auto it = library_.sources().find(id);
        // The source was removed or replaced while the refresh ran, so its guides are not checked.
        if (it == library_.sources().end() || it->second != source) return finish();
        checkGuides(source, finish);
    };
    if (profile.kind == Profile::Kind::subscription && profile.autoUpdate && isUpdateDue(profile, false)) {
        // The refresh gets the guide step as its completion, so guides are checked after the list
        // update.
        refresh(id, false, guides);
        return;
    }
    guides();
}

// Only guide addresses of the source that are not already active are candidates. done is called
// directly when nothing is left or the throttle says no; otherwise updateSourceGuides receives it.
void SourceLoader::checkGuides(std::shared_ptr<LoadedSource> source, std::function<void()> done) {
    const Profile* profile = library_.profile(source->id);
    const std::vector<std::string> addresses =
        profile ? epgSources(profile->epgURL, source->raw.epg) : std::vector<std::string>{};
    std::set<std::string> active;
    for (const auto& address : epgURLs()) active.insert(address);
    std::vector<std::string> candidates;
    for (const auto& address : addresses)
        if (!active.count(address)) candidates.push_back(address);
    if (candidates.empty()) return done();
    const auto updated = guideUpdatedAt(source->epgLoadedFor, addresses, candidates);
    const std::string key = guideKey(candidates);
    if (!shouldTry(key, updated, false)) return done();
    // True when the source's guide addresses differ from those its guides were last loaded for.
    const bool changed = source->epgLoadedFor != addresses;
    updateSourceGuides(source, addresses, changed, active, std::move(done));
}

}  // namespace ob
