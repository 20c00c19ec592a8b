// Where the running application lives and what its Info.json says. In a bundle the program is
// <bundle>/Contents/bin/Orbeline beside Contents/Info.json; in a build tree Info.json lies beside
// the program, so plain builds show their version too.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace ob {

// The bundle folder (".../Orbeline.app") the program runs from, or empty outside a bundle.
// Found from /proc/self/exe once, at first use.
const std::filesystem::path& bundleFolder();

// "CFBundleShortVersionString" of the Info.json in force when it is a text, else "". Read once.
const std::string& appVersion();

// "CFBundleVersion" as it is written, e.g. "10000"; "" when absent or not a text. Read once.
const std::string& bundleVersion();

// "CFBundleVersion" as a decimal code (optional sign); 0 when absent, not a text or not a code.
int64_t appVersionCode();

}  // namespace ob
