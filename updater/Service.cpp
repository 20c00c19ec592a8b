#include "updater/Service.h"

#include "platform/base/UniqueFd.h"
#include "platform/bundle/BundleInfo.h"
#include "platform/bundle/BundleManifest.h"
#include "platform/bundle/ExtractZip.h"
#include "platform/bundle/FlushTree.h"
#include "platform/bundle/PolicyCheck.h"
#include "platform/bundle/SwapDirs.h"
#include "platform/crypto/Base64.h"
#include "platform/crypto/Ed25519.h"
#include "platform/crypto/Sha256.h"
#include "updater/Leftovers.h"
#include "updater/StopPoint.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <vector>

namespace ob::updater {
namespace {

using plat::UniqueFd;

// A refusal: the word sent back and, for the log, why (words and errno names only).
struct Refuse {
    std::string word;
    std::string why;
};

std::string errnoName(int number) {
    const char* name = strerrorname_np(number);
    return name ? name : "E" + std::to_string(number);
}

// Opens the folder mkdtemp just made and takes the lock a live run holds on it, so that another
// run's clean-up leaves it alone; fails when the name no longer leads to a locked folder of ours.
UniqueFd openLocked(int parentFd, const std::string& name) {
    UniqueFd fd(openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid() || flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return {};
    struct stat named{};
    struct stat opened{};
    if (fstatat(parentFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || fstat(fd.get(), &opened) != 0 ||
        named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
        errno = ESTALE;
        return {};
    }
    return fd;
}

// The private copy's folder (mkdtemp under the caches folder) and the copy itself (O_TMPFILE,
// so it has no name to find or to leave behind); both go when this goes.
class PrivateCopy {
public:
    ~PrivateCopy() {
        file.reset();
        if (!folder.empty()) rmdir(folder.c_str());
    }
    std::string folder;
    UniqueFd lock;  // the folder, locked while this run uses it
    UniqueFd file;
};

// The staging folder beside the installed bundle; removed with its contents when this goes,
// unless kept for the next run's clean-up.
class Staging {
public:
    ~Staging() {
        if (parentFd >= 0 && !name.empty() && !keep) plat::removeTreeAt(parentFd, name.c_str());
    }
    int parentFd = -1;
    std::string name;
    UniqueFd fd;  // holds the lock
    bool keep = false;
};

// Copies at most limit bytes of source (from its start) into target.
bool copyBytes(int source, int target, int64_t limit) {
    off_t offset = 0;
    std::vector<uint8_t> buffer(1 << 20);
    while (offset < limit) {
        const size_t want = size_t(std::min<int64_t>(int64_t(buffer.size()), limit - offset));
        const ssize_t n = pread(source, buffer.data(), want, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = write(target, buffer.data() + done, size_t(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            done += w;
        }
        offset += n;
    }
    return true;
}

// Dot segments and repeated separators removed, without touching the file system.
std::string standardised(const std::string& path) {
    std::string normal = std::filesystem::path(path).lexically_normal().string();
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    return normal;
}

class Run {
public:
    Run(const ServiceConfig& config, const plat::InstallRequest& request, int archiveFd)
        : config_(config), request_(request), archiveFd_(archiveFd) {}

    // Runs the steps in order; the first refusal ends the run (owners clean up as they go).
    std::optional<Refuse> steps() {
        // 1. The signed update text.
        std::string digest = request_.sha256;
        std::transform(digest.begin(), digest.end(), digest.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        if (!config_.releaseKey) return Refuse{"verify", "no release key"};
        const auto signature = plat::base64DecodeStrict(request_.signature);
        const std::string text = updateText(request_.code, digest, request_.size);
        if (!signature ||
            !plat::ed25519Verify(*config_.releaseKey, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), *signature))
            return Refuse{"verify", "signature"};

        // 2. Only the service's own bundle, named without links, is ever replaced.
        const std::string app = standardised(request_.app);
        if (std::filesystem::path(app).extension() != ".app" || std::filesystem::path(app).filename() == ".app")
            return Refuse{"verify", "application path"};
        char resolved[PATH_MAX];
        if (!realpath(app.c_str(), resolved) || std::string(resolved) != app || std::filesystem::path(app) != config_.ownBundle)
            return Refuse{"verify", "not this bundle"};

        // 3. The archive's name.
        if (!request_.zip.ends_with(".zip")) return Refuse{"verify", "archive name"};

        // 4. The installed bundle is ours, as released.
        const std::filesystem::path appPath(app);
        UniqueFd parent(open(appPath.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!parent.valid()) return Refuse{"verify", "installed bundle: " + errnoName(errno)};
        const std::string bundleName = appPath.filename().string();
        UniqueFd installed(openat(parent.get(), bundleName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!installed.valid()) return Refuse{"verify", "installed bundle: " + errnoName(errno)};
        if (!config_.bundleKey) return Refuse{"verify", "no bundle key"};
        if (!plat::BundleManifest::verify(installed.get(), *config_.bundleKey, false))
            return Refuse{"verify", "installed bundle signature"};

        // 5. Only a strictly newer build.
        const auto installedCode = plat::bundleVersionCode(installed.get());
        if (!installedCode || *installedCode >= request_.code) return Refuse{"verify", "version"};

        // 6. The private copy: the bytes checked are the bytes unpacked.
        PrivateCopy copy;
        copy.folder = (config_.caches / "ob-update-XXXXXX").string();
        std::filesystem::create_directories(config_.caches, ignored_);
        if (!mkdtemp(copy.folder.data())) {
            copy.folder.clear();
            return Refuse{"verify", "copy: " + errnoName(errno)};
        }
        {
            UniqueFd caches(open(config_.caches.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (caches.valid()) copy.lock = openLocked(caches.get(), std::filesystem::path(copy.folder).filename().string());
            if (!copy.lock.valid()) return Refuse{"verify", "copy: " + errnoName(errno)};
        }
        copy.file.reset(open(copy.folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
        // One byte more than announced is enough to see a size mismatch.
        if (!copy.file.valid() || request_.size < 0 || !copyBytes(archiveFd_, copy.file.get(), request_.size + 1))
            return Refuse{"verify", "copy"};

        // 7. Its size.
        struct stat info{};
        if (fstat(copy.file.get(), &info) != 0 || info.st_size != request_.size) return Refuse{"verify", "size"};

        // 8. Its digest.
        lseek(copy.file.get(), 0, SEEK_SET);
        const auto copyDigest = plat::sha256HexOfFile(copy.file.get());
        if (!copyDigest) return Refuse{"failed", "digest: " + errnoName(copyDigest.error().number)};
        if (*copyDigest != digest) return Refuse{"verify", "digest"};
        stopPoint("copied");

        // 9. The staging folder, beside the bundle on its own file system.
        Staging staging;
        std::string stagingPath = (appPath.parent_path() / ".OrbelineUpdate-XXXXXX").string();
        if (!mkdtemp(stagingPath.data())) return Refuse{"location", "staging: " + errnoName(errno)};
        staging.parentFd = parent.get();
        staging.name = std::filesystem::path(stagingPath).filename().string();
        staging.fd = openLocked(parent.get(), staging.name);
        if (!staging.fd.valid()) return Refuse{"location", "staging: " + errnoName(errno)};
        stopPoint("staged");

        // 10. Unpack.
        std::string top;
        if (!plat::extractZipSecure(copy.file.get(), staging.fd.get(), {kMaxArchiveEntries, kMaxUnpackedBytes}, &top))
            return Refuse{"failed", "unpacking"};
        stopPoint("unpacked");

        // 11. A bundle of the installed one's name.
        UniqueFd fresh(openat(staging.fd.get(), bundleName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (top != bundleName || !fresh.valid()) return Refuse{"verify", "bundle name"};

        // 12. Signed, complete and marked for distribution.
        const auto manifest = plat::BundleManifest::verify(fresh.get(), *config_.bundleKey, true);
        if (!manifest) return Refuse{"verify", "new bundle signature"};

        // 13. Exactly the announced version.
        const auto freshCode = plat::bundleVersionCode(fresh.get());
        if (!freshCode || *freshCode != request_.code || manifest->version != request_.code)
            return Refuse{"verify", "new version"};

        // 14. The assessment.
        if (!plat::policyCheck(fresh.get(), *manifest, kMaxUnpackedBytes)) return Refuse{"verify", "assessment"};

        // Everything the swap publishes reaches the disk first: the files were flushed as they
        // were unpacked; now the new bundle's folders, the staging folder and the parent. A
        // failure here leaves the installed bundle untouched.
        stopPoint("checked");
        if (const int error = plat::flushFolders(fresh.get())) return Refuse{"failed", "flush: " + errnoName(error)};
        if (fsync(staging.fd.get()) != 0 || fsync(parent.get()) != 0) return Refuse{"failed", "flush: " + errnoName(errno)};
        stopPoint("flushed");

        // 15. The swap, all or nothing.
        fresh.reset();
        installed.reset();
        if (const int error = plat::swapDirs(staging.fd.get(), bundleName.c_str(), parent.get(), bundleName.c_str())) {
            // 17.
            const bool location = error == EACCES || error == EPERM || error == EROFS;
            return Refuse{location ? "location" : "failed", "swap: " + errnoName(error)};
        }
        stopPoint("exchanged");
        // The exchange itself reaches the disk before the old bundle goes. Should that flush
        // fail, the new bundle stands complete under the bundle's name, so the run still counts as
        // installed; only the old bundle is kept, for the next run's clean-up to remove, so that
        // a power cut cannot leave the name without either bundle.
        if (fsync(parent.get()) != 0) {
            staging.keep = true;
            flushWarning_ = "flush after swap: " + errnoName(errno);
            return std::nullopt;
        }
        // 16. The staging folder (now holding the old bundle) goes before the reply; the copy goes
        // with its owner.
        plat::removeTreeAt(parent.get(), staging.name.c_str());
        staging.keep = true;
        stopPoint("removed");
        return std::nullopt;
    }

    // Set when the run succeeded but a flush after the swap did not.
    const std::string& flushWarning() const { return flushWarning_; }

private:
    const ServiceConfig& config_;
    const plat::InstallRequest& request_;
    int archiveFd_;
    std::error_code ignored_;
    std::string flushWarning_;
};

}  // namespace

std::string updateText(int64_t code, std::string_view sha256Lower, int64_t size) {
    return std::string(kUpdateTextPrefix) + "|" + std::to_string(code) + "|" + std::string(sha256Lower) + "|" +
           std::to_string(size);
}

std::optional<std::array<uint8_t, 32>> decodeKey(std::string_view base64) {
    const auto bytes = plat::base64DecodeStrict(base64);
    if (!bytes || bytes->size() != 32) return std::nullopt;
    std::array<uint8_t, 32> key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

plat::InstallReply Service::install(const plat::InstallRequest& request, int archiveFd) {
    std::optional<Refuse> refusal;
    std::string warning;
    try {
        // What killed runs left beside the bundle and in the caches goes first.
        removeLeftovers(config_.ownBundle.parent_path(), config_.caches);
        Run run(config_, request, archiveFd);
        refusal = run.steps();
        warning = run.flushWarning();
    } catch (const std::exception&) {
        // Out of memory is the only thing the standard library may still throw here.
        refusal = Refuse{"failed", "out of memory"};
    }
    if (!refusal) {
        if (config_.log) config_.log(warning.empty() ? std::string("installed") : "installed (" + warning + ")");
        return std::nullopt;
    }
    if (config_.log) config_.log(refusal->word + " (" + refusal->why + ")");
    return refusal->word;
}

}  // namespace ob::updater
