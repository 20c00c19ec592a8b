// What the installer's tests use to lay out bundles: files written with their mode, and paths
// quoted for the shell commands that sign and pack them.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "shell_quote.h"

namespace updatertest {

inline std::string quoted(const std::filesystem::path& path) { return testsupport::shell_quote(path); }

inline void writeFile(const std::filesystem::path& path, const std::string& content,
                      std::filesystem::perms mode = std::filesystem::perms(0644)) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    std::filesystem::permissions(path, mode);
}

}  // namespace updatertest
