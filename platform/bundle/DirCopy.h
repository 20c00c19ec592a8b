// Reading a folder's entries through a descriptor without disturbing the descriptor.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace ob::plat {

using DirStream = std::unique_ptr<DIR, int (*)(DIR*)>;

// A stream over a copy of dirFd, rewound to the first entry: the copy shares its offset with
// dirFd, which an earlier walk may have moved. Null when the folder cannot be read, with errno
// telling why.
inline DirStream openDirCopy(int dirFd) {
    const int copy = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return DirStream(nullptr, closedir);
    DIR* dir = fdopendir(copy);
    if (!dir) {
        const int error = errno;
        ::close(copy);
        errno = error;
        return DirStream(nullptr, closedir);
    }
    rewinddir(dir);
    return DirStream(dir, closedir);
}

}  // namespace ob::plat
