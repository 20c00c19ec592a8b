// The SMB client: address parsing, message building and reply parsing on their own, the
// transport against a scripted peer, and the entries against a private Samba smbd with
// smbclient as the reference client.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "orbeline/ffi.h"
#include "smb/smb.h"
#include "smb/smb_ntlm.h"
#include "smb/smb_ops.h"
#include "smb/smb_srvsvc.h"
#include "smb/smb_text.h"
#include "smb/smb_transport.h"
#include "smb_server.h"
#include "test_support.h"

namespace {

using smb::Bytes;
using smb::ByteView;

// Renders each byte as two lower-case hex digits, high nibble first, so {0x0A, 0xFF} becomes
// "0aff"; the tests compare bytes through it so that a failing EXPECT_EQ prints readable text
// instead of raw bytes.
std::string hex(ByteView bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) out += digits[b >> 4], out += digits[b & 15];
    return out;
}

// Reads pairs of hex digits into bytes, so "0aFF" gives {0x0A, 0xFF}; a trailing unpaired
// character is dropped because the loop needs both i and i + 1 inside the text.
Bytes unhex(std::string_view text) {
    Bytes out;
    // Digits map through c - '0'; for letters, OR-ing 0x20 folds 'A'..'F' onto 'a'..'f' first, so
    // both cases give 10..15.
    auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(uint8_t(nibble(text[i]) << 4 | nibble(text[i + 1])));
    return out;
}

// Copies the text an ffi entry returned, then passes the returned pointer to ffi_free_string, so
// each answer is released exactly once per call; a null answer turns into "(null)", which matches
// none of the expected answers and so fails visibly.
std::string take(char* answer) {
    std::string text = answer ? answer : "(null)";
    ffi_free_string(answer);
    return text;
}

// Builds the JSON error shape the entries answer with; the message is inserted as it stands, so it
// only matches messages that carry no quote or backslash, which holds for every message used here.
std::string error_of(const std::string& message) { return "{\"error\":\"" + message + "\"}"; }

// Pseudo-random bytes that no two seeds share.
std::vector<uint8_t> pattern(size_t size, uint32_t seed) {
    // mt19937 is deterministic for a given seed, so the same size and seed always give the same
    // bytes; a file written from one call can later be compared with a second call, and only the
    // low byte of each 32-bit draw is kept.
    std::mt19937 rng(seed);
    std::vector<uint8_t> bytes(size);
    for (auto& b : bytes) b = uint8_t(rng());
    return bytes;
}

// Reads the whole file as text so a test can compare it with strings such as "last good list".
std::string as_text_of(const std::filesystem::path& path) {
    const auto bytes = testsupport::read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

// ---- Addresses ----

TEST(SmbAddress, ParsesTheForms) {
    // Each case pairs an input with the expected host, share, path (joined with backslashes) and
    // port.
    struct Case {
        std::string text, host, share, path;
        uint16_t port;
    };
    // The cases cover an upper-case scheme, UNC backslashes, an explicit port, a bracketed IPv6
    // host with and without port, a bare IPv6 host whose colons all stay in the host, trimming of
    // ASCII and ideographic spaces, dropping of user:pw@, a '+' before the port, collapsed
    // repeated slashes, a dropped trailing slash, and 445 when no port is given.
    const Case cases[] = {
        {"smb://192.168.1.10/影视/lists/a.m3u", "192.168.1.10", "影视", "lists\\a.m3u", 445},
        {"\\\\192.168.1.10\\影视\\lists\\a.m3u", "192.168.1.10", "影视", "lists\\a.m3u", 445},
        {"SMB://192.168.1.10:4450/share/a.m3u", "192.168.1.10", "share", "a.m3u", 4450},
        {"[fe80::1]:4450/share", "fe80::1", "share", "", 4450},
        {"[fe80::1]/share", "fe80::1", "share", "", 445},
        {"fe80::1", "fe80::1", "", "", 445},
        {" \u3000smb://user:pw@nas:+139//share///x/ \t", "nas", "share", "x", 139},
        {"nas", "nas", "", "", 445},
    };
    // ASSERT_TRUE stops at the first failed parse, since the field checks after it would read a
    // failed result.
    for (const auto& c : cases) {
        const auto address = smb::parse_address(c.text);
        ASSERT_TRUE(address) << c.text << ": " << address.error();
        EXPECT_EQ(address->host, c.host) << c.text;
        EXPECT_EQ(address->share, c.share) << c.text;
        EXPECT_EQ(address->path, c.path) << c.text;
        EXPECT_EQ(address->port, c.port) << c.text;
    }
}

TEST(SmbAddress, RefusesBadForms) {
    // Refused forms: a port over 65535, an empty port, a sign with no digits, a port with a
    // letter, no host before the port, an unclosed IPv6 bracket, an empty or slash-only address, a
    // user with no host, and any "." or ".." path segment, wherever it sits.
    const std::pair<std::string, std::string> cases[] = {
        {"192.168.1.10:70000/share", "端口无效"},
        {"192.168.1.10:/share", "端口无效"},
        {"nas:+/share", "端口无效"},
        {"nas:12a/share", "端口无效"},
        {":4450/share", "地址里没有服务器"},
        {"[fe80::1/share", "服务器地址无效"},
        {"///", "地址里没有服务器"},
        {"", "地址里没有服务器"},
        {"user@/share", "地址里没有服务器"},
        {"nas/share/../secret.m3u", "地址里不能有 . 或 .. 这样的路径"},
        {"nas/../share", "地址里不能有 . 或 .. 这样的路径"},
        {"nas/share/./a.m3u", "地址里不能有 . 或 .. 这样的路径"},
    };
    // The failure must come back with exactly the listed message, because the entries pass these
    // messages on to the caller as they are.
    for (const auto& [text, message] : cases) {
        const auto address = smb::parse_address(text);
        ASSERT_FALSE(address) << text;
        EXPECT_EQ(address.error(), message) << text;
    }
}

// Each of these answers is decided from the address alone; port 1 on loopback is chosen so that
// any connection attempt would fail with a different, connection-level message.
TEST(SmbEntries, RefuseAddressesWithoutFileBeforeConnecting) {
    // An address naming a share but no file is refused by the fetch entry with the no-file
    // message.
    EXPECT_EQ(take(ffi_fetch_smb_file("smb://127.0.0.1:1/share", "", "", "/tmp/x", "")), error_of("地址里没有文件"));
    // Null pointers for every argument give the same no-server message as an empty address.
    EXPECT_EQ(take(ffi_fetch_smb_file(nullptr, nullptr, nullptr, nullptr, nullptr)), error_of("地址里没有服务器"));
    // Bytes that are not valid UTF-8 also end up with no usable host and get the no-server
    // message.
    EXPECT_EQ(take(ffi_list_smb("\xff\xfe", nullptr, nullptr)), error_of("地址里没有服务器"));
}

// ---- Texts and statuses ----

TEST(SmbText, Utf16RoundTripAndRepair) {
    // The text mixes ASCII, CJK characters and a four-byte UTF-8 sequence; the last becomes a
    // surrogate pair in UTF-16, so the round trip covers both single units and pairs.
    const std::string text = "频道 A\xF0\x9F\x93\xBA";
    EXPECT_EQ(smb::utf16le_to_string(smb::utf16le(text)), text);
    // Code units are written low byte first: 'a' (U+0061) gives 61 00 and the CJK character gives
    // 91 98.
    EXPECT_EQ(hex(smb::utf16le("a频")), "61009198");
    // 00 D8 is a high surrogate with no low surrogate after it, 41 00 is 'A', and 0x42 is an odd
    // last byte; the expected output is U+FFFD followed by "A", so the lone surrogate is replaced
    // and the odd byte is dropped.
    const Bytes lone = {0x00, 0xD8, 0x41, 0x00, 0x42};
    EXPECT_EQ(smb::utf16le_to_string(lone), "\xEF\xBF\xBD" "A");
    // Case mapping reaches beyond ASCII: Ñ is upper-cased while ß, which has no single upper-case
    // letter, stays as it is; the to_lower line covers Latin, Greek and Cyrillic letters.
    EXPECT_EQ(smb::to_upper("user Ñame ß"), "USER ÑAME ß");
    EXPECT_EQ(smb::to_lower("ÀB Ωмz"), "àb ωмz");
}

// Five known NT statuses map to fixed messages; every other code, including the success-range
// 0x103 and the neighbouring 0xC000006F, falls back to a generic message carrying the code as
// eight upper-case hex digits.
TEST(SmbStatus, MessagesForKnownAndOtherStatuses) {
    EXPECT_EQ(smb::status_message(0xC0000034), "找不到文件或文件夹");
    EXPECT_EQ(smb::status_message(0xC000006D), "用户名或密码不对");
    EXPECT_EQ(smb::status_message(0xC00000BA), "这是文件夹，不是文件");
    EXPECT_EQ(smb::status_message(0xC0000103), "这是文件，不是文件夹");
    EXPECT_EQ(smb::status_message(0xC00000CC), "找不到这个共享");
    EXPECT_EQ(smb::status_message(0xC0000001), "服务器返回错误 0xC0000001");
    // Zero padding to eight digits: 0x103 is written as 0x00000103.
    EXPECT_EQ(smb::status_message(0x103), "服务器返回错误 0x00000103");
    EXPECT_EQ(smb::status_message(0xC000006F), "服务器返回错误 0xC000006F");
}

// FILETIME counts 100 ns ticks since 1601, and 116444736000000000 is the tick count at the Unix
// epoch, so that value maps to 0 ms.
TEST(SmbTime, FiletimeToMilliseconds) {
    EXPECT_EQ(smb::filetime_to_unix_ms(116444736000000000ull), 0);
    // 15,000,000 ticks of 100 ns are 1.5 s, which gives 1500 ms.
    EXPECT_EQ(smb::filetime_to_unix_ms(116444736000000000ull + 15000000), 1500);
    // A time before the Unix epoch gives 0 instead of a negative number.
    EXPECT_EQ(smb::filetime_to_unix_ms(1000), 0);
}

// ---- NTLM ----

TEST(SmbNtlm, SplitsUserText) {
    // Text before the first backslash is the domain, and the name is what follows it.
    auto u = smb::split_user("WORK\\alice");
    EXPECT_EQ(u.domain, "WORK");
    EXPECT_EQ(u.name, "alice");
    // Only the first backslash splits, so later backslashes stay in the name.
    u = smb::split_user("a\\b\\c");
    EXPECT_EQ(u.domain, "a");
    EXPECT_EQ(u.name, "b\\c");
    // An empty name becomes "Guest" with the empty flag set, which marks the login as a guest
    // login.
    u = smb::split_user("");
    EXPECT_EQ(u.name, "Guest");
    EXPECT_TRUE(u.empty);
    // A domain with nothing after its backslash is treated the same way: the name is "Guest" and
    // the flag is set.
    u = smb::split_user("DOM\\");
    EXPECT_EQ(u.domain, "DOM");
    EXPECT_EQ(u.name, "Guest");
    EXPECT_TRUE(u.empty);
}

// The first assertion checks the MD4 of the UTF-16LE password on its own, so a mismatch further
// down can be traced to the keyed step rather than to the hash.
TEST(SmbNtlm, KeyMatchesPublishedExample) {
    // The NTLMv2 example of the protocol's documentation: User, Domain, Password.
    EXPECT_EQ(hex(crypto::md4(smb::utf16le("Password"))), "a46ecfd7d3e5be03630ec990b6f5164d");
    // The key is derived from the password, the user and the domain; the assertions below show
    // that the user's case is ignored and the domain's case is not.
    const smb::Key16 key = smb::ntowf_v2("Password", "User", "Domain");
    EXPECT_EQ(hex(key), "0c868a403bfd7a93a3001ef22ef02e3f");
    // The domain is not upper-cased.
    EXPECT_NE(hex(smb::ntowf_v2("Password", "User", "DOMAIN")), hex(key));
    // A lower-case user gives the same key, because the user is upper-cased before it is hashed.
    EXPECT_EQ(hex(smb::ntowf_v2("Password", "user", "Domain")), hex(key));
    // NTProofStr and session base key of the same example.
    const Bytes challenge = unhex("0123456789abcdef");
    // The blob that follows the server challenge in the NT response, taken from the same example;
    // it goes into the proof below byte for byte.
    const Bytes temp = unhex(
        "0101000000000000" "0000000000000000" "aaaaaaaaaaaaaaaa" "00000000"
        "02000c0044006f006d00610069006e00" "01000c0053006500720076006500720000000000" "00000000");
    // The proof is HMAC-MD5 under the v2 key over the server challenge followed by the blob, with
    // the pieces fed in that order.
    const auto proof = crypto::hmac_md5_parts(key, {challenge, temp});
    EXPECT_EQ(hex(proof), "68cd0ab851e51c96aabc927bebef6a1c");
    // The session base key is HMAC-MD5 of the proof under the same v2 key.
    EXPECT_EQ(hex(crypto::hmac_md5(key, proof)), "8de40ccadbc14a82f15cb0ad0de95ca3");
}

TEST(SmbNtlm, FiltersAvPairs) {
    // NbDomainName "D", MsvAvFlags, MsvAvTimestamp, EOL, then junk after EOL.
    const Bytes info = unhex(std::string("020002004400") + "0600040001000000" + "07000800" + "0102030405060708" +
                             "00000000" + "0099");
    // Receives the server's time stamp when the target info carries one; it stays empty otherwise.
    std::optional<uint64_t> serverTime;
    const Bytes pairs = smb::filter_av_pairs(info, serverTime);
    ASSERT_TRUE(serverTime);
    // The time stamp's eight bytes are read little-endian: 01..08 becomes 0x0807060504030201.
    EXPECT_EQ(*serverTime, 0x0807060504030201ull);
    // The domain and time stamp pairs are kept in their order, the server's flags pair (value 1)
    // is dropped, and a flags pair with value 2 is appended before a fresh end marker; the junk
    // after the input's end marker does not reach the output.
    EXPECT_EQ(hex(pairs), "0200020044000700080001020304050607080600040002000000" "00000000");
    std::optional<uint64_t> none;
    // A pair that claims 255 bytes with none present ends the scan: only the appended flags pair
    // and the end marker come out, and no time is reported.
    EXPECT_EQ(hex(smb::filter_av_pairs(unhex("0200ff00"), none)), "0600040002000000" "00000000");
    EXPECT_FALSE(none);
}

// Builds a minimal NTLM CHALLENGE: the signature, message type 2 at offset 8, flags at 20, a fixed
// server challenge at 24, and the target info length (twice) at 40 and 42 with its offset 56 at
// 44, followed by the target info.
Bytes challenge_message(uint32_t flags, const Bytes& targetInfo) {
    Bytes m = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
    m.resize(56, 0);
    smb::put_u32(m, 8, 2);
    smb::put_u32(m, 20, flags);
    const Bytes serverChallenge = unhex("0123456789abcdef");
    std::copy(serverChallenge.begin(), serverChallenge.end(), m.begin() + 24);
    // The length fields are 16 bits wide, so target info is limited to 65535 bytes; the tests pass
    // only a few bytes.
    smb::put_u16(m, 40, uint16_t(targetInfo.size()));
    smb::put_u16(m, 42, uint16_t(targetInfo.size()));
    smb::put_u32(m, 44, 56);
    m.resize(56, 0);
    m.insert(m.end(), targetInfo.begin(), targetInfo.end());
    return m;
}

TEST(SmbNtlm, FindsChallengeBareOrWrapped) {
    const Bytes message = challenge_message(0xE2898215, unhex("00000000"));
    ASSERT_TRUE(smb::find_ntlm_message(message));
    // Four DER layers, tags A1, 30, A2 and 04, wrap the message in the shape of a server's
    // security token; the search has to dig the NTLM message back out unchanged.
    const Bytes wrapped = smb::der_tlv(0xA1, smb::der_tlv(0x30, smb::der_tlv(0xA2, smb::der_tlv(0x04, message))));
    const auto found = smb::find_ntlm_message(wrapped);
    ASSERT_TRUE(found);
    EXPECT_EQ(hex(*found), hex(message));
    // A well-formed wrapper whose innermost bytes carry no NTLM signature yields nothing.
    EXPECT_FALSE(smb::find_ntlm_message(unhex("a1050403010203")));
    const auto parsed = smb::parse_challenge(message);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->flags, 0xE2898215u);
    EXPECT_EQ(parsed->targetInfo.size(), 4u);
    // A message cut to 31 bytes ends inside the fixed fields that the parse reads, so it is
    // refused.
    EXPECT_FALSE(smb::parse_challenge(ByteView(message).first(31)));
}

