// AES-128 (FIPS-197): key expansion, a table-driven software path and a path for the
// processor's AES instructions; both give identical results.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "adaptive/cenc.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ORBELINE_AES_NI 1
#endif

namespace aes {
namespace {

struct Tables {
    uint8_t sbox[256];
    uint8_t inv[256];
    uint32_t te[4][256];
    uint32_t td[4][256];
};

uint8_t xtime(uint8_t x) { return uint8_t((x << 1) ^ ((x & 0x80) ? 0x1B : 0)); }

uint8_t mul(uint8_t a, uint8_t b) {
    uint8_t r = 0;
    while (b) {
        if (b & 1) r ^= a;
        a = xtime(a);
        b >>= 1;
    }
    return r;
}

uint32_t rotr8(uint32_t x) { return (x >> 8) | (x << 24); }

// Built once, on first use, by whichever thread arrives first; read-only afterwards.
const Tables& tables() {
    static const Tables t = [] {
        Tables b{};
        // The S-box from the multiplicative inverse and the affine map.
        uint8_t p = 1, q = 1;
        do {
            p = uint8_t(p ^ (p << 1) ^ ((p & 0x80) ? 0x1B : 0));
            q ^= uint8_t(q << 1);
            q ^= uint8_t(q << 2);
            q ^= uint8_t(q << 4);
            if (q & 0x80) q ^= 0x09;
            const uint8_t x = uint8_t(q ^ ((q << 1) | (q >> 7)) ^ ((q << 2) | (q >> 6)) ^ ((q << 3) | (q >> 5)) ^
                                      ((q << 4) | (q >> 4)));
            b.sbox[p] = uint8_t(x ^ 0x63);
        } while (p != 1);
        b.sbox[0] = 0x63;
        for (int i = 0; i < 256; ++i) b.inv[b.sbox[i]] = uint8_t(i);
        for (int i = 0; i < 256; ++i) {
            const uint8_t s = b.sbox[i];
            const uint32_t e = (uint32_t(mul(s, 2)) << 24) | (uint32_t(s) << 16) | (uint32_t(s) << 8) | mul(s, 3);
            const uint8_t v = b.inv[i];
            const uint32_t d = (uint32_t(mul(v, 14)) << 24) | (uint32_t(mul(v, 9)) << 16) | (uint32_t(mul(v, 13)) << 8) |
                               mul(v, 11);
            for (int k = 0; k < 4; ++k) {
                b.te[k][i] = k == 0 ? e : rotr8(b.te[k - 1][i]);
                b.td[k][i] = k == 0 ? d : rotr8(b.td[k - 1][i]);
            }
        }
        return b;
    }();
    return t;
}

uint32_t load_be(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }
void store_be(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

void inv_mix_columns(Block& b) {
    for (int c = 0; c < 4; ++c) {
        uint8_t* col = &b[size_t(c) * 4];
        const uint8_t a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
        col[0] = uint8_t(mul(a0, 14) ^ mul(a1, 11) ^ mul(a2, 13) ^ mul(a3, 9));
        col[1] = uint8_t(mul(a0, 9) ^ mul(a1, 14) ^ mul(a2, 11) ^ mul(a3, 13));
        col[2] = uint8_t(mul(a0, 13) ^ mul(a1, 9) ^ mul(a2, 14) ^ mul(a3, 11));
        col[3] = uint8_t(mul(a0, 11) ^ mul(a1, 13) ^ mul(a2, 9) ^ mul(a3, 14));
    }
}

#ifdef ORBELINE_AES_NI
__attribute__((target("aes,sse2"))) void encrypt_hw(const Key128& key, uint8_t* block) {
    __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
    s = _mm_xor_si128(s, _mm_loadu_si128(reinterpret_cast<const __m128i*>(key.encrypt_keys[0].data())));
    for (int r = 1; r < 10; ++r) s = _mm_aesenc_si128(s, _mm_loadu_si128(reinterpret_cast<const __m128i*>(key.encrypt_keys[size_t(r)].data())));
    s = _mm_aesenclast_si128(s, _mm_loadu_si128(reinterpret_cast<const __m128i*>(key.encrypt_keys[10].data())));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(block), s);
}

__attribute__((target("aes,sse2"))) void decrypt_hw(const Key128& key, uint8_t* block) {
    __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
    s = _mm_xor_si128(s, _mm_loadu_si128(reinterpret_cast<const __m128i*>(key.decrypt_keys[0].data())));
    for (int r = 1; r < 10; ++r) s = _mm_aesdec_si128(s, _mm_loadu_si128(reinterpret_cast<const __m128i*>(key.decrypt_keys[size_t(r)].data())));
    s = _mm_aesdeclast_si128(s, _mm_loadu_si128(reinterpret_cast<const __m128i*>(key.decrypt_keys[10].data())));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(block), s);
}

// Four blocks at a time keep the AES unit's pipeline busy.
__attribute__((target("aes,sse2"))) void encrypt4_hw(const Key128& key, uint8_t* blocks) {
    __m128i* b = reinterpret_cast<__m128i*>(blocks);
    __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key.encrypt_keys[0].data()));
    __m128i s0 = _mm_xor_si128(_mm_loadu_si128(b), k), s1 = _mm_xor_si128(_mm_loadu_si128(b + 1), k);
    __m128i s2 = _mm_xor_si128(_mm_loadu_si128(b + 2), k), s3 = _mm_xor_si128(_mm_loadu_si128(b + 3), k);
    for (int r = 1; r < 10; ++r) {
        k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key.encrypt_keys[size_t(r)].data()));
        s0 = _mm_aesenc_si128(s0, k);
        s1 = _mm_aesenc_si128(s1, k);
        s2 = _mm_aesenc_si128(s2, k);
        s3 = _mm_aesenc_si128(s3, k);
    }
    k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key.encrypt_keys[10].data()));
    _mm_storeu_si128(b, _mm_aesenclast_si128(s0, k));
    _mm_storeu_si128(b + 1, _mm_aesenclast_si128(s1, k));
    _mm_storeu_si128(b + 2, _mm_aesenclast_si128(s2, k));
    _mm_storeu_si128(b + 3, _mm_aesenclast_si128(s3, k));
}

