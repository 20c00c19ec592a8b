// TTML documents: timing along the element path, time expressions, cue text, image cues and
// their regions, a document made by the ffmpeg program, and a hostile nesting depth.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adaptive/ttml.h"
#include "test_support.h"

namespace {

// Wraps a string as the byte span that ttml_document takes.
std::optional<subs::TtmlContext> read(std::string_view text) {
    return subs::ttml_document(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// The defaults match the document fallbacks checked below: 30 fps and a multiplier of 1. A tick
// rate of 0 makes tick expressions unusable.
std::optional<int64_t> time_of(std::string_view text, double rate = 30, double multiplier = 1, double ticks = 0) {
    return subs::ttml_parse_time(text, rate, multiplier, ticks);
}

// Base64 picture data used as the payload of the image cues below.
constexpr const char* kOnePixelPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

TEST(Ttml, DocumentsAndTiming) {
    // Empty input, a root other than tt, and non-XML text are each refused.
    EXPECT_FALSE(read(""));
    EXPECT_FALSE(read("<ttx/>"));
    EXPECT_FALSE(read("not xml"));
    // A prefixed tt root is accepted and yields no cues.
    const auto empty = read("<tt:tt xmlns:tt='http://www.w3.org/ns/ttml'/>");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->text_cues.empty());

    // Each p's times are offsets from the outer div's begin of 10s, and an end attribute takes
    // precedence over dur. A p whose begin cannot be read starts with the div and stays open. An
    // empty interval or whitespace-only text gives no cue. The inner div's end does not clip its
    // p, and a span outside a p is not a cue.
    const auto doc = read(R"(<?xml version="1.0"?><tt xmlns="http://www.w3.org/ns/ttml"><body><div begin="10s">
        <p begin="00:00:01.000" end="00:00:03.000">one</p>
        <p begin="1s" dur="2s" end="5s">end wins</p>
        <p begin="2s" dur="500ms">dur</p>
        <p begin="bad">open</p>
        <p begin="4s" end="4s">empty interval</p>
        <p begin="1s" end="2s"> <span tts:color="red"> </span> </p>
        <div end="1s"><p begin="1s" end="2s">not bounded by the div</p></div>
        <span begin="1s">skipped</span>
      </div></body></tt>)");
    ASSERT_TRUE(doc);
    // Of the eight candidate elements, five make cues.
    ASSERT_EQ(doc->text_cues.size(), 5u);
    // kOpenEnd marks a cue that has no end.
    const int64_t open = subs::kOpenEnd;
    // For end wins, the begin is 10 + 1 = 11 s and the end 10 + 5 = 15 s, where dur would have
    // given 13 s. For dur, 10 + 2 = 12 s, plus 500 ms.
    const std::vector<std::tuple<std::string, int64_t, int64_t>> want{
        {"one", 11000, 13000}, {"end wins", 11000, 15000}, {"dur", 12000, 12500}, {"open", 10000, open},
        {"not bounded by the div", 11000, 12000}};
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(doc->text_cues[i].text, std::get<0>(want[i]));
        EXPECT_EQ(doc->text_cues[i].begin, std::get<1>(want[i])) << i;
        EXPECT_EQ(doc->text_cues[i].end, std::get<2>(want[i])) << i;
    }
}

TEST(Ttml, TimeExpressions) {
    EXPECT_EQ(time_of("1.5s"), 1500);
    // 90 frames at 30 fps is 3 s, and the surrounding spaces are trimmed.
    EXPECT_EQ(time_of(" 90f "), 3000);
    // 01:02:03 is 3723 s, and 12 frames at 25 fps add 480 ms.
    EXPECT_EQ(time_of("01:02:03:12", 25), 3723480);
    // The multiplier slows the frame clock: 15 frames at 30 × 1000/1001 fps take 500.5 ms, which
    // rounds to 1501.
    EXPECT_EQ(time_of("00:00:01:15", 30, 1000.0 / 1001.0), 1501);
    // 250 ticks at 10000 per second is 25 ms.
    EXPECT_EQ(time_of("250t", 30, 1, 10000), 25);
    EXPECT_EQ(time_of("2h"), 7200000);
    EXPECT_EQ(time_of("1.5m"), 90000);
    EXPECT_EQ(time_of("7ms"), 7);
    // The fraction keeps its sub-millisecond digits, and 2000.5 ms rounds up to 2001.
    EXPECT_EQ(time_of("00:00:02.0005"), 2001);
    EXPECT_EQ(time_of("00:00:00:07.5", 0), 0);  // without a frame rate frames count for nothing
    // Hours too large for int64 milliseconds saturate at the limits instead of wrapping.
    EXPECT_EQ(time_of("3000000000000000:00:00"), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(time_of("-3000000000000000:00:00"), std::numeric_limits<int64_t>::min());
    // Refused: a bare number, a two-part clock, ticks while the tick rate is 0, a space before the
    // unit, an upper-case unit, a missing number, an unknown unit, an exponent, non-digits and
    // empty text.
    for (const char* bad : {"5", "00:05", "100t", "2 s", "3S", "s", "1x", "1e3s", "00:aa:01", ""})
        EXPECT_FALSE(time_of(bad)) << bad;
}

TEST(Ttml, RateAttributes) {
    // The rate attributes are found with or without the ttp prefix, and the multiplier is written
    // as a numerator and a denominator.
    const auto doc = read(R"(<tt frameRate="25" ttp:frameRateMultiplier="1000 1001" ttp:tickRate="10000"><body>
        <p begin="00:00:01:15" end="250t">x</p></body></tt>)");
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->frame_rate, 25);
    EXPECT_NEAR(doc->frame_rate_multiplier, 1000.0 / 1001.0, 1e-12);
    EXPECT_EQ(doc->tick_rate, 10000);
    // The end comes before the begin, so the p gives no cue.
    ASSERT_EQ(doc->text_cues.size(), 0u);  // begins at 1.6 s, ends at 25 ms
    const auto loose = read(R"(<tt frameRate="fast" frameRateMultiplier="2 x"><body/></tt>)");
    ASSERT_TRUE(loose);
    // Unreadable rate values fall back to 30 fps and a multiplier of 1.
    EXPECT_EQ(loose->frame_rate, 30);
    EXPECT_EQ(loose->frame_rate_multiplier, 1);
}

TEST(Ttml, CueText) {
    // br elements, prefixed or not, become line breaks.
    EXPECT_EQ(subs::join_cue_lines("Hello<br/>World"), "Hello\nWorld");
    // Runs of spaces collapse to one, and the spaces that start a line are dropped.
    EXPECT_EQ(subs::join_cue_lines("a  b\n   c<tt:br />d"), "a b\nc\nd");
    // Tags are dropped, but their text and the space between them stay.
    EXPECT_EQ(subs::join_cue_lines(R"(<span tts:color="red">red</span> <span style="s1">text</span>)"), "red text");
    EXPECT_EQ(subs::join_cue_lines("&lt;b&gt;"), "<b>");
    // Entities are decoded once, so an escaped entity stays as its text.
    EXPECT_EQ(subs::join_cue_lines("&amp;lt;"), "&lt;");
    EXPECT_EQ(subs::join_cue_lines("  <span> </span>\n "), "");
    // A tag that never closes is kept as plain text.
    EXPECT_EQ(subs::join_cue_lines("x <b"), "x <b");
    // A character reference to a newline counts as a break, and consecutive breaks merge into one.
    EXPECT_EQ(subs::join_cue_lines("one&#10;&#10;two<br/><br/>three"), "one\ntwo\nthree");
    // Comments and a stray closing tag are removed.
    EXPECT_EQ(subs::join_cue_lines("<!-- note -->kept</p>"), "kept");
}

TEST(Ttml, Base64AndLengths) {
    EXPECT_EQ(subs::base64_decode("aGk=").value(), (std::vector<uint8_t>{'h', 'i'}));
    // Whitespace inside the input is skipped, and the padding may be missing.
    EXPECT_EQ(subs::base64_decode("a G\n\tk").value(), (std::vector<uint8_t>{'h', 'i'}));
    // The URL-safe alphabet is accepted: - is 62 and _ is 63, so -_8 gives the bits 111110 111111
    // 111100, which are the bytes FB FF.
    EXPECT_EQ(subs::base64_decode("-_8").value(), (std::vector<uint8_t>{0xFB, 0xFF}));
    // Refused: a character outside both alphabets, padding at the start, and a lone character that
    // cannot form a byte.
    EXPECT_FALSE(subs::base64_decode("aGk*"));
    EXPECT_FALSE(subs::base64_decode("=aGk"));
    EXPECT_FALSE(subs::base64_decode("a"));

    // Each value of a pair carries its own unit.
    const subs::LengthPair pct = subs::ttml_parse_length_pair("10% 80%");
    EXPECT_EQ(pct.first_unit, subs::LengthUnit::Percent);
    EXPECT_EQ(pct.first, 10);
    EXPECT_EQ(pct.second_unit, subs::LengthUnit::Percent);
    EXPECT_EQ(pct.second, 80);
    // The separator may be a tab, pixels may be fractional, and anything after the second value is
    // ignored.
    const subs::LengthPair px = subs::ttml_parse_length_pair(" 640px\t480.5px extra");
    EXPECT_EQ(px.first_unit, subs::LengthUnit::Pixels);
    EXPECT_EQ(px.second, 480.5);
    // Refused: values without units, a single value, a unit with no number, and an unsupported
    // unit.
    for (const char* bad : {"10 80", "10%", "px 10px", "10em 10%", ""})
        EXPECT_FALSE(subs::ttml_parse_length_pair(bad).present()) << bad;
}

TEST(Ttml, ImageCues) {
    const std::string png = kOnePixelPng;
    // The picture data is split by a newline with indentation and by a CRLF, so the decoder must
    // skip both.
    const std::string broken = png.substr(0, 20) + "\n    " + png.substr(20, 30) + "\r\n" + png.substr(50);
    // Of six elements with a background image, three make image cues: file.png is not a #
    // reference, img1 is not PNG, and #nothing names no image. r1's origin has no units, and the p
    // carries both an image and text.
    const std::string doc = R"(<tt xmlns="http://www.w3.org/ns/ttml" xmlns:smpte="http://www.smpte-ra.org/schemas/2052-1/2010/smpte-tt"
        tts:extent="1920px 1080px"><head><metadata>
        <smpte:image xml:id="img0" imagetype="PNG" encoding="Base64">)" + broken + R"(</smpte:image>
        <smpte:image xml:id="img1" imagetype="gif">R0lG</smpte:image>
        </metadata><layout><region xml:id="r0" tts:origin="10% 80%" tts:extent="80% 15%"/>
        <region xml:id="r1" tts:origin="10 80"/></layout></head>
        <body region="r0"><div begin="1s" end="3s" smpte:backgroundImage="#img0"/>
        <div begin="4s" end="5s" region="r1" smpte:backgroundImage="#img0"/>
        <div begin="6s" end="7s" smpte:backgroundImage="file.png"/>
        <div begin="6s" end="7s" smpte:backgroundImage="#img1"/>
        <div begin="6s" end="7s" smpte:backgroundImage="#nothing"/>
        <p begin="8s" end="9s" region="r1" smpte:backgroundImage="#img0">with text</p>
        </body></tt>)";
    const auto ctx = read(doc);
    ASSERT_TRUE(ctx);
    // The root tts:extent in pixels is kept on the context and also on each image cue.
    ASSERT_TRUE(ctx->root_extent.present);
    EXPECT_EQ(ctx->root_extent.width, 1920);
    ASSERT_EQ(ctx->image_cues.size(), 3u);
    const subs::TtmlImageCue& first = ctx->image_cues[0];
    EXPECT_EQ(first.begin, 1000);
    EXPECT_EQ(first.end, 3000);
    // The cue holds the decoded picture bytes, equal to decoding the unbroken text.
    EXPECT_EQ(first.png, subs::base64_decode(png).value());
    // Region r0 is inherited from body, giving origin and extent in percent.
    EXPECT_EQ(first.origin.first_unit, subs::LengthUnit::Percent);
    EXPECT_EQ(first.origin.second, 80);
    EXPECT_EQ(first.extent.first, 80);
    EXPECT_EQ(first.extent.second, 15);
    EXPECT_TRUE(first.root_extent.present);
    EXPECT_FALSE(ctx->image_cues[1].origin.present());  // "10 80" has no units
    // The third image cue is the p at 8s, because the divs at 6s give none.
    EXPECT_EQ(ctx->image_cues[2].begin, 8000);
    // The same p also yields its text as a text cue.
    ASSERT_EQ(ctx->text_cues.size(), 1u);
    EXPECT_EQ(ctx->text_cues[0].text, "with text");