TEST(SmbNtlm, AuthenticateLayout) {
    // Every random or time-dependent input is fixed, so the AUTHENTICATE bytes are the same on
    // each run and can be checked field by field.
    smb::NtlmInputs inputs;
    inputs.user = smb::split_user("DOM\\bob");
    inputs.password = "pw";
    inputs.clientChallenge = {1, 2, 3, 4, 5, 6, 7, 8};
    inputs.randomSessionKey.fill(0x42);
    // Time used for the blob only when the challenge carries no server time stamp; the first case
    // below shows the server's time winning.
    inputs.nowFiletime = 0x01D0000000000000ull;
    const Bytes negotiate = smb::ntlm_negotiate();
    ASSERT_EQ(negotiate.size(), 40u);
    // The NEGOTIATE is always 40 bytes: the signature, type 1, the client's flags, two empty
    // domain and workstation fields, and eight version bytes.
    EXPECT_EQ(hex(negotiate), "4e544c4d5353500001000000158288e2" "0000000000000000" "0000000000000000" "0601b11d0000000f");

    // With a server time stamp and without key exchange.
    const Bytes withTime = challenge_message(0xA2898215, unhex("07000800aabbccddeeff001100000000"));
    auto challenge = smb::parse_challenge(withTime);
    auto auth = smb::build_authenticate(negotiate, withTime, *challenge, inputs);
    const Bytes& m = auth.authenticate;
    // The LM response field has length 24 and offset 88, and all 24 bytes are zero, which is what
    // is sent when the server supplied a time stamp.
    EXPECT_EQ(smb::read_u16(m, 12), 24);
    EXPECT_EQ(smb::read_u32(m, 16), 88u);
    EXPECT_EQ(hex(ByteView(m).subspan(88, 24)), std::string(48, '0'));
    // A zero length for the encrypted session key shows that no key is exchanged.
    EXPECT_EQ(smb::read_u16(m, 52), 0);  // no encrypted session key
    // The written flags are the challenge flags masked with the client's set, plus bit 0:
    // 0xA2898215 & 0xE2888214 is 0xA2888214, and OR 1 gives 0xA2888215.
    EXPECT_EQ(smb::read_u32(m, 60), (0xA2898215u & 0xE2888214u) | 1);
    // The NT response starts with the 16-byte proof, followed by the blob, whose time stamp sits 8
    // bytes in after the header and reserved bytes; that is why it is read at ntOffset + 16 + 8.
    const size_t ntOffset = smb::read_u32(m, 24);
    EXPECT_EQ(hex(ByteView(m).subspan(ntOffset + 16 + 8, 8)), "aabbccddeeff0011");  // the server's time
    const size_t userOffset = smb::read_u32(m, 40);
    // Only the name goes into the user field, without the domain.
    EXPECT_EQ(smb::utf16le_to_string(ByteView(m).subspan(userOffset, smb::read_u16(m, 36))), "bob");
    const size_t wsOffset = smb::read_u32(m, 48);
    // The workstation field always carries the same fixed name.
    EXPECT_EQ(smb::utf16le_to_string(ByteView(m).subspan(wsOffset, smb::read_u16(m, 44))), "ORBELINE");
    // Without key exchange the exported key is the session base key.
    const smb::Key16 key = smb::ntowf_v2("pw", "bob", "DOM");
    const auto proof = ByteView(m).subspan(ntOffset, 16);
    EXPECT_EQ(hex(auth.exportedSessionKey), hex(crypto::hmac_md5(key, proof)));
    // The MIC covers the three messages with the MIC field zeroed.
    Bytes zeroed = m;
    // The MIC occupies bytes 72..87; it is computed over the three messages with this field
    // zeroed, so the test zeroes a copy before recomputing it under the exported key.
    std::fill_n(zeroed.begin() + 72, 16, 0);
    EXPECT_EQ(hex(ByteView(m).subspan(72, 16)),
              hex(crypto::hmac_md5_parts(auth.exportedSessionKey, {negotiate, withTime, zeroed})));
    EXPECT_EQ(auth.mechListMic.size(), 16u);
    // The 16-byte mechListMic starts with the version 1 as a little-endian 32-bit value.
    EXPECT_EQ(hex(ByteView(auth.mechListMic).first(4)), "01000000");

    // Without a time stamp and with key exchange.
    const Bytes plain = challenge_message(0xE2898215, unhex("0200020044000000"));
    challenge = smb::parse_challenge(plain);
    auth = smb::build_authenticate(negotiate, plain, *challenge, inputs);
    // With no server time the LM field at offset 88 is not zero: after its 16-byte proof come the
    // client challenge bytes 01..08.
    EXPECT_EQ(hex(ByteView(auth.authenticate).subspan(88 + 16, 8)), "0102030405060708");
    // The encrypted session key now has 16 bytes.
    EXPECT_EQ(smb::read_u16(auth.authenticate, 52), 16);
    // With key exchange the exported key is the client's random session key rather than the
    // session base key.
    EXPECT_EQ(hex(auth.exportedSessionKey), hex(inputs.randomSessionKey));
}

