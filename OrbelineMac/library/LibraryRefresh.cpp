// Refreshing a subscription's list: fetch (conditional when a list is on record), check, install
// as the source's list file wherever the source is in use, and record the outcome on the source.
#include "library/SourceLoader.h"

#include "library/Smb.h"
#include "platform/exec/MainQueue.h"

namespace ob {

// ---- What source loading changes on the library ----

bool Library::beginUpdating(const std::string& id) {
    // Works as a per-id guard: an id that is already updating gives false, and refresh then gives
    // up. The set is replaced as a whole through setTracked.
    if (updating().count(id)) return false;
    auto next = updating();
    next.insert(id);
    setTracked("updating", updating_, std::move(next));
    return true;
}

void Library::endUpdating(const std::string& id) {
    // Ending an id that is not updating does nothing, so a second call is harmless.
    if (!updating().count(id)) return;
    auto next = updating();
    next.erase(id);
    setTracked("updating", updating_, std::move(next));
}

void Library::setEpgUpdated(const std::string& address, plat::Date date) {
    // The in-memory map is updated first, and then the whole map is written to defaults under
    // "epgUpdated".
    auto dates = epgUpdated();
    dates[address] = date;
    setTracked("epgUpdated", epgUpdated_, std::move(dates));
    plat::Dict stored;
    for (const auto& [key, value] : epgUpdated()) stored.emplace(key, value);
    defaults_.set("epgUpdated", std::move(stored));
}

void Library::bumpEpgVersion() { setTracked("epgVersion", epgVersion_, epgVersion() + 1); }

std::optional<std::string> Library::takeSourceCheck() {
    // First in, first out; with nothing queued it gives nullopt.
    if (sourceChecks_.empty()) return std::nullopt;
    std::string id = sourceChecks_.front();
    sourceChecks_.erase(sourceChecks_.begin());
    return id;
}

// ---- The loader ----

SourceLoader::SourceLoader(Config config)
    : library_(*config.library), clock_(config.clock ? *config.clock : plat::systemClock()),
      smbServers_(std::make_shared<Smb::SavedServers>(config.smbSecrets)), alive_(std::make_shared<bool>(true)) {
    // The SMB fetcher captures the shared server list by value, so it keeps that list alive on its
    // own. The worker defaults to the shared pool, and temp files go under cacheDir()/tmp.
    downloads_ = std::make_unique<ListDownloads>(ListDownloads::Config{
        config.http, config.worker ? config.worker : &plat::WorkerPool::work(), library_.cacheDir() / "tmp",
        [servers = smbServers_](const std::string& address, const std::filesystem::path& destination,
                                const std::string& stamp) {
            return Smb::fetch(*servers, address, destination, stamp);
        }});
    // The library's loading hooks now call into this loader through this, which is why the
    // destructor puts standalone hooks back.
    auto& seam = library_.loading();
    seam.fetchList = [this](const Profile& profile, const std::string& address, const ChannelOptions& options,
                            DownloadDone done) {
        // Passes no stamp and forces the fetch, so this path never asks for a conditional answer.
        if (isXtream(profile)) downloadXtream(profile, address, options, std::nullopt, std::move(done));
        else downloadList(address, options, std::nullopt, true, std::move(done));
    };
    seam.scheduleCheck = [this](double seconds) { scheduleCheck(seconds); };
    seam.refreshGuideIfDue = [this](bool recheck, bool force, std::function<void()> done) {
        refreshGuideIfDue(recheck, force, std::move(done));
    };
    seam.loadGuide = [this](std::vector<std::shared_ptr<LoadedSource>> sources, std::function<void()> done) {
        loadGuide(std::move(sources), std::move(done));
    };
    seam.runSourceChecks = [this] { runSourceChecks(); };
    seam.refresh = [this](const std::string& id, bool force) { refresh(id, force); };
    seam.forget = [this](const std::string& id) { forget(id); };
}

SourceLoader::~SourceLoader() {
    *alive_ = false;
    checkTask_.cancel();
    sourceCheckTask_.cancel();
    for (auto& [id, transfer] : refreshing_) transfer.cancel();
    library_.loading() = SourceLoading::standalone();
}

double SourceLoader::wallSeconds2001() const {
    using namespace std::chrono;
    // Seconds since the clock's epoch, kept as a double so fractions survive, less a fixed offset.
    return duration<double>(clock_.wall().time_since_epoch()).count() - 978307200.0;
}

Transfer SourceLoader::downloadList(const std::string& address, const ChannelOptions& options,
                                    const std::optional<Stamp>& stamp, bool force, DownloadDone done) {
    DownloadRequest request;
    request.address = address;
    request.userAgent = options.userAgent;
    request.referer = options.referer;
    request.headers = options.headers;
    request.stamp = stamp;
    // Only an unforced request is conditional on the stamp; force fetches the whole list.
    request.conditional = !force;
    request.origin = plat::UrlOrigin::userSource;
    return downloads_->start(std::move(request), std::move(done));
}

void SourceLoader::forget(const std::string& id) {
    // The entry is erased before cancel, so refreshing_ no longer holds the id whatever cancel
    // does.
    if (auto it = refreshing_.find(id); it != refreshing_.end()) {
        Transfer transfer = it->second;
        refreshing_.erase(it);
        transfer.cancel();
    }
}

void SourceLoader::refresh(const std::string& id, bool force, std::function<void()> done) {
    const Profile* found = library_.profile(id);
    // Only subscriptions are refreshed, and only one refresh per id at a time. done still runs on
    // every early exit.
    if (!found || found->kind != Profile::Kind::subscription || !library_.beginUpdating(id)) {
        if (done) done();
        return;
    }
    // The profile is copied by value because the downloads below use it after this call, and the
    // pointer into profiles() is not kept.
    const Profile profile = *found;
    std::optional<Stamp> stamp;
    std::error_code error;
    // Without a list file on disk no stamp is sent, so the answer cannot be "unchanged" for a list
    // that is not there.
    if (std::filesystem::exists(library_.listFile(id), error))
        if (auto it = library_.stamps().find("pl:" + id); it != library_.stamps().end()) stamp = it->second;
    const std::string address = library_.requestAddress(profile);
    // Three outcomes. An error marks the source failed. A download with no file (an unchanged
    // answer) succeeds with the new stamp. A file goes on to be checked and installed.
    auto fetched = [this, id, done, alive = alive_](Outcome<Download> outcome) {
        if (!*alive) return;
        refreshing_.erase(id);
        if (outcome.error) return finishRefresh(id, outcome.error, std::nullopt, done);
        if (!outcome.value->file) return finishRefresh(id, std::nullopt, outcome.value->stamp, done);
        installRefreshed(id, *outcome.value->file, outcome.value->stamp, done);
    };
    if (isXtream(profile)) {
        // The three answers of an account come one after another; deleting stops the next one.
        refreshing_[id] = Transfer();
        downloadXtream(profile, address, profile.requestOptions(), stamp, std::move(fetched));
    } else {
        refreshing_[id] = downloadList(address, profile.requestOptions(), stamp, force, std::move(fetched));
    }
}

void SourceLoader::finishRefresh(const std::string& id, const std::optional<CoreError>& error,
                                 const std::optional<Stamp>& stamp, const std::function<void()>& done) {
    // A source deleted meanwhile gets nothing back: no stamp, no record.
    if (library_.profile(id)) {
        // The failure text goes on the record, while success saves the stamp under "pl:<id>" and
        // marks the source updated.
        if (error) {
            library_.markFailed(id, error->localizedDescription());
        } else {
            library_.saveStamp(stamp, "pl:" + id);
            library_.markUpdated(id);
        }
    }
    // Runs even for a deleted source, so the updating guard is always released and done is always
    // called.
    library_.endUpdating(id);
    if (done) done();
}

void SourceLoader::installRefreshed(const std::string& id, const std::filesystem::path& file,
                                    const std::optional<Stamp>& stamp, const std::function<void()>& done) {
    // The check keeps the core's answer: when the installed file is parsed again into the loaded
    // list's slot and the core answers the same, the checked list is taken over, not decoded again.
    auto answer = std::make_shared<Core::ListAnswerText>();
    auto checkedList = [this, id, file, stamp, done, answer, alive = alive_](Outcome<Playlist> checked) {
        if (!*alive) return;
        if (checked.error) return finishRefresh(id, checked.error, std::nullopt, done);
        std::error_code ignored;
        // If the source was deleted during the check, the downloaded file is removed and the
        // refresh ends with nothing recorded.
        if (!library_.profile(id)) {
            std::filesystem::remove(file, ignored);
            return finishRefresh(id, std::nullopt, std::nullopt, done);
        }
        // An install that fails removes the downloaded file and records the failure.
        if (auto failed = library_.installListFile(file, id)) {
            std::filesystem::remove(file, ignored);
            return finishRefresh(id, failed, std::nullopt, done);
        }
        // Shared, not copied, and freed off the main thread: a list may hold hundreds of thousands
        // of channels.
        std::shared_ptr<Playlist> list = std::make_shared<Playlist>(std::move(*checked.value));
        // Checks the flag again because it runs only after further work queued below.
        auto finished = [this, id, stamp, done, alive = alive_] {
            if (*alive) finishRefresh(id, std::nullopt, stamp, done);
        };
        if (auto it = library_.sources().find(id); it != library_.sources().end()) {
            // The shown source's slot takes the new file; its counts follow.
            library_.reparseSource(it->second, [this, id, list = std::move(list), finished]() mutable {
                library_.recount(id, std::move(list), finished);
            });
            return;
        }
        if (library_.loadedID() == id) {
            // The check read the list in a spare slot: the loaded list's slot parses it again.
            const auto installed = library_.listFile(id);
            // The checked list and the core's answer go to parseListFileAgain, which can take the
            // list over instead of decoding it again.
            library_.enqueueParse<std::optional<Playlist>>(
                [installed, answer = *answer, list] { return Library::parseListFileAgain(installed, 0, answer, *list); },
                [this, id, list, finished](std::optional<Playlist> parsed) mutable {
                    // The parse is installed only if the same source is still loaded when it ends.
                    // Otherwise its channels only feed the counts.
                    if (parsed && library_.loadedID() == id) {
                        Library::freeOnPool(std::move(list));
                        library_.installRefreshedList(std::move(*parsed), finished);
                    } else {
                        // A parse that took the checked list over holds the same channels.
                        if (parsed) list = std::make_shared<Playlist>(std::move(*parsed));
                        library_.recount(id, std::move(list), finished);
                    }
                });
            return;
        }
        // A source neither shown in a slot nor loaded only has its counts updated.
        library_.recount(id, std::move(list), finished);
    };
    library_.checkList(file, std::move(checkedList), answer);
}

}  // namespace ob