__attribute__((target("aes,sse2"))) void decrypt4_hw(const Key128& key, uint8_t* blocks) {
    __m128i* b = reinterpret_cast<__m128i*>(blocks);
    __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key.decrypt_keys[0].data()));
    __m128i s0 = _mm_xor_si128(_mm_loadu_si128(b), k), s1 = _mm_xor_si128(_mm_loadu_si128(b + 1), k);
    __m128i s2 = _mm_xor_si128(_mm_loadu_si128(b + 2), k), s3 = _mm_xor_si128(_mm_loadu_si128(b + 3), k);
    for (int r = 1; r < 10; ++r) {
        k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key.decrypt_keys[size_t(r)].data()));
        s0 = _mm_aesdec_si128(s0, k);
        s1 = _mm_aesdec_si128(s1, k);
        s2 = _mm_aesdec_si128(s2, k);
        s3 = _mm_aesdec_si128(s3, k);
    }
    k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key.decrypt_keys[10].data()));
    _mm_storeu_si128(b, _mm_aesdeclast_si128(s0, k));
    _mm_storeu_si128(b + 1, _mm_aesdeclast_si128(s1, k));
    _mm_storeu_si128(b + 2, _mm_aesdeclast_si128(s2, k));
    _mm_storeu_si128(b + 3, _mm_aesdeclast_si128(s3, k));
}
// Bulk paths with the round keys held in registers and eight blocks in flight.
__attribute__((target("aes,sse2"))) void ctr_blocks_hw(const Key128& key, Block& counter, uint8_t* data, size_t blocks) {
    __m128i k[11];
    for (size_t r = 0; r < 11; ++r) k[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key.encrypt_keys[r].data()));
    uint64_t high, low;
    std::memcpy(&high, counter.data(), 8);
    std::memcpy(&low, counter.data() + 8, 8);
    low = __builtin_bswap64(low);
    alignas(16) uint8_t counters[8][16];
    while (blocks > 0) {
        const size_t n = blocks < 8 ? blocks : 8;
        __m128i s[8];
        for (size_t i = 0; i < n; ++i) {
            const uint64_t be = __builtin_bswap64(low++);
            std::memcpy(counters[i], &high, 8);
            std::memcpy(counters[i] + 8, &be, 8);
            s[i] = _mm_xor_si128(_mm_load_si128(reinterpret_cast<const __m128i*>(counters[i])), k[0]);
        }
        for (size_t r = 1; r < 10; ++r)
            for (size_t i = 0; i < n; ++i) s[i] = _mm_aesenc_si128(s[i], k[r]);
        for (size_t i = 0; i < n; ++i) {
            __m128i* at = reinterpret_cast<__m128i*>(data + 16 * i);
            _mm_storeu_si128(at, _mm_xor_si128(_mm_loadu_si128(at), _mm_aesenclast_si128(s[i], k[10])));
        }
        data += 16 * n;
        blocks -= n;
    }
    const uint64_t be = __builtin_bswap64(low);
    std::memcpy(counter.data() + 8, &be, 8);
}

