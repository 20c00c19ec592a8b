// The core's digests and ciphers against their published test vectors, then against
// OpenSSL on random inputs (OpenSSL's legacy provider carries MD4 and RC4).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <random>
#include <string>
#include <string_view>

#include "base/crypto.h"

namespace {

// Views the string's own bytes without copying, so the result is only usable while that string
// lives.
crypto::ByteView bytes_of(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Writes two lowercase hex digits per byte, high nibble first: 0xab becomes "ab". Expected digests
// below are compared as these strings, so a mismatch prints readably.
std::string hex(crypto::ByteView bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Decodes pairs of hex digits. The loop needs i + 1 < size, so an odd trailing digit is dropped.
// nibble folds letters to lowercase with | 0x20 and does no checking, so only hex digits give
// meaningful bytes.
crypto::Bytes unhex(std::string_view text) {
    crypto::Bytes out;
    auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(uint8_t(nibble(text[i]) << 4 | nibble(text[i + 1])));
    return out;
}

// Starts from a zeroed key, so fewer than 32 hex digits leave the trailing bytes zero. Callers
// here always pass exactly 32 digits.
crypto::Key16 key16(std::string_view hexText) {
    crypto::Key16 key{};
    const crypto::Bytes b = unhex(hexText);
    std::copy(b.begin(), b.end(), key.begin());
    return key;
}

// Both inputs are longer than 55 bytes (80 and 62), so the padding and 8-byte length cannot share
// their last data block and spill into one more block.
const std::string kDigits80 = "12345678901234567890123456789012345678901234567890123456789012345678901234567890";
const std::string kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

TEST(SmbDigests, Md4MatchesRfc1320) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
        {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
        {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
        {"message digest", "d9130a8164549fe818874806e1c7014b"},
        {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
        {kAlnum, "043f8582f241db351ce627e153e7f0e4"},
        {kDigits80, "e33b4ddc9c38f2199c3e7b164fcc0536"},
    };
    // Each case is streamed into the failure message, so a failing vector names its input.
    for (const auto& [in, out] : cases) EXPECT_EQ(hex(crypto::md4(bytes_of(in))), out) << in;
}

TEST(SmbDigests, Md5MatchesRfc1321) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {kAlnum, "d174ab98d277d9f5a5611c2c9f419d9f"},
        {kDigits80, "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(hex(crypto::md5(bytes_of(in))), out) << in;
        // The array-returning and vector-returning forms must agree on every vector.
        EXPECT_EQ(hex(crypto::md5_vec(bytes_of(in))), out) << in;
    }
}

TEST(SmbDigests, Sha256MatchesFips180) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(hex(crypto::sha256(bytes_of(in))), out) << in;
        EXPECT_EQ(hex(crypto::sha256_vec(bytes_of(in))), out) << in;
    }
    // One million bytes is 15625 full 64-byte blocks followed by a block holding only padding.
    EXPECT_EQ(hex(crypto::sha256(std::vector<uint8_t>(1000000, 'a'))),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// For "abc" the 0x80 marker lands at index 3 and the bit length 3 × 8 = 24 fills the last 8 bytes.
// Little-endian puts 24 at index 56, big-endian at index 63. A 56-byte input needs 56 + 1 + 8 = 65
// bytes, so it pads to two blocks (128).
TEST(SmbDigests, PaddingAndWordLoading) {
    const crypto::Bytes little = crypto::md_pad(bytes_of("abc"), false);
    ASSERT_EQ(little.size(), 64u);
    EXPECT_EQ(little[3], 0x80);
    EXPECT_EQ(little[56], 24);
    EXPECT_EQ(little[63], 0);
    const crypto::Bytes big = crypto::md_pad(bytes_of("abc"), true);
    EXPECT_EQ(big[63], 24);
    EXPECT_EQ(crypto::md_pad(crypto::Bytes(56, 1), false).size(), 128u);
    // Words are loaded little-endian: bytes 'a', 'b', 'c', 0x80 give 0x80636261, and bytes 56..59
    // give word 14 = 24.
    const auto words = crypto::md_load_block(std::span<const uint8_t, 64>(little.data(), 64));
    EXPECT_EQ(words[0], 0x80636261u);
    EXPECT_EQ(words[14], 24u);
}

TEST(SmbMacs, HmacMatchesRfc2202And4231WithSixteenByteKeys) {
    // "Jefe" padded with zeros is the same HMAC key as "Jefe".
    const crypto::Key16 jefe = {'J', 'e', 'f', 'e'};
    const auto what = bytes_of("what do ya want for nothing?");
    EXPECT_EQ(hex(crypto::hmac_md5(jefe, what)), "750c783e6ab0b503eaa86e310a5db738");
    EXPECT_EQ(hex(crypto::hmac_sha256(jefe, what)), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // The generic hmac, given sha256_vec as its digest, must equal the dedicated hmac_sha256.
    EXPECT_EQ(hex(crypto::hmac(crypto::sha256_vec, jefe, what)),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");

    // Every key here is a full sixteen bytes of one value, so these vectors are used exactly as
    // published for MD5.
    crypto::Key16 k0b;
    k0b.fill(0x0b);
    EXPECT_EQ(hex(crypto::hmac_md5(k0b, bytes_of("Hi There"))), "9294727a3638bb1c13f48ef8158bfc9d");
    crypto::Key16 kaa;
    kaa.fill(0xaa);
    EXPECT_EQ(hex(crypto::hmac_md5(kaa, crypto::Bytes(50, 0xdd))), "56be34521d144c88dbb8c733f0e8b3f6");
    EXPECT_EQ(hex(crypto::hmac(crypto::md5_vec, kaa, crypto::Bytes(50, 0xdd))), "56be34521d144c88dbb8c733f0e8b3f6");
    crypto::Key16 k0c;
    k0c.fill(0x0c);
    EXPECT_EQ(hex(crypto::hmac_md5(k0c, bytes_of("Test With Truncation"))), "56461ef2342edc00f9bab995690efd4c");
    // Feeding the message in two parts must give the same MAC as feeding it whole.
    EXPECT_EQ(hex(crypto::hmac_md5_parts(k0c, {bytes_of("Test With "), bytes_of("Truncation")})),
              "56461ef2342edc00f9bab995690efd4c");
}

TEST(SmbCiphers, AesMatchesFips197) {
    // The schedule exposes its S-box and its round keys. The span from offset 160 holds the last
    // 16 bytes, the final round key.
    const auto schedule = crypto::aes128_expand_key(key16("000102030405060708090a0b0c0d0e0f"));
    crypto::Key16 block = key16("00112233445566778899aabbccddeeff");
    // Encrypts in place: the Key16 array doubles as the 16-byte block.
    crypto::aes128_encrypt_block(schedule, block);
    EXPECT_EQ(hex(block), "69c4e0d86a7b0430d8cdb78070b4c55a");
    EXPECT_EQ(schedule.sbox[0], 0x63);
    EXPECT_EQ(schedule.sbox[0x53], 0xed);
    EXPECT_EQ(hex(std::span(schedule.roundKeys).subspan(160)), "13111d7fe3944a17f307a78b4d2b30c5");
}

TEST(SmbCiphers, CmacMatchesRfc4493) {
    const auto schedule = crypto::aes128_expand_key(key16("2b7e151628aed2a6abf7158809cf4f3c"));
    const crypto::Bytes message = unhex(
        "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
        "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    // The lengths cover an empty message, exactly one full block, a partial last block (40 = 2 ×
    // 16 + 8) and four full blocks. CMAC treats a complete last block differently from a padded
    // one.
    const std::pair<size_t, std::string> cases[] = {
        {0, "bb1d6929e95937287fa37d129b756746"},
        {16, "070a16b46b4d4144f79bdd9dd04a287c"},
        {40, "dfa66747de9ae63030ca32611497c827"},
        {64, "51f0bebf7e3b9d92fc49741779363cfe"},
    };
    for (const auto& [length, tag] : cases)
        EXPECT_EQ(hex(crypto::aes_cmac(schedule, crypto::ByteView(message).first(length))), tag) << length;
}

TEST(SmbCiphers, Rc4MatchesKnownStreams) {
    // rc4 takes a key and a plaintext and returns the keystream XORed with it, so the output
    // length equals the input length.
    EXPECT_EQ(hex(crypto::rc4(bytes_of("Key"), bytes_of("Plaintext"))), "bbf316e8d940af0ad3");
    EXPECT_EQ(hex(crypto::rc4(bytes_of("Wiki"), bytes_of("pedia"))), "1021bf0420");
    EXPECT_EQ(hex(crypto::rc4(bytes_of("Secret"), bytes_of("Attack at dawn"))), "4543cb48deea40ac797757fb1333");
}

TEST(SmbCiphers, EqualSecret) {
    EXPECT_TRUE(crypto::equal_secret(bytes_of("abcd"), bytes_of("abcd")));
    EXPECT_FALSE(crypto::equal_secret(bytes_of("abcd"), bytes_of("abce")));
    // Inputs of different lengths compare unequal rather than comparing only the common prefix.
    EXPECT_FALSE(crypto::equal_secret(bytes_of("abc"), bytes_of("abcd")));
}

// ---- OpenSSL as the oracle on random inputs ----

class OpenSslOracle : public ::testing::Test {
protected:
    // Explicitly loading legacy stops OpenSSL from auto-loading the default provider, so default
    // is loaded too. A failed load leaves the pointer null, which the random-input test checks for
    // legacy.
    static void SetUpTestSuite() {
        legacy_ = OSSL_PROVIDER_load(nullptr, "legacy");
        default_ = OSSL_PROVIDER_load(nullptr, "default");
    }
    static void TearDownTestSuite() {
        if (legacy_) OSSL_PROVIDER_unload(legacy_);
        if (default_) OSSL_PROVIDER_unload(default_);
    }

    // Returns an empty result when the algorithm cannot be fetched, so a comparison then fails
    // instead of crashing. The output is sized to the largest digest, then shrunk to the length
    // OpenSSL reports.
    static crypto::Bytes digest(const char* name, crypto::ByteView data) {
        EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
        if (!md) return {};
        crypto::Bytes out(EVP_MAX_MD_SIZE);
        unsigned length = 0;
        EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr);
        EVP_MD_free(md);
        out.resize(length);
        return out;
    }

    // paramName and paramValue choose the underlying algorithm: "digest" for HMAC, "cipher" for
    // CMAC. The const_cast is needed only because OSSL_PARAM takes a non-const pointer, and size 0
    // lets OpenSSL measure the string. 64 output bytes covers the 16- and 32-byte tags compared
    // here.
    static crypto::Bytes mac(const char* macName, const char* paramName, const char* paramValue, crypto::ByteView key,
                          crypto::ByteView data) {
        EVP_MAC* m = EVP_MAC_fetch(nullptr, macName, nullptr);
        if (!m) return {};
        EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(m);
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(paramName, const_cast<char*>(paramValue), 0),
                               OSSL_PARAM_construct_end()};
        crypto::Bytes out(64);
        size_t length = 0;
        EVP_MAC_init(ctx, key.data(), key.size(), params);
        EVP_MAC_update(ctx, data.data(), data.size());
        EVP_MAC_final(ctx, out.data(), &length, out.size());
        EVP_MAC_CTX_free(ctx);
        EVP_MAC_free(m);
        out.resize(length);
        return out;
    }

    // No key length is passed, so the cipher's default length is read from key.data(). Every
    // caller passes a 16-byte key. A stream cipher emits all its output from EVP_EncryptUpdate, so
    // no final call is made; the extra 16 bytes are only slack.
    static crypto::Bytes rc4(crypto::ByteView key, crypto::ByteView data) {
        EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "RC4", nullptr);
        if (!cipher) return {};
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        EVP_EncryptInit_ex2(ctx, cipher, key.data(), nullptr, nullptr);
        crypto::Bytes out(data.size() + 16);
        int length = 0;
        EVP_EncryptUpdate(ctx, out.data(), &length, data.data(), int(data.size()));
        EVP_CIPHER_CTX_free(ctx);
        EVP_CIPHER_free(cipher);
        out.resize(size_t(length));
        return out;
    }

    // Shared by every test in the suite; set once in SetUpTestSuite and released in
    // TearDownTestSuite.
    static inline OSSL_PROVIDER* legacy_ = nullptr;
    static inline OSSL_PROVIDER* default_ = nullptr;
};

TEST_F(OpenSslOracle, AgreesOnRandomInputs) {
    if (!legacy_) GTEST_SKIP() << "OpenSSL's legacy provider (MD4, RC4) is not available";
    // The fixed seed makes every run generate the same inputs, so a failure can be reproduced.
    std::mt19937 rng(20240607);
    // The lengths sit around the padding edges: 55/56 and 119/120 are where the length field stops
    // fitting, and 63/64/65 and 127/128/129 straddle block ends. 1000, 4096 and 70001 add long,
    // uneven tails.
    const size_t lengths[] = {0, 1, 15, 16, 17, 55, 56, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 4096, 70001};
    for (int round = 0; round < 3; ++round) {
        for (size_t length : lengths) {
            crypto::Bytes data(length);
            for (auto& b : data) b = uint8_t(rng());
            crypto::Key16 key;
            for (auto& b : key) b = uint8_t(rng());
            // Tags every expectation in this iteration with the length, since several rounds share
            // the same lengths.
            SCOPED_TRACE(length);
            EXPECT_EQ(hex(crypto::md4(data)), hex(digest("MD4", data)));
            EXPECT_EQ(hex(crypto::md5(data)), hex(digest("MD5", data)));
            EXPECT_EQ(hex(crypto::sha256(data)), hex(digest("SHA256", data)));
            EXPECT_EQ(hex(crypto::hmac_md5(key, data)), hex(mac("HMAC", "digest", "MD5", key, data)));
            EXPECT_EQ(hex(crypto::hmac_sha256(key, data)), hex(mac("HMAC", "digest", "SHA256", key, data)));
            // OpenSSL's CMAC is driven by naming the AES-128-CBC cipher; the core instead takes an
            // expanded AES-128 schedule.
            EXPECT_EQ(hex(crypto::aes_cmac(crypto::aes128_expand_key(key), data)),
                      hex(mac("CMAC", "cipher", "AES-128-CBC", key, data)));
            EXPECT_EQ(hex(crypto::rc4(key, data)), hex(rc4(key, data)));
        }
    }
}

TEST_F(OpenSslOracle, StreamingMatchesOneShot) {
    std::mt19937 rng(7);
    crypto::Bytes data(5000);
    for (auto& b : data) b = uint8_t(rng());
    crypto::Sha256 sha;
    crypto::Md5 md5;
    crypto::Md4 md4;
    // Piece sizes follow 1, 4, 13, 40, 24, 73, 26, 79, …, all between 1 and 97, so pieces end at
    // many different offsets within a 64-byte block. The last piece is clipped by the std::min.
    for (size_t pos = 0, step = 1; pos < data.size(); pos += step, step = step * 3 % 97 + 1) {
        const auto piece = crypto::ByteView(data).subspan(pos, std::min(step, data.size() - pos));
        sha.update(piece);
        md5.update(piece);
        md4.update(piece);
    }
    EXPECT_EQ(hex(sha.finish()), hex(digest("SHA256", data)));
    EXPECT_EQ(hex(md5.finish()), hex(digest("MD5", data)));
    // MD4 is checked against the core's one-shot rather than OpenSSL, because this test does not
    // skip when the legacy provider is missing.
    EXPECT_EQ(hex(md4.finish()), hex(crypto::md4(data)));
}

}  // namespace
