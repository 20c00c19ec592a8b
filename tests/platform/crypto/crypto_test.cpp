/*
 * Checks the crypto helpers against fixed vectors and against outside tools. SHA-256 is checked
 * whole, in pieces and from a file. Ed25519 verification is checked against fixed signatures and
 * against ones openssl makes during the test. Strict Base64 decoding is checked together with its
 * round trip, and random names and bytes are checked for form and difference. Gzip members must be
 * accepted and unpacked by the gzip tool. The tests that run shell commands need openssl and gzip
 * on the path and write their files under plattest::workDir().
 */
#include "platform/crypto/Base64.h"
#include "platform/crypto/Ed25519.h"
#include "platform/crypto/GzipMember.h"
#include "platform/crypto/SecureRandom.h"
#include "platform/crypto/Sha256.h"

#include "PlatTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

using namespace ob::plat;

namespace {

// Turns each pair of hex digits into one byte, so "72" gives a single 0x72 and "" gives no bytes.
// An odd trailing digit is dropped, and std::stoi throws on a pair that is not hex.
Bytes fromHex(std::string_view hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// Views the text's characters as bytes without copying, so the span is valid only while the text
// is.
std::span<const uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Reads the whole file as raw bytes; std::ios::binary keeps any byte from being translated.
Bytes readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(Sha256, Fips180Vectors) {
    struct Case { std::string input; const char* digest; };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    // The one-million-'a' input runs many blocks through the hash, not just the one or two of the
    // shorter inputs.
    for (const Case& c : cases) EXPECT_EQ(hexLower(Sha256::of(bytesOf(c.input))), c.digest);
    Sha256 pieces;
    pieces.update(std::string_view("a"));
    pieces.update(std::string_view("bc"));
    // Feeding "a" and then "bc" must give the same digest as hashing "abc" in one call, so state
    // carries across update calls.
    EXPECT_EQ(hexLower(pieces.finish()), cases[1].digest);
    EXPECT_EQ(hexLower(pieces.finish()), cases[0].digest);  // starts over after finish
}

TEST(Sha256, OfAFileInSmallChunks) {
    const auto path = plattest::workDir() / "file";
    std::ofstream(path) << "abc";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // The three-byte file is read with 1 as the size argument, and the result must still equal the
    // digest of "abc".
    auto hex = sha256HexOfFile(fd, 1);
    close(fd);
    ASSERT_TRUE(hex);
    EXPECT_EQ(*hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // A descriptor of -1 must give an empty result rather than a digest.
    EXPECT_FALSE(sha256HexOfFile(-1));
}

TEST(Ed25519, Rfc8032Vectors) {
    struct Case { const char* key; const char* message; const char* signature; };
    const Case cases[] = {
        {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
        {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    };
    for (const Case& c : cases) {
        const Bytes key = fromHex(c.key), message = fromHex(c.message), signature = fromHex(c.signature);
        // Each key is 64 hex digits, so fromHex gives exactly the 32 bytes the fixed-size span
        // needs.
        const std::span<const uint8_t, 32> key32(key.data(), 32);
        EXPECT_TRUE(ed25519Verify(key32, message, signature));
        Bytes tampered = signature;
        // Flipping a single bit of the signature must be enough to make verification fail.
        tampered[10] ^= 1;
        EXPECT_FALSE(ed25519Verify(key32, message, tampered));
        Bytes longer = message;
        longer.push_back(0);
        // The message gets one extra zero byte, and the unchanged signature must no longer verify.
        EXPECT_FALSE(ed25519Verify(key32, longer, signature));
        // A signature one byte short must be refused outright, not read as 64 bytes.
        EXPECT_FALSE(ed25519Verify(key32, message, std::span(signature).first(63)));
    }
}

TEST(Ed25519, SignaturesMadeByOpensslAtTestTime) {
    const auto dir = plattest::workDir();
    const auto in = [&](const char* name) { return testsupport::shell_quote(dir / name); };
    std::ofstream(dir / "message", std::ios::binary) << "Orbeline bundle v1|{\"files\":[]}";
    ASSERT_EQ(plattest::run("openssl genpkey -algorithm ed25519 -out " + in("key.pem") + " 2>&1"), 0);
    ASSERT_EQ(plattest::run("openssl pkey -in " + in("key.pem") + " -pubout -outform DER -out " + in("pub.der") + " 2>&1"), 0);
    // -rawin signs the message bytes themselves, which is what ed25519Verify checks against.
    ASSERT_EQ(plattest::run("openssl pkeyutl -sign -inkey " + in("key.pem") + " -rawin -in " + in("message") + " -out " + in("sig") +
                            " 2>&1"),
              0);
    const Bytes der = readFile(dir / "pub.der"), message = readFile(dir / "message"), signature = readFile(dir / "sig");
    ASSERT_EQ(der.size(), 44u);  // SubjectPublicKeyInfo: 12 bytes of header, then the raw key
    const std::span<const uint8_t, 32> key(der.data() + 12, 32);
    EXPECT_TRUE(ed25519Verify(key, message, signature));
    // Dropping the message's last byte must make the same signature fail.
    EXPECT_FALSE(ed25519Verify(key, std::span(message).first(message.size() - 1), signature));
}

TEST(Base64, StrictDecoding) {
    struct Case { const char* text; std::optional<std::string> decoded; };
    const Case cases[] = {
        {"", std::string()},
        {"Zg==", std::string("f")},
        {"Zm8=", std::string("fo")},
        {"Zm9v", std::string("foo")},
        {"Zm9vYmFy", std::string("foobar")},
        {"+/+/", std::string("\xfb\xff\xbf")},
        {"Zg", std::nullopt},          // missing padding
        {"Zh==", std::nullopt},        // stray bits under the padding
        {"Zm9=", std::nullopt},
        {"Zm 9v", std::nullopt},       // white space
        {"Zm9v\n", std::nullopt},
        {"Zg==Zg==", std::nullopt},    // padding inside
        {"-_-_", std::nullopt},        // URL alphabet
        {"Z===", std::nullopt},
        {"====", std::nullopt},
    };
    for (const Case& c : cases) {
        auto decoded = base64DecodeStrict(c.text);
        if (!c.decoded) {
            EXPECT_FALSE(decoded) << c.text;
            continue;
        }
        ASSERT_TRUE(decoded) << c.text;
        EXPECT_EQ(std::string(decoded->begin(), decoded->end()), *c.decoded);
        // Encoding the decoded bytes must give back exactly the input text, so every accepted text
        // is the only encoding of its bytes.
        EXPECT_EQ(base64Encode(*decoded), c.text);
    }
}

TEST(SecureRandom, NamesAreHexAndDiffer) {
    const std::string a = randomHexName(), b = randomHexName();
    // Both the length of 32 and the lowercase-only alphabet are checked, so no other characters
    // may appear.
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The buffer starts as all zeros; if secureRandom leaves all 64 bytes at zero, the chance that
    // random output did that is 2 to the power -512.
    Bytes zeros(64, 0);
    secureRandom(zeros);
    EXPECT_NE(zeros, Bytes(64, 0));
}

TEST(GzipMember, HeaderBytesAndGzipAgrees) {
    const auto dir = plattest::workDir();
    std::string input;
    // Builds 20000 numbered, near-identical lines, which makes a large and repetitive input that
    // compresses well.
    for (int i = 0; i < 20000; ++i) input += "line " + std::to_string(i) + " of the diagnostics log\n";
    // Three inputs are tried in turn: empty, a single byte, and the large text.
    for (const std::string& text : {std::string(), std::string("x"), input}) {
        const Bytes member = gzipMember(bytesOf(text));
        // 18 bytes is the 10-byte gzip header plus the 8-byte trailer of CRC32 and length, so even
        // empty input must give at least that.
        ASSERT_GE(member.size(), 18u);
        // The header must be the gzip magic, method 8 (deflate), no flags, a zero modification
        // time, no extra flags, and OS byte 0xff.
        EXPECT_EQ(Bytes(member.begin(), member.begin() + 10), (Bytes{0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0xff}));
        {
            std::ofstream out(dir / "member.gz", std::ios::binary);
            // The stream is closed at the end of its block, so the file is complete before gzip
            // reads it.
            out.write(reinterpret_cast<const char*>(member.data()), std::streamsize(member.size()));
        }
        EXPECT_EQ(plattest::run("gzip -t " + testsupport::shell_quote(dir / "member.gz")), 0);
        std::string unpacked;
        // gzip -dc writes the unpacked text, which is collected into unpacked and must equal the
        // input byte for byte.
        EXPECT_EQ(plattest::run("gzip -dc " + testsupport::shell_quote(dir / "member.gz"), &unpacked), 0);
        EXPECT_EQ(unpacked, text);
    }
    // The repetitive text of several hundred kilobytes must shrink below a quarter of its size.
    EXPECT_LT(gzipMember(bytesOf(input)).size(), input.size() / 4);
}
