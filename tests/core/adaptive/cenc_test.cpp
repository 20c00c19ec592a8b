/*
 * Checks the AES-128 block functions, then the decryption of protected samples and the setup of a
 * protection record from a track-encryption payload and a list of key pairs. The software block
 * path and the default path must both reproduce the FIPS-197 vector, and batched calls must match
 * single-block calls. cenc::decrypt_sample decrypts a sample in place, given the record, an IV and
 * a list of clear/protected byte ranges. It is tried in counter mode, across ranges and at counter
 * wrap, and in pattern mode. mp4::setup_protection picks the key whose ID matches and reports a
 * message when no key can be used.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "adaptive/cenc.h"

namespace {

// Consecutive byte values starting at first; bytes16(0) is 0 through 15.
std::array<uint8_t, 16> bytes16(uint8_t first) {
    std::array<uint8_t, 16> b{};
    std::iota(b.begin(), b.end(), first);
    return b;
}

TEST(Aes, Fips197VectorOnBothPaths) {
    const auto key = aes::expand_key(bytes16(0));
    const uint8_t plain[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    const uint8_t cipher[16] = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30, 0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};
    uint8_t block[16];
    std::copy(plain, plain + 16, block);
    aes::encrypt_block_sw(key, block);
    EXPECT_TRUE(std::equal(block, block + 16, cipher));
    aes::decrypt_block_sw(key, block);
    EXPECT_TRUE(std::equal(block, block + 16, plain));
    std::copy(plain, plain + 16, block);
    aes::encrypt_block(key, block);
    EXPECT_TRUE(std::equal(block, block + 16, cipher));
    aes::decrypt_block(key, block);
    EXPECT_TRUE(std::equal(block, block + 16, plain));
    // Batches of blocks give what single blocks give.
    std::vector<uint8_t> many(16 * 9);
    std::iota(many.begin(), many.end(), 3);
    std::vector<uint8_t> single = many;
    // Nine blocks in one call must equal nine single software calls, both encrypting and
    // decrypting.
    aes::encrypt_blocks(key, many.data(), 9);
    for (size_t i = 0; i < 9; ++i) aes::encrypt_block_sw(key, single.data() + 16 * i);
    EXPECT_EQ(many, single);
    aes::decrypt_blocks(key, many.data(), 9);
    for (size_t i = 0; i < 9; ++i) aes::decrypt_block_sw(key, single.data() + 16 * i);
    EXPECT_EQ(many, single);
}

// Scheme 1 with crypt and skip counts is what the cbcs tests use, and scheme 0 is used for counter
// mode; the key is fixed and marked as held in software.
mp4::Protection protection(uint8_t scheme, uint8_t crypt, uint8_t skip) {
    mp4::Protection p;
    p.scheme = scheme;
    p.crypt_blocks = crypt;
    p.skip_blocks = skip;
    p.key = aes::expand_key(bytes16(7));
    p.key_state = mp4::KeyState::Software;
    return p;
}

TEST(Cenc, CounterKeystreamContinuesAcrossRanges) {
    const mp4::Protection p = protection(0, 0, 0);
    aes::Block iv{};
    for (size_t i = 0; i < 8; ++i) iv[i] = uint8_t(0xA0 + i);
    std::vector<uint8_t> sample(5 + 20 + 3 + 12, 0);
    // Each range is {clear bytes, protected bytes}. The sample is all zeros, so every decrypted
    // byte equals the keystream.
    const mp4::Subsample ranges[] = {{5, 20}, {3, 12}};
    ASSERT_TRUE(cenc::decrypt_sample(p, sample, iv, ranges));
    // Keystream: the counter blocks iv, iv+1; bytes 0..19 cover the first range, 20..31 the second.
    std::vector<uint8_t> stream(32);
    aes::Block counter = iv;
    for (size_t b = 0; b < 2; ++b) {
        aes::Block block = counter;
        aes::encrypt_block_sw(p.key, block.data());
        std::copy(block.begin(), block.end(), stream.begin() + std::ptrdiff_t(16 * b));
        // Only the last byte is stepped; it starts at zero here, so no carry is needed for two
        // blocks.
        counter[15]++;
    }
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(sample[i], 0);
    for (size_t i = 0; i < 20; ++i) EXPECT_EQ(sample[5 + i], stream[i]);
    // The second range picks up at keystream byte 20 rather than restarting, so the counter state
    // carries across ranges.
    for (size_t i = 0; i < 12; ++i) EXPECT_EQ(sample[28 + i], stream[20 + i]);
}

TEST(Cenc, CounterWrapsInItsLowHalfOnly) {
    aes::Key128 key = aes::expand_key(bytes16(1));
    aes::CtrStream stream;
    stream.key = &key;
    stream.counter.fill(0xFF);
    // An all-0xFF counter steps its low eight bytes to zero and leaves the high eight untouched,
    // so the carry never leaves the low half.
    aes::ctr_next_block(stream);
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(stream.counter[i], 0xFF);
    for (size_t i = 8; i < 16; ++i) EXPECT_EQ(stream.counter[i], 0x00);
}

TEST(Cenc, CbcsPatternDecryptsEveryTenthBlockChained) {
    // With one encrypted block then nine clear ones, 25 blocks have blocks 0, 10 and 20 encrypted,
    // each chained to the previous ciphertext. No ranges means the whole sample is protected.
    const mp4::Protection p = protection(1, 1, 9);
    aes::Block iv = bytes16(0x40);
    std::vector<uint8_t> clear(25 * 16);
    std::iota(clear.begin(), clear.end(), 0);
    std::vector<uint8_t> sample = clear;
    // Encrypt blocks 0, 10 and 20 as a CBC chain.
    aes::Block chain = iv;
    for (size_t b : {0u, 10u, 20u}) {
        uint8_t* block = sample.data() + 16 * b;
        for (size_t i = 0; i < 16; ++i) block[i] ^= chain[i];
        aes::encrypt_block_sw(p.key, block);
        std::copy(block, block + 16, chain.begin());
    }
    ASSERT_TRUE(cenc::decrypt_sample(p, sample, iv, {}));
    EXPECT_EQ(sample, clear);
}

TEST(Cenc, CbcsWithoutPatternLeavesThePartialTailClearAndResetsPerRange) {
    const mp4::Protection p = protection(1, 0, 0);
    aes::Block iv = bytes16(0x10);
    std::vector<uint8_t> clear(2 + 20 + 1 + 16);
    std::iota(clear.begin(), clear.end(), 9);
    std::vector<uint8_t> sample = clear;
    // Each range's first block is chained from the same IV, so the chain restarts per range. The
    // first range's 20 protected bytes leave a 4-byte tail in the clear.
    for (size_t start : {size_t(2), size_t(23)}) {
        uint8_t* block = sample.data() + start;
        for (size_t i = 0; i < 16; ++i) block[i] ^= iv[i];
        aes::encrypt_block_sw(p.key, block);
    }
    const mp4::Subsample ranges[] = {{2, 20}, {1, 16}};
    ASSERT_TRUE(cenc::decrypt_sample(p, sample, iv, ranges));
    EXPECT_EQ(sample, clear);
}

TEST(Cenc, OverrunningSubsamplesMakeTheSampleUnusable) {
    const mp4::Protection p = protection(0, 0, 0);
    std::vector<uint8_t> sample(10);
    // 5 clear + 6 protected bytes is 11, beyond the 10-byte sample, so decryption reports failure.
    const mp4::Subsample ranges[] = {{5, 6}};
    EXPECT_FALSE(cenc::decrypt_sample(p, sample, aes::Block{}, ranges));
}

std::vector<uint8_t> tenc(uint8_t version, uint8_t pattern, uint8_t ivSize, uint8_t kidByte) {
    // Version goes at byte 0, the pattern byte at 5, byte 6 is set to 1, the IV size at 7, and the
    // key ID fills bytes 8 to 23 with kidByte. An IV size of 0 appends a 16-byte constant IV
    // (0..15).
    std::vector<uint8_t> t(24, 0);
    t[0] = version;
    t[5] = pattern;
    t[6] = 1;
    t[7] = ivSize;
    std::fill(t.begin() + 8, t.end(), kidByte);
    if (ivSize == 0) {
        t.push_back(16);
        for (int i = 0; i < 16; ++i) t.push_back(uint8_t(i));
    }
    return t;
}

TEST(Cenc, KeyChoice) {
    mp4::KeyPair a{}, b{};
    a.first.fill(0xAA);
    a.second = bytes16(1);
    b.first.fill(0xBB);
    b.second = bytes16(2);
    const auto t = tenc(0, 0, 8, 0xBB);
    // A lone key is used even though its ID doesn't match, and no message is given.
    auto one = mp4::setup_protection("cenc", std::span<const uint8_t>(t), {a});
    ASSERT_TRUE(one.record);
    EXPECT_NE(one.record->key_state, mp4::KeyState::NoKey);
    EXPECT_TRUE(one.message.empty());
    auto two = mp4::setup_protection("cenc", std::span<const uint8_t>(t), {a, b});
    ASSERT_TRUE(two.record);
    // Among several keys, the one whose ID matches the payload (b) is expanded into the record.
    EXPECT_EQ(two.record->key.encrypt_keys[0], aes::expand_key(b.second).encrypt_keys[0]);
    const auto other = tenc(0, 0, 8, 0xCC);
    // No match among several keys still returns a record, marked NoKey, with a message.
    auto none = mp4::setup_protection("cenc", std::span<const uint8_t>(other), {a, b});
    EXPECT_EQ(none.message, "列表里的密钥和流对不上");
    EXPECT_EQ(none.record->key_state, mp4::KeyState::NoKey);
    EXPECT_EQ(mp4::setup_protection("cenc", std::span<const uint8_t>(t), {}).message, "加密的流，列表里没有密钥");
    EXPECT_EQ(mp4::setup_protection("cens", std::span<const uint8_t>(t), {a}).message, "不支持的加密方式（只支持 cenc / cbcs）");
    EXPECT_EQ(mp4::setup_protection("cenc", std::nullopt, {a}).message, "加密信息不全");
    // Pattern byte 0x19 yields crypt 1 and skip 9, and IV size 0 makes the record carry the
    // 16-byte constant IV.
    const auto cbcs = tenc(1, 0x19, 0, 0xAA);
    auto patterned = mp4::setup_protection("cbcs", std::span<const uint8_t>(cbcs), {a});
    ASSERT_TRUE(patterned.record);
    EXPECT_EQ(patterned.record->crypt_blocks, 1);
    EXPECT_EQ(patterned.record->skip_blocks, 9);
    EXPECT_EQ(patterned.record->constant_iv.size(), 16u);
}

}  // namespace
