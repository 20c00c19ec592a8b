/*
 * Computes the MD4, MD5 and SHA-256 digests, HMAC over them, AES-128 with CMAC, and RC4, all on
 * plain byte buffers. The three digests share feed_blocks, which keeps a partial 64-byte block
 * between update calls and hands whole blocks to each digest's compression. They also share
 * final_blocks, which pads what is still pending when finish runs. A context takes any number of
 * update calls and then one finish, because finish resets neither the state words nor the pending
 * bytes. AES encryption reads everything from a schedule that carries its own S-box. CMAC runs
 * CBC-MAC over all blocks but the last, using AES-NI when the CPU reports it and the portable
 * rounds otherwise.
 */
#include "base/crypto.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "base/bits.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Only x86 builds compile the AES-NI CBC-MAC, and even then cbc_mac checks the running CPU before
// using it.
#define ORBELINE_HAVE_AESNI 1
#endif

namespace crypto {

namespace {

// Byte 0 is the least significant, so the bytes 01 00 00 00 read as 1; MD4 and MD5 load their
// message words this way.
uint32_t load_le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
// Writes the MD4 and MD5 state words to the digest, low byte first.
void store_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
// Writes the SHA-256 state words to the digest, high byte first.
void store_be32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}

// The buffering shared by the three 64-byte-block digests.
template <typename Compress>
void feed_blocks(std::array<uint8_t, 64>& pending, size_t& pendingBytes, uint64_t& total, ByteView data,
                 Compress&& compress) {
    // total counts every byte ever fed, including those still pending; final_blocks turns it into
    // the bit length written in the padding.
    total += data.size();
    const uint8_t* p = data.data();
    size_t left = data.size();
    // A partial block is topped up first. If this input still does not fill it, nothing is
    // compressed and the bytes wait for the next call: for example, 40 pending bytes plus 10 new
    // ones leave 50 pending and return here.
    if (pendingBytes > 0) {
        const size_t take = std::min(left, 64 - pendingBytes);
        std::memcpy(pending.data() + pendingBytes, p, take);
        pendingBytes += take;
        p += take;
        left -= take;
        if (pendingBytes < 64) return;
        compress(pending.data(), 1);
        pendingBytes = 0;
    }
    // Whole blocks are compressed straight from the caller's buffer without copying. For example,
    // 150 remaining bytes give two blocks (128 bytes) and leave 22 bytes to keep.
    if (left >= 64) {
        compress(p, left / 64);
        p += left / 64 * 64;
        left %= 64;
    }
    // Fewer than 64 bytes can remain here, so between calls the buffer holds only a partial block
    // and never a full one.
    if (left > 0) std::memcpy(pending.data(), p, left);
    pendingBytes = left;
}

// The final padded block(s) of a digest, built from what is still pending.
Bytes final_blocks(const std::array<uint8_t, 64>& pending, size_t pendingBytes, uint64_t total,
                   bool bigEndianLength) {
    // The tail is one block when fewer than 56 bytes are pending and two blocks otherwise. With 55
    // pending, adding 0x80 reaches 56 and the 8 length bytes make 64. With 56 pending, adding 0x80
    // reaches 57, zeros pad it to 120, and the length makes 128.
    Bytes tail(pending.begin(), pending.begin() + pendingBytes);
    tail.push_back(0x80);
    while (tail.size() % 64 != 56) tail.push_back(0);
    // The length is written in bits, so the multiplication wraps modulo 2^64 once 2^61 bytes or
    // more have been fed.
    const uint64_t bits = total * 8;
    for (int i = 0; i < 8; ++i)
        tail.push_back(uint8_t(bigEndianLength ? bits >> (56 - 8 * i) : bits >> (8 * i)));
    return tail;
}

}  // namespace

// This is a one-shot form of the same padding that copies the whole message. The result is a
// multiple of 64 bytes: 3 bytes pad to 64, and 60 bytes pad to 128.
Bytes md_pad(ByteView data, bool bigEndianLength) {
    Bytes padded(data.begin(), data.end());
    padded.push_back(0x80);
    while (padded.size() % 64 != 56) padded.push_back(0);
    const uint64_t bits = uint64_t(data.size()) * 8;
    for (int i = 0; i < 8; ++i) padded.push_back(uint8_t(bigEndianLength ? bits >> (56 - 8 * i) : bits >> (8 * i)));
    return padded;
}

