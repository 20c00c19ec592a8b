// The application's versions as the Info.json beside the program (a build tree) or in the
// bundle's Contents (an installed program) gives them; "" when there is none. Read once.
#pragma once

#include <string>

namespace ob {

// "CFBundleShortVersionString", e.g. "1.0.0".
const std::string& appVersion();
// "CFBundleVersion", e.g. "10000".
const std::string& bundleVersion();

}  // namespace ob