TEST(SmbNtlm, DerLengths) {
    // 127 bytes still fit the short length form: one tag byte plus one length byte gives 129
    // bytes.
    EXPECT_EQ(smb::der_tlv(0x04, Bytes(127)).size(), 129u);
    // From 128 the long form is needed: 0x81 announces one length byte, which holds 0x80.
    EXPECT_EQ(hex(ByteView(smb::der_tlv(0x04, Bytes(128))).first(3)), "048180");
    // 256 needs two length bytes, announced by 0x82 and holding 0x01 0x00.
    EXPECT_EQ(hex(ByteView(smb::der_tlv(0x04, Bytes(256))).first(4)), "04820100");
    const Bytes token = smb::spnego_init_token(smb::ntlm_negotiate());
    // The init token begins with tag 0x60 and a one-byte length of 0x48, so 72 bytes follow, and
    // then comes a six-byte OID.
    EXPECT_EQ(hex(ByteView(token).first(10)), "604806062b0601050502");
}

// ---- Transport pieces ----

smb::SmbReply negotiate_reply(uint16_t dialect, uint32_t maxRead, uint32_t capabilities) {
    // A 128-byte message whose 64-byte header is all zero: the dialect sits at 68, the
    // capabilities at 88 and the maximum read at 96, each being 64 plus the field's body offset;
    // the scripted replies copy only bytes 64 onward behind a real header.
    smb::SmbReply reply;
    reply.message.assign(128, 0);
    smb::put_u16(reply.message, 68, dialect);
    smb::put_u32(reply.message, 88, capabilities);
    smb::put_u32(reply.message, 96, maxRead);
    return reply;
}

TEST(SmbTransport, NegotiateReplyAndReadChunks) {
    smb::SmbSession session;
    // A maximum read of 1024 is raised to 4096, and dialect 0x0302 together with capability bit 4
    // turns large MTU on.
    ASSERT_TRUE(smb::apply_negotiate_reply(session, negotiate_reply(0x0302, 1024, 4)));
    EXPECT_EQ(session.max_read, 4096u);
    EXPECT_TRUE(session.large_mtu);
    // A maximum read of 8 MiB is kept as offered.
    ASSERT_TRUE(smb::apply_negotiate_reply(session, negotiate_reply(0x0210, 8388608, 4)));
    EXPECT_EQ(session.max_read, 8388608u);
    session.credits = 3;
    // With 3 credits one read asks for 3 × 65536 = 196608 bytes and is charged 3 credits.
    EXPECT_EQ(smb::read_chunk(session), std::make_pair(196608u, 3u));
    session.credits = 20;
    // With 20 credits the charge is capped at 16, so one read is 16 × 65536 = 1048576 bytes.
    EXPECT_EQ(smb::read_chunk(session), std::make_pair(1048576u, 16u));
    // Dialect 0x0202 never gets large MTU, even with the capability bit, so a read is 65536 bytes.
    ASSERT_TRUE(smb::apply_negotiate_reply(session, negotiate_reply(0x0202, 8388608, 4)));
    EXPECT_FALSE(session.large_mtu);
    EXPECT_EQ(smb::read_chunk(session).first, 65536u);
    // A reply choosing dialect 0x0311 is refused with the message that asks the user to enable
    // SMB2 / SMB3.
    const auto refused = smb::apply_negotiate_reply(session, negotiate_reply(0x0311, 65536, 0));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "服务器不支持 SMB2 / SMB3，请在 NAS 设置里打开");
}

TEST(SmbTransport, ReplySignaturesAreChecked) {
    smb::SmbSession session;
    // With CMAC signing the expanded AES key schedule is used; the HMAC case further down uses
    // signing_key instead.
    session.signing = smb::SmbSigning::Cmac;
    smb::Key16 key{};
    key.fill(7);
    session.signing_schedule = crypto::aes128_expand_key(key);
    Bytes message(100, 0x5a);
    message[0] = 0xFE;
    // Flags 0x9 set bit 0x8, the signed flag, together with bit 0x1; the signature occupies bytes
    // 48..63.
    smb::put_u32(message, 16, 0x9);
    const smb::Key16 signature = smb::message_signature(session, message);
    std::copy(signature.begin(), signature.end(), message.begin() + 48);
    EXPECT_TRUE(smb::reply_signature_valid(session, message));
    // Changing one byte after signing makes the check fail.
    message[99] ^= 1;
    EXPECT_FALSE(smb::reply_signature_valid(session, message));
    message[99] ^= 1;
    // A correct signature on a reply whose signed flag is cleared is still refused, so a signing
    // session accepts no unsigned replies.
    smb::put_u32(message, 16, 0x1);  // the signed flag stripped
    EXPECT_FALSE(smb::reply_signature_valid(session, message));

    session.signing = smb::SmbSigning::Hmac;
    session.signing_key = key;
    smb::put_u32(message, 16, 0x9);
    const smb::Key16 hmacSignature = smb::message_signature(session, message);
    std::copy(hmacSignature.begin(), hmacSignature.end(), message.begin() + 48);
    EXPECT_TRUE(smb::reply_signature_valid(session, message));
}

// A peer on a loopback port that runs a script on the one connection it accepts.
class ScriptedPeer {
public:
    // Binding port 0 lets the kernel pick a free loopback port, which getsockname reads back; the
    // backlog of 1 and the single accept mean that only the first client ever reaches the script.
    explicit ScriptedPeer(std::function<void(int)> script) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        ::listen(listener_, 1);
        // The script runs on its own thread so the client under test can run on the test's thread
        // against it; the script's socket is closed when it returns.
        thread_ = std::thread([this, script] {
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd >= 0) {
                script(fd);
                ::close(fd);
            }
        });
    }
    // The thread may still be blocked in accept when no client ever came, as in the closed-port
    // case below; shutting the listener down ends that wait so join can return.
    ~ScriptedPeer() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    uint16_t port() const { return port_; }

private:
    // Set once in the constructor and closed only by the destructor, after the accepting thread
    // has finished.
    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

// Reads one framed message: a 4-byte prefix whose last three bytes are a big-endian length (00 00
// 01 00 means 256 bytes), then the body; a short read or a closed connection yields empty bytes,
// which the scripts use to wait for the client to hang up.
Bytes read_request(int fd) {
    uint8_t prefix[4];
    if (::recv(fd, prefix, 4, MSG_WAITALL) != 4) return {};
    Bytes message(size_t(prefix[1]) << 16 | size_t(prefix[2]) << 8 | prefix[3]);
    if (::recv(fd, message.data(), message.size(), MSG_WAITALL) != ssize_t(message.size())) return {};
    return message;
}

// The type byte lets a script send keep-alive frames (0x85) as well as ordinary messages (0); the
// length is written big-endian over three bytes.
void send_frame(int fd, uint8_t type, const Bytes& message) {
    Bytes frame = {type, uint8_t(message.size() >> 16), uint8_t(message.size() >> 8), uint8_t(message.size())};
    frame.insert(frame.end(), message.begin(), message.end());
    ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
}

// A 64-byte SMB2 reply header: protocol id, structure size 64, the status at 8, the credits
// granted at 14, the flags at 16 and the MessageId at 24; the session id and signature are left
// zero.
Bytes reply_header(uint64_t messageId, uint32_t status, uint32_t flags, uint16_t credits) {
    Bytes m(64, 0);
    m[0] = 0xFE, m[1] = 'S', m[2] = 'M', m[3] = 'B';
    smb::put_u16(m, 4, 64);
    smb::put_u32(m, 8, status);
    smb::put_u16(m, 14, credits);
    smb::put_u32(m, 16, flags);
    smb::put_u64(m, 24, messageId);
    return m;
}