__attribute__((target("aes,sse2"))) void cbc_blocks_hw(const Key128& key, Block& chain, uint8_t* data, size_t blocks) {
    __m128i k[11];
    for (size_t r = 0; r < 11; ++r) k[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key.decrypt_keys[r].data()));
    __m128i previous = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chain.data()));
    while (blocks > 0) {
        const size_t n = blocks < 8 ? blocks : 8;
        __m128i c[8], s[8];
        for (size_t i = 0; i < n; ++i) {
            c[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i));
            s[i] = _mm_xor_si128(c[i], k[0]);
        }
        for (size_t r = 1; r < 10; ++r)
            for (size_t i = 0; i < n; ++i) s[i] = _mm_aesdec_si128(s[i], k[r]);
        for (size_t i = 0; i < n; ++i) {
            const __m128i plain = _mm_xor_si128(_mm_aesdeclast_si128(s[i], k[10]), i == 0 ? previous : c[i - 1]);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(data + 16 * i), plain);
        }
        previous = c[n - 1];
        data += 16 * n;
        blocks -= n;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(chain.data()), previous);
}
#endif

}  // namespace

bool hardware_available() {
#ifdef ORBELINE_AES_NI
    static const bool present = __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse2");
    return present;
#else
    return false;
#endif
}

Key128 expand_key(std::span<const uint8_t, 16> key) {
    const Tables& t = tables();
    Key128 k;
    k.hardware = hardware_available();
    uint8_t words[176];
    std::memcpy(words, key.data(), 16);
    uint8_t rcon = 1;
    for (int i = 4; i < 44; ++i) {
        uint8_t temp[4];
        std::memcpy(temp, &words[(i - 1) * 4], 4);
        if (i % 4 == 0) {
            const uint8_t first = temp[0];
            temp[0] = uint8_t(t.sbox[temp[1]] ^ rcon);
            temp[1] = t.sbox[temp[2]];
            temp[2] = t.sbox[temp[3]];
            temp[3] = t.sbox[first];
            rcon = xtime(rcon);
        }
        for (int j = 0; j < 4; ++j) words[i * 4 + j] = uint8_t(words[(i - 4) * 4 + j] ^ temp[j]);
    }
    for (size_t r = 0; r < 11; ++r) std::memcpy(k.encrypt_keys[r].data(), &words[r * 16], 16);
    k.decrypt_keys[0] = k.encrypt_keys[10];
    for (size_t r = 1; r < 10; ++r) {
        k.decrypt_keys[r] = k.encrypt_keys[10 - r];
        inv_mix_columns(k.decrypt_keys[r]);
    }
    k.decrypt_keys[10] = k.encrypt_keys[0];
    return k;
}

void encrypt_block_sw(const Key128& key, uint8_t* block) {
    const Tables& t = tables();
    uint32_t s[4], n[4];
    for (int i = 0; i < 4; ++i) s[i] = load_be(block + 4 * i) ^ load_be(key.encrypt_keys[0].data() + 4 * i);
    for (size_t r = 1; r < 10; ++r) {
        const uint8_t* rk = key.encrypt_keys[r].data();
        for (int i = 0; i < 4; ++i) {
            n[i] = t.te[0][s[i] >> 24] ^ t.te[1][(s[(i + 1) & 3] >> 16) & 0xFF] ^ t.te[2][(s[(i + 2) & 3] >> 8) & 0xFF] ^
                   t.te[3][s[(i + 3) & 3] & 0xFF] ^ load_be(rk + 4 * i);
        }
        std::memcpy(s, n, sizeof s);
    }
    const uint8_t* rk = key.encrypt_keys[10].data();
    for (int i = 0; i < 4; ++i) {
        const uint32_t v = (uint32_t(t.sbox[s[i] >> 24]) << 24) | (uint32_t(t.sbox[(s[(i + 1) & 3] >> 16) & 0xFF]) << 16) |
                           (uint32_t(t.sbox[(s[(i + 2) & 3] >> 8) & 0xFF]) << 8) | t.sbox[s[(i + 3) & 3] & 0xFF];
        store_be(block + 4 * i, v ^ load_be(rk + 4 * i));
    }
}

