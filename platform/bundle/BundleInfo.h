// What a bundle's Contents/Info.json says of it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

namespace ob::plat {

// A version code text: decimal digits with an optional leading "+" or "-", fitting 64 bits.
std::optional<int64_t> parseVersionCode(std::string_view text);

// The "CFBundleVersion" of the bundle open at bundleDirFd, when its "CFBundleIdentifier" is
// ours and the version is a code; nullopt otherwise (links are never followed).
std::optional<int64_t> bundleVersionCode(int bundleDirFd);

// Whether the bundle at path (not a link) passes the installer's check of an installed bundle
// (its signed manifest against key) and is version code, by both its manifest and Info.json.
bool bundleIsVersion(const std::filesystem::path& bundle, std::span<const uint8_t, 32> key, int64_t code);

}  // namespace ob::plat
