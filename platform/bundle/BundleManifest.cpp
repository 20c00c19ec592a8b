/*
 * Checks an unpacked bundle against a signed list of its files. verify reads the manifest and its
 * signature through readSmallFile and checks the Ed25519 signature over kBundleSignaturePrefix
 * followed by the manifest bytes before any JSON parsing. It then parses strictly and compares the
 * identifier. Without strict it compares only two named file entries; with strict it compares
 * every entry through entryMatches and walks the tree with nothingUnlisted. Every lookup below the
 * bundle goes through openBeneath and the path rule in isSafeRelativePath, so a manifest path
 * cannot name a file outside the bundle descriptor.
 */
#include "platform/bundle/BundleManifest.h"

#include "platform/base/UniqueFd.h"
#include "platform/bundle/DirCopy.h"
#include "platform/crypto/Ed25519.h"
#include "platform/crypto/Sha256.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <set>

namespace ob::plat {
namespace {

using Json = nlohmann::json;

// The only bundleId verify accepts; a correctly signed manifest naming any other identifier fails
// with wrongIdentifier.
constexpr std::string_view kBundleIdentifier = "io.orbeline.mac";

// Requires the exact length and lowercase only, so the same digest written in uppercase is refused
// here rather than compared later as a plain string.
bool isLowerHex(std::string_view text, size_t length) {
    return text.size() == length &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Accepts only JSON integers that fit int64_t. An unsigned value such as 2^63 returns nullopt
// instead of wrapping negative, and floats like 1.0, strings and booleans also return nullopt.
std::optional<int64_t> integerField(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end()) return std::nullopt;
    if (found->is_number_unsigned()) {
        const auto value = found->get<uint64_t>();
        if (value > uint64_t(INT64_MAX)) return std::nullopt;
        return int64_t(value);
    }
    if (found->is_number_integer()) return found->get<int64_t>();
    return std::nullopt;
}

// Returns a pointer into object rather than a copy, so it stays valid only as long as that Json
// value does; null for a missing key or a non-string value.
const std::string* stringField(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return nullptr;
    return found->get_ptr<const std::string*>();
}

std::optional<ManifestEntry> parseEntry(const Json& item) {
    if (!item.is_object()) return std::nullopt;
    const std::string* path = stringField(item, "path");
    const std::string* type = stringField(item, "type");
    const auto mode = integerField(item, "mode");
    // mode is limited to the permission bits 0 to 07777, and a path with an empty, "." or ".."
    // part, or a leading or trailing slash, refuses the whole entry.
    if (!path || !type || !mode || !isSafeRelativePath(*path) || *mode < 0 || *mode > 07777) return std::nullopt;
    ManifestEntry entry;
    entry.path = *path;
    entry.mode = uint32_t(*mode);
    if (*type == "file") {
        const auto size = integerField(item, "size");
        const std::string* digest = stringField(item, "sha256");
        // item.size() counts keys: a file has exactly path, type, mode, size and sha256, so a file
        // entry with an extra "note" key has 6 and is refused, as is a digest that is not 64
        // lowercase hex digits.
        if (!size || *size < 0 || !digest || !isLowerHex(*digest, 64) || item.size() != 5) return std::nullopt;
        entry.type = ManifestEntry::Type::file;
        entry.size = *size;
        entry.sha256 = *digest;
    } else if (*type == "symlink") {
        const std::string* target = stringField(item, "target");
        // A link has exactly four keys; an absolute target passes here, and only the strict check
        // in resolvesBeneath refuses it.
        if (!target || target->empty() || target->find('\0') != std::string::npos || item.size() != 4) return std::nullopt;
        entry.type = ManifestEntry::Type::symlink;
        entry.target = *target;
    } else {
        return std::nullopt;
    }
    return entry;
}

// Whether the link at linkPath, opened on the finished tree, resolves to something below the
// bundle: the kernel walks the real chain of links, so "l1 -> ." followed by "l1/l1/../.." is
// caught (EXDEV) where a reading of the text alone would pass it.
bool resolvesBeneath(int bundleDirFd, const std::string& linkPath, std::string_view target) {
    // Absolute targets are refused without any lookup, since RESOLVE_BENEATH only judges paths
    // relative to bundleDirFd.
    if (target.empty() || target.front() == '/') return false;
    open_how how{};
    // O_PATH without O_NOFOLLOW opens whatever the link finally points to without reading it, so
    // the kernel follows the whole chain. A target that does not exist fails with ENOENT and is
    // treated like one that escapes.
    how.flags = uint64_t(O_PATH | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (;;) {
        const long fd = syscall(SYS_openat2, bundleDirFd, linkPath.c_str(), &how, sizeof how);
        if (fd >= 0) {
            ::close(int(fd));
            return true;
        }
        // EINTR and EAGAIN (which openat2 can report when a rename races a RESOLVE_BENEATH walk)
        // are retried; any other error, including EXDEV for a step above the bundle, returns
        // false.
        if (errno != EINTR && errno != EAGAIN) return false;
    }
}

// A link matches by its own type and exact target text, plus resolvesBeneath when strict; a file
// matches by type, permission bits, size and SHA-256 digest.
bool entryMatches(int bundleDirFd, const ManifestEntry& entry, bool strict) {
    if (entry.type == ManifestEntry::Type::symlink) {
        // The link itself, read without following it.
        const size_t slash = entry.path.rfind('/');
        UniqueFd parent;
        std::string name = entry.path;
        int parentFd = bundleDirFd;
        if (slash != std::string::npos) {
            // Parent folders are opened with openBeneath, so a link anywhere above the entry makes
            // the entry fail instead of redirecting the lookup.
            auto opened = openBeneath(bundleDirFd, entry.path.substr(0, slash), O_RDONLY | O_DIRECTORY);
            if (!opened) return false;
            parent.reset(*opened);
            parentFd = parent.get();
            name = entry.path.substr(slash + 1);
        }
        struct stat info{};
        // AT_SYMLINK_NOFOLLOW inspects the link itself, so a regular file or folder where the
        // manifest lists a link fails.
        if (fstatat(parentFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(info.st_mode)) return false;
        std::string target(size_t(4096), '\0');
        const ssize_t n = readlinkat(parentFd, name.c_str(), target.data(), target.size());
        // A result that fills the whole 4096-byte buffer may be truncated, so it fails just like
        // an error or an empty result.
        if (n <= 0 || size_t(n) >= target.size()) return false;
        target.resize(size_t(n));
        return target == entry.target && (!strict || resolvesBeneath(bundleDirFd, entry.path, entry.target));
    }
    // openBeneath refuses a link at any step, including the final name, so a link standing where a
    // file is listed fails here.
    auto opened = openBeneath(bundleDirFd, entry.path, O_RDONLY);
    if (!opened) return false;
    UniqueFd fd(*opened);
    struct stat info{};
    if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    // The whole permission mask is compared, so a setuid bit or an extra execute bit fails. Size
    // is checked before hashing, so a file of the wrong length is never read.
    if ((info.st_mode & 07777) != entry.mode || info.st_size != entry.size) return false;
    const auto digest = sha256HexOfFile(fd.get());
    return digest && *digest == entry.sha256;
}

// Walks every entry below the bundle: each must be a listed file or link, or a folder some
// listed path lies under.
bool nothingUnlisted(int bundleDirFd, const BundleManifest& manifest) {
    // folders gets every proper prefix of every listed path: "Contents/bin/Orbeline" adds
    // "Contents" and "Contents/bin". A folder holding no listed path, even an empty one, is
    // therefore unlisted.
    std::set<std::string, std::less<>> listed;
    std::set<std::string, std::less<>> folders;
    for (const auto& entry : manifest.files) {
        listed.insert(entry.path);
        for (size_t slash = entry.path.find('/'); slash != std::string::npos; slash = entry.path.find('/', slash + 1))
            folders.insert(entry.path.substr(0, slash));
    }
    std::function<bool(int, const std::string&, int)> walk = [&](int dirFd, const std::string& prefix, int depth) {
        const DirStream dir = openDirCopy(dirFd);
        if (!dir) return false;
        while (const dirent* item = readdir(dir.get())) {
            const std::string name = item->d_name;
            if (name == "." || name == "..") continue;
            if (depth + 1 > kMaxTreeDepth) return false;
            const std::string path = prefix.empty() ? name : prefix + "/" + name;
            struct stat info{};
            // Because links are not followed, a link to a folder counts as a non-folder and must
            // be listed by its own path.
            if (fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
            if (S_ISDIR(info.st_mode)) {
                if (!folders.contains(path)) return false;
                // O_NOFOLLOW refuses a folder that was replaced with a link between the fstatat
                // and this open.
                const int child = openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (child < 0) return false;
                UniqueFd childFd(child);
                if (!walk(child, path, depth + 1)) return false;
            } else if (!listed.contains(path)) {
                return false;
            }
        }
        return true;
    };
    return walk(bundleDirFd, "", 0);
}

}  // namespace

// The size comes from fstat and only that many bytes are read. A file that shrinks mid-read makes
// read() return 0 and yields nullopt, while bytes added after the fstat are not read.
std::optional<Bytes> readSmallFile(int dirFd, std::string_view path, int64_t cap) {
    auto opened = openBeneath(dirFd, path, O_RDONLY);
    if (!opened) return std::nullopt;
    UniqueFd fd(*opened);
    struct stat info{};
    // Links, folders and devices fail before any read; cap bounds the allocation, for example 64
    // bytes for the signature.
    if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > cap) return std::nullopt;
    Bytes bytes(size_t(info.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        done += size_t(n);
    }
    return bytes;
}

bool isSafeRelativePath(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.back() == '/' || path.find('\0') != std::string_view::npos) return false;
    // Splits on every slash and stops after the last part: "a//b" yields "a" and then an empty
    // part, so it is refused; "a/./b" is refused at ".".
    for (size_t start = 0; start <= path.size();) {
        const size_t end = std::min(path.find('/', start), path.size());
        const std::string_view part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

Result<int> openBeneath(int dirFd, std::string_view path, int flags, mode_t mode) {
    if (!isSafeRelativePath(path)) return SysError{EINVAL};
    open_how how{};
    // O_NOFOLLOW covers the final name and RESOLVE_NO_SYMLINKS every earlier step, so no link is
    // followed anywhere in path; RESOLVE_BENEATH refuses any step out of dirFd.
    how.flags = uint64_t(flags | O_CLOEXEC | O_NOFOLLOW);
    // openat2 refuses a nonzero mode without O_CREAT, so mode is passed only when creating.
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const std::string text(path);
    for (;;) {
        const long fd = syscall(SYS_openat2, dirFd, text.c_str(), &how, sizeof how);
        if (fd >= 0) return int(fd);
        if (errno != EINTR && errno != EAGAIN) return SysError{errno};
    }
}

// Accepts only an object of exactly four keys: bundleId (string), version (integer), distribution
// (boolean) and files (an array whose every item parseEntry accepts).
std::optional<BundleManifest> BundleManifest::parse(std::span<const uint8_t> json) {
    if (int64_t(json.size()) > kMaxManifestBytes) return std::nullopt;
    // Passing false for exceptions makes malformed JSON produce a discarded value instead of
    // throwing.
    const Json root = Json::parse(json.begin(), json.end(), nullptr, false);
    if (root.is_discarded() || !root.is_object()) return std::nullopt;
    const std::string* bundleId = stringField(root, "bundleId");
    const auto version = integerField(root, "version");
    const auto distribution = root.find("distribution");
    const auto files = root.find("files");
    if (!bundleId || !version || distribution == root.end() || !distribution->is_boolean() || files == root.end() ||
        !files->is_array() || root.size() != 4)
        return std::nullopt;
    BundleManifest manifest;
    manifest.bundleId = *bundleId;
    manifest.version = *version;
    manifest.distribution = distribution->get<bool>();
    manifest.files.reserve(files->size());
    for (const auto& item : *files) {
        auto entry = parseEntry(item);
        if (!entry) return std::nullopt;
        // Sorted and unique, so lookups are a binary search and nothing is listed twice.
        if (!manifest.files.empty() && !(manifest.files.back().path < entry->path)) return std::nullopt;
        manifest.files.push_back(std::move(*entry));
    }
    return manifest;
}

const ManifestEntry* BundleManifest::find(std::string_view path) const {
    // Relies on files being sorted by path, as parse ensures; returns null when the path is not
    // listed.
    const auto found = std::lower_bound(files.begin(), files.end(), path,
                                        [](const ManifestEntry& entry, std::string_view key) { return entry.path < key; });
    return found != files.end() && found->path == path ? &*found : nullptr;
}

Result<BundleManifest, BundleProblem> BundleManifest::verify(int bundleDirFd, std::span<const uint8_t, 32> key, bool strict) {
    const auto json = readSmallFile(bundleDirFd, kManifestPath, kMaxManifestBytes);
    // 64 bytes is the size of an Ed25519 signature.
    const auto signature = readSmallFile(bundleDirFd, kManifestSignaturePath, 64);
    if (!json || !signature) return BundleProblem::unreadable;
    // The signed message is the prefix bytes followed by the manifest bytes, and it is checked
    // before parse, so unsigned bytes never reach the JSON parser.
    Bytes signed_(kBundleSignaturePrefix.begin(), kBundleSignaturePrefix.end());
    signed_.insert(signed_.end(), json->begin(), json->end());
    if (!ed25519Verify(key, signed_, *signature)) return BundleProblem::badSignature;
    auto manifest = parse(*json);
    if (!manifest) return BundleProblem::badManifest;
    if (manifest->bundleId != kBundleIdentifier) return BundleProblem::wrongIdentifier;
    // Without strict, only these two entries are compared, and each must be listed as a regular
    // file.
    if (!strict) {
        for (const std::string_view path : {std::string_view("Contents/Info.json"), std::string_view("Contents/bin/Orbeline")}) {
            const ManifestEntry* entry = manifest->find(path);
            if (!entry || entry->type != ManifestEntry::Type::file || !entryMatches(bundleDirFd, *entry, false))
                return BundleProblem::mismatch;
        }
        return std::move(*manifest);
    }
    if (!manifest->distribution) return BundleProblem::notDistribution;
    // The signature files are the only ones the manifest cannot list.
    for (const auto& entry : manifest->files) {
        // A manifest cannot hold its own digest or signature, so listing any path in the signature
        // folder is refused as badManifest.
        if (entry.path.starts_with("Contents/Signature/")) return BundleProblem::badManifest;
        if (!entryMatches(bundleDirFd, entry, true)) return BundleProblem::mismatch;
    }
    // The copy gains path-only entries for the manifest and signature files, so the walk accepts
    // them and their folder. nothingUnlisted reads only paths, so the default type and empty
    // digest do not matter. The uncopied manifest is what gets returned.
    BundleManifest withSignature = *manifest;
    for (const std::string_view path : {kManifestPath, kManifestSignaturePath}) {
        ManifestEntry entry;
        entry.path = std::string(path);
        withSignature.files.push_back(entry);
    }
    std::sort(withSignature.files.begin(), withSignature.files.end(),
              [](const ManifestEntry& a, const ManifestEntry& b) { return a.path < b.path; });
    if (!nothingUnlisted(bundleDirFd, withSignature)) return BundleProblem::unlisted;
    return std::move(*manifest);
}

}  // namespace ob::plat
