// MSB-first bit reading with Exp-Golomb codes, and emulation-prevention removal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace bits {

// Borrows its bytes; position counts the bits consumed from the top bit of byte 0.
struct BitReader {
    std::span<const uint8_t> data;
    uint64_t position = 0;

    BitReader() = default;
    explicit BitReader(std::span<const uint8_t> bytes, uint64_t startBit = 0) : data(bytes), position(startBit) {}

    uint64_t bits_left() const {
        const uint64_t total = uint64_t(data.size()) * 8;
        return position >= total ? 0 : total - position;
    }
};

// n (at most 32) bits MSB first. A read past the end fails; the bits before the end stay consumed.
std::optional<uint32_t> read_bits(BitReader& reader, unsigned n);
// ue(v): at most 31 leading zeros.
std::optional<uint32_t> read_ue(BitReader& reader);
// se(v).
std::optional<int32_t> read_se(BitReader& reader);
// Advances n bits; fails (and stops at the end) when fewer remain.
bool skip_bits(BitReader& reader, uint64_t n);

// Big-endian integers: the first bytes.size() bytes (at most 8), or the bytes at p the caller
// has checked are there.
constexpr uint64_t read_be(std::span<const uint8_t> bytes) {
    uint64_t value = 0;
    for (const uint8_t byte : bytes) value = (value << 8) | byte;
    return value;
}
constexpr uint32_t be16(const uint8_t* p) { return uint32_t{p[0]} << 8 | p[1]; }
constexpr uint32_t be24(const uint8_t* p) { return uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2]; }
constexpr uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | be24(p + 1); }

// A copy with every 0x03 that follows two or more zero bytes dropped.
std::vector<uint8_t> unescape_nal(std::span<const uint8_t> bytes);

// The bits [offset, offset + count) left-aligned into ceil(count / 8) bytes; none when out of range.
std::optional<std::vector<uint8_t>> extract_bits(std::span<const uint8_t> bytes, uint64_t bitOffset, uint64_t bitCount);

}  // namespace bits
