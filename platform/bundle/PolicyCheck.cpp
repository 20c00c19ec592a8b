/*
 * Walks an unpacked bundle without following links and rejects the first entry that breaks a rule.
 * policyCheck checks the top folder itself, then Walk recurses with one running size total shared
 * across every folder.
 */
#include "platform/bundle/PolicyCheck.h"

#include "platform/base/UniqueFd.h"
#include "platform/bundle/DirCopy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

namespace ob::plat {
namespace {

// total accumulates across the whole recursion, so maxTotal caps the bundle as a whole, not each
// folder.
struct Walk {
    const BundleManifest& manifest;
    int64_t maxTotal;
    int64_t total = 0;

    BasicStatus<PolicyProblem> folder(int dirFd, const std::string& prefix, int depth) {
        const DirStream dir = openDirCopy(dirFd);
        if (!dir) return PolicyProblem::unreadable;
        while (const dirent* item = readdir(dir.get())) {
            const std::string name = item->d_name;
            if (name == "." || name == "..") continue;
            if (depth + 1 > kMaxTreeDepth) return PolicyProblem::unreadable;
            const std::string path = prefix.empty() ? name : prefix + "/" + name;
            struct stat info{};
            if (fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return PolicyProblem::unreadable;
            if (S_ISLNK(info.st_mode)) continue;  // a link's own mode means nothing
            if (info.st_mode & (S_ISUID | S_ISGID | S_ISVTX)) return PolicyProblem::specialBits;
            if (info.st_mode & (S_IWGRP | S_IWOTH)) return PolicyProblem::writableByOthers;
            if (S_ISDIR(info.st_mode)) {
                const int child = openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (child < 0) return PolicyProblem::unreadable;
                UniqueFd childFd(child);
                if (auto status = folder(child, path, depth + 1); !status) return status;
                continue;
            }
            if (!S_ISREG(info.st_mode)) return PolicyProblem::specialFile;
            const ManifestEntry* entry = manifest.find(path);
            // Execute bits come only from the manifest. An unlisted file, or one listed as 0644,
            // grants none, so 0755 on disk leaves 0111 and fails; a file listed as 0755 with 0700
            // on disk passes.
            const mode_t granted = entry ? mode_t(entry->mode & 0111) : 0;
            if ((info.st_mode & 0111) & ~granted) return PolicyProblem::ungrantedExecute;
            // Compared as maxTotal - total so the sum cannot overflow.
            if (info.st_size > maxTotal - total) return PolicyProblem::tooLarge;
            total += info.st_size;
        }
        return {};
    }
};

}  // namespace

BasicStatus<PolicyProblem> policyCheck(int bundleDirFd, const BundleManifest& manifest, int64_t maxTotalBytes) {
    struct stat info{};
    // The walk inspects only entries inside the folder, so the folder's own type and mode are
    // checked here.
    if (fstat(bundleDirFd, &info) != 0 || !S_ISDIR(info.st_mode)) return PolicyProblem::unreadable;
    if (info.st_mode & (S_ISUID | S_ISGID | S_ISVTX)) return PolicyProblem::specialBits;
    if (info.st_mode & (S_IWGRP | S_IWOTH)) return PolicyProblem::writableByOthers;
    Walk walk{manifest, maxTotalBytes};
    return walk.folder(bundleDirFd, "", 0);
}

}  // namespace ob::plat