void decrypt_block_sw(const Key128& key, uint8_t* block) {
    const Tables& t = tables();
    uint32_t s[4], n[4];
    for (int i = 0; i < 4; ++i) s[i] = load_be(block + 4 * i) ^ load_be(key.decrypt_keys[0].data() + 4 * i);
    for (size_t r = 1; r < 10; ++r) {
        const uint8_t* rk = key.decrypt_keys[r].data();
        for (int i = 0; i < 4; ++i) {
            n[i] = t.td[0][s[i] >> 24] ^ t.td[1][(s[(i + 3) & 3] >> 16) & 0xFF] ^ t.td[2][(s[(i + 2) & 3] >> 8) & 0xFF] ^
                   t.td[3][s[(i + 1) & 3] & 0xFF] ^ load_be(rk + 4 * i);
        }
        std::memcpy(s, n, sizeof s);
    }
    const uint8_t* rk = key.decrypt_keys[10].data();
    for (int i = 0; i < 4; ++i) {
        const uint32_t v = (uint32_t(t.inv[s[i] >> 24]) << 24) | (uint32_t(t.inv[(s[(i + 3) & 3] >> 16) & 0xFF]) << 16) |
                           (uint32_t(t.inv[(s[(i + 2) & 3] >> 8) & 0xFF]) << 8) | t.inv[s[(i + 1) & 3] & 0xFF];
        store_be(block + 4 * i, v ^ load_be(rk + 4 * i));
    }
}

void encrypt_block(const Key128& key, uint8_t* block) {
#ifdef ORBELINE_AES_NI
    if (key.hardware) return encrypt_hw(key, block);
#endif
    encrypt_block_sw(key, block);
}

void decrypt_block(const Key128& key, uint8_t* block) {
#ifdef ORBELINE_AES_NI
    if (key.hardware) return decrypt_hw(key, block);
#endif
    decrypt_block_sw(key, block);
}

void ctr_next_block(CtrStream& stream) {
    stream.block = stream.counter;
    encrypt_block(*stream.key, stream.block.data());
    for (size_t i = 16; i-- > 8;) {
        if (++stream.counter[i] != 0) break;
    }
    stream.used = 0;
}

void encrypt_blocks(const Key128& key, uint8_t* blocks, size_t count) {
#ifdef ORBELINE_AES_NI
    if (key.hardware) {
        for (; count >= 4; count -= 4, blocks += 64) encrypt4_hw(key, blocks);
    }
#endif
    for (; count > 0; --count, blocks += 16) encrypt_block(key, blocks);
}

void decrypt_blocks(const Key128& key, uint8_t* blocks, size_t count) {
#ifdef ORBELINE_AES_NI
    if (key.hardware) {
        for (; count >= 4; count -= 4, blocks += 64) decrypt4_hw(key, blocks);
    }
#endif
    for (; count > 0; --count, blocks += 16) decrypt_block(key, blocks);
}

void ctr_xor(CtrStream& stream, uint8_t* data, size_t length) {
    while (length > 0 && stream.used < 16) {
        *data++ ^= stream.block[stream.used++];
        --length;
    }
#ifdef ORBELINE_AES_NI
    if (stream.key->hardware && length >= 16) {
        const size_t blocks = length / 16;
        ctr_blocks_hw(*stream.key, stream.counter, data, blocks);
        data += blocks * 16;
        length -= blocks * 16;
    }
#endif
    // Whole blocks: a batch of counters is encrypted at once, then XORed in.
    uint8_t pad[256];
    while (length >= 16) {
        const size_t count = std::min<size_t>(length / 16, sizeof pad / 16);
        for (size_t i = 0; i < count; ++i) {
            std::memcpy(pad + 16 * i, stream.counter.data(), 16);
            for (size_t b = 16; b-- > 8;) {
                if (++stream.counter[b] != 0) break;
            }
        }
        encrypt_blocks(*stream.key, pad, count);
        for (size_t i = 0; i < count * 16; ++i) data[i] ^= pad[i];
        data += count * 16;
        length -= count * 16;
    }
    if (length > 0) {
        ctr_next_block(stream);
        while (length > 0) {
            *data++ ^= stream.block[stream.used++];
            --length;
        }
    }
}

void cbc_decrypt(const Key128& key, Block& chain, uint8_t* data, size_t blocks) {
#ifdef ORBELINE_AES_NI
    if (key.hardware) return cbc_blocks_hw(key, chain, data, blocks);
#endif
    uint8_t saved[256];
    while (blocks > 0) {
        const size_t count = std::min<size_t>(blocks, sizeof saved / 16);
        std::memcpy(saved, data, count * 16);
        decrypt_blocks(key, data, count);
        for (size_t i = 0; i < 16; ++i) data[i] ^= chain[i];
        for (size_t i = 16; i < count * 16; ++i) data[i] ^= saved[i - 16];
        std::memcpy(chain.data(), saved + (count - 1) * 16, 16);
        data += count * 16;
        blocks -= count;
    }
}

}  // namespace aes
