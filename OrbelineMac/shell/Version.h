// The release version the build was made from (the repository's VERSION file).
#pragma once

#ifndef ORBELINE_VERSION
#define ORBELINE_VERSION "0.0.0"
#endif

namespace ob {

inline constexpr const char* kOrbelineVersion = ORBELINE_VERSION;

}  // namespace ob
