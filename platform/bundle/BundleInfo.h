// What a bundle's Contents/Info.json says of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ob::plat {

// A version code text: decimal digits with an optional leading "+" or "-", fitting 64 bits.
std::optional<int64_t> parseVersionCode(std::string_view text);

// The "CFBundleVersion" of the bundle open at bundleDirFd, when its "CFBundleIdentifier" is
// ours and the version is a code; nullopt otherwise (links are never followed).
std::optional<int64_t> bundleVersionCode(int bundleDirFd);

}  // namespace ob::plat
