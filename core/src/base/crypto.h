// Digests, MACs and ciphers: MD4, MD5, SHA-256, HMAC, AES-128-CMAC, RC4 (the SMB client signs
// and logs in with them, RTSP Digest hashes with MD5). Pure functions over byte views; the
// streaming contexts let signing run over large replies without copying them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace crypto {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;
using Key16 = std::array<uint8_t, 16>;
using Digest16 = std::array<uint8_t, 16>;
using Digest32 = std::array<uint8_t, 32>;

// Merkle-Damgard padding: 0x80, zeros to 56 mod 64, then the bit length as 64 bits,
// little-endian for MD4/MD5 and big-endian for SHA-256.
Bytes md_pad(ByteView data, bool bigEndianLength);
// The 16 little-endian words of one 64-byte block (MD4 and MD5).
std::array<uint32_t, 16> md_load_block(std::span<const uint8_t, 64> block);

// MD4 and MD5 start alike, buffer 64-byte blocks alike and write their four state words
// little-endian; each brings its own compression of one block.
template <typename Digest>
class MdDigest {
public:
    void update(ByteView data);
    Digest16 finish();

protected:
    std::array<uint32_t, 4> state_{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

private:
    std::array<uint8_t, 64> pending_{};
    size_t pendingBytes_ = 0;
    uint64_t totalBytes_ = 0;
};

class Md4 : public MdDigest<Md4> {
private:
    friend class MdDigest<Md4>;
    void compress(const uint8_t* block);
};

class Md5 : public MdDigest<Md5> {
private:
    friend class MdDigest<Md5>;
    void compress(const uint8_t* block);
};

class Sha256 {
public:
    Sha256();
    void update(ByteView data);
    Digest32 finish();

private:
    void compress(const uint8_t* blocks, size_t count);
    std::array<uint32_t, 8> state_;
    std::array<uint8_t, 64> pending_{};
    size_t pendingBytes_ = 0;
    uint64_t totalBytes_ = 0;
};

Digest16 md4(ByteView data);
Digest16 md5(ByteView data);
Bytes md5_vec(ByteView data);
Digest32 sha256(ByteView data);
Bytes sha256_vec(ByteView data);

// HMAC with a 64-byte block over a 16-byte key (every key of the SMB client has that size).
using HashFunction = Bytes (*)(ByteView);
Bytes hmac(HashFunction hash, std::span<const uint8_t, 16> key, ByteView data);
Digest16 hmac_md5(std::span<const uint8_t, 16> key, ByteView data);
Digest32 hmac_sha256(std::span<const uint8_t, 16> key, ByteView data);

// HMAC over several pieces, as if they were joined.
Digest16 hmac_md5_parts(std::span<const uint8_t, 16> key, std::initializer_list<ByteView> parts);
Digest32 hmac_sha256_parts(std::span<const uint8_t, 16> key, std::initializer_list<ByteView> parts);

// AES-128 key schedule: the S-box followed by the 11 round keys.
struct Aes128Schedule {
    std::array<uint8_t, 256> sbox{};
    std::array<uint8_t, 176> roundKeys{};
};

Aes128Schedule aes128_expand_key(std::span<const uint8_t, 16> key);
void aes128_encrypt_block(const Aes128Schedule& schedule, std::span<uint8_t, 16> block);
// RFC 4493 tag over a message; the message may be empty.
Digest16 aes_cmac(const Aes128Schedule& schedule, ByteView data);

// RC4 keystream XOR with a freshly keyed state.
Bytes rc4(ByteView key, ByteView data);

// Constant-time comparison for MACs and signatures.
bool equal_secret(ByteView a, ByteView b);

}  // namespace crypto
