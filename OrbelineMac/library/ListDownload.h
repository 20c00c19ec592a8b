// Fetches the text behind a list or guide address into a private temporary file, hashing it
// while it is written, and tells whether it changed since the stamp of the last fetch.
// Addresses beginning "smb://" are copied from their share; every other address goes over
// HTTP(S) with a capped body. The caller owns the file of a result; every failure removes it.
#pragma once

#include "bridge/CoreError.h"
#include "bridge/Model.h"
#include "library/Library.h"
#include "platform/exec/WorkerPool.h"
#include "platform/net/HttpClient.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ob {

struct DownloadRequest {
    std::string address;
    std::string userAgent;
    std::string referer;
    std::vector<ChannelHeader> headers;
    std::optional<Stamp> stamp;
    // true: the stamp's validators are sent; false: caches are asked to revalidate.
    bool conditional = true;
    // Where the address came from: addresses typed by the user may be smb://, list content never.
    plat::UrlOrigin origin = plat::UrlOrigin::userSource;
    int64_t maxBytes = static_cast<int64_t>(Library::listSizeLimit);
    double idleTimeout = 30;  // seconds without a byte before the transfer fails
};

// A running transfer; cancelling it ends the transfer and removes its file.
class Transfer {
public:
    Transfer() = default;
    explicit Transfer(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    void cancel() const {
        if (cancel_) cancel_();
    }

private:
    std::function<void()> cancel_;
};

// Copies one file from an SMB share (blocking; run on a worker). Answers whether the share's
// file still has the given stamp (nothing written) and its current stamp.
struct SmbCopy {
    bool same = false;
    std::string stamp;
};
using SmbFetch = std::function<Outcome<SmbCopy>(const std::string& address, const std::filesystem::path& destination,
                                                const std::string& stamp)>;

class ListDownloads {
public:
    struct Config {
        plat::HttpClient* http = nullptr;
        plat::WorkerPool* worker = nullptr;  // blocking work: SMB copies, hashing, conversions
        std::filesystem::path tempDir;        // private folder of the temporary files
        SmbFetch smb;
    };
    explicit ListDownloads(Config config);
    ~ListDownloads();

    // Called and answered on the main thread.
    Transfer start(DownloadRequest request, std::function<void(Outcome<Download>)> done);

    // A new private temporary file's path (prefix + random name), or none.
    std::optional<std::filesystem::path> newTempFile(std::string_view prefix) const;
    plat::WorkerPool& worker() const { return *config_.worker; }

    // The user's words for a network failure; never the library's text, which may quote a URL.
    static CoreError netErrorText(const plat::NetError& error);

private:
    Transfer startSmb(const std::string& address, DownloadRequest request, std::function<void(Outcome<Download>)> done);

    Config config_;
    std::unique_ptr<plat::HttpGroup> group_;
    std::shared_ptr<bool> alive_;
};

// The SHA-256 digest bytes of a file; empty when it cannot be read.
std::string sha256OfFile(const std::filesystem::path& file);

// Spaces and tabs trimmed from both ends (not line breaks).
std::string trimSpacesAndTabs(std::string_view text);

}  // namespace ob
