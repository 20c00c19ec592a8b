// MSB-first bit reading over untrusted audio headers; a read past the end fails and moves nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace es {

class BitCursor {
public:
    explicit BitCursor(std::span<const uint8_t> bytes) : bytes_(bytes) {}

    size_t position() const { return bitPos_; }
    size_t bits_left() const { return bytes_.size() * 8 - bitPos_; }

    // Reads up to 32 bits; fails without moving when fewer are left.
    bool read(unsigned count, uint32_t& value) {
        if (count > 32 || count > bits_left()) return false;
        uint32_t result = 0;
        for (unsigned i = 0; i < count; ++i) {
            const size_t bit = bitPos_ + i;
            result = (result << 1) | ((bytes_[bit >> 3] >> (7 - (bit & 7))) & 1u);
        }
        bitPos_ += count;
        value = result;
        return true;
    }

    std::optional<uint32_t> read(unsigned count) {
        uint32_t value = 0;
        if (!read(count, value)) return std::nullopt;
        return value;
    }

    bool skip(size_t count) {
        if (count > bits_left()) return false;
        bitPos_ += count;
        return true;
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
        if (from > bytes_.size() * 8 || count > bytes_.size() * 8 - from) return std::nullopt;
        std::vector<uint8_t> out((count + 7) / 8, 0);
        const unsigned shift = from % 8;
        for (size_t i = 0; i < out.size(); ++i) {
            const size_t at = from / 8 + i;
            uint8_t value = static_cast<uint8_t>(bytes_[at] << shift);
            if (shift && at + 1 < bytes_.size()) value |= static_cast<uint8_t>(bytes_[at + 1] >> (8 - shift));
            out[i] = value;
        }
        if (count % 8) out.back() &= static_cast<uint8_t>(0xFF << (8 - count % 8));
        return out;
    }

private:
    std::span<const uint8_t> bytes_;
    size_t bitPos_ = 0;
};

}  // namespace es
