// Whole-file reads and atomic writes of the library's small text files.
#pragma once

#include "bridge/Utf8.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ob {

// The file's bytes when they are valid UTF-8, at most maxBytes of them; none when unreadable.
std::optional<std::string> readUtf8File(const std::filesystem::path& file, size_t maxBytes);
// Replaces the file whole (private folder created when missing, file mode 0600); answers the
// failure's description, or none on success.
std::optional<std::string> writeFileAtomically(const std::filesystem::path& file, std::string_view bytes);

}  // namespace ob