std::array<uint32_t, 16> md_load_block(std::span<const uint8_t, 64> block) {
    std::array<uint32_t, 16> words{};
    for (size_t i = 0; i < 16; ++i) words[i] = load_le32(block.data() + 4 * i);
    return words;
}

// ---- MD4 (RFC 1320) ----

void Md4::compress(const uint8_t* block) {
    // There are three rounds of 16 steps. Each step computes one new word into t and then rotates
    // the roles of a, b, c and d, so the next step's target is the old d. That rotation is why
    // every loop ends with the four-way shuffle.
    const auto x = md_load_block(std::span<const uint8_t, 64>(block, 64));
    uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    auto f = [](uint32_t x1, uint32_t y, uint32_t z) { return (x1 & y) | (~x1 & z); };
    auto g = [](uint32_t x1, uint32_t y, uint32_t z) { return (x1 & y) | (x1 & z) | (y & z); };
    auto h = [](uint32_t x1, uint32_t y, uint32_t z) { return x1 ^ y ^ z; };
    static constexpr int s1[4] = {3, 7, 11, 19}, s2[4] = {3, 5, 9, 13}, s3[4] = {3, 9, 11, 15};
    // k2 reads the 16 words column by column, as if they formed a 4x4 grid. k3 uses the 4-bit
    // reversal of the step index, so step 1 reads word 8 and step 2 reads word 4.
    static constexpr int k2[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
    static constexpr int k3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    for (int i = 0; i < 16; ++i) {
        const uint32_t t = std::rotl(a + f(b, c, d) + x[i], s1[i % 4]);
        a = d, d = c, c = b, b = t;
    }
    for (int i = 0; i < 16; ++i) {
        const uint32_t t = std::rotl(a + g(b, c, d) + x[k2[i]] + 0x5A827999u, s2[i % 4]);
        a = d, d = c, c = b, b = t;
    }
    for (int i = 0; i < 16; ++i) {
        const uint32_t t = std::rotl(a + h(b, c, d) + x[k3[i]] + 0x6ED9EBA1u, s3[i % 4]);
        a = d, d = c, c = b, b = t;
    }
    // Adding the block's starting words back chains each block to the state left by the previous
    // one.
    state_[0] += a, state_[1] += b, state_[2] += c, state_[3] += d;
}

// ---- MD5 (RFC 1321) ----

namespace {

// The table is built once, on the first call. Entry i is the integer part of |sin(i + 1)| times
// 2^32.
const std::array<uint32_t, 64>& md5_sine_table() {
    static const std::array<uint32_t, 64> table = [] {
        std::array<uint32_t, 64> t{};
        for (int i = 0; i < 64; ++i) t[i] = uint32_t(std::floor(std::fabs(std::sin(double(i + 1))) * 4294967296.0));
        return t;
    }();
    return table;
}

}  // namespace

void Md5::compress(const uint8_t* block) {
    static constexpr int shifts[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
    const auto& k = md5_sine_table();
    const auto x = md_load_block(std::span<const uint8_t, 64>(block, 64));
    uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    // The 64 steps fall into four rounds of 16. i / 16 selects the mixing function and the row of
    // shifts, and g selects the message word. For example, step 17 uses word (5 * 17 + 1) % 16 =
    // 6.
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        switch (i / 16) {
            case 0: f = (b & c) | (~b & d), g = i; break;
            case 1: f = (d & b) | (~d & c), g = (5 * i + 1) % 16; break;
            case 2: f = b ^ c ^ d, g = (3 * i + 5) % 16; break;
            default: f = c ^ (b | ~d), g = (7 * i) % 16; break;
        }
        // The roles rotate: the old d becomes a, and the newly mixed value lands in b on top of
        // its previous value.
        const uint32_t t = d;
        d = c;
        c = b;
        b = b + std::rotl(a + f + k[i] + x[g], shifts[i / 16][i % 4]);
        a = t;
    }
    state_[0] += a, state_[1] += b, state_[2] += c, state_[3] += d;
}

// ---- What MD4 and MD5 share ----

template <typename Digest>
void MdDigest<Digest>::update(ByteView data) {
    // compress is reached through a static_cast to the derived class, which names MdDigest as a
    // friend so the private member is reachable. The lambda walks the n whole blocks one at a
    // time, since the MD compressions take a single block.
    feed_blocks(pending_, pendingBytes_, totalBytes_, data, [this](const uint8_t* p, size_t n) {
        for (size_t i = 0; i < n; ++i) static_cast<Digest*>(this)->compress(p + 64 * i);
    });
}

template <typename Digest>
Digest16 MdDigest<Digest>::finish() {
    // false selects the little-endian length field. The one or two padded blocks are compressed
    // one by one before the state is written out.
    const Bytes tail = final_blocks(pending_, pendingBytes_, totalBytes_, false);
    for (size_t i = 0; i < tail.size(); i += 64) static_cast<Digest*>(this)->compress(tail.data() + i);
    Digest16 out{};
    for (int i = 0; i < 4; ++i) store_le32(out.data() + 4 * i, state_[i]);
    return out;
}

// The member definitions exist only in this file, so these explicit instantiations are what let
// other files link against MdDigest<Md4> and MdDigest<Md5>.
template class MdDigest<Md4>;
template class MdDigest<Md5>;

// ---- SHA-256 (FIPS 180-4) ----

namespace {

constexpr uint32_t kSha256Rounds[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Processes count consecutive 64-byte blocks in place on state. The first 16 schedule words are
// the block read big-endian. Each later word mixes four earlier ones, so w[16] depends on w[0],
// w[1], w[9] and w[14].
void sha256_compress_portable(std::array<uint32_t, 8>& state, const uint8_t* blocks, size_t count) {
    for (size_t blk = 0; blk < count; ++blk) {
        const uint8_t* p = blocks + 64 * blk;
        uint32_t w[64];
        for (int i = 0; i < 16; ++i) w[i] = bits::be32(p + 4 * i);
        for (int i = 16; i < 64; ++i) {
            const uint32_t s0 = std::rotr(w[i - 15], 7) ^ std::rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const uint32_t s1 = std::rotr(w[i - 2], 17) ^ std::rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int i = 0; i < 64; ++i) {
            const uint32_t s1 = std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25);
            const uint32_t ch = (e & f) ^ (~e & g);
            const uint32_t t1 = h + s1 + ch + kSha256Rounds[i] + w[i];
            const uint32_t s0 = std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22);
            const uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
            const uint32_t t2 = s0 + maj;
            // All eight words shift down by one place; only e and a receive new values, and both
            // are built from t1.
            h = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
        }
        state[0] += a, state[1] += b, state[2] += c, state[3] += d;
        state[4] += e, state[5] += f, state[6] += g, state[7] += h;
    }
}

}  // namespace

