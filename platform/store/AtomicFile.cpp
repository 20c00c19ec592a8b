/*
 * Writes a file through a temporary sibling that replaces the destination only on commit. begin
 * opens the destination's folder once and creates the temporary file through it. Every later step
 * (write, commit and the destructor's cleanup) names files relative to that folder descriptor, so
 * renaming the folder path meanwhile does not redirect them. done_ marks a finished commit: after
 * it, write and commit answer EBADF and the destructor leaves the files alone. moveReplacing tries
 * a plain rename and copies through an AtomicFile only across file systems.
 */
#include "platform/store/AtomicFile.h"

#include "platform/base/WriteAll.h"
#include "platform/store/PrivateDir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace ob::plat {

namespace {

// A bare file name has an empty parent, which stands for the current directory.
UniqueFd openParent(const std::filesystem::path& destination) {
    std::filesystem::path parent = destination.parent_path();
    if (parent.empty()) parent = ".";
    return UniqueFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

}  // namespace

// Refuses paths whose last part is no file name: "/data/" has filename "" and "a/.." has "..". The
// temporary name is a dot, the final name and another dot plus whatever createPrivateFileAt adds,
// and the name it actually used comes back in tempName.
Result<AtomicFile> AtomicFile::begin(const std::filesystem::path& destination) {
    const std::string finalName = destination.filename();
    if (finalName.empty() || finalName == "." || finalName == "..") return SysError{EINVAL};
    UniqueFd dir = openParent(destination);
    if (!dir.valid()) return SysError{errno};
    std::string tempName;
    auto file = createPrivateFileAt(dir.get(), "." + finalName + ".", &tempName);
    if (!file) return file.error();
    return AtomicFile(std::move(dir), std::move(*file), std::move(tempName), finalName);
}

AtomicFile::~AtomicFile() {
    if (!done_ && dir_.valid() && !tempName_.empty()) ::unlinkat(dir_.get(), tempName_.c_str(), 0);
}

Status AtomicFile::write(std::span<const uint8_t> bytes) {
    if (done_) return SysError{EBADF};
    return writeAll(file_.get(), bytes);
}

Status AtomicFile::write(std::string_view text) {
    return write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// The data is synced before the rename, so the final name never points at bytes that are not on
// disk yet. done_ is set right after the rename. A failed rename leaves done_ false, so the
// destructor still removes the temporary file. A failed folder sync answers an error even though
// the new file is already in place.
Status AtomicFile::commit() {
    if (done_) return SysError{EBADF};
    if (::fsync(file_.get()) != 0) return SysError{errno};
    file_.reset();
    if (::renameat(dir_.get(), tempName_.c_str(), dir_.get(), finalName_.c_str()) != 0) return SysError{errno};
    done_ = true;
    // The rename is durable only once the folder's entry is on disk.
    if (::fsync(dir_.get()) != 0) return SysError{errno};
    return Status::success();
}

// A failure before commit leaves the destination untouched, and the AtomicFile's destructor
// removes the temporary file on those early returns.
Status writeFileAtomically(const std::filesystem::path& destination, std::span<const uint8_t> bytes) {
    auto file = AtomicFile::begin(destination);
    if (!file) return file.error();
    if (Status written = file->write(bytes); !written) return written;
    return file->commit();
}

// A rename within one file system replaces the destination in one step, and the folder sync after
// it is best effort. Only EXDEV, meaning different file systems, switches to copying: O_NOFOLLOW
// refuses a symlink source, reads of 64 KiB go into an AtomicFile at the destination, and reads
// interrupted by a signal are retried. The source is unlinked only after the copy committed, so a
// failed copy leaves it in place.
Status moveReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) == 0) {
        UniqueFd dir = openParent(to);
        if (dir.valid()) ::fsync(dir.get());
        return Status::success();
    }
    if (errno != EXDEV) return SysError{errno};
    UniqueFd source(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!source.valid()) return SysError{errno};
    auto target = AtomicFile::begin(to);
    if (!target) return target.error();
    std::array<uint8_t, 1 << 16> buffer{};
    for (;;) {
        const ssize_t n = ::read(source.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return SysError{errno};
        }
        if (n == 0) break;
        if (Status written = target->write(std::span(buffer.data(), size_t(n))); !written) return written;
    }
    if (Status committed = target->commit(); !committed) return committed;
    ::unlink(from.c_str());
    return Status::success();
}

}  // namespace ob::plat
