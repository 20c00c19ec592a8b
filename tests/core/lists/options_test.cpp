/*
 * Checks how option text becomes a user agent, a referer, extra headers and a list of refused
 * lines, both through the C entry point that answers in JSON and through
 * options::parse_channel_options directly.
 */
#include <gtest/gtest.h>

#include "lists/options.h"
#include "orbeline/ffi.h"

namespace {

// The answer is copied before ffi_free_string releases it. A null answer becomes "(null)", so a
// failure shows up as a mismatch rather than a crash.
std::string answer(const char* text) {
    char* raw = ffi_channel_options_json(text);
    std::string out = raw ? raw : "(null)";
    ffi_free_string(raw);
    return out;
}

TEST(ChannelOptions, LaterLinesWin) {
    EXPECT_EQ(answer("User-Agent: A\nua=B"), "{\"ua\":\"B\",\"referer\":\"\",\"headers\":[],\"bad\":[]}");
    // Header names match without regard to case. The later line replaces the earlier one, keeps
    // its own spelling and moves to the later position, which is why the third case lists B before
    // a.
    EXPECT_EQ(answer("X-Test: 1\nx-test: 2"), "{\"ua\":\"\",\"referer\":\"\",\"headers\":[[\"x-test\",\"2\"]],\"bad\":[]}");
    EXPECT_EQ(answer("A: 1\nB: 2\na: 3"),
              "{\"ua\":\"\",\"referer\":\"\",\"headers\":[[\"B\",\"2\"],[\"a\",\"3\"]],\"bad\":[]}");
}

TEST(ChannelOptions, VlcLinesCommentsAndBadLines) {
    // The #EXTVLCOPT referrer line sets referer even with a CRLF ending, while the #EXTINF and //
    // lines are skipped without landing in bad.
    EXPECT_EQ(answer("#EXTVLCOPT:http-referrer=http://r/\r\n#EXTINF:-1,x\n// note\n"),
              "{\"ua\":\"\",\"referer\":\"http://r/\",\"headers\":[],\"bad\":[]}");
    // A name with a space, a line with no separator, an empty value and an empty name each go to
    // bad verbatim and in input order.
    EXPECT_EQ(answer("Bad Name: 1\nno separator\nEmpty:\n: novalue"),
              "{\"ua\":\"\",\"referer\":\"\",\"headers\":[],\"bad\":[\"Bad Name: 1\",\"no separator\",\"Empty:\",\": novalue\"]}");
    // Spaces around "=" are dropped, and the colons inside the value stay part of it.
    EXPECT_EQ(answer("X-Url = http://a:b"), "{\"ua\":\"\",\"referer\":\"\",\"headers\":[[\"X-Url\",\"http://a:b\"]],\"bad\":[]}");
    EXPECT_EQ(answer(""), "{\"ua\":\"\",\"referer\":\"\",\"headers\":[],\"bad\":[]}");
    // A null text answers the same as an empty one.
    EXPECT_EQ(answer(nullptr), "{\"ua\":\"\",\"referer\":\"\",\"headers\":[],\"bad\":[]}");
}

// A value holding a control character would split or add request headers: it is refused.
TEST(ChannelOptions, ControlCharactersGoToBad) {
    // The lone \r does not end the line, so "ua: A\rX-Evil: 1" is a single line and is refused as
    // a whole; the tab value is the second refused line.
    const auto set = options::parse_channel_options("ua: A\rX-Evil: 1\nX-Ok: fine\nX-Tab: a\tb");
    EXPECT_EQ(set.ua, "");
    ASSERT_EQ(set.headers.size(), 1u);
    EXPECT_EQ(set.headers[0].first, "X-Ok");
    ASSERT_EQ(set.bad.size(), 2u);
    EXPECT_EQ(set.bad[0], "ua: A\rX-Evil: 1");
}

TEST(ChannelOptions, InvalidUtf8IsRepaired) {
    // The stray 0xFF byte becomes the UTF-8 replacement character instead of invalidating the
    // JSON.
    EXPECT_EQ(answer("ua: a\xff"), "{\"ua\":\"a\xEF\xBF\xBD\",\"referer\":\"\",\"headers\":[],\"bad\":[]}");
}

}  // namespace
