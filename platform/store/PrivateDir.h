// Files that only this user may read. The process creates files with umask 077; folders are
// 0700 and owned by us; new files appear under random names and never through a symlink.
#pragma once

#include "platform/base/Result.h"
#include "platform/base/UniqueFd.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace ob::plat {

// Called first in main: every file and folder the process makes is private to the user.
void setPrivateFileMode();

class PrivateDir {
public:
    // Opens (and with create, makes with any missing parents) a folder that must belong to this
    // user. A folder of ours with group or other access is narrowed to 0700.
    static Result<PrivateDir> open(const std::filesystem::path& path, bool create);

    // A new file O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC, 0600, named prefix + 128 random bits.
    Result<UniqueFd> createFile(std::string_view prefix, std::string* name = nullptr) const;

    int fd() const { return fd_.get(); }
    const std::filesystem::path& path() const { return path_; }

private:
    PrivateDir(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}

    UniqueFd fd_;
    std::filesystem::path path_;
};

// Makes the folder and any missing parents with mode 0700; errors are the caller's to ignore.
Status makePrivateDirs(const std::filesystem::path& path);

// Opens a new file in the folder open at dirFd, with the flags above, under prefix + random name.
Result<UniqueFd> createPrivateFileAt(int dirFd, std::string_view prefix, std::string* name);

}  // namespace ob::plat
