/*
 * Unpacks a ZIP archive into a staging folder one entry at a time. Each header's path, type, mode
 * and declared size are checked before anything is created. Folders are made or entered by
 * openFolders without following links, and file data streams through one 64 KiB buffer with a
 * running byte count. Every entry must share one top-level folder, whose name is returned.
 */
#include "platform/bundle/ExtractZip.h"

#include "platform/base/UniqueFd.h"
#include "platform/base/WriteAll.h"
#include "platform/bundle/BundleManifest.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>
#include <vector>

namespace ob::plat {
namespace {

using Problem = ExtractProblem;

// Deleter for unique_ptr, so the libarchive reader is freed on every early return.
struct ArchiveFree {
    void operator()(archive* reader) const { archive_read_free(reader); }
};

// Keeps empty parts: "a//b" gives a, an empty part and b, and "a/" gives a and an empty part.
std::vector<std::string_view> splitPath(std::string_view path) {
    std::vector<std::string_view> parts;
    for (size_t start = 0; start <= path.size();) {
        const size_t end = std::min(path.find('/', start), path.size());
        parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// Whether a link at parts (inside the top folder, parts[0] being it) pointing at target stays
// below the top folder.
bool linkStaysInside(const std::vector<std::string_view>& linkParts, std::string_view target) {
    // Resolves the target textually, starting from the link's own folder (the parts between the
    // top folder and the link name). A link at top/a/l starts at [a]: "../b" pops to [] and pushes
    // b, so it stays inside, while "../../x" meets ".." with nothing left and returns false.
    if (target.empty() || target.front() == '/' || target.find('\0') != std::string_view::npos) return false;
    std::vector<std::string_view> at(linkParts.begin() + 1, linkParts.end() - 1);
    for (const auto part : splitPath(target)) {
        if (part == "..") {
            if (at.empty()) return false;
            at.pop_back();
        } else if (!part.empty() && part != ".") {
            at.push_back(part);
        }
    }
    return true;
}

// Opens (making where missing, 0755) the folders of parts[0..count) below root; never follows a
// link, so a link planted by an earlier entry cannot redirect a later one.
Result<UniqueFd, Problem> openFolders(int root, const std::vector<std::string_view>& parts, size_t count) {
    // Works on a duplicate of root, so reset() can move between folders without closing the
    // caller's descriptor.
    UniqueFd current(fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (!current.valid()) return Problem::writeFailed;
    for (size_t i = 0; i < count; ++i) {
        const std::string name(parts[i]);
        // New folders are made 0700 and then changed to 0755 with fchmod, so the final mode does
        // not depend on the umask.
        if (mkdirat(current.get(), name.c_str(), 0700) == 0) {
            const int made = openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (made < 0 || fchmod(made, 0755) != 0) {
                if (made >= 0) ::close(made);
                return Problem::writeFailed;
            }
            current.reset(made);
            continue;
        }
        if (errno != EEXIST) return Problem::writeFailed;
        // An existing name is opened with O_NOFOLLOW: a link gives ELOOP and a file gives ENOTDIR,
        // and both map to unsafePath.
        const int next = openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return errno == ELOOP || errno == ENOTDIR ? Problem::unsafePath : Problem::writeFailed;
        current.reset(next);
    }
    return current;
}

}  // namespace

BasicStatus<ExtractProblem> extractZipSecure(int archiveFd, int stagingDirFd, const ExtractLimits& limits,
                                             std::string* topFolder) {
    // The archive is read from offset 0 whatever earlier reads did; a descriptor that cannot seek
    // fails as unreadable.
    if (lseek(archiveFd, 0, SEEK_SET) != 0) return Problem::unreadable;
    std::unique_ptr<archive, ArchiveFree> reader(archive_read_new());
    if (!reader) return Problem::unreadable;
    archive_read_support_format_zip(reader.get());
    if (archive_read_open_fd(reader.get(), archiveFd, 1 << 16) != ARCHIVE_OK) return Problem::unreadable;

    std::string top;
    int64_t entries = 0;
    int64_t declared = 0;
    int64_t written = 0;
    std::vector<uint8_t> buffer(1 << 16);
    for (;;) {
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        // ARCHIVE_WARN is tolerated, and the entry is still checked like any other.
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN) return Problem::unreadable;
        if (++entries > limits.maxEntries) return Problem::tooManyEntries;

        const char* rawPath = archive_entry_pathname(entry);
        if (!rawPath) return Problem::unsafePath;
        std::string_view path(rawPath);
        const mode_t type = archive_entry_filetype(entry);
        // Folder entries arrive with a trailing slash, which isSafeRelativePath refuses, so one
        // slash is stripped first.
        if (type == AE_IFDIR && path.size() > 1 && path.back() == '/') path.remove_suffix(1);
        if (!isSafeRelativePath(path)) return Problem::unsafePath;
        if (archive_entry_hardlink(entry)) return Problem::unsafeType;
        if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) return Problem::unsafeType;
        const mode_t permissions = archive_entry_perm(entry);
        if (permissions & (S_ISUID | S_ISGID)) return Problem::setuid;
        if (archive_entry_size_is_set(entry)) {
            const int64_t size = archive_entry_size(entry);
            // Compared as maxBytes - declared so the running sum never overflows.
            if (size < 0 || size > limits.maxBytes - declared) return Problem::tooLarge;
            declared += size;
        }

        const auto parts = splitPath(path);
        // parts includes the top folder, so "top/a/b" has depth 2; up to kMaxTreeDepth parts below
        // the top folder are allowed.
        if (int64_t(parts.size()) - 1 > kMaxTreeDepth) return Problem::tooDeep;
        // The first entry's first part fixes the top folder. A later entry under another name, or
        // a non-folder directly at the top level, is notOneFolder.
        if (top.empty()) top = std::string(parts[0]);
        if (parts[0] != top) return Problem::notOneFolder;
        if (parts.size() == 1 && type != AE_IFDIR) return Problem::notOneFolder;

        if (type == AE_IFDIR) {
            auto folder = openFolders(stagingDirFd, parts, parts.size());
            if (!folder) return folder.error();
            continue;
        }
        auto parent = openFolders(stagingDirFd, parts, parts.size() - 1);
        if (!parent) return parent.error();
        const std::string name(parts.back());
        if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (!target || !linkStaysInside(parts, target)) return Problem::linkOutside;
            if (symlinkat(target, parent->get(), name.c_str()) != 0) return Problem::writeFailed;
            continue;
        }
        // O_EXCL makes a second entry with the same path fail with EEXIST, and O_NOFOLLOW refuses
        // a link planted at the name; 0600 keeps the file private until its mode is set.
        UniqueFd file(openat(parent->get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file.valid()) return errno == EEXIST || errno == ELOOP ? Problem::unsafePath : Problem::writeFailed;
        for (;;) {
            const la_ssize_t n = archive_read_data(reader.get(), buffer.data(), buffer.size());
            if (n == 0) break;
            if (n < 0) return Problem::unreadable;
            // Written bytes count against the cap whatever the header declared.
            if (n > limits.maxBytes - written) return Problem::tooLarge;
            written += n;
            if (!writeAll(file.get(), std::span(buffer.data(), size_t(n)))) return Problem::writeFailed;
        }
        // The entry's own mode, not narrowed by the process's umask.
        if (fchmod(file.get(), permissions & 01777) != 0) return Problem::writeFailed;
        if (fsync(file.get()) != 0) return Problem::writeFailed;
    }
    // An archive with no entries never sets a top folder, so it fails.
    if (top.empty()) return Problem::notOneFolder;
    if (topFolder) *topFolder = top;
    return {};
}

}  // namespace ob::plat
