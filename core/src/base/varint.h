// Little-endian base-128 numbers (7 bits a byte, high bit set on all but the last byte), for
// compact records the core writes and reads back itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace varint {

inline void put(std::vector<uint8_t>& out, uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<uint8_t>(value));
}

// Signed values with small magnitudes in few bytes.
inline void put_zigzag(std::vector<uint8_t>& out, int64_t value) {
    put(out, (static_cast<uint64_t>(value) << 1) ^ static_cast<uint64_t>(value >> 63));
}

// Reads a number at pos and moves past it; nothing when the bytes end first or it runs past
// 64 bits.
inline std::optional<uint64_t> read(std::span<const uint8_t> bytes, size_t& pos) {
    uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (pos >= bytes.size()) return std::nullopt;
        const uint8_t b = bytes[pos++];
        value |= static_cast<uint64_t>(b & 0x7F) << shift;
        if (!(b & 0x80)) return value;
    }
    return std::nullopt;
}

inline std::optional<int64_t> read_zigzag(std::span<const uint8_t> bytes, size_t& pos) {
    const auto raw = read(bytes, pos);
    if (!raw) return std::nullopt;
    return static_cast<int64_t>((*raw >> 1) ^ (~(*raw & 1) + 1));
}

}  // namespace varint
