// WebVTT documents: header, timestamp mapping, cue blocks, payload cleaning.
#include <gtest/gtest.h>

#include <string>

#include "demux/webvtt.h"

namespace {

// Records a failure naming the input and then returns no cues, so the caller's size checks still
// run.
std::vector<webvtt::TextCue> cues_of(const std::string& text) {
    auto cues = webvtt::parse(text);
    EXPECT_TRUE(cues.has_value()) << text;
    return cues.value_or(std::vector<webvtt::TextCue>{});
}

TEST(WebVtt, Header) {
    // The header word may stand alone or be followed by a space; a longer word, a cut-off word and
    // an empty document are refused.
    EXPECT_FALSE(webvtt::parse("WEBVTTX\n\n00:01.000 --> 00:02.000\nhi\n"));
    EXPECT_FALSE(webvtt::parse("WEBVT"));
    EXPECT_FALSE(webvtt::parse(""));
    EXPECT_TRUE(cues_of("WEBVTT").empty());
    const auto cues = cues_of("WEBVTT - title\n\n00:01.000 --> 00:02.000\nhi\n");
    ASSERT_EQ(cues.size(), 1u);
    EXPECT_EQ(cues[0].text, "hi");
    // Times are in 90 kHz ticks: 1.000 s gives 90000.
    EXPECT_EQ(cues[0].start, 90000);
    EXPECT_EQ(cues[0].duration, 90000);
}

TEST(WebVtt, LineEndsAndBom) {
    const std::string lf = "WEBVTT\n\n1\n00:00:01.000 --> 00:00:02.000\nline one\nline two\n\n00:03.000 --> 00:04.000\nb\n";
    // The same document with the bytes the test name calls a BOM in front and every line feed
    // turned into a carriage return.
    std::string cr = "\xEF\xBB\xBF" + lf;
    for (char& c : cr) if (c == '\n') c = '\r';
    const auto a = cues_of(lf);
    const auto b = cues_of(cr);
    ASSERT_EQ(a.size(), 2u);
    ASSERT_EQ(b.size(), 2u);
    // The identifier line is not payload, and payload lines are joined with a line feed.
    EXPECT_EQ(a[0].text, "line one\nline two");
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(a[i].text, b[i].text);
        EXPECT_EQ(a[i].start, b[i].start);
        EXPECT_EQ(a[i].duration, b[i].duration);
    }
}

TEST(WebVtt, TimestampMap) {
    auto cues = cues_of("WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:900000,LOCAL:00:00:00.000\n\n00:00:01.000 --> 00:00:03.500\nx\n");
    ASSERT_EQ(cues.size(), 1u);
    // 900000 + 90000 = 990000 for the cue at 1 s; its 2.5 s lasts 225000 ticks.
    EXPECT_EQ(cues[0].start, 990000);
    EXPECT_EQ(cues[0].duration, 225000);
    cues = cues_of("WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:0,LOCAL:00:00:10.000\n\n00:00:00.000 --> 00:00:01.000\nx\n");
    // A time before LOCAL wraps in 33 bits: 2^33 - 900000 = 8589034592.
    EXPECT_EQ(cues.at(0).start, 8589034592);
    cues = cues_of("WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:900000\n\n00:00:01.000 --> 00:00:02.000\nx\n");
    EXPECT_EQ(cues.at(0).start, 90000);
    cues = cues_of("WEBVTT\nX-TIMESTAMP-MAP=LOCAL:00:00:00.000, MPEGTS:-90000\n\n00:00:02.000 --> 00:00:03.000\nx\n");
    // Either field order and a space are accepted, and MPEGTS may be negative: 180000 - 90000 =
    // 90000.
    EXPECT_EQ(cues.at(0).start, 90000);
}

TEST(WebVtt, Timestamps) {
    // Milliseconds need three digits and minutes two, seconds stay below 60, at most three fields
    // are allowed, and hours have a limit.
    EXPECT_FALSE(webvtt::parse_timestamp("00:01.5"));
    EXPECT_FALSE(webvtt::parse_timestamp("1:00.000"));
    EXPECT_FALSE(webvtt::parse_timestamp("00:60.000"));
    EXPECT_FALSE(webvtt::parse_timestamp("1:2:3:00.000"));
    EXPECT_FALSE(webvtt::parse_timestamp("1000001:00:00.000"));
    // Results are in milliseconds; 123 h is 123 x 3600000.
    EXPECT_EQ(webvtt::parse_timestamp("1:00:00.000"), 3600000);
    EXPECT_EQ(webvtt::parse_timestamp("123:00:00.000"), 442800000);
    EXPECT_EQ(webvtt::parse_timestamp("00:01.250"), 1250);
}

TEST(WebVtt, Blocks) {
    const auto cues = cues_of(
        "WEBVTT\n\nNOTE this is a comment\n00:01.000 --> 00:02.000\nno\n\nNOTES\n00:01.000 --> 00:02.000\nno\n\n"
        "STYLE\n::cue { color: red }\n\nREGION\nid:x\n\n"
        "00:01.000 --> 00:02.000 align:start position:10%\nyes\n\n"
        "00:02.000 --> 00:02.000\nempty interval\n\n00:03.000 --> 00:02.000\ninverted\n\n"
        "00:04.000 --> 00:05.000\n<i></i>\n\nid\nnot a timing line\ntext\n\n"
        "00:06.000 --> 00:07.000\n<c.yellow>Hi</c> &amp; bye\n   \n\n"
        "00:08.000 --> 00:09.000\n漢<rt>kan</rt>字\na < b\n&#x41;&#66;&#x200B;&unknown;&nbsp;x\n");
    // NOTE, NOTES, STYLE and REGION blocks, equal or inverted times, a payload that is empty once
    // tags go, and a block without a timing line give no cue.
    ASSERT_EQ(cues.size(), 3u);
    EXPECT_EQ(cues[0].text, "yes");
    EXPECT_EQ(cues[0].duration, 90000);
    EXPECT_EQ(cues[1].text, "Hi & bye");
    // Ruby text goes with its tags, a bare < drops the rest of its line, numeric references decode
    // or vanish, an unknown entity stays as written, and nbsp becomes a plain space.
    EXPECT_EQ(cues[2].text, "漢字\na\nAB&unknown; x");
}

TEST(WebVtt, AtMostAThousandCues) {
    std::string text = "WEBVTT\n\n";
    for (int i = 0; i < 1500; ++i) text += "00:01.000 --> 00:02.000\ncue " + std::to_string(i) + "\n\n";
    const auto cues = cues_of(text);
    // Only the first 1000 cues are kept, in order.
    ASSERT_EQ(cues.size(), 1000u);
    EXPECT_EQ(cues.back().text, "cue 999");
}

TEST(WebVtt, PayloadLines) {
    // Whitespace-only lines are skipped, tags are stripped, CRLF is accepted, inner blanks
    // collapse and both ends are trimmed.
    webvtt::LineReader reader{"  \n<b>bold</b>\r\n\t two   words \n"};
    EXPECT_EQ(webvtt::next_payload_line(reader), "bold");
    EXPECT_EQ(webvtt::next_payload_line(reader), "two words");
    EXPECT_EQ(webvtt::next_payload_line(reader), std::nullopt);
}

}  // namespace
