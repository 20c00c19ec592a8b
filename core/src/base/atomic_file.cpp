/*
 * Replaces a file by writing a uniquely named temporary beside it, syncing it and renaming it over
 * the destination; the destructor removes the temporary unless commit succeeded. ok_ keeps the
 * first failure, so later writes and the rename are skipped once anything went wrong.
 * sweep_orphans reads the process id out of leftover temporary names and removes the files whose
 * process no longer exists.
 */
#include "base/atomic_file.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <random>

namespace atomic_file {

namespace {

// Sits between the destination's file name and the writer's process id.
constexpr std::string_view kTemporaryMark = ".tmp.";

// The process id a temporary name of destination carries, or 0 when the name is not one.
pid_t writer_of(std::string_view name, std::string_view base) {
    if (!name.starts_with(base) || !name.substr(base.size()).starts_with(kTemporaryMark)) return 0;
    const std::string_view rest = name.substr(base.size() + kTemporaryMark.size());
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    if (error != std::errc{} || end == rest.data() || end == rest.data() + rest.size() || *end != '.') return 0;
    return pid > 0 ? pid : 0;
}

}  // namespace

AtomicWriter::AtomicWriter(std::string destination, mode_t mode) : destination_(std::move(destination)) {
    // Shared by every writer in the process, so two writers started together still get different
    // names.
    static std::atomic<uint64_t> counter{0};
    std::random_device random;
    // Up to 16 names are tried; only a name clash (EEXIST) moves on to another name, and any other
    // error stops at once.
    for (int attempt = 0; attempt < 16 && fd_ < 0; ++attempt) {
        temporary_ = destination_ + std::string(kTemporaryMark) + std::to_string(::getpid()) + "." +
                     std::to_string(counter++) + "." + std::to_string(random());
        // O_EXCL never opens an existing file, so another writer's temporary is never taken over.
        fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd_ < 0 && errno != EEXIST) break;
    }
    // An empty name keeps the destructor from unlinking a file this writer did not create.
    if (fd_ < 0) temporary_.clear();
    ok_ = fd_ >= 0;
}

AtomicWriter::~AtomicWriter() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_ && !temporary_.empty()) ::unlink(temporary_.c_str());
}

bool AtomicWriter::write(std::span<const uint8_t> bytes) {
    size_t done = 0;
    while (ok_ && done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A zero-byte write counts as failure, so the loop cannot spin without progress.
        if (n <= 0) ok_ = false;
        else done += static_cast<size_t>(n);
    }
    return ok_;
}

bool AtomicWriter::write(std::string_view bytes) {
    return write(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

bool AtomicWriter::write_at(uint64_t offset, std::string_view bytes) {
    size_t done = 0;
    while (ok_ && done < bytes.size()) {
        // Adding done resumes a partial write at the right place; pwrite leaves the position used
        // by write unchanged.
        const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok_ = false;
        else done += static_cast<size_t>(n);
    }
    return ok_;
}

bool AtomicWriter::commit() {
    if (fd_ < 0) return false;
    // Durable before it replaces the old file, so a crash never leaves a torn file in place.
    if (ok_ && ::fsync(fd_) != 0) ok_ = false;
    // A failing close also counts, since it can report a write that did not reach the file.
    if (::close(fd_) != 0) ok_ = false;
    // Marks the descriptor gone, so the destructor does not close it again and a second commit
    // returns false.
    fd_ = -1;
    // If the rename fails, committed_ stays false and the destructor removes the temporary.
    if (ok_ && ::rename(temporary_.c_str(), destination_.c_str()) == 0) committed_ = true;
    return committed_;
}

void sweep_orphans(const std::string& destination) {
    const std::filesystem::path target(destination);
    const std::string base = target.filename().string();
    if (base.empty()) return;
    std::error_code error;
    // A bare file name means the current directory.
    std::filesystem::directory_iterator entries(target.has_parent_path() ? target.parent_path() : ".", error);
    for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        const pid_t pid = writer_of(entries->path().filename().string(), base);
        if (pid == 0 || pid == ::getpid()) continue;
        // Signal 0 only tests that the process exists; only ESRCH proves it is gone (EPERM means
        // it lives under another user).
        if (::kill(pid, 0) == 0 || errno != ESRCH) continue;  // its writer may still be at work
        std::error_code ignored;
        std::filesystem::remove(entries->path(), ignored);
    }
}

}  // namespace atomic_file
