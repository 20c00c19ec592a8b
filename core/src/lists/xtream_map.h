// Read-only file mappings: guide cache files and Xtream Codes downloads are used in place.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace xtream {

// Owns one read-only mapping; unmaps when released.
class MappedFile {
public:
    MappedFile() = default;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    ~MappedFile();

    std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }
    size_t size() const { return size_; }

    static MappedFile adopt(void* data, size_t size);

private:
    void release();
    void* data_ = nullptr;
    size_t size_ = 0;
};

enum class MapFailure { Missing, Unreadable, Empty };

struct MapResult {
    std::optional<MappedFile> file;
    MapFailure failure = MapFailure::Missing;
};

// Opens the file, maps its whole size read-only and closes the descriptor. An empty file is
// a failure of its own.
MapResult map_file(const std::string& path);

}  // namespace xtream
