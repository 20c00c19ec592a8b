#include "platform/bundle/SwapDirs.h"

#include "platform/base/UniqueFd.h"
#include "platform/bundle/BundleManifest.h"
#include "platform/bundle/DirCopy.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

namespace ob::plat {
namespace {

// Deeper than anything the unpacking makes below a staging folder (its bundle folder and the
// bundle's own kMaxTreeDepth parts), so a removal never gives up inside a tree of ours.
constexpr int kMaxRemovalDepth = 2 * kMaxTreeDepth;

int removeContents(int dirFd, dev_t device, int depth) {
    if (depth > kMaxRemovalDepth) return ELOOP;
    const DirStream dir = openDirCopy(dirFd);
    if (!dir) return errno;
    std::vector<std::string> names;
    while (const dirent* item = readdir(dir.get())) {
        const std::string name = item->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    int result = 0;
    for (const auto& name : names) {
        struct stat info{};
        if (fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(info.st_mode)) {
            // Another file system mounted here is left alone (its mount point stays, too).
            if (info.st_dev != device) {
                result = EXDEV;
                continue;
            }
            const int child = openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child >= 0) {
                UniqueFd childFd(child);
                struct stat opened{};
                // Swapped for another folder between the look and the open: not ours to empty.
                if (fstat(child, &opened) != 0 || opened.st_dev != info.st_dev || opened.st_ino != info.st_ino) {
                    result = EXDEV;
                    continue;
                }
                if (const int error = removeContents(child, device, depth + 1)) result = error;
            }
            if (unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0) result = errno;
        } else if (unlinkat(dirFd, name.c_str(), 0) != 0) {
            result = errno;
        }
    }
    return result;
}

}  // namespace

int swapDirs(int dirA, const char* a, int dirB, const char* b) {
    return renameat2(dirA, a, dirB, b, RENAME_EXCHANGE) == 0 ? 0 : errno;
}

int emptyFolder(int dirFd) {
    struct stat info{};
    if (fstat(dirFd, &info) != 0) return errno;
    return removeContents(dirFd, info.st_dev, 0);
}

int removeTreeAt(int dirFd, const char* name) {
    struct stat info{};
    struct stat parent{};
    if (fstatat(dirFd, name, &info, AT_SYMLINK_NOFOLLOW) != 0 || fstat(dirFd, &parent) != 0) return errno;
    if (info.st_dev != parent.st_dev) return EXDEV;
    if (!S_ISDIR(info.st_mode)) return unlinkat(dirFd, name, 0) == 0 ? 0 : errno;
    const int child = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child >= 0) {
        UniqueFd childFd(child);
        removeContents(child, info.st_dev, 0);
    }
    return unlinkat(dirFd, name, AT_REMOVEDIR) == 0 ? 0 : errno;
}

}  // namespace ob::plat