// An address with an empty share and an empty path, enough for connect_and_negotiate.
smb::SmbAddress loopback(uint16_t port) { return smb::SmbAddress{"127.0.0.1", "", "", port}; }

TEST(SmbTransport, SkipsKeepAlivesInterimAndStrayReplies) {
    ScriptedPeer peer([](int fd) {
        const Bytes request = read_request(fd);
        send_frame(fd, 0x85, {});                                       // keep-alive
        // MessageId 7 matches no request, yet the 5 credits it grants are still counted.
        send_frame(fd, 0, reply_header(7, 0, 1, 5));                    // foreign MessageId: credits still count
        // The status is pending, so the client keeps waiting for the final reply to MessageId 0.
        send_frame(fd, 0, reply_header(0, smb::kStatusPending, 3, 1));  // interim
        Bytes final = reply_header(0, 0, 1, 2);
        Bytes body = negotiate_reply(0x0210, 1 << 20, 4).message;
        final.insert(final.end(), body.begin() + 64, body.end());
        send_frame(fd, 0, final);
        // Blocks until the client closes, so the connection stays open while the client handles
        // the replies.
        read_request(fd);  // wait until the client hangs up
    });
    // The deadline is generous; the test relies on the scripted replies, not on timing.
    auto session = smb::connect_and_negotiate(loopback(peer.port()), smb::Clock::now() + std::chrono::seconds(20));
    ASSERT_TRUE(session) << session.error();
    EXPECT_EQ(session->dialect, 0x0210);
    EXPECT_EQ(session->max_read, 1u << 20);
    // One request was sent, so the next MessageId is 1.
    EXPECT_EQ(session->message_id, 1u);
    // Credits add up from zero over every reply read: 5 from the stray reply, 1 from the interim
    // and 2 from the final make 8.
    EXPECT_EQ(session->credits, 0u + 5 + 1 + 2);
}

TEST(SmbTransport, PeerFailuresGiveTheirMessages) {
    {
        // The peer closes after reading the NEGOTIATE without answering, and the client reports
        // this as missing SMB2 / SMB3 support.
        ScriptedPeer peer([](int fd) { read_request(fd); });  // closes on NEGOTIATE, as SMB 1 servers do
        auto session = smb::connect_and_negotiate(loopback(peer.port()), smb::Clock::now() + std::chrono::seconds(20));
        ASSERT_FALSE(session);
        EXPECT_EQ(session.error(), "服务器不支持 SMB2 / SMB3，请在 NAS 设置里打开");
    }
    {
        ScriptedPeer peer([](int fd) {
            read_request(fd);
            uint8_t ignored[1];
            ::recv(fd, ignored, 1, MSG_WAITALL);  // silent until the client gives up
        });
        // A session is assembled by hand with only a connected socket and a short deadline, so
        // transact runs without any negotiation first.
        smb::SmbSession session;
        session.socket = [&] {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(peer.port());
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            return smb::Socket(fd);
        }();
        // The silent peer makes the 300 ms deadline expire, which gives the no-response message.
        session.deadline = smb::Clock::now() + std::chrono::milliseconds(300);
        auto reply = smb::transact(session, smb::kNegotiate, Bytes(36, 0), 0);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), "服务器没有响应");
    }
    {
        // The reply is 64 bytes of 0x11, which is not an SMB2 header, so the client again reports
        // missing SMB2 / SMB3 support.
        ScriptedPeer peer([](int fd) {
            read_request(fd);
            send_frame(fd, 0, Bytes(64, 0x11));
        });
        auto connected = smb::connect_and_negotiate(loopback(peer.port()), smb::Clock::now() + std::chrono::seconds(20));
        ASSERT_FALSE(connected);
        EXPECT_EQ(connected.error(), "服务器不支持 SMB2 / SMB3，请在 NAS 设置里打开");
    }
    // A port nobody listens on.
    uint16_t closedPort;
    {
        // The peer is destroyed right away, closing its listener, so nothing listens on that port
        // afterwards.
        ScriptedPeer peer([](int) {});
        closedPort = peer.port();
    }
    const std::string answer = take(ffi_list_smb(("127.0.0.1:" + std::to_string(closedPort)).c_str(), "", ""));
    // A refused connection names the port in its message.
    EXPECT_EQ(answer, error_of("服务器没有开 SMB（端口 " + std::to_string(closedPort) + "）"));
}

// A conversation whose replies are queued up front on a socket pair: the client's requests
// are never read, only its handling of the replies matters.
class QueuedReplies {
public:
    // Both ends of a connected socket pair: replies are written into one end before the client
    // runs, and the client reads them from the other.
    QueuedReplies() {
        int fds[2];
        ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
        client_ = fds[0];
        server_ = smb::Socket(fds[1]);
    }
    // Frames the message with type 0 and a 24-bit big-endian length, as the transport expects, and
    // leaves it in the socket buffer.
    void add(const Bytes& message) {
        Bytes frame = {0, uint8_t(message.size() >> 16), uint8_t(message.size() >> 8), uint8_t(message.size())};
        frame.insert(frame.end(), message.begin(), message.end());
        ::send(server_.fd(), frame.data(), frame.size(), MSG_NOSIGNAL);
    }
    // A session that has negotiated 2.1 without large MTU.
    smb::SmbSession session() {
        ::shutdown(server_.fd(), SHUT_WR);
        // Shutting down writes on the peer end first means that once the queued replies are used
        // up the client reads end-of-file instead of waiting until its 20-second deadline.
        smb::SmbSession s;
        s.host = "peer";
        // The client descriptor moves into the returned session, so session() is called once per
        // object, as every test here does.
        s.socket = smb::Socket(client_);
        s.deadline = smb::Clock::now() + std::chrono::seconds(20);
        return s;
    }

private:
    int client_ = -1;
    // Holds the peer end, including the unread requests the client writes into it, for the
    // object's lifetime.
    smb::Socket server_;
};

Bytes with_body(Bytes header, const Bytes& body) {
    header.insert(header.end(), body.begin(), body.end());
    return header;
}

// A SESSION_SETUP reply: structure size 9, session flags at 2, and the security buffer at offset
// 72 (64 header bytes plus 8 body bytes) with its length; the session id 0x1122334455667788 is set
// at header offset 40 and checked by the guest test.
Bytes session_setup_reply(uint64_t id, uint32_t status, uint16_t sessionFlags, const Bytes& token, uint32_t flags) {
    Bytes body(8, 0);
    smb::put_u16(body, 0, 9);
    smb::put_u16(body, 2, sessionFlags);
    smb::put_u16(body, 4, 72);
    smb::put_u16(body, 6, uint16_t(token.size()));
    body.insert(body.end(), token.begin(), token.end());
    Bytes m = with_body(reply_header(id, status, flags, 64), body);
    smb::put_u64(m, 40, 0x1122334455667788ull);
    return m;
}

// Queues the three replies a login reads, in order: NEGOTIATE with MessageId 0 (dialect 2.1, 65536
// maximum read, no capabilities), a first SESSION_SETUP with MessageId 1 and
// more-processing-required carrying the wrapped challenge, and the final SESSION_SETUP with
// MessageId 2; the tests pass session flags 1 for guest logins.
void queue_login(QueuedReplies& peer, uint16_t sessionFlags, uint32_t finalFlags) {
    Bytes negotiate = reply_header(0, 0, 1, 64);
    Bytes body = negotiate_reply(0x0210, 65536, 0).message;
    negotiate.insert(negotiate.end(), body.begin() + 64, body.end());
    peer.add(negotiate);
    const Bytes challenge = challenge_message(0xE2898215, unhex("00000000"));
    const Bytes token = smb::der_tlv(0xA1, smb::der_tlv(0x30, smb::der_tlv(0xA2, smb::der_tlv(0x04, challenge))));
    peer.add(session_setup_reply(1, smb::kStatusMoreProcessingRequired, 0, token, 1));
    peer.add(session_setup_reply(2, 0, sessionFlags, {}, finalFlags));
}

// Negotiates and logs in on the queued replies.
smb::Status login(smb::SmbSession& session, std::string_view user) {
    // The peer never reads what the client writes, so the NEGOTIATE body content has no effect on
    // the replies.
    Bytes negotiate(36, 0);
    auto reply = smb::transact(session, smb::kNegotiate, negotiate, 0);
    if (!reply) return smb::Failure{reply.error()};
    if (auto applied = smb::apply_negotiate_reply(session, *reply); !applied) return applied;
    // Runs both SESSION_SETUP rounds with the password "pw", against the replies with MessageIds 1
    // and 2.
    return smb::session_setup(session, user, "pw");
}

// A TREE_CONNECT reply with structure size 16 and tree id 9 at header offset 36; the guest test
// checks that the session keeps that id.
Bytes tree_connect_reply(uint64_t id) {
    Bytes body(16, 0);
    smb::put_u16(body, 0, 16);
    Bytes m = with_body(reply_header(id, 0, 1, 64), body);
    smb::put_u32(m, 36, 9);
    return m;
}

// A CREATE reply with structure size 89, a last-write time at body offset 24 and the end of file
// at 48; the file id is left zero.
Bytes create_reply(uint64_t id, uint64_t endOfFile) {
    Bytes body(88, 0);
    smb::put_u16(body, 0, 89);
    smb::put_u64(body, 24, 0x01D9000000000000ull);
    smb::put_u64(body, 48, endOfFile);
    return with_body(reply_header(id, 0, 1, 64), body);
}

