#include "platform/bundle/SwapDirs.h"

#include "platform/base/UniqueFd.h"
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

int removeContents(int dirFd, int depth) {
    if (depth > 128) return ELOOP;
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
            const int child = openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child >= 0) {
                UniqueFd childFd(child);
                if (const int error = removeContents(child, depth + 1)) result = error;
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

int removeTreeAt(int dirFd, const char* name) {
    struct stat info{};
    if (fstatat(dirFd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (!S_ISDIR(info.st_mode)) return unlinkat(dirFd, name, 0) == 0 ? 0 : errno;
    const int child = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child >= 0) {
        UniqueFd childFd(child);
        removeContents(child, 0);
    }
    return unlinkat(dirFd, name, AT_REMOVEDIR) == 0 ? 0 : errno;
}

}  // namespace ob::plat