Sha256::Sha256()
    : state_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19} {}

// Unlike the MD pair, this compression accepts a run of blocks in one call, so feed_blocks passes
// whole runs straight through.
void Sha256::compress(const uint8_t* blocks, size_t count) { sha256_compress_portable(state_, blocks, count); }

void Sha256::update(ByteView data) {
    feed_blocks(pending_, pendingBytes_, totalBytes_, data, [this](const uint8_t* p, size_t n) { compress(p, n); });
}

Digest32 Sha256::finish() {
    const Bytes tail = final_blocks(pending_, pendingBytes_, totalBytes_, true);
    // tail.size() is 64 or 128, so this compresses one or two blocks; the state words are then
    // written big-endian.
    compress(tail.data(), tail.size() / 64);
    Digest32 out{};
    for (int i = 0; i < 8; ++i) store_be32(out.data() + 4 * i, state_[i]);
    return out;
}

Digest16 md4(ByteView data) {
    Md4 ctx;
    ctx.update(data);
    return ctx.finish();
}

Digest16 md5(ByteView data) {
    Md5 ctx;
    ctx.update(data);
    return ctx.finish();
}

// The _vec variants copy the fixed-size digest into a vector so that the function matches the
// HashFunction pointer type that hmac takes.
Bytes md5_vec(ByteView data) {
    const auto d = md5(data);
    return Bytes(d.begin(), d.end());
}

Digest32 sha256(ByteView data) {
    Sha256 ctx;
    ctx.update(data);
    return ctx.finish();
}

Bytes sha256_vec(ByteView data) {
    const auto d = sha256(data);
    return Bytes(d.begin(), d.end());
}

// ---- HMAC (RFC 2104) ----

