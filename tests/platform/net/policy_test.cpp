#include "platform/net/HeaderPolicy.h"
#include "platform/net/HttpDate.h"
#include "platform/net/UrlPolicy.h"

#include <gtest/gtest.h>

using namespace ob::plat;

TEST(UrlPolicy, SchemesByOrigin) {
    struct Case { UrlOrigin origin; const char* scheme; bool any; bool http; };
    const Case cases[] = {
        {UrlOrigin::streamInput, "rtsp", true, false},
        {UrlOrigin::streamInput, "udp", true, false},
        {UrlOrigin::streamInput, "http", true, true},
        {UrlOrigin::streamInput, "file", false, false},
        {UrlOrigin::streamInput, "smb", false, false},
        {UrlOrigin::playlistChild, "rtmp", false, false},
        {UrlOrigin::playlistChild, "https", true, true},
        {UrlOrigin::userSource, "smb", true, false},
        {UrlOrigin::listGuide, "smb", false, false},
        {UrlOrigin::listLogo, "http", true, true},
        {UrlOrigin::updateFeed, "http", false, false},
        {UrlOrigin::updateFeed, "https", true, true},
        {UrlOrigin::upload, "http", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(schemeAllowed(c.origin, c.scheme), c.any) << c.scheme;
        EXPECT_EQ(httpSchemeAllowed(c.origin, c.scheme), c.http) << c.scheme;
    }
}

TEST(UrlPolicy, ParsingAndForbiddenCharacters) {
    auto parts = parseUrl("HTTPS://User:pw@Example.COM/a?b");
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->scheme, "https");
    EXPECT_EQ(parts->host, "example.com");
    EXPECT_EQ(parts->port, 443);
    EXPECT_EQ(parseUrl("rtsp://[::1]:8554/x")->host, "::1");
    EXPECT_EQ(parseUrl("rtsp://[::1]:8554/x")->port, 8554);
    for (const char* bad : {"http://a b/", "http://a/\x01", "http://a/\x7f", "http://a/\n", "relative/path", ""}) {
        EXPECT_FALSE(parseUrl(bad)) << bad;
    }
    EXPECT_TRUE(hasForbiddenUrlCharacters("http://a/\t"));
    EXPECT_FALSE(hasForbiddenUrlCharacters("http://a/频道"));
}

TEST(UrlPolicy, RedirectTargetsResolveAgainstTheHop) {
    struct Case { const char* base; const char* location; std::optional<std::string> resolved; };
    const Case cases[] = {
        {"http://h/a/b/c", "d", "http://h/a/b/d"},
        {"http://h/a/b/c", "../d?x=1", "http://h/a/d?x=1"},
        {"http://h/a/b/c", "/root", "http://h/root"},
        {"http://h:81/a", "//other/x", "http://other/x"},
        {"https://h/a", "http://elsewhere/", "http://elsewhere/"},
        {"http://h/a", "", std::nullopt},
        {"http://h/a", "http://x/\r\nSet-Cookie: a", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(resolveLocation(c.base, c.location), c.resolved) << c.location;
    EXPECT_TRUE(sameOrigin(*parseUrl("http://h/a"), *parseUrl("http://H:80/b")));
    EXPECT_FALSE(sameOrigin(*parseUrl("http://h/a"), *parseUrl("https://h/a")));
    EXPECT_FALSE(sameOrigin(*parseUrl("http://h/a"), *parseUrl("http://h:8080/a")));
}

TEST(HeaderPolicy, RulesForOutsideHeaders) {
    struct Case { Header header; bool kept; };
    const Case cases[] = {
        {{"User-Agent", "VLC/3.0"}, true},
        {{"X-Custom_1.2~", "ok"}, true},
        {{"Referer", "http://a/"}, true},
        {{"Host", "x"}, false},
        {{"content-length", "1"}, false},
        {{"Transfer-Encoding", "chunked"}, false},
        {{"Connection", "close"}, false},
        {{"Upgrade", "h2c"}, false},
        {{"TE", "trailers"}, false},
        {{"Expect", "100-continue"}, false},
        {{"Proxy-Authorization", "x"}, false},
        {{"proxy-connection", "x"}, false},
        {{"Bad Name", "x"}, false},
        {{"Bad:Name", "x"}, false},
        {{"", "x"}, false},
        {{"X-Ctl", std::string("a\0b", 3)}, false},
        {{"X-CR", "a\rb"}, false},
        {{"X-Tab", "a\tb"}, true},
        {{"X-Utf8", "频道"}, true},
        {{"X-Long", std::string(8193, 'x')}, false},
    };
    for (const Case& c : cases) {
        HeaderList headers{c.header};
        const auto dropped = sanitizeHeaders(headers);
        EXPECT_EQ(headers.size(), c.kept ? 1u : 0u) << c.header.name;
        EXPECT_EQ(dropped.size(), c.kept ? 0u : 1u) << c.header.name;
    }
    HeaderList many;
    for (int i = 0; i < 70; ++i) many.push_back({"X-" + std::to_string(i), "v"});
    EXPECT_EQ(sanitizeHeaders(many).size(), 6u);
    EXPECT_EQ(many.size(), 64u);
    EXPECT_EQ(many.back().name, "X-63");

    HeaderList hop{{"Cookie", "a"}, {"user-agent", "UA"}, {"Authorization", "b"}, {"Referer", "r"}, {"X-Any", "c"}};
    stripHeadersForForeignHop(hop);
    EXPECT_EQ(hop, (HeaderList{{"user-agent", "UA"}}));
}

TEST(HttpDate, AllThreeFormsAsGmt) {
    EXPECT_EQ(parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
    EXPECT_EQ(parseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777);
    EXPECT_EQ(parseHttpDate("Sun Nov  6 08:49:37 1994"), 784111777);
    EXPECT_FALSE(parseHttpDate("yesterday"));
    EXPECT_FALSE(parseHttpDate(""));
}
