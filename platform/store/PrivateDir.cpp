/*
 * Makes folders and files only this user can reach. makePrivateDirs builds a path one component at
 * a time with mode 0700, createPrivateFileAt opens a new file relative to a folder descriptor, and
 * PrivateDir::open checks and narrows a folder before keeping its descriptor for createFile.
 */
#include "platform/store/PrivateDir.h"

#include "platform/crypto/SecureRandom.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace ob::plat {

void setPrivateFileMode() { ::umask(077); }

Status makePrivateDirs(const std::filesystem::path& path) {
    std::filesystem::path built;
    for (const auto& part : path) {
        built /= part;
        // EEXIST is accepted, so existing components keep their mode; any existing entry, even a
        // non-folder, passes here and fails later when opened.
        if (built == built.root_path()) continue;
        if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return SysError{errno};
    }
    return Status::success();
}

Result<UniqueFd> createPrivateFileAt(int dirFd, std::string_view prefix, std::string* name) {
    // 128 random bits make a collision practically impossible; the retry covers a planted name.
    for (int attempt = 0; attempt < 4; ++attempt) {
        std::string candidate = std::string(prefix) + randomHexName();
        const int fd = ::openat(dirFd, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            // The name is written only on success.
            if (name) *name = std::move(candidate);
            return UniqueFd(fd);
        }
        if (errno != EEXIST) return SysError{errno};
    }
    return SysError{EEXIST};
}

Result<PrivateDir> PrivateDir::open(const std::filesystem::path& path, bool create) {
    if (create) {
        if (Status made = makePrivateDirs(path); !made) return made.error();
    }
    // fstat and fchmod below act on this descriptor, so the checks apply to the very folder that
    // was opened, and O_NOFOLLOW rejects a symlink as the last component.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return SysError{errno};
    struct stat info{};
    if (::fstat(fd.get(), &info) != 0) return SysError{errno};
    if (info.st_uid != ::geteuid()) return SysError{EACCES};
    // Changed only when group or other bits are set: 0755 & 077 is 055, so it becomes 0700; 0700
    // is left as is.
    if ((info.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) return SysError{errno};
    return PrivateDir(std::move(fd), path);
}

Result<UniqueFd> PrivateDir::createFile(std::string_view prefix, std::string* name) const {
    return createPrivateFileAt(fd_.get(), prefix, name);
}

}  // namespace ob::plat
