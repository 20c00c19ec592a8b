/*
 * Reads bit fields most significant bit first from a byte span, and builds the Exp-Golomb readers
 * on top of them. The file also removes emulation-prevention bytes from NAL payloads and copies a
 * bit range out as left-aligned bytes.
 */
#include "base/bits.h"

#include <algorithm>

namespace bits {

std::optional<uint32_t> read_bits(BitReader& reader, unsigned n) {
    // Succeeds even at the end of the data; read_ue relies on this for the code "1", which has no
    // suffix.
    if (n == 0) return 0u;
    if (n > 32) return std::nullopt;
    const uint64_t total = uint64_t(reader.data.size()) * 8;
    // Written as a subtraction so a large position cannot overflow the sum.
    if (reader.position >= total || total - reader.position < n) {
        // A failed read leaves the reader at or past the end, so every later read fails too.
        reader.position = std::max(reader.position, total);
        return std::nullopt;
    }
    uint64_t value = 0;
    unsigned taken = 0;
    while (taken < n) {
        const uint64_t byteIndex = reader.position >> 3;
        const unsigned bitInByte = unsigned(reader.position & 7);
        const unsigned available = 8 - bitInByte;
        const unsigned want = std::min(available, n - taken);
        const unsigned byte = reader.data[byteIndex];
        // Takes want bits from the top of what is left in this byte. Example: position 5 and n = 6
        // take the low 3 bits of this byte, then the top 3 of the next.
        const unsigned chunk = (byte >> (available - want)) & ((1u << want) - 1);
        value = (value << want) | chunk;
        taken += want;
        reader.position += want;
    }
    return uint32_t(value);
}

std::optional<uint32_t> read_ue(BitReader& reader) {
    unsigned zeros = 0;
    for (;;) {
        const auto bit = read_bits(reader, 1);
        if (!bit) return std::nullopt;
        if (*bit) break;
        // At most 31 zeros, so the suffix fits one read_bits call and the result fits 32 bits.
        if (++zeros > 31) return std::nullopt;
    }
    const auto suffix = read_bits(reader, zeros);
    if (!suffix) return std::nullopt;
    // Example: bits 00101 give zeros = 2 and suffix 1, so (4 − 1) + 1 = 4.
    return uint32_t((uint64_t(1) << zeros) - 1 + *suffix);
}

std::optional<int32_t> read_se(BitReader& reader) {
    const auto code = read_ue(reader);
    if (!code) return std::nullopt;
    const uint32_t k = *code;
    // Odd codes map to positive values and even codes to negative: 1 → 1, 2 → −1, 3 → 2, 4 → −2.
    if (k & 1) return int32_t((uint64_t(k) + 1) / 2);
    return int32_t(-int64_t(k / 2));
}

bool skip_bits(BitReader& reader, uint64_t n) {
    const uint64_t left = reader.bits_left();
    // A skip past the end stops at the end and reports false.
    if (n > left) {
        reader.position += left;
        return false;
    }
    reader.position += n;
    return true;
}

std::vector<uint8_t> unescape_nal(std::span<const uint8_t> bytes) {
    std::vector<uint8_t> out;
    out.reserve(bytes.size());
    unsigned zeros = 0;
    for (const uint8_t byte : bytes) {
        // Example: 00 00 03 01 becomes 00 00 01. The zero count restarts after a removed byte, so
        // in 00 00 03 03 the second 03 stays.
        if (byte == 0x03 && zeros >= 2) {
            zeros = 0;
            continue;
        }
        out.push_back(byte);
        zeros = byte == 0 ? zeros + 1 : 0;
    }
    return out;
}

std::optional<std::vector<uint8_t>> extract_bits(std::span<const uint8_t> bytes, uint64_t bitOffset, uint64_t bitCount) {
    const uint64_t total = uint64_t(bytes.size()) * 8;
    // The first test catches a sum that wraps around.
    if (bitOffset + bitCount < bitOffset || bitOffset + bitCount > total) return std::nullopt;
    std::vector<uint8_t> out(size_t((bitCount + 7) / 8));
    const uint64_t firstByte = bitOffset / 8;
    const unsigned shift = unsigned(bitOffset % 8);
    for (size_t i = 0; i < out.size(); ++i) {
        const uint64_t at = firstByte + i;
        const unsigned high = at < bytes.size() ? bytes[at] : 0;
        // Past the last byte the low part reads as 0, which is only reached for bits beyond the
        // range.
        const unsigned low = at + 1 < bytes.size() ? bytes[at + 1] : 0;
        out[i] = uint8_t(shift == 0 ? high : ((high << shift) | (low >> (8 - shift))));
    }
    const unsigned tailBits = unsigned(bitCount % 8);
    // Clears the bits past bitCount in the last byte. Example: bitCount 10 gives two bytes, and
    // the second keeps only its top 2 bits.
    if (tailBits != 0) out.back() &= uint8_t(0xFF << (8 - tailBits));
    return out;
}

}  // namespace bits
