// MSB-first bit reading over untrusted audio headers; a read past the end fails and moves nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/bits.h"

namespace es {

// The shared bit reader, with the all-or-nothing reads the audio header parsers rely on.
class BitCursor {
public:
    explicit BitCursor(std::span<const uint8_t> bytes) : reader_(bytes) {}

    size_t position() const { return static_cast<size_t>(reader_.position); }
    size_t bits_left() const { return static_cast<size_t>(reader_.bits_left()); }

    // Reads up to 32 bits; fails without moving when fewer are left.
    bool read(unsigned count, uint32_t& value) {
        if (count > 32 || count > bits_left()) return false;
        const auto bits = bits::read_bits(reader_, count);
        if (!bits) return false;
        value = *bits;
        return true;
    }

    std::optional<uint32_t> read(unsigned count) {
        uint32_t value = 0;
        if (!read(count, value)) return std::nullopt;
        return value;
    }

    bool skip(size_t count) {
        if (count > bits_left()) return false;
        return bits::skip_bits(reader_, count);
    }

    // LATM's variable-length value: 2 bits give how many bytes follow, less one.
    bool read_latm_value(uint32_t& value) {
        uint32_t extraBytes = 0;
        if (!read(2, extraBytes)) return false;
        uint32_t result = 0;
        for (uint32_t i = 0; i <= extraBytes; ++i) {
            uint32_t byte = 0;
            if (!read(8, byte)) return false;
            result = (result << 8) | byte;
        }
        value = result;
        return true;
    }

    // Copies `count` bits from `from` into bytes, the first bit at the top of the first byte.
    std::optional<std::vector<uint8_t>> copy_bits(size_t from, size_t count) const {
        return bits::extract_bits(reader_.data, from, count);
    }

private:
    bits::BitReader reader_;
};

}  // namespace es