Bytes hmac(HashFunction hash, std::span<const uint8_t, 16> key, ByteView data) {
    // One buffer holds key XOR 0x36 followed by the data, and another holds key XOR 0x5c followed
    // by the inner digest; each is hashed in one call. The 16-byte key counts as zero-padded to
    // the 64-byte block, so bytes 16 to 63 of each pad keep the plain pad byte.
    Bytes inner(64 + data.size());
    Bytes outerKey(64, 0x5c);
    std::memset(inner.data(), 0x36, 64);
    for (size_t i = 0; i < 16; ++i) {
        inner[i] ^= key[i];
        outerKey[i] ^= key[i];
    }
    // With empty data, the inner buffer is exactly the 64 pad bytes.
    if (!data.empty()) std::memcpy(inner.data() + 64, data.data(), data.size());
    const Bytes innerDigest = hash(inner);
    outerKey.insert(outerKey.end(), innerDigest.begin(), innerDigest.end());
    return hash(outerKey);
}

namespace {

template <typename Ctx, typename Digest>
Digest hmac_parts(std::span<const uint8_t, 16> key, std::initializer_list<ByteView> parts) {
    // These are the same pads as in hmac, but streamed. Each part goes to the inner context in
    // order, so the tag equals that of the parts joined, without building a joined buffer.
    std::array<uint8_t, 64> ipad{}, opad{};
    ipad.fill(0x36);
    opad.fill(0x5c);
    for (size_t i = 0; i < 16; ++i) {
        ipad[i] ^= key[i];
        opad[i] ^= key[i];
    }
    Ctx inner;
    inner.update(ipad);
    for (const ByteView part : parts) inner.update(part);
    const Digest innerDigest = inner.finish();
    Ctx outer;
    outer.update(opad);
    // The outer hash covers the 64-byte outer pad followed by the raw inner digest, which is 16
    // bytes for MD5 and 32 for SHA-256.
    outer.update(innerDigest);
    return outer.finish();
}

}  // namespace

// The single-buffer forms are the parts forms called with one part.
Digest16 hmac_md5(std::span<const uint8_t, 16> key, ByteView data) { return hmac_md5_parts(key, {data}); }
Digest32 hmac_sha256(std::span<const uint8_t, 16> key, ByteView data) { return hmac_sha256_parts(key, {data}); }

Digest16 hmac_md5_parts(std::span<const uint8_t, 16> key, std::initializer_list<ByteView> parts) {
    return hmac_parts<Md5, Digest16>(key, parts);
}
Digest32 hmac_sha256_parts(std::span<const uint8_t, 16> key, std::initializer_list<ByteView> parts) {
    return hmac_parts<Sha256, Digest32>(key, parts);
}

// ---- AES-128 (FIPS 197) and CMAC (RFC 4493) ----

