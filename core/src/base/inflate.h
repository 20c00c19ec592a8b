// One-shot inflation of a zlib stream into a bounded buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zlib {

// The inflated bytes of the one zlib stream at the start of `compressed` (header, deflate data,
// Adler-32 trailer checked); bytes after the stream are ignored. None when the stream is damaged
// or incomplete or would inflate to more than maxBytes: a hostile stream never costs more memory
// than its caller budgeted.
std::optional<std::vector<uint8_t>> inflate_stream(std::span<const uint8_t> compressed, size_t maxBytes);

}  // namespace zlib
