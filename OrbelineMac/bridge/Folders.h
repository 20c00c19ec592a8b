// Stand-in for the bridge's application folders until the bridge lands.
#pragma once

#include <filesystem>

namespace ob {
const std::filesystem::path& supportFolder();
const std::filesystem::path& cachesFolder();
}  // namespace ob
