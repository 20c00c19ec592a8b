/*
 * Tests the request helpers in web: parsing a request head and its Content-Length, finding where a
 * head ends in a buffer filled piece by piece, decoding url-encoded forms, comparing keys,
 * cleaning filenames, checking http(s) addresses, and sorting peer addresses into local and
 * remote. Each test feeds literal inputs and checks exact outputs, so the cases also pin down the
 * edge behaviour. The table-driven tests stream the failing input after each mismatch. The v4 and
 * v6 helpers build socket addresses from text for the peer checks.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>

#include "pairing/web.h"

namespace {

TEST(WebHead, RequestLineTargetAndContentLength) {
    // Header names match in any case, and the target splits at the first '?' into path and query.
    // The second Content-Length, with a plus sign and padding spaces, decides the value: 7.
    const auto head = web::parse_head("POST /api/url?k=a&b=c HTTP/1.1\r\nHost: x\r\nCONTENT-LENGTH: 12\r\nContent-Length:  +7 ");
    EXPECT_EQ(head.method, "POST");
    EXPECT_EQ(head.target, "/api/url?k=a&b=c");
    EXPECT_EQ(head.path, "/api/url");
    EXPECT_EQ(head.query, "k=a&b=c");
    EXPECT_EQ(head.contentLength, 7u);  // the later header wins

    // A request line with only a method still parses: target and path stay empty instead of the
    // parse failing.
    const auto bare = web::parse_head("GET");
    EXPECT_EQ(bare.method, "GET");
    EXPECT_EQ(bare.target, "");
    EXPECT_EQ(bare.path, "");

    // Two spaces after the method give an empty target, so the next word is not taken as the path.
    const auto doubleSpace = web::parse_head("GET  /x HTTP/1.1");
    EXPECT_EQ(doubleSpace.target, "");

    // The path is kept byte for byte: no case folding, no removal of dot segments and no percent
    // decoding. A head without Content-Length gives 0.
    const auto noQuery = web::parse_head("GET /A/b/../c%20 HTTP/1.1\r\nX: y");
    EXPECT_EQ(noQuery.path, "/A/b/../c%20");
    EXPECT_EQ(noQuery.query, "");
    EXPECT_EQ(noQuery.contentLength, 0u);
}

// Accepted values are digits, with at most one leading plus and optional surrounding spaces. A
// minus sign, a trailing letter, a doubled plus or a value one above UINT64_MAX all give 0, never
// a clamped or partial number.
TEST(WebHead, ContentLengthValues) {
    struct Case {
        const char* value;
        uint64_t length;
    };
    const Case cases[] = {
        {"+12", 12}, {"-1", 0}, {" 12 ", 12}, {"abc", 0}, {"", 0}, {"12a", 0},
        {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", 0}, {"++1", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(web::parse_content_length(c.value), c.length) << c.value;
}

TEST(WebHead, FindsEndAcrossPieces) {
    // The result is the offset where CRLFCRLF begins, here 14, the length of the request line. The
    // second argument is where scanning may start.
    EXPECT_EQ(web::find_head_end("GET / HTTP/1.1\r\n\r\nbody", 0), 14u);
    const std::string buffer = "GET / HTTP/1.1\r\n\r\n";
    // The buffer is 18 bytes, so the start is 18 - 1 - 3 = 14. Starting three bytes before the
    // newest byte is enough to find a terminator split across reads.
    EXPECT_EQ(web::find_head_end(buffer, buffer.size() - 1 - 3), 14u);  // piece ended after "\r\n\r"
    EXPECT_FALSE(web::find_head_end("GET / HTTP/1.1\r\n", 0).has_value());
    // A start offset past the end of the buffer gives no result instead of reading out of range.
    EXPECT_FALSE(web::find_head_end("", 5).has_value());
}

TEST(WebForm, DecodingAndLaterPiecesWin) {
    // Pieces split on '&', and empty pieces are skipped. For a repeated name the later value wins,
    // so b ends as "2". A name without '=' is present with an empty value. '+' becomes a space.
    // Valid %XX escapes decode, while malformed or truncated ones such as %zz and %4 stay literal.
    const auto form = web::parse_form("a=1&&b=%41%zz+c&b=2&d&e=%e4%b8%ad&f=%ff&g=%4");
    EXPECT_EQ(web::form_value(form, "a"), "1");
    EXPECT_EQ(web::form_value(form, "b"), "2");
    EXPECT_EQ(web::form_value(form, "d"), "");
    EXPECT_EQ(form.count("d"), 1u);
    EXPECT_EQ(web::form_value(form, "e"), "中");
    // A decoded byte sequence that is not valid UTF-8, as in %ff, is replaced by this three-byte
    // sequence rather than passed through.
    EXPECT_EQ(web::form_value(form, "f"), "\xEF\xBF\xBD");
    EXPECT_EQ(web::form_value(form, "g"), "%4");
    EXPECT_EQ(web::form_value(form, "missing"), "");
    // Parsed alone, the first b shows its decoding: %41 becomes "A", %zz stays as written and '+'
    // becomes a space.
    EXPECT_EQ(web::form_value(web::parse_form("b=%41%zz+c"), "b"), "A%zz c");
}

// A match needs equal length and identical bytes, case included. Empty and short keys fail even
// against themselves, so an empty key cannot match. The second file's 30-byte kKey shows that 30
// bytes is enough.
TEST(WebChecks, KeyComparison) {
    const std::string key(32, 'k');
    EXPECT_TRUE(web::key_matches(key, key));
    EXPECT_FALSE(web::key_matches(key, key + "x"));
    EXPECT_FALSE(web::key_matches(key, key.substr(1)));
    EXPECT_FALSE(web::key_matches(key, std::string(31, 'k') + "K"));
    EXPECT_FALSE(web::key_matches("", ""));
    EXPECT_FALSE(web::key_matches("short", "short"));  // too few bits to guard anything
}

// Slashes, backslashes, control bytes and leading dots are dropped. Runs of dots collapse to one,
// a name made only of dots becomes empty, non-ASCII text is kept, and the result is cut to
// kMaxFilenameBytes.
TEST(WebChecks, SafeFilenames) {
    EXPECT_EQ(web::safe_filename("list.m3u"), "list.m3u");
    EXPECT_EQ(web::safe_filename("../../etc/pa\x01ss"), "etcpass");
    EXPECT_EQ(web::safe_filename("a\\b/c"), "abc");
    EXPECT_EQ(web::safe_filename("...."), "");
    EXPECT_EQ(web::safe_filename("a...b"), "a.b");
    EXPECT_EQ(web::safe_filename("频道.txt"), "频道.txt");
    const std::string longName(300, 'x');
    EXPECT_EQ(web::safe_filename(longName).size(), web::kMaxFilenameBytes);
    std::string chinese;
    // 100 three-byte characters make 300 bytes. The cut must fall on a character boundary, so the
    // size stays a multiple of 3.
    for (int i = 0; i < 100; ++i) chinese += "中";
    const auto cut = web::safe_filename(chinese);
    EXPECT_LE(cut.size(), web::kMaxFilenameBytes);
    EXPECT_EQ(cut.size() % 3, 0u);  // never a half character
}

// The scheme is http or https in any case, followed by "://" and a non-empty host. An empty host,
// an empty bracket literal, or a user part with nothing after it is refused. A bracketed IPv6 host
// with a port is accepted.
TEST(WebChecks, HttpAddresses) {
    struct Case {
        const char* address;
        bool ok;
    };
    const Case cases[] = {
        {"http://a.b/list.m3u", true}, {"https://a.b", true}, {"HTTP://A.B/x", true}, {"HtTpS://a:80", true},
        {"http://", false}, {"https://", false}, {"http:///x", false}, {"http://:80/x", false},
        {"http://user@/x", false}, {"http://[::1]:80/", true}, {"http://[]/", false}, {"ftp://a.b", false},
        {"http:/a.b", false}, {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(web::is_http_address(c.address), c.ok) << c.address;
}

// Builds an IPv4 socket address from dotted text. The port stays zero because only the address is
// classified.
sockaddr_storage v4(const char* text) {
    sockaddr_storage storage{};
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    inet_pton(AF_INET, text, &in->sin_addr);
    return storage;
}

// The IPv6 counterpart of v4, used for loopback, unique-local, link-local and IPv4-mapped cases.
sockaddr_storage v6(const char* text) {
    sockaddr_storage storage{};
    auto* in = reinterpret_cast<sockaddr_in6*>(&storage);
    in->sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &in->sin6_addr);
    return storage;
}

TEST(WebChecks, OnlyLocalPeers) {
    for (const char* local : {"127.0.0.1", "10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.1.20", "169.254.1.1"})
        EXPECT_TRUE(web::is_local_peer(v4(local))) << local;
    for (const char* remote : {"8.8.8.8", "172.32.0.1", "192.169.0.1", "100.64.0.1", "1.1.1.1"})
        EXPECT_FALSE(web::is_local_peer(v4(remote))) << remote;
    for (const char* local : {"::1", "fd00::1", "fe80::1", "::ffff:192.168.0.2"})
        EXPECT_TRUE(web::is_local_peer(v6(local))) << local;
    for (const char* remote : {"2001:db8::1", "::ffff:8.8.8.8", "::"})
        EXPECT_FALSE(web::is_local_peer(v6(remote))) << remote;
}

}  // namespace