// A READ reply with structure size 17, data offset 80 (64 header bytes plus 16 body bytes) and the
// data length at 4, then the data itself.
Bytes read_reply(uint64_t id, uint32_t status, const Bytes& data) {
    Bytes body(16, 0);
    smb::put_u16(body, 0, 17);
    body[2] = 80;
    smb::put_u32(body, 4, uint32_t(data.size()));
    body.insert(body.end(), data.begin(), data.end());
    return with_body(reply_header(id, status, 1, 64), body);
}

TEST(SmbScripted, ShortCopyFailsAndKeepsTheLastCopy) {
    const auto dir = testsupport::work_dir("smb_short_copy");
    const auto local = dir / "list.m3u";
    // Each ending follows 10 of the 100 announced bytes: an end-of-file status and an empty
    // successful READ both mean the file was cut short, while access denied keeps its own message.
    const std::pair<uint32_t, std::string> endings[] = {
        {smb::kStatusEndOfFile, "文件没有读完整"},
        {0, "文件没有读完整"},  // a READ with no data
        {smb::kStatusAccessDenied, "没有访问权限"},
    };
    for (const auto& [status, message] : endings) {
        // Rewritten in each round so that the check afterwards compares with a known earlier copy.
        testsupport::write_file(local, "last good list");
        QueuedReplies peer;
        queue_login(peer, 1, 1);
        peer.add(tree_connect_reply(3));
        peer.add(create_reply(4, 100));
        peer.add(read_reply(5, 0, Bytes(10, 'x')));
        peer.add(read_reply(6, status, {}));
        // The MessageIds 0..6 of the queued replies follow the order of the calls below: login,
        // tree connect, create, and then the reads.
        auto session = peer.session();
        ASSERT_TRUE(login(session, ""));
        ASSERT_TRUE(smb::tree_connect(session, "share"));
        const auto file = smb::create(session, "list.m3u", smb::OpenKind::File, smb::kAccessFileRead);
        ASSERT_TRUE(file) << file.error();
        // The download stops at the failing READ, leaves the old local file as it was, and leaves
        // no file whose name contains ".tmp." in the folder.
        const auto copied = smb::download_to_file(session, *file, local.string());
        ASSERT_FALSE(copied);
        EXPECT_EQ(copied.error(), message);
        EXPECT_EQ(as_text_of(local), "last good list");
        for (const auto& entry : std::filesystem::directory_iterator(dir))
            EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos) << entry.path();
    }
}

TEST(SmbScripted, FinalLoginAnswerWithBadSignatureFails) {
    QueuedReplies peer;
    // A non-guest login, so the final answer must be signed; flags 0x9 claim a signature, but the
    // signature bytes are zero.
    queue_login(peer, 0, 0x9);  // signed flag, signature of zeros
    auto session = peer.session();
    const auto status = login(session, "user");
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "服务器回的数据签名不对");
}

TEST(SmbScripted, UnsignedAnswerOnSigningSessionFails) {
    QueuedReplies peer;
    // A named user on dialect 2.1 leads to HMAC signing once the login succeeds.
    queue_login(peer, 0, 1);  // the final answer unsigned: tolerated when the server does not demand signing
    peer.add(tree_connect_reply(3));
    auto session = peer.session();
    ASSERT_TRUE(login(session, "user"));
    EXPECT_EQ(session.signing, smb::SmbSigning::Hmac);
    // The tree connect reply has flags 1 and carries no signature, so on this signing session it
    // is refused.
    const auto tree = smb::tree_connect(session, "share");
    ASSERT_FALSE(tree);
    EXPECT_EQ(tree.error(), "服务器回的数据签名不对");
}

TEST(SmbScripted, GuestSessionStaysUnsigned) {
    QueuedReplies peer;
    // Session flags 1 mark a guest login, so no signing key is set up and unsigned replies keep
    // being accepted.
    queue_login(peer, 1, 1);
    peer.add(tree_connect_reply(3));
    auto session = peer.session();
    ASSERT_TRUE(login(session, ""));
    EXPECT_EQ(session.signing, smb::SmbSigning::None);
    EXPECT_EQ(session.session_id, 0x1122334455667788ull);
    EXPECT_TRUE(smb::tree_connect(session, "share"));
    EXPECT_EQ(session.tree_id, 9u);
}

// Replies signed with a known HMAC key on a session that skipped login.
TEST(SmbScripted, CopyChecksEveryReadSignature) {
    const auto dir = testsupport::work_dir("smb_signed_copy");
    const auto local = dir / "list.m3u";
    // The same copy runs twice: once with every reply signed correctly, once with the second
    // READ's last data byte changed after signing.
    for (const bool corrupt : {false, true}) {
        testsupport::write_file(local, "last good list");
        QueuedReplies peer;
        smb::SmbSession signer;
        signer.signing = smb::SmbSigning::Hmac;
        signer.signing_key.fill(0x33);
        // Sets the signed flag and signs while the signature field is still zero, then writes the
        // signature into bytes 48..63; with bad set, the last data byte is flipped afterwards so
        // the signature no longer matches.
        auto signed_reply = [&](Bytes m, bool bad) {
            smb::put_u32(m, 16, smb::read_u32(m, 16) | 0x8);
            const smb::Key16 signature = smb::message_signature(signer, m);
            std::copy(signature.begin(), signature.end(), m.begin() + 48);
            if (bad) m.back() ^= 1;
            return m;
        };
        // MessageIds start at 0 because this session skipped negotiation and login, so CREATE is
        // the first request.
        peer.add(signed_reply(create_reply(0, 20), false));
        peer.add(signed_reply(read_reply(1, 0, Bytes(12, 'a')), false));
        peer.add(signed_reply(read_reply(2, 0, Bytes(8, 'b')), corrupt));
        auto session = peer.session();
        // The dialect and key are set by hand to match the signer's, so the client checks the
        // replies with the same key they were signed with.
        session.dialect = 0x0210;
        session.signing = smb::SmbSigning::Hmac;
        session.signing_key = signer.signing_key;
        const auto file = smb::create(session, "list.m3u", smb::OpenKind::File, smb::kAccessFileRead);
        ASSERT_TRUE(file) << file.error();
        const auto copied = smb::download_to_file(session, *file, local.string());
        if (corrupt) {
            ASSERT_FALSE(copied);
            EXPECT_EQ(copied.error(), "服务器回的数据签名不对");
            EXPECT_EQ(as_text_of(local), "last good list");
        } else {
            ASSERT_TRUE(copied) << copied.error();
            // The two READs bring 12 and then 8 bytes of the 20-byte file.
            EXPECT_EQ(*copied, 20u);
            EXPECT_EQ(as_text_of(local), std::string(12, 'a') + std::string(8, 'b'));
        }
    }
}

// Several READs outstanding at once: replies arrive in any order and are written in file
// order; a reply shorter than asked for makes the reads after it be asked again.
TEST(SmbScripted, OutstandingReadsAnsweredInAnyOrder) {
    const auto dir = testsupport::work_dir("smb_read_order");
    const auto local = dir / "list.m3u";
    // The maximum read is set to kChunk, so the 12388-byte file is asked for as three full
    // 4096-byte reads plus one read that returns the last 100 bytes.
    constexpr uint32_t kChunk = 4096;
    constexpr uint64_t kSize = 3 * kChunk + 100;
    const Bytes content = pattern(kSize, 5);
    // Clamping at kSize makes a request at 3 × 4096 return only the 100 bytes that remain.
    auto slice = [&](uint64_t from, uint64_t length) {
        return Bytes(content.begin() + from, content.begin() + std::min(kSize, from + length));
    };
    struct Answer {
        uint64_t id;
        uint64_t offset;
        uint64_t length;
    };
    // MessageIds 1 to 4 ask for the four chunks; after a short second reply the client asks
    // again from where that reply ended, with ids 5 and 6.
    const std::vector<Answer> scripts[] = {
        {{3, 2 * kChunk, kChunk}, {1, 0, kChunk}, {4, 3 * kChunk, kChunk}, {2, kChunk, kChunk}},
        {{3, 2 * kChunk, kChunk},
         {1, 0, kChunk},
         {4, 3 * kChunk, kChunk},
         {2, kChunk, 1000},
         {6, kChunk + 1000 + kChunk, kChunk},
         {5, kChunk + 1000, kChunk}},
    };
    // In the second script, MessageId 2 brings only bytes 4096..5095; the client asks again with
    // MessageId 5 from 5096 to 9191 and MessageId 6 from 9192 to the end (3196 bytes), so the data
    // already sent for MessageIds 3 and 4 is replaced by the later reads.
    for (const auto& script : scripts) {
        testsupport::write_file(local, "last good list");
        QueuedReplies peer;
        peer.add(create_reply(0, kSize));
        for (const Answer& a : script) peer.add(read_reply(a.id, 0, slice(a.offset, a.length)));
        auto session = peer.session();
        session.dialect = 0x0210;
        session.max_read = kChunk;
        const auto file = smb::create(session, "list.m3u", smb::OpenKind::File, smb::kAccessFileRead);
        ASSERT_TRUE(file) << file.error();
        const auto copied = smb::download_to_file(session, *file, local.string());
        ASSERT_TRUE(copied) << copied.error();
        EXPECT_EQ(*copied, kSize);
        // Comparing with == inside EXPECT_TRUE reports a mismatch without printing both 12388-byte
        // vectors.
        EXPECT_TRUE(testsupport::read_file(local) == content);
    }
}

