/*
 * Checks an update manifest over HTTPS, downloads the release archive it names, checks that
 * archive's size and SHA-256 off the main thread, passes it to an installer helper and then
 * relaunches the application. MacUpdater moves through the states checking, available or latest,
 * downloading, installing and failed, and every change goes through setState so that onChange sees
 * it. The network delegates ManifestFetch and ArchiveFetch report through postBack, which queues
 * the work on the main queue and drops it once the updater's Shared token is gone. Each later step
 * first checks that the state is the one it expects, so a callback that arrives after the state
 * has moved on does nothing.
 */
#include "diag/DirectUpdate.h"

#include "bridge/I18n.h"
#include "diag/AppBundle.h"
#include "platform/base/UniqueFd.h"
#include "platform/base/WriteAll.h"
#include "platform/bundle/BundleInfo.h"
#include "platform/crypto/Base64.h"
#include "platform/crypto/Sha256.h"
#include "platform/diag/SystemLog.h"
#include "platform/exec/MainQueue.h"
#include "platform/exec/WorkerPool.h"
#include "platform/net/UrlPolicy.h"
#include "platform/store/Folders.h"
#include "platform/store/PrivateDir.h"
#include "platform/ui/SingleInstance.h"
#include "platform/ui/Workspace.h"
#include "network/NetQueue.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>

#ifndef ORBELINE_UPDATE_HOST_TEXT
#define ORBELINE_UPDATE_HOST_TEXT ""
#endif
#ifndef ORBELINE_HOME_PAGE_TEXT
#define ORBELINE_HOME_PAGE_TEXT "https://orbeline.example/"
#endif