namespace {

// Multiplies in the AES field by shift and add. Each set bit of b adds the current a, and a is
// doubled, reduced by 0x1b whenever its top bit falls out. For example, gf_mul(0x57, 2) is 0xae,
// and gf_mul(0x80, 2) is 0x1b.
uint8_t gf_mul(uint8_t a, uint8_t b) {
    uint8_t product = 0;
    while (b) {
        if (b & 1) product ^= a;
        a = uint8_t((a << 1) ^ ((a & 0x80) ? 0x1b : 0));
        b >>= 1;
    }
    return product;
}

// The box is built once, on the first call. Each entry is the field inverse of x, found by trying
// every y, with 0 mapping to 0. That inverse is XORed with its rotations by one to four bits and
// with 0x63.
const std::array<uint8_t, 256>& aes_sbox() {
    static const std::array<uint8_t, 256> box = [] {
        std::array<uint8_t, 256> s{};
        for (int x = 0; x < 256; ++x) {
            uint8_t inverse = 0;
            for (int y = 1; y < 256 && x != 0; ++y)
                if (gf_mul(uint8_t(x), uint8_t(y)) == 1) {
                    inverse = uint8_t(y);
                    break;
                }
            uint8_t b = inverse;
            s[x] = uint8_t(b ^ std::rotl(b, 1) ^ std::rotl(b, 2) ^ std::rotl(b, 3) ^ std::rotl(b, 4) ^ 0x63);
        }
        return s;
    }();
    return box;
}

// Encrypts 16 bytes in place, where byte 4*c + r is row r of column c. The first round key is
// added before the loop. Rounds 1 to 9 apply substitution, row shift, column mix and round key,
// while round 10 skips the column mix.
void aes_encrypt_portable(const Aes128Schedule& ks, uint8_t* state) {
    const auto& sbox = ks.sbox;
    for (int i = 0; i < 16; ++i) state[i] ^= ks.roundKeys[i];
    for (int round = 1; round <= 10; ++round) {
        uint8_t t[16];
        // SubBytes and ShiftRows: byte (row r, column c) comes from column c + r.
        for (int c = 0; c < 4; ++c)
            for (int r = 0; r < 4; ++r) t[4 * c + r] = sbox[state[4 * ((c + r) % 4) + r]];
        if (round != 10) {
            for (int c = 0; c < 4; ++c) {
                uint8_t* col = t + 4 * c;
                const uint8_t a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
                // Each column is multiplied by the fixed matrix whose rows are 2 3 1 1 rotated. a0
                // to a3 are copied first because the column is rewritten in place.
                col[0] = uint8_t(gf_mul(a0, 2) ^ gf_mul(a1, 3) ^ a2 ^ a3);
                col[1] = uint8_t(a0 ^ gf_mul(a1, 2) ^ gf_mul(a2, 3) ^ a3);
                col[2] = uint8_t(a0 ^ a1 ^ gf_mul(a2, 2) ^ gf_mul(a3, 3));
                col[3] = uint8_t(gf_mul(a0, 3) ^ a1 ^ a2 ^ gf_mul(a3, 2));
            }
        }
        // Round r adds bytes 16r to 16r + 15 of the 176-byte round-key array.
        for (int i = 0; i < 16; ++i) state[i] = uint8_t(t[i] ^ ks.roundKeys[16 * round + i]);
    }
}

#ifdef ORBELINE_HAVE_AESNI
// The CPU query runs once and is cached in a function-local static.
bool cpu_has_aesni() {
    static const bool has = __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse2");
    return has;
}

// CBC-MAC over whole blocks with AES-NI; the running value comes in and goes out in state.
__attribute__((target("aes,sse2"))) void cbc_mac_aesni(const Aes128Schedule& ks, uint8_t* state,
                                                        const uint8_t* blocks, size_t count) {
    // All 11 round keys are loaded into registers once and reused for every block. Unaligned loads
    // accept buffers at any alignment.
    __m128i k[11];
    for (int i = 0; i < 11; ++i) k[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ks.roundKeys.data() + 16 * i));
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    for (size_t b = 0; b < count; ++b) {
        x = _mm_xor_si128(x, _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * b)));
        x = _mm_xor_si128(x, k[0]);
        // aesenc performs rounds 1 to 9 including the column mix, and aesenclast performs round 10
        // without it, the same split as the portable loop.
        for (int r = 1; r < 10; ++r) x = _mm_aesenc_si128(x, k[r]);
        x = _mm_aesenclast_si128(x, k[10]);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), x);
}
#endif

// Each block is XORed into the running value and the result encrypted. A count of zero leaves
// state untouched.
void cbc_mac(const Aes128Schedule& ks, uint8_t* state, const uint8_t* blocks, size_t count) {
#ifdef ORBELINE_HAVE_AESNI
    if (cpu_has_aesni()) {
        cbc_mac_aesni(ks, state, blocks, count);
        return;
    }
#endif
    for (size_t b = 0; b < count; ++b) {
        for (int i = 0; i < 16; ++i) state[i] ^= blocks[16 * b + i];
        aes_encrypt_portable(ks, state);
    }
}

// Shifts the 16 bytes left by one bit as a single number, each byte taking its low bit from the
// next byte's top bit. If the bit shifted out of byte 0 was set, 0x87 is XORed into the last byte.
// So 00..01 becomes 00..02, and 80 00..00 becomes 00..87.
Key16 cmac_subkey(const Key16& in) {
    Key16 out{};
    for (int i = 0; i < 16; ++i) out[i] = uint8_t(in[i] << 1 | (i < 15 ? in[i + 1] >> 7 : 0));
    if (in[0] & 0x80) out[15] ^= 0x87;
    return out;
}

}  // namespace