// Replies signed with a known HMAC key on a session that skipped login.
TEST(SmbScripted, BadSignatureOnOneOfSeveralOutstandingReadsFails) {
    const auto dir = testsupport::work_dir("smb_signed_outstanding");
    const auto local = dir / "list.m3u";
    // The file is exactly three reads long, so three READs can be outstanding at the same time.
    constexpr uint32_t kChunk = 4096;
    smb::SmbSession signer;
    signer.signing = smb::SmbSigning::Hmac;
    signer.signing_key.fill(0x44);
    auto signed_reply = [&](Bytes m, bool bad) {
        smb::put_u32(m, 16, smb::read_u32(m, 16) | 0x8);
        const smb::Key16 signature = smb::message_signature(signer, m);
        std::copy(signature.begin(), signature.end(), m.begin() + 48);
        // A READ message is 64 + 16 + 4096 = 4176 bytes, so the flipped byte at 2088 lies inside
        // the data.
        if (bad) m[m.size() / 2] ^= 1;
        return m;
    };
    // The bad reply is in turn the first, the second and the third to arrive, since replies are
    // queued for MessageIds 2, 3 and 1 in that order; the copy must fail in every case and keep
    // the old file.
    for (const uint64_t badId : {1, 2, 3}) {
        testsupport::write_file(local, "last good list");
        QueuedReplies peer;
        peer.add(signed_reply(create_reply(0, 3 * kChunk), false));
        // Each chunk draws on its own seed, so the three chunks differ from each other.
        for (const uint64_t id : {2, 3, 1}) peer.add(signed_reply(read_reply(id, 0, pattern(kChunk, uint32_t(id))), id == badId));
        auto session = peer.session();
        session.dialect = 0x0210;
        session.max_read = kChunk;
        session.signing = smb::SmbSigning::Hmac;
        session.signing_key = signer.signing_key;
        const auto file = smb::create(session, "list.m3u", smb::OpenKind::File, smb::kAccessFileRead);
        ASSERT_TRUE(file) << file.error();
        const auto copied = smb::download_to_file(session, *file, local.string());
        ASSERT_FALSE(copied) << badId;
        EXPECT_EQ(copied.error(), "服务器回的数据签名不对");
        EXPECT_EQ(as_text_of(local), "last good list");
    }
}

// ---- Reply parsers ----

Bytes directory_record(const std::string& name, uint32_t attributes, uint64_t size, bool last) {
    // A directory record: last-write time one second after the Unix epoch at 24, size at 40,
    // attributes at 56, name length at 60 and the UTF-16 name from 64, padded to a multiple of 8;
    // for "频道.m3u" that is 64 + 12 = 76 bytes, padded to 80.
    const Bytes encoded = smb::utf16le(name);
    Bytes r(64, 0);
    smb::put_u64(r, 24, 116444736000000000ull + 10000000);
    smb::put_u64(r, 40, size);
    smb::put_u32(r, 56, attributes);
    smb::put_u32(r, 60, uint32_t(encoded.size()));
    r.insert(r.end(), encoded.begin(), encoded.end());
    while (r.size() % 8) r.push_back(0);
    // Each record but the last points to the next one through its own length at offset 0; the last
    // keeps 0, which ends the chain.
    if (!last) smb::put_u32(r, 0, uint32_t(r.size()));
    return r;
}

// The header and body fixed part take 72 bytes: the buffer offset 72 sits at 66 and the buffer
// length at 68, followed by the records.
Bytes query_directory_reply(const std::vector<Bytes>& records) {
    Bytes m(72, 0);
    Bytes buffer;
    for (const auto& r : records) buffer.insert(buffer.end(), r.begin(), r.end());
    smb::put_u16(m, 66, 72);
    smb::put_u32(m, 68, uint32_t(buffer.size()));
    m.insert(m.end(), buffer.begin(), buffer.end());
    return m;
}

TEST(SmbParsers, DirectoryRecords) {
    std::vector<smb::SmbDirEntry> entries;
    const Bytes reply = query_directory_reply({directory_record(".", 0x10, 0, false), directory_record("..", 0x10, 0, false),
                                               directory_record("频道.m3u", 0x20, 1234, false),
                                               directory_record(".hidden", 0x22, 5, false),
                                               directory_record("z", 0x10, 0, true)});
    // The count covers all five records that were read, while only entries that are neither "."
    // nor ".." are appended.
    const auto counted = smb::parse_directory_reply(reply, entries);
    ASSERT_TRUE(counted);
    EXPECT_EQ(*counted, 5u);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "频道.m3u");
    EXPECT_EQ(entries[0].size, 1234u);
    EXPECT_FALSE(entries[0].dir);
    // ".hidden" with attributes 0x22 is kept and only marked hidden; hiding it is left to the
    // listing built later.
    EXPECT_TRUE(entries[1].hidden);
    EXPECT_TRUE(entries[2].dir);

    Bytes bad = reply;
    // The claimed buffer length runs past the end of the reply, so the whole reply is refused.
    smb::put_u32(bad, 68, uint32_t(reply.size()));
    entries.clear();
    EXPECT_FALSE(smb::parse_directory_reply(bad, entries));
    // A name longer than its record is passed over.
    Bytes cut = query_directory_reply({directory_record("abc", 0, 1, true)});
    // The name length of the single record, at 72 + 60, is set far beyond the record, so that
    // record is passed over and nothing is counted.
    smb::put_u32(cut, 72 + 60, 1000);
    EXPECT_EQ(*smb::parse_directory_reply(cut, entries), 0u);
}

Bytes ndr_string(const std::string& text, bool terminate) {
    // An NDR conformant varying string: the maximum count, an offset of 0 and the actual count, in
    // UTF-16 units, followed by the units and padding to 4 bytes; "remark" with its terminator is
    // 12 + 14 = 26 bytes, padded to 28.
    Bytes units = smb::utf16le(text);
    if (terminate) units.push_back(0), units.push_back(0);
    Bytes out;
    smb::put_u32(out, 0, uint32_t(units.size() / 2));
    smb::put_u32(out, 4, 0);
    smb::put_u32(out, 8, uint32_t(units.size() / 2));
    out.insert(out.end(), units.begin(), units.end());
    while (out.size() % 4) out.push_back(0);
    return out;
}

// A share enumeration stub: two leading words of 1, a pointer id, the share count, a second
// pointer id and the array count, then three words per share (name pointer, type, remark pointer),
// and then each share's name and remark strings in share order.
Bytes share_enum_stub(const std::vector<std::pair<std::string, uint32_t>>& shares) {
    Bytes stub;
    smb::put_u32(stub, 0, 1);
    smb::put_u32(stub, 4, 1);
    smb::put_u32(stub, 8, 0x20000);
    smb::put_u32(stub, 12, uint32_t(shares.size()));
    smb::put_u32(stub, 16, 0x20004);
    smb::put_u32(stub, 20, uint32_t(shares.size()));
    for (size_t i = 0; i < shares.size(); ++i) {
        smb::put_u32(stub, stub.size(), 0x20008);
        smb::put_u32(stub, stub.size(), shares[i].second);
        smb::put_u32(stub, stub.size(), 0x2000c);
    }
    for (const auto& [name, type] : shares) {
        const Bytes n = ndr_string(name, true), r = ndr_string("remark", true);
        stub.insert(stub.end(), n.begin(), n.end());
        stub.insert(stub.end(), r.begin(), r.end());
    }
    return stub;
}

TEST(SmbParsers, ShareEnumeration) {
    const Bytes stub = share_enum_stub(
        {{"b", 0}, {"IPC$", 0x80000003}, {"A", 0}, {"ADMIN$", 0x80000000}, {"printer", 1}, {"a", 0x40000000}, {"影视", 0}});
    // Parsing keeps every share in its order, including the special ones; filtering happens in
    // visible_shares.
    const auto shares = smb::parse_share_enum(stub);
    ASSERT_TRUE(shares);
    ASSERT_EQ(shares->size(), 7u);
    EXPECT_EQ((*shares)[1].name, "IPC$");
    // Shares with types 0x80000003, 0x80000000 and 1 are dropped, while types 0 and 0x40000000 are
    // kept; the kept names are ordered with "A" before "a" and the CJK name last.
    EXPECT_EQ(smb::visible_shares(*shares), (std::vector<std::string>{"A", "a", "b", "影视"}));

    // Both counts are zero, with the two pointer ids nonzero: this parses to an empty list rather
    // than failing.
    Bytes empty(24, 0);
    smb::put_u32(empty, 8, 0x20000);
    smb::put_u32(empty, 16, 0x20004);
    ASSERT_TRUE(smb::parse_share_enum(empty));
    EXPECT_TRUE(smb::parse_share_enum(empty)->empty());
    // Cutting 20 bytes ends the stub inside the last strings, so it is refused.
    EXPECT_FALSE(smb::parse_share_enum(ByteView(stub).first(stub.size() - 20)));
    Bytes tooMany = stub;
    // A count of 8 with only 7 shares present is refused.
    smb::put_u32(tooMany, 12, 8);
    EXPECT_FALSE(smb::parse_share_enum(tooMany));
}

Bytes response_pdu(const Bytes& stubPart, bool last) {
    // A response PDU (type 2) with a 24-byte header whose fragment length covers the stub part;
    // byte 3 holds the flags, with 0x02 marking the last fragment.
    Bytes pdu = smb::rpc_header(2, uint16_t(24 + stubPart.size()), 2);
    pdu[3] = last ? 0x02 : 0x00;
    pdu.resize(24, 0);
    pdu.insert(pdu.end(), stubPart.begin(), stubPart.end());
    return pdu;
}

TEST(SmbParsers, RpcFragmentsAreJoined) {
    Bytes buffer = response_pdu({1, 2, 3}, false);
    const Bytes second = response_pdu({4, 5}, true);
    // The second fragment arrives without its last 3 bytes, so rpc_collect returns nothing yet,
    // meaning that more input is needed.
    buffer.insert(buffer.end(), second.begin(), second.end() - 3);
    Bytes stub;
    EXPECT_FALSE(smb::rpc_collect(buffer, stub));
    buffer.insert(buffer.end(), second.end() - 3, second.end());
    // Once the buffer is complete, the outer result is present and holds the stub parts joined in
    // order: 01 02 03 followed by 04 05.
    auto result = smb::rpc_collect(buffer, stub);
    ASSERT_TRUE(result && *result);
    EXPECT_EQ(hex(**result), "0102030405");

    // A 32-byte fault PDU (type 3) is complete, but it yields a failure carrying the share-listing
    // message.
    Bytes fault = smb::rpc_header(3, 32, 2);
    fault.resize(32, 0);
    Bytes faultStub;
    result = smb::rpc_collect(fault, faultStub);
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error(), "列共享失败");
    EXPECT_EQ(smb::rpc_bind_srvsvc().size(), 72u);
}