namespace ob {

using Kind = MacUpdater::State::Kind;

// An empty token. shared_ holds the only strong reference and callbacks keep weak ones, so
// resetting it in the destructor turns every pending postBack into a no-op.
struct MacUpdater::Shared {};

namespace {

using Json = nlohmann::json;

// Untranslated user messages. fail passes each of them through tr before storing it in the state.
constexpr std::string_view kCannotConnect = "无法连接更新服务器";
constexpr std::string_view kUnreadable = "更新信息读取失败";
constexpr std::string_view kDownloadFailed = "下载失败，请稍后重试";
constexpr std::string_view kCheckFailed = "安装包校验失败";
constexpr std::string_view kLocation = "当前位置无法更新，请把 Orbeline 放到有写入权限的文件夹后再试";
constexpr std::string_view kInstallFailed = "更新失败，请到官网下载新版本";

// A state with only its kind set; the release, percent and message keep their defaults.
MacUpdater::State stateOf(Kind kind) {
    MacUpdater::State state;
    state.kind = kind;
    return state;
}

// The symbolic errno name, such as ENOENT, when the C library knows it. Otherwise it is "E"
// followed by the number, for example E4242.
std::string errnoName(int number) {
    const char* name = strerrorname_np(number);
    return name ? name : "E" + std::to_string(number);
}

// A JSON number's 64-bit integer value: integers, or floats that are whole and in range.
std::optional<int64_t> wholeNumber(const Json& value) {
    // Unsigned values above INT64_MAX are rejected instead of wrapping to a negative number.
    if (value.is_number_unsigned()) {
        const auto number = value.get<uint64_t>();
        return number <= uint64_t(INT64_MAX) ? std::optional<int64_t>(int64_t(number)) : std::nullopt;
    }
    if (value.is_number_integer()) return value.get<int64_t>();
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // The float must be finite and whole, and within ±9.2e18, which is just inside the int64
        // range, so the cast cannot overflow. 12.0 gives 12 and 12.5 gives none.
        if (std::isfinite(number) && std::trunc(number) == number && number >= -9.2e18 && number <= 9.2e18) return int64_t(number);
    }
    return std::nullopt;
}

// Returns the string at key, or null when the key is missing or its value is not a string. The
// pointer is valid only as long as object is.
const std::string* text(const Json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

// Posts work to the main queue that runs only while the updater lives.
template <class F>
void postBack(const std::weak_ptr<MacUpdater::Shared>& owner, F work) {
    // The weak pointer is locked only to test whether the updater is still alive when the work
    // runs. Work that captures this runs only if the updater still exists.
    plat::MainQueue::post([owner, work = std::move(work)]() mutable {
        if (owner.lock()) work();
    });
}

// The manifest request: the status, the ETag and a body of at most 1 MiB. A longer body (announced
// or received) stops the transfer and counts as a rejected manifest.
class ManifestFetch : public plat::HttpTaskDelegate {
public:
    using Done = std::function<void(std::optional<int>, std::optional<std::string>, std::string, bool)>;
    explicit ManifestFetch(Done done) : done_(std::move(done)) {}

    // The task is stored after start returns, and by then callbacks may already be running. If
    // data already overflowed, the cancel that didReceiveData could not make is made here, under
    // the same lock.
    void setTask(plat::HttpTask task) {
        std::lock_guard lock(mutex_);
        task_ = task;
        if (tooLarge_) task_.cancel();
    }

    bool didReceiveResponse(const plat::HttpResponse& response) override {
        status_ = response.status;
        if (auto tag = plat::headerValue(response.headers, "ETag")) etag_ = std::string(*tag);
        // An announced length over the cap is refused at the headers, and returning false ends the
        // transfer. A length that was not announced is checked in didReceiveData as the data
        // arrives.
        if (response.expectedLength > int64_t(MacUpdater::kMaxManifestBytes)) {
            tooLarge_ = true;
            return false;
        }
        return true;
    }
    void didReceiveData(std::span<const uint8_t> chunk) override {
        if (tooLarge_) return;
        // The total is checked before appending. The partial body is cleared so no oversized text
        // is kept, and the cancel happens under the lock, paired with setTask.
        if (body_.size() + chunk.size() > MacUpdater::kMaxManifestBytes) {
            std::lock_guard lock(mutex_);
            tooLarge_ = true;
            body_.clear();
            if (task_.valid()) task_.cancel();
            return;
        }
        body_.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    }
    void didComplete(std::optional<plat::NetError> error) override {
        // Too large with a status means the cancel's error is ignored. finishCheck receives
        // tooLarge set and reports an unreadable manifest, not a failed connection.
        if (tooLarge_ && status_) {
            done_(status_, etag_, {}, true);
            return;
        }
        // Any other error means no HTTP answer. Status and ETag are dropped, and finishCheck turns
        // that into "cannot connect".
        if (error) {
            done_(std::nullopt, std::nullopt, {}, false);
            return;
        }
        done_(status_, etag_, std::move(body_), false);
    }

private:
    Done done_;
    std::optional<int> status_;
    std::optional<std::string> etag_;
    std::string body_;
    std::mutex mutex_;
    plat::HttpTask task_;
    // Atomic because the response and data callbacks set it while setTask reads it from the thread
    // that started the transfer.
    std::atomic<bool> tooLarge_ = false;
};

// One download attempt into a private file; reports whole percents of the manifest's size.
class ArchiveFetch : public plat::HttpTaskDelegate {
public:
    ArchiveFetch(plat::UniqueFd file, int64_t size, std::function<void(int)> report, std::function<void(bool)> done)
        : file_(std::move(file)), size_(size), report_(std::move(report)), done_(std::move(done)) {}

    void setTask(plat::HttpTask task) {
        std::lock_guard lock(mutex_);
        task_ = task;
        if (overflow_) task_.cancel();
    }

    bool didReceiveResponse(const plat::HttpResponse& response) override {
        // Only 200 is accepted. Any other status refuses the body, and the attempt fails in
        // didComplete.
        ok200_ = response.status == 200;
        return ok200_;
    }
    void didReceiveData(std::span<const uint8_t> chunk) override {
        if (overflow_ || writeFailed_) return;
        // One byte past the announced size is kept, so the local check sees the difference.
        const int64_t room = size_ + 1 - written_;
        const auto keep = chunk.first(size_t(std::min<int64_t>(room, int64_t(chunk.size()))));
        if (!plat::writeAll(file_.get(), keep)) {
            writeFailed_ = true;
            return;
        }
        written_ += int64_t(keep.size());
        // Percent of the announced size, capped at 100, with a zero size guarded against. 50 of
        // 200 bytes gives 25, and only a change is reported.
        const int percent = int(std::min<int64_t>(100, written_ * 100 / std::max<int64_t>(size_, 1)));
        if (percent != last_) {
            last_ = percent;
            report_(percent);
        }
        if (written_ > size_) {
            std::lock_guard lock(mutex_);
            overflow_ = true;
            if (task_.valid()) task_.cancel();
        }
    }
    // The file is closed before done, so the rename and the hash see every write. The overflow
    // cancel still counts as stored: the extra byte makes the exact size check in downloaded fail,
    // and that ends in kCheckFailed.
    void didComplete(std::optional<plat::NetError> error) override {
        file_.reset();
        done_(ok200_ && !writeFailed_ && (!error || overflow_));
    }

private:
    plat::UniqueFd file_;
    int64_t size_;
    int64_t written_ = 0;
    int last_ = -1;
    bool ok200_ = false;
    bool writeFailed_ = false;
    std::function<void(int)> report_;
    std::function<void(bool)> done_;
    std::mutex mutex_;
    plat::HttpTask task_;
    std::atomic<bool> overflow_ = false;
};

}  // namespace

// A single updater built from defaultConfig the first time it is asked for.
MacUpdater& MacUpdater::shared() {
    static MacUpdater updater(defaultConfig());
    return updater;
}

std::string MacUpdater::homePage() { return ORBELINE_HOME_PAGE_TEXT; }

// Empty when no update host is built in. check treats that case as a failed connection.
std::string MacUpdater::manifestAddress() {
    std::string host = ORBELINE_UPDATE_HOST_TEXT;
#ifdef ORBELINE_HONOUR_TEST_UPDATE
    if (const char* test = getenv("OB_TEST_UPDATE_HOST"); test && *test) host = test;
#endif
    return host.empty() ? std::string() : "https://" + host + "/app/mac.json";
}

MacUpdater::Config MacUpdater::defaultConfig() {
    Config config;
    config.http = &netHttp();
    config.manifestUrl = manifestAddress();
    config.bundle = bundleFolder();
    // With no bundle the installed code is 0, so every parsed release with a positive code counts
    // as newer.
    config.installedCode = bundleFolder().empty() ? 0 : appVersionCode();
    config.downloadFolder = plat::folders::caches() / "update";
    config.log = [](std::string_view line) { plat::systemLog("update", plat::LogLevel::error, line); };
    const auto bundle = config.bundle;
    const auto log = config.log;
    // Starts the helper inside the bundle and exchanges the request and the open archive with it.
    // A missing bundle or a failed spawn gives a "failed" outcome with a problem and no exchange.
    config.installer = [bundle](const plat::InstallRequest& request, int archiveFd, double timeout) {
        if (bundle.empty()) return plat::LinkOutcome{std::string("failed"), "not running from a bundle"};
        auto link = plat::UpdaterLink::spawn(bundle / "Contents" / "bin" / "OrbelineUpdater");
        if (!link) return plat::LinkOutcome{std::string("failed"), errnoName(link.error().number)};
        return link->exchange(request, archiveFd, timeout);
    };
    // Decodes the built-in key strictly and checks the bundle against code with it. A missing
    // bundle, or a key that does not decode to exactly 32 bytes, gives false.
    config.installedAs = [bundle](int64_t code) {
        const auto key = plat::base64DecodeStrict(ORBELINE_BUNDLE_KEY_TEXT);
        if (bundle.empty() || !key || key->size() != 32) return false;
        return plat::bundleIsVersion(bundle, std::span<const uint8_t, 32>(key->data(), 32), code);
    };
    // The single-instance hold is released before the relaunch so the new instance can start. The
    // quit is posted, so the current call finishes first.
    config.relaunch = [bundle, log] {
        plat::SingleInstance::release();
        if (auto status = plat::workspace::relaunch(bundle); !status)
            log("Orbeline 更新：重新打开失败 " + errnoName(status.error().number));
        plat::MainQueue::post([] { QCoreApplication::quit(); });
    };
    return config;
}

// The HTTP group exists only when an HTTP client was given. Without it, check fails to connect and
// download skips every address.
MacUpdater::MacUpdater(Config config) : config_(std::move(config)), shared_(std::make_shared<Shared>()) {
    if (config_.http) group_ = std::make_unique<plat::HttpGroup>(*config_.http);
}

// The token goes first, so callbacks that are already queued find it gone. The group then cancels
// any transfers still running.
MacUpdater::~MacUpdater() {
    shared_.reset();
    if (group_) group_->invalidateAndCancel();
}

std::optional<MacUpdater::Release> MacUpdater::parseManifest(std::span<const uint8_t> body, std::string_view language) {
    if (body.size() > kMaxManifestBytes) return std::nullopt;
    // A parse error gives a discarded value instead of throwing, and it is rejected together with
    // any root that is not an object.
    const Json root = Json::parse(body.begin(), body.end(), nullptr, false);
    if (root.is_discarded() || !root.is_object()) return std::nullopt;
    const auto code = root.find("versionCode");
    const auto size = root.find("size");
    const std::string* name = text(root, "versionName");
    const std::string* file = text(root, "file");
    const std::string* sha256 = text(root, "sha256");
    const std::string* signature = text(root, "signature");
    // versionCode and size must be present, and versionName, file, sha256 and signature must all
    // be strings. A missing field rejects the whole manifest.
    if (code == root.end() || size == root.end() || !name || !file || !sha256 || !signature) return std::nullopt;
    const auto codeValue = wholeNumber(*code);
    const auto sizeValue = wholeNumber(*size);
    if (!code->is_number() || !size->is_number() || !codeValue || !sizeValue) return std::nullopt;
    // size must lie in 1..kMaxArchiveBytes, and the archive address must use https.
    if (*sizeValue <= 0 || *sizeValue > kMaxArchiveBytes) return std::nullopt;
    if (!file->starts_with("https://")) return std::nullopt;
    Release release;
    release.code = *codeValue;
    release.name = *name;
    release.url = *file;
    release.sha256 = *sha256;
    // The digest is lower-cased before it is stored, so the check in downloaded compares
    // lower-case hex.
    std::transform(release.sha256.begin(), release.sha256.end(), release.sha256.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    release.signature = *signature;
    release.size = *sizeValue;
    if (const auto mirror = root.find("mirror"); mirror != root.end()) {
        // A mirror that is present but is not an https string rejects the whole manifest, not just
        // the mirror.
        if (!mirror->is_string() || !mirror->get_ref<const std::string&>().starts_with("https://")) return std::nullopt;
        release.mirror = mirror->get<std::string>();
    }
    // Non-empty notes in the current language win. Otherwise the top-level notes string is used if
    // there is one, and otherwise the notes stay empty.
    if (const auto byLanguage = root.find("notesByLanguage"); byLanguage != root.end() && byLanguage->is_object()) {
        if (const std::string* notes = text(*byLanguage, std::string(language).c_str()); notes && !notes->empty()) release.notes = *notes;
    }
    if (release.notes.empty()) {
        if (const std::string* notes = text(root, "notes")) release.notes = *notes;
    }
    return release;
}

void MacUpdater::setState(State state) {
    state_ = std::move(state);
    if (onChange) onChange();
}

// withRelease attaches pending_, so the failed state still names the release that was being
// fetched.
void MacUpdater::fail(std::string_view message, bool withRelease) {
    State next;
    next.kind = Kind::failed;
    next.message = tr(message);
    if (withRelease) next.release = pending_;
    setState(std::move(next));
}

void MacUpdater::check() {
    const Kind kind = state_.kind;
    // A check is ignored while a download or install runs. It is also ignored while an update is
    // shown and an ETag is known.
    if (kind == Kind::checking || kind == Kind::downloading || kind == Kind::installing) return;
    if (kind == Kind::available && etag_) return;
    setState(stateOf(Kind::checking));
    const std::weak_ptr<Shared> owner = shared_;
    // Without an address or group, the failure still arrives asynchronously through postBack.
    // Observers therefore always see checking first and the failure after it.
    if (config_.manifestUrl.empty() || !group_) {
        postBack(owner, [this] { finishCheck(std::nullopt, std::nullopt, {}, false); });
        return;
    }
    plat::HttpRequest request;
    request.url = config_.manifestUrl;
    request.origin = plat::UrlOrigin::updateFeed;
    request.connectTimeout = config_.manifestTimeout;
    request.idleTimeout = config_.manifestTimeout;
    request.totalTimeout = config_.resourceTimeout;
    request.headers.push_back({"Cache-Control", "no-cache"});
    // The stored ETag makes an unchanged manifest come back as 304, which finishCheck reports as
    // latest without parsing.
    if (etag_) request.headers.push_back({"If-None-Match", *etag_});
    auto fetch = std::make_shared<ManifestFetch>([owner, this](std::optional<int> status, std::optional<std::string> etag,
                                                               std::string body, bool tooLarge) {
        // The callback runs on the transfer's thread, so the result moves to the main queue before
        // it touches any state.
        postBack(owner, [=, this, body = std::move(body)]() mutable { finishCheck(status, etag, std::move(body), tooLarge); });
    });
    fetch->setTask(group_->start(std::move(request), fetch));
}

void MacUpdater::finishCheck(std::optional<int> status, std::optional<std::string> etag, std::string body, bool tooLarge) {
    // A result that arrives after the state has left checking is dropped.
    if (state_.kind != Kind::checking) return;
    if (!status) return fail(kCannotConnect, false);
    if (*status == 304) return setState(stateOf(Kind::latest));
    const auto release = *status == 200 && !tooLarge
                             ? parseManifest(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()), I18n::current())
                             : std::nullopt;
    if (!release) return fail(kUnreadable, false);
    // The ETag is stored only once a manifest has parsed, so a bad body never becomes the
    // If-None-Match value.
    etag_ = std::move(etag);
    // Only a strictly higher code is offered; an equal code reads as latest.
    if (release->code > config_.installedCode) {
        State next = stateOf(Kind::available);
        next.release = *release;
        return setState(std::move(next));
    }
    setState(stateOf(Kind::latest));
}

void MacUpdater::update(const Release& release) {
    // A second update during a download or install is ignored; pending_ is left unchanged.
    if (state_.kind == Kind::downloading || state_.kind == Kind::installing) return;
    pending_ = release;
    State next = stateOf(Kind::downloading);
    next.release = release;
    next.percent = 0;
    setState(std::move(next));
    // The folder holds one archive at a time: whatever an earlier run left goes.
    std::error_code ignored;
    std::filesystem::remove_all(config_.downloadFolder, ignored);
    // The download folder is recreated as a private folder after the removal, so download can
    // create its part file in it.
    plat::makePrivateDirs(config_.downloadFolder);
    download(0);
}

// Ignores any percent outside a download, and any repeat of the current value, so onChange fires
// only when the percent changes.
void MacUpdater::setProgress(int percent) {
    if (state_.kind != Kind::downloading || !state_.release || state_.percent == percent) return;
    State next = state_;
    next.percent = percent;
    setState(std::move(next));
}

void MacUpdater::download(size_t candidate) {
    // The candidates are the main address and then the mirror. candidate indexes this list, so
    // download(1) tries only the mirror.
    std::vector<std::string> addresses{pending_.url};
    if (pending_.mirror) addresses.push_back(*pending_.mirror);
    const std::weak_ptr<Shared> owner = shared_;
    for (; candidate < addresses.size(); ++candidate) {
        // An address that does not parse, or a missing group, moves on to the next candidate.
        if (!group_ || !plat::parseUrl(addresses[candidate])) continue;
        auto folder = plat::PrivateDir::open(config_.downloadFolder, true);
        std::string name;
        // If the folder does not open, the file counts as not created, and the next address is
        // tried.
        auto file = folder ? folder->createFile("part-", &name) : plat::Result<plat::UniqueFd>(plat::SysError{ENOENT});
        if (!file) continue;
        const std::filesystem::path partial = config_.downloadFolder / name;
        plat::HttpRequest request;
        request.url = addresses[candidate];
        request.origin = plat::UrlOrigin::updateFeed;
        request.connectTimeout = config_.idleTimeout;
        request.idleTimeout = config_.idleTimeout;
        request.totalTimeout = config_.resourceTimeout;
        auto fetch = std::make_shared<ArchiveFetch>(
            std::move(*file), pending_.size,
            [owner, this](int percent) { postBack(owner, [this, percent] { setProgress(percent); }); },
            [owner, this, partial, candidate](bool stored) {
                postBack(owner, [this, partial, candidate, stored] {
                    if (state_.kind != Kind::downloading) return;
                    const auto target = config_.downloadFolder / ("Orbeline-" + std::to_string(pending_.code) + ".zip");
                    // A stored archive is renamed to Orbeline-<code>.zip and verified. Otherwise
                    // the partial file is deleted and the next candidate is tried.
                    if (stored && ::rename(partial.c_str(), target.c_str()) == 0) return downloaded(true, target);
                    ::unlink(partial.c_str());
                    download(candidate + 1);
                });
            });
        fetch->setTask(group_->start(std::move(request), fetch));
        return;
    }
    // Reached when every remaining address was skipped. The failure keeps the release.
    downloaded(false, {});
}

void MacUpdater::downloaded(bool stored, const std::filesystem::path& file) {
    if (!stored) return fail(kDownloadFailed, true);
    State next = stateOf(Kind::installing);
    next.release = pending_;
    setState(std::move(next));
    const std::weak_ptr<Shared> owner = shared_;
    const Release release = pending_;
    // Hashing up to 200 MiB never runs on the main thread.
    plat::WorkerPool::work().async([owner, this, file, release] {
        bool ok = false;
        plat::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        struct stat info{};
        // The size must match exactly before the file is hashed, so an overflow byte or a short
        // file fails without hashing.
        if (fd.valid() && fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size == release.size) {
            const auto digest = plat::sha256HexOfFile(fd.get());
            ok = digest && *digest == release.sha256;
        }
        postBack(owner, [this, ok, file] { verified(ok, file); });
    });
}

void MacUpdater::verified(bool ok, const std::filesystem::path& file) {
    if (state_.kind != Kind::installing) return;
    // A failed check deletes the archive, so a retry starts from an empty slot.
    if (!ok) {
        ::unlink(file.c_str());
        return fail(kCheckFailed, true);
    }
    const std::weak_ptr<Shared> owner = shared_;
    plat::InstallRequest request;
    request.zip = file.string();
    request.code = pending_.code;
    request.sha256 = pending_.sha256;
    request.size = pending_.size;
    request.signature = pending_.signature;
    request.app = config_.bundle.string();
    // Copies of the config callables are captured, so the worker does not read config_ through
    // this.
    const auto installer = config_.installer;
    const auto installedAs = config_.installedAs;
    const double timeout = config_.installTimeout;
    // The hand-off waits for the service's reply, up to its deadline, off the main thread.
    plat::WorkerPool::work().async([owner, this, request, file, installer, installedAs, timeout] {
        plat::LinkOutcome outcome{std::string("failed"), "no installer"};
        plat::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        // Without an open archive or an installer, the outcome stays "failed" with the problem "no
        // installer".
        if (fd.valid() && installer) outcome = installer(request, fd.get(), timeout);
        // No reply, yet the new version stands verified in place: the service ended after its
        // swap, and this is the success it is. An unchanged bundle keeps "failed".
        if (outcome.noReply && installedAs && installedAs(request.code)) outcome.reply.reset();
        fd.reset();
        ::unlink(file.c_str());
        // The archive is already deleted, whatever the outcome, before the result goes back to the
        // main thread.
        postBack(owner, [this, outcome] { installed(outcome); });
    });
}

void MacUpdater::installed(const plat::LinkOutcome& outcome) {
    if (state_.kind != Kind::installing) return;
    // A transport problem is logged. Whether the update succeeded is still decided only by the
    // reply.
    if (!outcome.problem.empty() && config_.log) config_.log("Orbeline 更新：连不上安装助手 " + outcome.problem);
    if (!outcome.reply) {
        // The state stays "installing" while the new instance opens and this one ends.
        if (config_.relaunch) config_.relaunch();
        return;
    }
    // The replies "location" and "verify" have their own messages; any other reply is a general
    // install failure.
    if (*outcome.reply == "location") return fail(kLocation, true);
    if (*outcome.reply == "verify") return fail(kCheckFailed, true);
    fail(kInstallFailed, true);
}

}  // namespace ob
