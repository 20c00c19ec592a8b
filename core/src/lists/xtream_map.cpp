/*
 * Maps a whole file read-only, keeping the mapping in a move-only owner that unmaps it when
 * released. A failed map tells a missing file apart from an unreadable one and from an empty one.
 */
#include "lists/xtream_map.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace xtream {

// The source is left empty so its destructor unmaps nothing.
MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

// Drops this object's own mapping first; a self-move changes nothing.
MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

MappedFile::~MappedFile() { release(); }

void MappedFile::release() {
    if (data_) munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
}

MappedFile MappedFile::adopt(void* data, size_t size) {
    MappedFile file;
    file.data_ = data;
    file.size_ = size;
    return file;
}

// open is retried when interrupted. ENOENT counts as missing and any other failure as unreadable.
// Non-regular files are refused, and an empty file is reported before mmap, which cannot map zero
// bytes.
MapResult map_file(const std::string& path) {
    MapResult result;
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        result.failure = errno == ENOENT ? MapFailure::Missing : MapFailure::Unreadable;
        return result;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        result.failure = MapFailure::Unreadable;
        return result;
    }
    if (info.st_size == 0) {
        ::close(fd);
        result.failure = MapFailure::Empty;
        return result;
    }
    const auto size = static_cast<size_t>(info.st_size);
    void* data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (data == MAP_FAILED) {
        result.failure = MapFailure::Unreadable;
        return result;
    }
    result.file = MappedFile::adopt(data, size);
    return result;
}

}  // namespace xtream