// ---- Against Samba ----

std::string as_text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The name contains a space, so every smbclient command that uses it has to quote it.
const std::string kChineseName = "频道列表 全部.m3u";

// Fills the shares: nested folders, a few MiB, a file longer than one read, a Chinese name.
void fill_shares(const testsupport::SmbServer& server) {
    // Every test against smbd starts from these contents; the sizes below are checked by exact
    // number elsewhere.
    const auto& u = server.userShare();
    std::filesystem::create_directories(u / "lists" / "nested" / "deeper");
    std::filesystem::create_directories(u / "z");
    testsupport::write_file(u / "b.m3u", "#EXTM3U\n");
    testsupport::write_file(u / "A.m3u", "#EXTM3U\n#EXTINF:-1,A\nhttp://a/\n");
    testsupport::write_file(u / ".hidden.m3u", "hidden");
    testsupport::write_file(u / "empty.m3u", "");
    testsupport::write_file(u / kChineseName, "#EXTM3U\n#EXTINF:-1,频道\nhttp://频道/\n");
    // 3 × 1048576 + 12345 = 3158073 bytes, the size the dialect test expects.
    testsupport::write_file(u / "lists" / "nested" / "big.bin", as_text(pattern(3 * 1048576 + 12345, 1)));
    // 5 × 1048576 + 1 bytes: one byte past a whole number of MiB, so the last read returns a
    // single byte.
    testsupport::write_file(u / "lists" / "nested" / "deeper" / "long.bin", as_text(pattern(5 * 1048576 + 1, 2)));
    testsupport::write_file(server.guestShare() / "guest.m3u", "#EXTM3U\n#EXTINF:-1,G\nhttp://g/\n");
}

// Equality compares the name, folder flag and size; ordering uses the name only, so a set holds
// one entry per name.
struct SmbclientEntry {
    std::string name;
    bool dir;
    uint64_t size;
    bool operator==(const SmbclientEntry&) const = default;
    bool operator<(const SmbclientEntry& o) const { return name < o.name; }
};

