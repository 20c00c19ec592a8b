// The application half of the self-update: asks the update host whether a newer build exists,
// downloads its archive into caches()/update with whole-percent progress, checks its size and
// SHA-256, hands it to the bundle's OrbelineUpdater and, when that succeeds, starts the new
// build and quits. Every step is a State the settings window shows. Main thread only.
#pragma once

#include "platform/ipc/UpdaterLink.h"
#include "platform/net/HttpClient.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ob {

class MacUpdater {
public:
    struct Release {
        int64_t code = 0;
        std::string name;
        std::string notes;
        std::string url;
        std::optional<std::string> mirror;
        std::string sha256;  // lowercase hex
        int64_t size = 0;
        std::string signature;
        friend bool operator==(const Release&, const Release&) = default;
    };

    struct State {
        enum class Kind { idle, checking, latest, available, downloading, installing, failed };
        Kind kind = Kind::idle;
        std::optional<Release> release;  // available, downloading, installing; failed after a release was chosen
        int percent = 0;                 // downloading
        std::string message;             // failed; already translated
        friend bool operator==(const State&, const State&) = default;
    };

    // Archives larger than this are never offered.
    static constexpr int64_t kMaxArchiveBytes = 209715200;
    // A manifest larger than this is rejected unread.
    static constexpr size_t kMaxManifestBytes = 1 << 20;

    struct Config {
        plat::HttpClient* http = nullptr;
        std::string manifestUrl;               // "https://<host>/app/mac.json"; empty: checks fail to connect
        std::filesystem::path bundle;          // the installed bundle; empty outside one
        int64_t installedCode = 0;
        std::filesystem::path downloadFolder;  // caches()/update
        double manifestTimeout = 60;           // the manifest request's own time-out (seconds)
        double idleTimeout = 30;               // no byte for this long fails a request
        double resourceTimeout = 900;          // a whole download
        double installTimeout = 600;           // the service's reply
        // Hands the archive to the service; by default the bundle's OrbelineUpdater over UpdaterLink.
        // Runs off the main thread.
        std::function<plat::LinkOutcome(const plat::InstallRequest&, int archiveFd, double timeout)> installer;
        // Whether the installed bundle now is the given version, verified against its signed
        // manifest; asked off the main thread only when the service gave no reply, since a kill
        // after its swap loses the reply of an installation that succeeded.
        std::function<bool(int64_t code)> installedAs;
        // Opens the new instance and quits; by default releases the single-instance socket,
        // relaunches the bundle and ends the application.
        std::function<void()> relaunch;
        // System log lines, already free of secrets.
        std::function<void(std::string_view)> log;
    };

    // The process's updater, configured from the build's addresses on first use.
    static MacUpdater& shared();
    explicit MacUpdater(Config config);
    ~MacUpdater();
    MacUpdater(const MacUpdater&) = delete;
    MacUpdater& operator=(const MacUpdater&) = delete;

    // Starts a manifest check unless one, a download or an installation runs, or a release is
    // offered under a stored ETag. Returns at once.
    void check();
    // Downloads, checks and installs the release unless a download or an installation runs.
    void update(const Release& release);

    const State& state() const { return state_; }
    std::function<void()> onChange;

    // The product's home page (https); the settings window opens it, help pages hang below it.
    static std::string homePage();
    // The manifest address from the build (and, in test builds, OB_TEST_UPDATE_HOST).
    static std::string manifestAddress();

    // The manifest rules: a Release, or nullopt when the body is rejected as a whole.
    static std::optional<Release> parseManifest(std::span<const uint8_t> body, std::string_view language);
    // The shared updater's configuration from the build and the running bundle.
    static Config defaultConfig();

    // The token that work posted back to the main queue checks: it runs only while the updater lives.
    struct Shared;

private:
    void setState(State state);
    void setProgress(int percent);
    void finishCheck(std::optional<int> status, std::optional<std::string> etag, std::string body, bool tooLarge);
    void download(size_t candidate);
    void downloaded(bool stored, const std::filesystem::path& file);
    void verified(bool ok, const std::filesystem::path& file);
    void installed(const plat::LinkOutcome& outcome);
    void fail(std::string_view message, bool withRelease);

    Config config_;
    State state_;
    std::optional<std::string> etag_;
    std::unique_ptr<plat::HttpGroup> group_;
    std::shared_ptr<Shared> shared_;  // what queue-side work checks before it posts back
    Release pending_;                 // the release being downloaded or installed
};

}  // namespace ob
