/*
 * Flushes a finished folder tree to disk depth first. flushBelow recurses into each subfolder and
 * fsyncs it after its own subfolders, and flushFolders finally fsyncs the top descriptor; files
 * themselves are not fsynced here.
 */
#include "platform/bundle/FlushTree.h"

#include "platform/base/UniqueFd.h"
#include "platform/bundle/BundleManifest.h"
#include "platform/bundle/DirCopy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace ob::plat {
namespace {

int flushBelow(int dirFd, int depth) {
    const DirStream dir = openDirCopy(dirFd);
    if (!dir) return errno;
    while (const dirent* item = readdir(dir.get())) {
        const std::string name = item->d_name;
        if (name == "." || name == "..") continue;
        struct stat info{};
        if (fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return errno;
        if (!S_ISDIR(info.st_mode)) continue;
        // Only folders count toward depth, since only they are entered.
        if (depth + 1 > kMaxTreeDepth) return ELOOP;
        UniqueFd child(openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!child.valid()) return errno;
        if (const int error = flushBelow(child.get(), depth + 1)) return error;
        // Each child is fsynced after everything below it, so a parent is flushed only once the
        // children it names are.
        if (fsync(child.get()) != 0) return errno;
    }
    return 0;
}

}  // namespace

int flushFolders(int dirFd) {
    if (const int error = flushBelow(dirFd, 0)) return error;
    return fsync(dirFd) == 0 ? 0 : errno;
}

}  // namespace ob::plat