// Copies the S-box into the schedule so that encryption needs no other table, then builds 44
// four-byte words. The first four words are the key. Each later word is the word 16 bytes back
// XORed with the previous word; at the start of each 16-byte group, that previous word is first
// rotated, substituted, and has rcon added to its first byte.
Aes128Schedule aes128_expand_key(std::span<const uint8_t, 16> key) {
    Aes128Schedule ks;
    ks.sbox = aes_sbox();
    std::memcpy(ks.roundKeys.data(), key.data(), 16);
    uint8_t rcon = 1;
    for (int i = 16; i < 176; i += 4) {
        uint8_t t[4] = {ks.roundKeys[i - 4], ks.roundKeys[i - 3], ks.roundKeys[i - 2], ks.roundKeys[i - 1]};
        if (i % 16 == 0) {
            const uint8_t first = t[0];
            t[0] = uint8_t(ks.sbox[t[1]] ^ rcon);
            t[1] = ks.sbox[t[2]];
            t[2] = ks.sbox[t[3]];
            t[3] = ks.sbox[first];
            // rcon doubles in the field once per group, giving 1, 2, 4 up to 0x80 and then 0x1b
            // and 0x36 for the ten groups.
            rcon = gf_mul(rcon, 2);
        }
        for (int j = 0; j < 4; ++j) ks.roundKeys[i + j] = uint8_t(ks.roundKeys[i - 16 + j] ^ t[j]);
    }
    return ks;
}

// Encrypts in place with the portable rounds only; AES-NI is used just inside CMAC's CBC-MAC.
void aes128_encrypt_block(const Aes128Schedule& schedule, std::span<uint8_t, 16> block) {
    aes_encrypt_portable(schedule, block.data());
}

Digest16 aes_cmac(const Aes128Schedule& schedule, ByteView data) {
    // L is the encryption of an all-zero block, and K1 and K2 come from doubling it once and then
    // twice.
    Key16 l{};
    aes_encrypt_portable(schedule, l.data());
    const Key16 k1 = cmac_subkey(l);
    const Key16 k2 = cmac_subkey(k1);

    // Every block but the last goes through plain CBC-MAC; the last is mixed with K1 or K2.
    const size_t fullBlocks = data.empty() ? 0 : (data.size() - 1) / 16;
    Digest16 state{};
    // The running value starts at zero. An empty message passes a count of zero, so no data bytes
    // are read.
    cbc_mac(schedule, state.data(), data.data(), fullBlocks);
    Key16 last{};
    // tail is between 1 and 16 for any non-empty message. 32 bytes give fullBlocks 1 and tail 16,
    // 33 bytes give 2 and 1, and an empty message gives 0 and 0.
    const size_t tail = data.size() - fullBlocks * 16;
    if (tail > 0) std::memcpy(last.data(), data.data() + fullBlocks * 16, tail);
    // Only a complete last block takes K1. A short or empty one gets the 0x80 marker right after
    // its bytes, with the rest already zero, and takes K2; with tail 0 the marker lands in byte 0.
    if (tail == 16) {
        for (int i = 0; i < 16; ++i) last[i] ^= k1[i];
    } else {
        last[tail] = 0x80;
        for (int i = 0; i < 16; ++i) last[i] ^= k2[i];
    }
    cbc_mac(schedule, state.data(), last.data(), 1);
    return state;
}

// ---- RC4 ----

Bytes rc4(ByteView key, ByteView data) {
    // The output starts as a copy of data and is XORed in place. An empty key returns the data
    // unchanged, which also keeps the key index below from taking a modulus by zero.
    Bytes out(data.begin(), data.end());
    if (key.empty()) return out;
    std::array<uint8_t, 256> s{};
    for (int i = 0; i < 256; ++i) s[i] = uint8_t(i);
    uint8_t j = 0;
    // The key is cycled over 256 swaps: a 5-byte key uses its first byte 52 times and each other
    // byte 51 times.
    for (int i = 0; i < 256; ++i) {
        j = uint8_t(j + s[i] + key[i % key.size()]);
        std::swap(s[i], s[j]);
    }
    uint8_t i = 0;
    j = 0;
    // uint8_t arithmetic wraps i and j modulo 256. Each output byte takes one keystream byte, so
    // encryption and decryption are the same call.
    for (auto& byte : out) {
        i = uint8_t(i + 1);
        j = uint8_t(j + s[i]);
        std::swap(s[i], s[j]);
        byte ^= s[uint8_t(s[i] + s[j])];
    }
    return out;
}

// Sizes that differ return at once. Equal-sized inputs are ORed together over every byte instead
// of stopping at the first mismatch, so the loop's time depends only on the length.
bool equal_secret(ByteView a, ByteView b) {
    if (a.size() != b.size()) return false;
    uint8_t diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= uint8_t(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace crypto
