// The signed list of a bundle's files (Contents/Signature/manifest.json and manifest.sig): what
// stands in for code signatures. The signature is Ed25519 over "Orbeline bundle v1|" followed by
// the manifest's bytes, made with the team's key.
#pragma once

#include "platform/base/Bytes.h"
#include "platform/base/Result.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ob::plat {

inline constexpr std::string_view kBundleSignaturePrefix = "Orbeline bundle v1|";
inline constexpr std::string_view kManifestPath = "Contents/Signature/manifest.json";
inline constexpr std::string_view kManifestSignaturePath = "Contents/Signature/manifest.sig";
// The most path parts a bundle's entry may have below the bundle folder: the unpacking refuses
// deeper entries, the checks walk no deeper, and the removal of a staging folder reaches further.
inline constexpr int kMaxTreeDepth = 64;
// A manifest longer than this is not ours.
inline constexpr int64_t kMaxManifestBytes = 16 << 20;

struct ManifestEntry {
    enum class Type { file, symlink };
    std::string path;  // relative to the bundle folder, "/"-separated, no "." or ".." parts
    Type type = Type::file;
    uint32_t mode = 0;  // permission bits only
    int64_t size = 0;
    std::string sha256;  // lowercase hex, files only
    std::string target;  // symlinks only
};

// Why a bundle failed its check; every kind is the installer's "verify".
enum class BundleProblem { unreadable, badSignature, badManifest, wrongIdentifier, mismatch, unlisted, notDistribution };

struct BundleManifest {
    std::string bundleId;
    int64_t version = 0;
    bool distribution = false;
    std::vector<ManifestEntry> files;  // sorted by path, unique

    // The strict reader: exact types, known entry types, safe relative paths in order.
    static std::optional<BundleManifest> parse(std::span<const uint8_t> json);

    // Checks the bundle open at bundleDirFd against its signed manifest. Without strict: the
    // signature, the identifier and the entries of Contents/Info.json and Contents/bin/Orbeline.
    // Strict: every listed entry, nothing unlisted, symlinks that stay inside the bundle, and
    // the distribution mark.
    static Result<BundleManifest, BundleProblem> verify(int bundleDirFd, std::span<const uint8_t, 32> key, bool strict);

    const ManifestEntry* find(std::string_view path) const;
};

// Whether a relative path is safe to create below a folder: not empty, not absolute, no empty,
// "." or ".." parts, no NUL.
bool isSafeRelativePath(std::string_view path);

// Opens path below dirFd without following any symlink and without leaving dirFd.
Result<int> openBeneath(int dirFd, std::string_view path, int flags, mode_t mode = 0);

// Reads a whole file of at most cap bytes below dirFd, refusing links and anything but a
// regular file.
std::optional<Bytes> readSmallFile(int dirFd, std::string_view path, int64_t cap);

}  // namespace ob::plat
