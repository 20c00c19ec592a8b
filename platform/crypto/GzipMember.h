#pragma once

#include "platform/base/Bytes.h"

#include <span>

namespace ob::plat {

// One gzip member: 1f 8b 08, no flags, mtime 0, no extra flags, OS byte 255 (unknown), then
// raw deflate, the CRC-32 and the input length modulo 2^32, both little-endian.
Bytes gzipMember(std::span<const uint8_t> input);

}  // namespace ob::plat
