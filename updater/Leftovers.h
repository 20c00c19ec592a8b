// What runs killed mid-way left behind: staging folders beside the bundle and private-copy
// folders in the caches. A later run removes them, safely against a same-user attacker who
// plants links or other folders under those names.
#pragma once

#include <filesystem>
#include <string_view>

namespace ob::updater {

// Whether name has exactly the form mkdtemp gives prefix + "XXXXXX".
bool isTemporaryName(std::string_view name, std::string_view prefix);

// Removes every ".OrbelineUpdate-XXXXXX" folder in bundleParent and every (empty)
// "ob-update-XXXXXX" folder in caches that is a folder of this user on the same file system and
// not locked by a live run. Nothing is followed through a link; errors leave things as they are.
void removeLeftovers(const std::filesystem::path& bundleParent, const std::filesystem::path& caches);

}  // namespace ob::updater
