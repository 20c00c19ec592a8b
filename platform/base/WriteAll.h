// Writes every byte to a descriptor, carrying on after short writes and signals.
#pragma once

#include "platform/base/Result.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <span>

namespace ob::plat {

inline Status writeAll(int fd, std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return SysError{errno};
        }
        if (n == 0) return SysError{EIO};  // no progress: never spin
        bytes = bytes.subspan(size_t(n));
    }
    return Status::success();
}

}  // namespace ob::plat
