// Hints for large blocks filled once from front to back.
#pragma once

#include <cstddef>

namespace pagehint {

// Asks the kernel to back a large block with huge pages where it can: filling it then faults
// once per 2 MiB instead of once per 4 KiB. Untouched parts still cost no memory.
void prefer_huge_pages(const void* data, size_t bytes);

// Hands back the whole pages inside a block of a read-only file mapping that has been read
// through: the process stops holding them, and a later read faults them back in from the
// page cache. Pages only partly inside the block stay.
void release_read_pages(const void* data, size_t bytes);

}  // namespace pagehint