// The entries smbclient's "ls" shows, without "." and ".." and hidden entries. A line reads
// "  <name>  <attributes>  <size>  <weekday> <month> <day> <time> <year>".
std::set<SmbclientEntry> smbclient_listing(const testsupport::SmbServer& server, const std::string& service,
                                           const std::string& folder) {
    // The folder is quoted so that names with spaces still work inside smbclient's command string.
    std::string out;
    server.smbclient(service, folder.empty() ? "ls" : "cd \"" + folder + "\"; ls", &out);
    std::set<SmbclientEntry> entries;
    std::istringstream in(out);
    std::string text;
    while (std::getline(in, text)) {
        // Only lines that start with two spaces can be entries; all other output is skipped.
        if (text.rfind("  ", 0) != 0) continue;
        // Each token is kept with its start column, because the name is later cut out of the line
        // by position.
        std::vector<std::pair<size_t, std::string>> tokens;
        for (size_t i = 0; i < text.size();) {
            while (i < text.size() && text[i] == ' ') ++i;
            const size_t begin = i;
            while (i < text.size() && text[i] != ' ') ++i;
            if (i > begin) tokens.emplace_back(begin, text.substr(begin, i - begin));
        }
        // Names may contain spaces, so fields are counted from the end: attributes are the seventh
        // token from the end, the size is the sixth, and the date takes the last five; at least
        // one name token is needed, so 8 tokens in all.
        if (tokens.size() < 8) continue;
        const auto& attributes = tokens[tokens.size() - 7].second;
        const auto& size = tokens[tokens.size() - 6].second;
        // Lines whose supposed attributes contain letters other than DAHNSR, or whose size is not
        // made of digits only, are not entries and are skipped.
        if (attributes.find_first_not_of("DAHNSR") != std::string::npos ||
            size.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // The name runs from column 2 up to the start of the attributes token, with trailing
        // spaces trimmed, so inner spaces survive.
        std::string name = text.substr(2, tokens[tokens.size() - 7].first - 2);
        while (!name.empty() && name.back() == ' ') name.pop_back();
        // ".", ".." and hidden entries are dropped so the result can be compared with our listing,
        // which leaves them out.
        if (name == "." || name == ".." || attributes.find('H') != std::string::npos) continue;
        entries.insert({name, attributes.find('D') != std::string::npos, std::stoull(size)});
    }
    return entries;
}

// The entries of a folder answer (test names carry no JSON escapes).
std::set<SmbclientEntry> our_listing(const std::string& answer) {
    std::set<SmbclientEntry> entries;
    // Each entry object begins with this key, so every match starts one entry.
    const std::string nameKey = "{\"name\":\"";
    for (size_t at = answer.find(nameKey); at != std::string::npos; at = answer.find(nameKey, at + 1)) {
        const size_t nameStart = at + nameKey.size();
        const size_t nameEnd = answer.find('"', nameStart);
        // "dir" and "size" are searched from the end of the name, so they are found inside the
        // same entry.
        const size_t dirAt = answer.find("\"dir\":", nameEnd);
        const size_t sizeAt = answer.find("\"size\":", nameEnd);
        // Offset 6 skips the text "dir": and offset 7 skips "size":, and stoull stops at the comma
        // that follows the number.
        entries.insert({answer.substr(nameStart, nameEnd - nameStart), answer.compare(dirAt + 6, 4, "true") == 0,
                        std::stoull(answer.substr(sizeAt + 7))});
    }
    return entries;
}

class SmbAgainstSamba : public ::testing::Test {
protected:
    // The work folder is named after the suite and the test, and '/' is replaced because
    // parameterized names contain it; GTEST_SKIP here only returns from start, so each test checks
    // server_ itself before going on.
    void start(const testsupport::SmbServerConfig& config) {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string("smb_") + info->test_suite_name() + "_" + info->name();
        std::replace(name.begin(), name.end(), '/', '_');
        dir_ = testsupport::work_dir(name);
        std::string why;
        server_ = testsupport::SmbServer::start(dir_ / "server", config, why);
        if (!server_) GTEST_SKIP() << "Samba's smbd cannot run here: " << why;
        fill_shares(*server_);
    }
    // The stamp defaults to empty, and then the file is always copied.
    std::string fetch(const std::string& rest, const std::filesystem::path& local, const std::string& stamp = "") {
        return take(ffi_fetch_smb_file(server_->address(rest).c_str(), server_->user().c_str(),
                                       server_->password().c_str(), local.c_str(), stamp.c_str()));
    }
    std::string list(const std::string& rest) {
        return take(ffi_list_smb(server_->address(rest).c_str(), server_->user().c_str(), server_->password().c_str()));
    }
    std::filesystem::path dir_;
    std::unique_ptr<testsupport::SmbServer> server_;
};

TEST_F(SmbAgainstSamba, ListsWhatSmbclientLists) {
    start({});
    if (!server_) return;
    // Shares come out sorted, and the special shares are not listed.
    EXPECT_EQ(list(""), "{\"shares\":[\"guest\",\"user\"]}");
    // "localhost" may resolve to ::1 first, where smbd does not listen: the next address is used.
    const std::string byName = "smb://localhost:" + std::to_string(server_->port()) + "/";
    EXPECT_EQ(take(ffi_list_smb(byName.c_str(), server_->user().c_str(), server_->password().c_str())),
              "{\"shares\":[\"guest\",\"user\"]}");
    // Each folder is listed both ways and compared with smbclient's listing; the folder path uses
    // '/' for us and '\' for smbclient.
    for (const std::string folder : {"", "lists", "lists/nested", "lists/nested/deeper", "z"}) {
        const std::string answer = list("user/" + folder);
        ASSERT_EQ(answer.rfind("{\"entries\":[", 0), 0u) << answer;
        std::string smbclientFolder = folder;
        std::replace(smbclientFolder.begin(), smbclientFolder.end(), '/', '\\');
        EXPECT_EQ(our_listing(answer), smbclient_listing(*server_, "user", smbclientFolder)) << folder;
    }
    // Folders first, then names by their lower-case form; hidden files are left out.
    const std::string root = list("user");
    // Positions in the answer give the order: folders first ("lists" before "z"), then files by
    // their lower-case names, with the CJK name last.
    const size_t z = root.find("\"z\""), lists = root.find("\"lists\""), a = root.find("\"A.m3u\""),
                 b = root.find("\"b.m3u\""), chinese = root.find(kChineseName);
    EXPECT_LT(lists, z);
    EXPECT_LT(z, a);
    EXPECT_LT(a, b);
    EXPECT_LT(b, chinese);
    EXPECT_EQ(root.find(".hidden"), std::string::npos);
    EXPECT_EQ(root.find("\".\""), std::string::npos);
    // A.m3u holds 8 + 13 + 10 = 31 bytes, and the entry's fields come in the order name, dir,
    // size, mtime.
    EXPECT_NE(root.find("{\"name\":\"A.m3u\",\"dir\":false,\"size\":31,\"mtime\":"), std::string::npos);
}

TEST_F(SmbAgainstSamba, CopiesWhatSmbclientCopies) {
    start({});
    if (!server_) return;
    // Each file is compared with both smbclient's copy and the file on disk, covering multi-read
    // files, the CJK name and a small file.
    for (const std::string& path :
         std::vector<std::string>{"lists/nested/big.bin", "lists/nested/deeper/long.bin", kChineseName, "A.m3u"}) {
        const auto ours = dir_ / "ours.bin";
        const auto theirs = dir_ / "theirs.bin";
        std::filesystem::remove(ours);
        std::filesystem::remove(theirs);
        const std::string answer = fetch("user/" + path, ours);
        const auto expected = testsupport::read_file(server_->userShare() / path);
        // The answer starts with the byte count and then the stamp.
        EXPECT_EQ(answer.rfind("{\"size\":" + std::to_string(expected.size()) + ",\"stamp\":\"", 0), 0u) << answer;
        std::string windowsPath = path;
        std::replace(windowsPath.begin(), windowsPath.end(), '/', '\\');
        ASSERT_EQ(server_->smbclient("user", "get \"" + windowsPath + "\" \"" + theirs.string() + "\"", nullptr), 0);
        EXPECT_TRUE(testsupport::read_file(ours) == testsupport::read_file(theirs)) << path;
        EXPECT_TRUE(testsupport::read_file(ours) == expected) << path;
        // The local copy is readable and writable by its owner only.
        EXPECT_EQ(std::filesystem::status(ours).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    const auto empty = dir_ / "empty.bin";
    // An empty file still produces a local file, with a size of 0.
    EXPECT_EQ(fetch("user/empty.m3u", empty).rfind("{\"size\":0,", 0), 0u);
    EXPECT_TRUE(std::filesystem::exists(empty));
}

// smbd drops a connection that spends credits it did not grant, so these copies only come
// through when the outstanding READs stay within the grants.
class SmbFewCredits : public SmbAgainstSamba, public ::testing::WithParamInterface<uint32_t> {};

// Maximum credits of 1, 20 and 40, with signing required, so the copies must stay within every
// grant and check every reply's signature.
TEST_P(SmbFewCredits, CopiesWhatSmbclientCopies) {
    testsupport::SmbServerConfig config;
    config.maxCredits = GetParam();
    config.signingMandatory = true;
    start(config);
    if (!server_) return;
    for (const std::string path : {"lists/nested/big.bin", "lists/nested/deeper/long.bin"}) {
        const auto ours = dir_ / "ours.bin";
        const std::string answer = fetch("user/" + path, ours);
        const auto expected = testsupport::read_file(server_->userShare() / path);
        // The answer starts with the full size, and the file matches the source byte for byte.
        EXPECT_EQ(answer.rfind("{\"size\":" + std::to_string(expected.size()) + ",", 0), 0u) << answer;
        EXPECT_TRUE(testsupport::read_file(ours) == expected) << path;
    }
}

INSTANTIATE_TEST_SUITE_P(Samba, SmbFewCredits, ::testing::Values(1u, 20u, 40u));

TEST_F(SmbAgainstSamba, UnchangedFileIsNotCopiedAgain) {
    start({});
    if (!server_) return;
    const auto local = dir_ / "list.m3u";
    const std::string first = fetch("user/A.m3u", local);
    const size_t at = first.find("\"stamp\":\"");
    ASSERT_NE(at, std::string::npos) << first;
    // Skips the nine characters of "stamp":" and leaves out the closing "} at the end of the
    // answer.
    const std::string stamp = first.substr(at + 9, first.size() - at - 11);
    // The stamp begins with the size, and A.m3u's size of 31 has two digits, so the colon is at
    // index 2.
    EXPECT_EQ(stamp.find(':'), 2u);  // "31:<time>"
    testsupport::write_file(local, "kept");
    // Passing back the same stamp answers "same" and leaves the local file as it is, which "kept"
    // shows.
    EXPECT_EQ(fetch("user/A.m3u", local, stamp), "{\"same\":true,\"stamp\":\"" + stamp + "\"}");
    EXPECT_EQ(as_text(testsupport::read_file(local)), "kept");
    // A stamp that does not match makes the file be copied again.
    EXPECT_EQ(fetch("user/A.m3u", local, "1:2").rfind("{\"size\":31,", 0), 0u);
}

TEST_F(SmbAgainstSamba, FailuresGiveTheirMessagesAndKeepTheLastCopy) {
    start({});
    if (!server_) return;
    const auto local = dir_ / "last-good.m3u";
    testsupport::write_file(local, "last good list");
    const std::pair<std::string, std::string> fetches[] = {
        {"nosuchshare/a.m3u", "找不到这个共享"},
        {"user/missing.m3u", "找不到文件或文件夹"},
        {"user/lists", "这是文件夹，不是文件"},
        {"user/lists/missing/a.m3u", "找不到文件或文件夹"},
    };
    // Every failure must leave the last good copy untouched; that is checked once after all of
    // them.
    for (const auto& [rest, message] : fetches) EXPECT_EQ(fetch(rest, local), error_of(message)) << rest;
    // Listing a file instead of a folder gets its own message.
    EXPECT_EQ(list("user/A.m3u"), error_of("这是文件，不是文件夹"));
    EXPECT_EQ(list("nosuchshare"), error_of("找不到这个共享"));
    // A wrong password gives the credentials message.
    EXPECT_EQ(take(ffi_fetch_smb_file(server_->address("user/A.m3u").c_str(), server_->user().c_str(), "wrong",
                                      local.c_str(), "")),
              error_of("用户名或密码不对"));
    // One byte over the limit is refused before anything is read (the file is sparse).
    std::filesystem::resize_file(server_->userShare() / "empty.m3u", smb::kMaxCopyBytes + 1);
    // The size check refuses a file one byte over kMaxCopyBytes before any data is read.
    EXPECT_EQ(fetch("user/empty.m3u", local), error_of("文件超过 256 MB，不是有效列表"));
    // A destination whose folder does not exist fails without leaving anything behind.
    EXPECT_EQ(fetch("user/A.m3u", dir_ / "no" / "such" / "dir.m3u"), error_of("无法写入临时文件"));
    // After all the failures above, the last good copy still holds its old text.
    EXPECT_EQ(as_text(testsupport::read_file(local)), "last good list");
    // No failure leaves a file whose name contains ".tmp." in the work folder.
    for (const auto& entry : std::filesystem::directory_iterator(dir_))
        EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos) << entry.path();
}

TEST_F(SmbAgainstSamba, GuestShareWithEmptyUser) {
    start({});
    if (!server_) return;
    const std::string address = server_->address("guest");
    // An empty user and password log in as guest, and the guest share's listing starts with
    // guest.m3u.
    const std::string answer = take(ffi_list_smb(address.c_str(), "", ""));
    EXPECT_EQ(answer.rfind("{\"entries\":[{\"name\":\"guest.m3u\",\"dir\":false,\"size\":", 0), 0u) << answer;
    const auto local = dir_ / "guest.m3u";
    // Null user, password and stamp behave like empty ones; guest.m3u is 31 bytes, like A.m3u.
    EXPECT_EQ(take(ffi_fetch_smb_file((address + "/guest.m3u").c_str(), nullptr, nullptr, local.c_str(), nullptr))
                  .rfind("{\"size\":31,", 0),
              0u);
}

TEST_F(SmbAgainstSamba, GuestRefused) {
    testsupport::SmbServerConfig config;
    config.guestAllowed = false;
    start(config);
    if (!server_) return;
    // With guest access turned off on the server, an empty user gets the message asking for a user
    // name and password.
    EXPECT_EQ(take(ffi_list_smb(server_->address("guest").c_str(), "", "")),
              error_of("服务器不允许来宾访问，请填写用户名和密码"));
    // An unknown user gets the same credentials message as a wrong password.
    EXPECT_EQ(take(ffi_list_smb(server_->address("user").c_str(), "nobody-here", "x")), error_of("用户名或密码不对"));
}

TEST_F(SmbAgainstSamba, OnlySmb311IsRefused) {
    testsupport::SmbServerConfig config;
    config.minProtocol = "SMB3_11";
    start(config);
    if (!server_) return;
    // A server that accepts nothing below 3.1.1 gets the same message as one that speaks no SMB2
    // at all.
    EXPECT_EQ(list("user"), error_of("服务器不支持 SMB2 / SMB3，请在 NAS 设置里打开"));
}

class SmbDialects : public SmbAgainstSamba, public ::testing::WithParamInterface<const char*> {};

// Each maximum protocol is run with signing required; every entry is expected to succeed, so a
// dialect the client accepts must be agreed on at each setting.
TEST_P(SmbDialects, SignedSessionsListAndCopy) {
    testsupport::SmbServerConfig config;
    config.maxProtocol = GetParam();
    config.signingMandatory = true;
    start(config);
    if (!server_) return;
    EXPECT_EQ(list(""), "{\"shares\":[\"guest\",\"user\"]}");
    EXPECT_EQ(our_listing(list("user/lists/nested")), smbclient_listing(*server_, "user", "lists\\nested"));
    const auto local = dir_ / "big.bin";
    // 3158073 is big.bin's size, 3 × 1048576 + 12345.
    EXPECT_EQ(fetch("user/lists/nested/big.bin", local).rfind("{\"size\":3158073,", 0), 0u);
    EXPECT_TRUE(testsupport::read_file(local) == testsupport::read_file(server_->userShare() / "lists/nested/big.bin"));
    // The guest share is also listed on a server that requires signing.
    EXPECT_EQ(take(ffi_list_smb(server_->address("guest").c_str(), "", "")).rfind("{\"entries\":[", 0), 0u);
}

// The values run from SMB2_02 to SMB3_11, and each one gets its own server and work folder.
INSTANTIATE_TEST_SUITE_P(Samba, SmbDialects, ::testing::Values("SMB2_02", "SMB2_10", "SMB3_00", "SMB3_11"));

}  // namespace
