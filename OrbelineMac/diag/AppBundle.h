// Where the running application's bundle is and its version code. The version texts are
// AppVersion's (Info.json in the bundle, or beside the program in a build tree).
#pragma once

#include <cstdint>
#include <filesystem>

namespace ob {

// The bundle folder (".../Orbeline.app") the program runs from, or empty outside a bundle.
// Found from /proc/self/exe once, at first use.
const std::filesystem::path& bundleFolder();

// "CFBundleVersion" as a decimal code (optional sign); 0 when absent, not a text or not a code.
int64_t appVersionCode();

}  // namespace ob
