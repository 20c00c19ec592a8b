/*
 * Reads a file whole up to a byte limit, refusing symbolic links and content that is not UTF-8,
 * and writes files through the platform's atomic replace after making their parent folders.
 */
#include "bridge/TextFile.h"

#include "platform/store/AtomicFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace ob {

std::optional<std::string> readUtf8File(const std::filesystem::path& file, size_t maxBytes) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    std::string bytes;
    char buffer[65536];
    bool failed = false;
    // Reading stops at maxBytes, so a 150-byte file read with a limit of 100 yields its first 100
    // bytes; a multi-byte character cut there then fails the UTF-8 check.
    while (bytes.size() < maxBytes) {
        const ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, maxBytes - bytes.size()));
        // An interrupted read is simply retried.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) { failed = true; break; }
        if (got == 0) break;
        bytes.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    if (failed || !isValidUtf8(bytes)) return std::nullopt;
    return bytes;
}

std::optional<std::string> writeFileAtomically(const std::filesystem::path& file, std::string_view bytes) {
    std::error_code ignored;
    // Errors from creating the folders are dropped; only the write's status decides the answer.
    std::filesystem::create_directories(file.parent_path(), ignored);
    auto status = plat::writeFileAtomically(file, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    if (status) return std::nullopt;
    // The failure's errno number becomes the system's description text.
    return std::string(std::strerror(status.error().number));
}

}  // namespace ob
