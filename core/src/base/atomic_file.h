// One way to replace a file: write a new file of our own beside it, make it durable, then rename
// it over the old one, so readers see the old file or the whole new one and never a torn one.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace atomic_file {

class AtomicWriter {
public:
    // Creates "<destination>.tmp.<pid>.<count>.<random>" exclusively with the mode (less the
    // umask); opened() tells whether that worked.
    explicit AtomicWriter(std::string destination, mode_t mode = 0666);
    AtomicWriter(const AtomicWriter&) = delete;
    AtomicWriter& operator=(const AtomicWriter&) = delete;
    // An uncommitted file is removed.
    ~AtomicWriter();

    bool opened() const { return fd_ >= 0; }
    // False once any write failed; later writes do nothing.
    bool write(std::span<const uint8_t> bytes);
    bool write(std::string_view bytes);
    // Overwrites bytes written earlier, at offset from the start (a header whose counts are
    // known only at the end); false once any write failed.
    bool write_at(uint64_t offset, std::string_view bytes);
    // Flushes to disk, closes and renames over the destination; false (and the temporary file
    // removed) when any step failed.
    bool commit();

private:
    std::string destination_;
    std::string temporary_;
    int fd_ = -1;
    bool ok_ = false;
    bool committed_ = false;
};

// Removes temporary files that writers of destination left when their process died before
// committing. Files of running processes, this one included, stay.
void sweep_orphans(const std::string& destination);

}  // namespace atomic_file
