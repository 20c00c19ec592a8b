#include "updater/Leftovers.h"

#include "platform/base/UniqueFd.h"
#include "platform/bundle/DirCopy.h"
#include "platform/bundle/SwapDirs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace ob::updater {
namespace {

using plat::UniqueFd;

constexpr std::string_view kStagingPrefix = ".OrbelineUpdate-";
constexpr std::string_view kCopyPrefix = "ob-update-";

// Opens and locks folder name below the open folder dirFd when it is a leftover we may remove:
// a folder (not a link) of this user on dirFd's file system, the very one looked at, and
// locked by no live run. The lock is held while the descriptor lives.
UniqueFd claim(int dirFd, const struct stat& parent, const std::string& name) {
    struct stat info{};
    if (fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return {};
    if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid() || info.st_dev != parent.st_dev) return {};
    UniqueFd fd(openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return {};
    struct stat opened{};
    if (fstat(fd.get(), &opened) != 0 || opened.st_dev != info.st_dev || opened.st_ino != info.st_ino) return {};
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return {};
    return fd;
}

// The names of form prefix + six characters in the open folder dirFd.
std::vector<std::string> namesIn(int dirFd, std::string_view prefix) {
    std::vector<std::string> names;
    const plat::DirStream dir = plat::openDirCopy(dirFd);
    if (!dir) return names;
    while (const dirent* item = readdir(dir.get()))
        if (isTemporaryName(item->d_name, prefix)) names.emplace_back(item->d_name);
    return names;
}

void removeIn(const std::filesystem::path& folder, std::string_view prefix, bool onlyEmpty) {
    UniqueFd dirFd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat parent{};
    if (!dirFd.valid() || fstat(dirFd.get(), &parent) != 0) return;
    for (const auto& name : namesIn(dirFd.get(), prefix)) {
        const UniqueFd claimed = claim(dirFd.get(), parent, name);
        if (!claimed.valid()) continue;
        // The private-copy folders hold nothing with a name: rmdir is all they ever need.
        if (!onlyEmpty) plat::emptyFolder(claimed.get());
        unlinkat(dirFd.get(), name.c_str(), AT_REMOVEDIR);
    }
}

}  // namespace

bool isTemporaryName(std::string_view name, std::string_view prefix) {
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
    for (const char c : name.substr(prefix.size()))
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

void removeLeftovers(const std::filesystem::path& bundleParent, const std::filesystem::path& caches) {
    removeIn(bundleParent, kStagingPrefix, false);
    removeIn(caches, kCopyPrefix, true);
}

}  // namespace ob::updater
