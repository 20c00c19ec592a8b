// Builds bitstreams for tests: fixed-width fields, Exp-Golomb codes, and emulation prevention.
#pragma once

#include <cstdint>
#include <vector>

namespace testsupport {

class BitWriter {
public:
    BitWriter& put(uint64_t value, unsigned count) {
        for (unsigned i = count; i-- > 0;) put_bit((value >> i) & 1);
        return *this;
    }
    BitWriter& ue(uint32_t value) {
        const uint64_t code = uint64_t(value) + 1;
        unsigned length = 0;
        while ((code >> length) > 1) ++length;
        put(0, length);
        return put(code, length + 1);
    }
    BitWriter& se(int32_t value) {
        return ue(value > 0 ? uint32_t(2 * int64_t(value) - 1) : uint32_t(-2 * int64_t(value)));
    }
    // rbsp_trailing_bits: a one, then zeros to the byte boundary.
    BitWriter& trailing() {
        put_bit(1);
        while (bitCount_ % 8) put_bit(0);
        return *this;
    }
    // Zeros to the byte boundary.
    BitWriter& align() {
        while (bitCount_ % 8) put_bit(0);
        return *this;
    }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

    // The RBSP with emulation-prevention bytes inserted, behind the given header bytes.
    std::vector<uint8_t> nal(std::vector<uint8_t> header) const {
        unsigned zeros = 0;
        for (const uint8_t byte : bytes_) {
            if (zeros >= 2 && byte <= 3) {
                header.push_back(3);
                zeros = 0;
            }
            header.push_back(byte);
            zeros = byte == 0 ? zeros + 1 : 0;
        }
        return header;
    }

private:
    void put_bit(unsigned bit) {
        if (bitCount_ % 8 == 0) bytes_.push_back(0);
        if (bit) bytes_.back() |= uint8_t(0x80 >> (bitCount_ % 8));
        ++bitCount_;
    }
    std::vector<uint8_t> bytes_;
    uint64_t bitCount_ = 0;
};

}  // namespace testsupport
