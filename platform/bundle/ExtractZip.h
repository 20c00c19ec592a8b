// Unpacks a ZIP archive into a staging folder without ever writing outside it: every path is
// checked before anything is made, every file is created by *at() calls below the folder with
// O_EXCL|O_NOFOLLOW, and links may only point inside the archive's one top-level folder. No owner,
// ACL or extended attribute is restored.
#pragma once

#include "platform/base/Result.h"

#include <cstdint>
#include <string>

namespace ob::plat {

enum class ExtractProblem {
    unreadable,     // not a ZIP archive, or damaged
    unsafePath,     // absolute, "..", empty parts, or a path through a link
    tooDeep,        // more parts below the top-level folder than a bundle may have
    unsafeType,     // devices, FIFOs, sockets, hard links
    setuid,         // setuid or setgid bits
    tooManyEntries,
    tooLarge,       // declared or written bytes over the cap (a deflate bomb stops here)
    notOneFolder,   // entries outside a single top-level folder
    linkOutside,    // a symlink whose target leaves the top-level folder
    writeFailed,
};

struct ExtractLimits {
    int64_t maxEntries = 100000;
    int64_t maxBytes = int64_t(1) << 30;
};

// Reads the archive from archiveFd (from its start) into stagingDirFd. Each file is flushed to
// disk once its mode is set, so a power cut after a later swap cannot leave it empty. On success topFolder holds
// the name of the archive's single top-level folder. On failure the caller removes what was made.
BasicStatus<ExtractProblem> extractZipSecure(int archiveFd, int stagingDirFd, const ExtractLimits& limits,
                                             std::string* topFolder);

}  // namespace ob::plat