    // The 33rd picture of one document is ignored.
    std::string many = "<tt><head><image id='i'>" + png + "</image></head><body>";
    // Forty divs reference an image found by an unprefixed id attribute under an unprefixed image
    // element.
    for (int i = 0; i < 40; ++i) many += "<div begin='" + std::to_string(i) + "s' end='" + std::to_string(i + 1) + "s' backgroundImage='#i'/>";
    const auto capped = read(many + "</body></tt>");
    ASSERT_TRUE(capped);
    // The image cue count stops at kMaxImageCues.
    EXPECT_EQ(capped->image_cues.size(), subs::kMaxImageCues);
    // Without a tts:extent on the root, root_extent stays unset.
    EXPECT_FALSE(capped->root_extent.present);
}

TEST(Ttml, FindByIdLooksFiveLevelsDown) {
    // Counting from head, image x5 sits five levels down (a, b, c, d, image) and x6 six levels
    // down.
    const auto doc = xml::parse(R"(<head><a><b><c><d><image id="x5"/><e><image id="x6"/></e></d></c></b></a></head>)");
    ASSERT_TRUE(doc);
    EXPECT_TRUE(subs::ttml_find_by_id(*doc, 0, "image", "x5"));
    EXPECT_FALSE(subs::ttml_find_by_id(*doc, 0, "image", "x6"));
    // Ids must match in full, so x does not match as a prefix.
    EXPECT_FALSE(subs::ttml_find_by_id(*doc, 0, "image", "x"));
}

