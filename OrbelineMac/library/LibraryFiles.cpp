// Obtaining list files, installing them as a source's list file, recovering a missing one and
// writing a manual source's list.
#include "library/Library.h"

#include "bridge/Core.h"
#include "bridge/TextFile.h"
#include "platform/base/WriteAll.h"
#include "platform/store/AtomicFile.h"

#include <orbeline/ffi.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace ob {

namespace {

// Copies a local list file into a new private temporary file, refusing more than the limit.
Outcome<Download> copyListFile(const std::filesystem::path& from, const std::filesystem::path& to, uint64_t limit) {
    // The source is opened read-only before anything is created, so a missing or unreadable source
    // never leaves a temporary file behind.
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return {std::nullopt, CoreError{"无法读取文件"}};
    // O_EXCL with O_NOFOLLOW makes the open fail if anything, including a symlink, already exists
    // at the destination, so the copy only goes into a new file with owner-only 0600 permissions;
    // on that failure the already opened source descriptor is closed first.
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        ::close(in);
        return {std::nullopt, CoreError{"无法写入临时文件"}};
    }
    std::optional<CoreError> failure;
    uint64_t copied = 0;
    char buffer[1 << 16];
    while (!failure) {
        const ssize_t got = ::read(in, buffer, sizeof buffer);
        // An interrupted read is retried; any other negative result records a failure and the
        // check below leaves the loop.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) failure = CoreError{"无法读取文件"};
        // Covers both end of file (zero, a normal finish) and the read error just recorded.
        if (got <= 0) break;
        copied += static_cast<uint64_t>(got);
        // The running total is checked before the chunk is written, so a file of exactly the limit
        // is copied and one byte more fails with nothing further written; e.g. limit 100 with
        // 64-byte reads fails on the second read, when copied reaches 128.
        if (copied > limit) {
            failure = CoreError{"文件超过 256 MB，不是有效列表"};
            break;
        }
        // A failed write sets the failure, and the loop condition then ends the copy.
        if (!plat::writeAll(out, std::span(reinterpret_cast<const uint8_t*>(buffer), static_cast<size_t>(got)))) {
            failure = CoreError{"无法写入临时文件"};
        }
    }
    ::close(in);
    ::close(out);
    // On any failure the partly written temporary file is removed, ignoring removal errors, and
    // only the error is returned.
    if (failure) {
        std::error_code ignored;
        std::filesystem::remove(to, ignored);
        return {std::nullopt, failure};
    }
    // On success the temporary file is left in place and returned without a stamp.
    return {Download{to, std::nullopt}, std::nullopt};
}

// Asks the core to render one manual channel as list text and returns its "m3u" field; a null
// answer, unparsable JSON, a non-object or a missing or non-string field all yield an empty
// string, so that channel adds nothing to the list.
std::string writtenEntry(const ManualChannel& channel) {
    char* answer = ffi_manual_add_to_list(channel.name.c_str(), channel.group.c_str(), channel.url.c_str(),
                                          channel.extra.value_or("").c_str());
    if (!answer) return {};
    // Parsing with exceptions turned off yields a discarded value for bad JSON, which fails the
    // object check below.
    auto json = nlohmann::json::parse(answer, nullptr, false);
    // Freed right after parsing, so the core's string is released once on every path past the null
    // check.
    ffi_free_string(answer);
    if (!json.is_object()) return {};
    auto it = json.find("m3u");
    return it != json.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// A given local file is copied on the parse queue into the cache's tmp folder; without one, the
// list is fetched over the network through loading_.
void Library::fetchNewList(const Profile& profile, const std::optional<std::filesystem::path>& file,
                           std::function<void(Outcome<Download>)> done) {
    if (file) {
        std::error_code error;
        const auto size = std::filesystem::file_size(*file, error);
        // The early size check only applies when the size can be read; otherwise the copy still
        // enforces the same limit while reading.
        if (!error && size > listSizeLimit) {
            done({std::nullopt, CoreError{"文件超过 256 MB，不是有效列表"}});
            return;
        }
        const auto folder = cacheDir_ / "tmp";
        // Errors from creating the folder or setting its permissions are ignored here; if the
        // folder is unusable, the exclusive open in the copy fails and reports it.
        std::filesystem::create_directories(folder, error);
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all, error);
        const auto destination = folder / Profile::newID();
        const auto from = *file;
        // The paths are captured by value because the copy runs on the parse queue after this
        // function has returned.
        enqueueParse<Outcome<Download>>([from, destination] { return copyListFile(from, destination, listSizeLimit); },
                                        std::move(done));
        return;
    }
    loading_.fetchList(profile, requestAddress(profile), profile.requestOptions(), [done](Outcome<Download> fetched) {
        // An unconditional request must give a file; a "not changed" answer is no list.
        if (!fetched.error && (!fetched.value || !fetched.value->file)) fetched = {std::nullopt, CoreError{"无法打开列表"}};
        done(std::move(fetched));
    });
}

