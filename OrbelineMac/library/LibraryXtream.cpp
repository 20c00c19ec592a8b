// An Xtream Codes account: the core names its three request addresses, the three answers are
// downloaded one after another, and the core turns them into one list file. The account's
// password travels only inside the request addresses: never in an error text or a log line.
#include "library/SourceLoader.h"

#include "bridge/Core.h"
#include "platform/exec/MainQueue.h"

#include <orbeline/ffi.h>
#include <nlohmann/json.hpp>

namespace ob {

namespace {

// Removal is best effort: a file that cannot be removed is skipped without an error.
void removeAll(const std::vector<std::filesystem::path>& files) {
    std::error_code ignored;
    for (const auto& file : files) std::filesystem::remove(file, ignored);
}

// Holds the result of one conversion: an error, or the core's JSON answer together with the
// SHA-256 digest of the written list file.
struct Converted {
    std::optional<CoreError> error;
    std::string answer;
    std::string digest;
};

// Runs the core's import of the three answers into the output file (blocking).
Converted convert(const std::string& address, const std::vector<std::filesystem::path>& files,
                  const std::filesystem::path& output) {
    // The answer files are passed in the order account, categories, streams, the order in which
    // `downloadXtream` fills them.
    char* raw = ffi_import_xtream(address.c_str(), files[0].c_str(), files[1].c_str(), files[2].c_str(), output.c_str());
    // The core's string is copied first and then released with the core's own free call.
    if (!raw) return {CoreError{"内核返回空"}, {}, {}};
    std::string answer(raw);
    ffi_free_string(raw);
    // A JSON object with an "error" key is a failure. An answer that is not an object, or that has
    // no such key, counts as success as long as the output file exists.
    auto json = nlohmann::json::parse(answer, nullptr, false);
    if (json.is_object())
        if (auto it = json.find("error"); it != json.end())
            return {CoreError{it->is_string() ? it->get<std::string>() : std::string("内核返回空")}, {}, {}};
    std::error_code error;
    if (!std::filesystem::is_regular_file(output, error)) return {CoreError{"无法写入列表文件"}, {}, {}};
    return {std::nullopt, std::move(answer), sha256OfFile(output)};
}

}  // namespace

// Downloads the three Xtream answers one after another, then converts them into one list file. A
// failed download removes the answers already fetched and ends with an error; otherwise `done`
// gets the result of `convertXtream`.
void SourceLoader::downloadXtream(const Profile& profile, const std::string& address, const ChannelOptions& options,
                                  const std::optional<Stamp>& stamp, DownloadDone done) {
    const std::string trimmed = trimSpacesAndTabs(address);
    // The core builds the three request addresses from the trimmed account address. On failure,
    // the core's error is reported, or the generic open-list text when there is none.
    auto urls = Core::decodeXtreamURLs(ffi_build_xtream_urls(trimmed.c_str()));
    if (!urls) {
        done({std::nullopt, urls.coreError() ? *urls.coreError() : CoreError{"无法打开列表"}});
        return;
    }
    // Shared state of one run. `next` holds the run through its own capture, which keeps the run
    // alive between downloads; each ending of the run clears `next`.
    struct Run {
        std::vector<std::string> addresses;
        std::vector<std::filesystem::path> files;
        std::function<void()> next;
    };
    auto run = std::make_shared<Run>();
    run->addresses = {urls->account, urls->categories, urls->streams};
    // Each call starts the download whose index equals the number of answers already fetched. Once
    // all three are in, the files go to conversion.
    run->next = [this, run, profile, trimmed, options, stamp, done, alive = alive_] {
        if (!*alive) return;
        if (run->files.size() == run->addresses.size()) {
            auto files = std::move(run->files);
            run->next = nullptr;  // the run no longer keeps itself
            convertXtream(profile, trimmed, std::move(files), stamp, done);
            return;
        }
        DownloadRequest request;
        request.address = run->addresses[run->files.size()];
        request.userAgent = options.userAgent;
        request.referer = options.referer;
        request.headers = options.headers;
        // The request is conditional. A response that brings back no file is treated as a failure
        // of the whole run.
        request.conditional = true;
        request.origin = plat::UrlOrigin::userSource;
        Transfer transfer = downloads_->start(std::move(request), [run, done](Outcome<Download> got) {
            if (got.error || !got.value->file) {
                removeAll(run->files);
                run->next = nullptr;
                done({std::nullopt, got.error ? *got.error : CoreError{"无法打开列表"}});
                return;
            }
            run->files.push_back(*got.value->file);
            // `next` is copied before the call so that the function object stays alive while it
            // runs.
            auto next = run->next;
            if (next) next();
        });
        // Deleting the source cancels whichever answer is being fetched.
        if (auto it = refreshing_.find(profile.id); it != refreshing_.end()) it->second = transfer;
    };
    run->next();
}

// Converts the answers on the downloader's worker queue and delivers the result on the main queue.
// The answer files are removed either way. The output file is removed on error, when the library
// is gone, or when it matches the previous list.
void SourceLoader::convertXtream(const Profile& profile, std::string address, std::vector<std::filesystem::path> files,
                                 std::optional<Stamp> stamp, DownloadDone done) {
    auto output = downloads_->newTempFile("dl-");
    if (!output) {
        removeAll(files);
        done({std::nullopt, CoreError{"无法写入临时文件"}});
        return;
    }
    const std::string id = profile.id;
    downloads_->worker().async([this, id, address = std::move(address), files = std::move(files), output = *output, stamp,
                                done = std::move(done), alive = alive_] {
        Converted converted = convert(address, files, output);
        removeAll(files);
        if (converted.error) {
            std::error_code ignored;
            std::filesystem::remove(output, ignored);
        }
        plat::MainQueue::post([this, id, output, stamp, done, alive, converted = std::move(converted)] {
            if (!*alive) {
                std::error_code ignored;
                std::filesystem::remove(output, ignored);
                return;
            }
            if (converted.error) return done({std::nullopt, converted.error});
            // Kept for a new account too; a source deleted during its refresh gets nothing back.
            if (library_.profile(id) || !library_.updating().count(id))
                library_.defaults().set(Library::defaultsKey("xtream", id),
                                        plat::Bytes(converted.answer.begin(), converted.answer.end()));
            // The stamp carries only the digest of the converted list; etag and modified stay
            // empty.
            Stamp fresh{"", "", converted.digest};
            // A digest equal to the previous stamp's means the list is unchanged. The new file is
            // removed, and a download with no file but with the fresh stamp is reported.
            if (stamp && stamp->hash == fresh.hash) {
                std::error_code ignored;
                std::filesystem::remove(output, ignored);
                return done({Download{std::nullopt, fresh}, std::nullopt});
            }
            done({Download{output, fresh}, std::nullopt});
        });
    });
}

}  // namespace ob