TEST(Ttml, DeepNestingStaysShallow) {
    // Far more open elements than the XML reader keeps: the walk neither recurses that deep nor
    // loses the cue at the bottom.
    std::string doc = "<tt><body>";
    // Each div adds 1 ms to the begin of what it holds.
    for (int i = 0; i < 50000; ++i) doc += "<div begin='1ms'>";
    doc += "<p end='100000s'>deep</p>";
    for (int i = 0; i < 50000; ++i) doc += "</div>";
    const auto ctx = read(doc + "</body></tt>");
    ASSERT_TRUE(ctx);
    ASSERT_EQ(ctx->text_cues.size(), 1u);
    EXPECT_EQ(ctx->text_cues[0].text, "deep");
    // Only the ancestors the XML reader keeps add their 1 ms, so the begin is at most kMaxOpen ms
    // instead of 50000.
    EXPECT_LE(ctx->text_cues[0].begin, int64_t(xml::kMaxOpen));
}

TEST(Ttml, FfmpegDocument) {
    // This test fails, not skips, when ffmpeg is absent.
    ASSERT_TRUE(testsupport::have_program("ffmpeg"));
    const auto dir = testsupport::work_dir("ttml_ffmpeg");
    // The first SRT cue has an italic tag, an ampersand and a line break; the second is past one
    // hour and padded with spaces.
    testsupport::write_file(dir / "in.srt",
                            "1\n00:00:01,000 --> 00:00:02,500\nHello <i>world</i>\n& more\n\n"
                            "2\n01:00:03,000 --> 01:00:04,040\n  Second   cue  \n\n");
    // ffmpeg writes TTML with its ttml subtitle encoder, and a nonzero exit status fails the test.
    ASSERT_EQ(testsupport::run("ffmpeg -v error -y -i " + testsupport::shell_quote(dir / "in.srt") + " -c:s ttml " +
                               testsupport::shell_quote(dir / "out.ttml")),
              0);
    const std::vector<uint8_t> bytes = testsupport::read_file(dir / "out.ttml");
    const auto ctx = subs::ttml_document(bytes);
    ASSERT_TRUE(ctx);
    ASSERT_EQ(ctx->text_cues.size(), 2u);
    // The italic tag is dropped, the ampersand survives the encode and decode, and the SRT line
    // break stays.
    EXPECT_EQ(ctx->text_cues[0].text, "Hello world\n& more");
    EXPECT_EQ(ctx->text_cues[0].begin, 1000);
    EXPECT_EQ(ctx->text_cues[0].end, 2500);
    EXPECT_EQ(ctx->text_cues[1].text, "Second cue");
    // 01:00:03,000 is 3600000 + 3000 = 3603000 ms.
    EXPECT_EQ(ctx->text_cues[1].begin, 3603000);
    EXPECT_EQ(ctx->text_cues[1].end, 3604040);
    EXPECT_TRUE(ctx->image_cues.empty());
}

}  // namespace