// Moves a downloaded or copied file onto the source's list file, replacing any existing one, and
// turns a failed move into its system error message.
std::optional<CoreError> Library::installListFile(const std::filesystem::path& file, std::string_view id) {
    const auto destination = listFile(id);
    std::error_code error;
    std::filesystem::create_directories(profileDir_, error);
    // The file is narrowed to owner read and write before the move; a failure to change
    // permissions is ignored and does not stop the install.
    std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, error);
    auto moved = plat::moveReplacing(file, destination);
    if (!moved) return CoreError{std::strerror(moved.error().number)};
    return std::nullopt;
}

// Recovers a missing list file by source kind: a manual list is rewritten from its stored
// channels, a file source is only marked as lost, and a subscription is refreshed. The posted work
// checks alive_ so nothing runs after the library is gone.
void Library::checkListFile(const Profile& profile) {
    switch (profile.kind) {
    case Profile::Kind::manual:
        plat::MainQueue::post([this, id = profile.id, alive = alive_] {
            if (*alive) rebuildManualList(id, manualChannels(id), true);
        });
        break;
    case Profile::Kind::file:
        markListCacheLost(profile.id);
        break;
    case Profile::Kind::subscription:
        plat::MainQueue::post([this, id = profile.id, alive = alive_] {
            if (*alive) loading_.refresh(id, false);
        });
        break;
    }
}

void Library::rebuildManualList(const std::string& id, std::vector<ManualChannel> channels, bool publish,
                                Refused done) {
    const auto file = listFile(id);
    // The writes run in edit order on their own queue; each waits for the one before.
    pendingJobs_.fetch_add(1);
    // Each rebuild gets a new job number and records its channels as in flight for the source; a
    // later edit overwrites this entry, so only the newest job's completion clears it.
    const uint64_t job = ++manualJobs_;
    manualInFlight_[id] = ManualInFlight{job, channels};
    manualQueue_->async([this, id, channels, file, publish, done, job, alive = alive_, pending = pendingJobsShared_] {
        std::string text = "#EXTM3U\n";
        for (const auto& channel : channels) text += writtenEntry(channel);
        // The write helper's result is negated: an empty result counts as written.
        const bool written = !writeFileAtomically(file, text);
        plat::MainQueue::post([this, id, channels, file, publish, written, done, job, alive, pending] {
            // The pending count drops before the alive check, so it falls even if the library was
            // destroyed meanwhile.
            pending->fetch_sub(1);
            if (!*alive) return;
            // The last edit handed over is done: from now on the stored records are the truth.
            if (auto it = manualInFlight_.find(id); it != manualInFlight_.end() && it->second.job == job)
                manualInFlight_.erase(it);
            if (!written) {
                // The previous file and the stored channels stay as they were.
                if (done) done(CoreError{"无法写入列表文件"});
                return;
            }
            // Channels are stored only after the file was written, so the stored records and the
            // list file stay in step.
            saveManual(id, channels);
            if (publish) setTracked("manualVersion", manualVersion_, manualVersion() + 1);
            // Only non-empty group names are counted; duplicates collapse in the set.
            StringSet groups;
            for (const auto& channel : channels)
                if (!channel.group.empty()) groups.insert(channel.group);
            updateManualCounts(id, channels, groups);
            // When another source is loaded, or none is, the file is not reparsed and the caller
            // gets success at once.
            if (!loadedID() || *loadedID() != id) {
                if (done) done(std::nullopt);
                return;
            }
            enqueueParse<std::optional<Playlist>>(
                [file] { return parseListFile(file, 0); },
                [this, id, done](std::optional<Playlist> parsed) {
                    auto finish = [done] {
                        if (done) done(std::nullopt);
                    };
                    // If the parse failed, nothing is installed and finish still runs; if the
                    // loaded source changed while parsing, the loaded list is restored and finish
                    // runs once that is done.
                    if (parsed) {
                        if (loadedID() && *loadedID() == id) installPlaylist(*parsed);
                        else {
                            restoreLoadedList(finish);
                            return;
                        }
                    }
                    finish();
                });
        });
    });
}

}  // namespace ob
