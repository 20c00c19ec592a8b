// The application's folders under the XDG base directories, each with the bundle identifier
// as its last component and mode 0700. Creation failures are left for the caller's file
// operations to report.
#pragma once

#include <filesystem>
#include <string_view>

namespace ob::plat {

inline constexpr std::string_view kBundleIdentifier = "io.orbeline.mac";

namespace folders {

enum class Kind { config, support, caches, state, runtime };

// The XDG base folder of a kind: $XDG_*_HOME when it is an absolute path, else the default
// below $HOME. runtime has no default and falls back to caches.
std::filesystem::path base(Kind kind);
// base(kind) / subfolder, created with missing parents (0700).
std::filesystem::path appFolder(Kind kind, std::string_view subfolder = kBundleIdentifier);

inline std::filesystem::path config() { return appFolder(Kind::config); }
inline std::filesystem::path support() { return appFolder(Kind::support); }
inline std::filesystem::path caches() { return appFolder(Kind::caches); }
inline std::filesystem::path state() { return appFolder(Kind::state); }
inline std::filesystem::path runtime() { return appFolder(Kind::runtime); }

// caches()/tmp (0700): where downloads are made, never a shared /tmp.
std::filesystem::path privateTemp();
// Removes whatever an earlier run left in privateTemp(); links are removed, never followed.
void emptyPrivateTemp();

}  // namespace folders
}  // namespace ob::plat
