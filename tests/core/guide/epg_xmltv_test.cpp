/*
 * Tests the XMLTV reading path from raw text to guide queries. It covers the time, entity and
 * description helpers, the incremental scanner with its limits and time window, and channel name
 * keys and matching across loaded guides. It also covers whole-file reading of plain and gzip
 * files, checked against a Python reader, and the row range and hour timeline queries. scan_all
 * feeds scan_xmltv a growing buffer and drops the consumed prefix after each call, so results can
 * be compared across chunk sizes. title_of reads a row's text from the scanner's text table, where
 * text_ends holds the end offset of each entry in bytes.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "guide/epg.h"
#include "gzip_text.h"
#include "test_support.h"
#include "xmltv_fixtures.h"

namespace {

constexpr uint32_t kDay = 1733961600;  // 2024-12-12 00:00 UTC

using testsupport::gzip_text;

// Chunk 0 means the whole text in one call.
epg::ScanState scan_all(std::string_view text, size_t chunk = 0) {
    epg::ScanState state;
    std::string buffer;
    size_t fed = 0;
    // Size + 1 makes the first take cover the whole text.
    if (chunk == 0) chunk = text.size() + 1;
    // The loop keeps going while text is unfed or bytes are left over. Once a pass feeds nothing
    // new (take 0), the scanner has seen everything, so the loop stops even if an incomplete
    // element remains; without that break a trailing partial element would loop forever.
    while (fed < text.size() || !buffer.empty()) {
        const size_t take = std::min(chunk, text.size() - fed);
        buffer.append(text.substr(fed, take));
        fed += take;
        // scan_xmltv returns how many leading bytes it used. The rest, such as an element cut at
        // the chunk edge, stays in the buffer and gets more text appended before the next call.
        const size_t consumed = epg::scan_xmltv(state, buffer);
        buffer.erase(0, consumed);
        if (take == 0) break;
    }
    return state;
}

// Attributes are always written as start, stop, channel, and inner is inserted as raw XML.
std::string programme(std::string_view channel, std::string_view start, std::string_view stop, std::string_view inner) {
    return "<programme start=\"" + std::string(start) + "\" stop=\"" + std::string(stop) + "\" channel=\"" +
           std::string(channel) + "\">" + std::string(inner) + "</programme>\n";
}

std::string title_of(const epg::ScanState& state, size_t row) {
    const auto& table = state.texts;
    const uint32_t index = state.rows[row].text;
    // Entry i runs from the end of entry i - 1, or from 0 for the first, up to text_ends[i]. With
    // ends {3, 8}, entry 1 is bytes 3 to 8.
    const uint32_t begin = index == 0 ? 0 : table.text_ends[index - 1];
    return table.bytes.substr(begin, table.text_ends[index] - begin);
}

TEST(XmltvTime, ReadsDigitsOffsetsAndRejectsTheRest) {
    struct Case {
        const char* text;
        std::optional<uint32_t> expected;
    };
    // With 08:00 at +0800 and 19:00 the day before at -0500, both name kDay. Times before 1970 and
    // past the uint32 range give nullopt, and the largest accepted value is 4294967295, the uint32
    // maximum.
    const Case cases[] = {
        {"20241212080000 +0800", kDay},
        {"20241212080000+0800", kDay},
        {"20241212000000", kDay},
        {"202412120000", kDay},
        {"20241211190000 -0500", kDay},
        {"20241212053000 +05:30", kDay},
        {"20241212080000 +08", kDay},
        {"20241212000000 Z", kDay},
        {"  20241212000000  ", kDay},
        {"20241212000000 +08000", kDay},  // offset of the wrong length is ignored
        {"20241313000000", 1736726400},   // month 13 rolls into the next year
        {"2024121200", std::nullopt},
        {"20241212x00000", std::nullopt},
        {"19691231230000", std::nullopt},
        {"21060207062816", std::nullopt},
        {"21060207062815", 4294967295u},
    };
    // An empty optional means the text was rejected.
    for (const auto& c : cases) EXPECT_EQ(epg::parse_xmltv_time(c.text), c.expected) << c.text;
}

TEST(XmltvDescription, CleanLinesComeBackAsTheyAre) {
    // Lines that need nothing, next to near misses that each need one cleaning step.
    const std::pair<std::string, std::string> cases[] = {
        {"Episode 3 of the \"新闻\" series. 的故事继续 and on.", "Episode 3 of the \"新闻\" series. 的故事继续 and on."},
        {"two  spaces", "two spaces"},
        {" leading", "leading"},
        {"trailing ", "trailing"},
        {"a\tb", "a b"},
        {"non\xC2\xA0" "breaking", "non breaking"},
        {"ideographic\xE3\x80\x80space", "ideographic space"},
        {"a <b>bold</b> word", "a bold word"},
        {"c1\xC2\x85" "control", "c1 control"},
        {"", ""},
    };
    // Each pair is an input line and its expected cleaned form.
    for (const auto& [input, cleaned] : cases) EXPECT_EQ(epg::clean_description(input), cleaned) << input;
}

TEST(XmltvEntities, DecodesKnownReferencesOnly) {
    struct Case {
        std::string in;
        std::string out;
    };
    // A doubly escaped ampersand is decoded only once. Hex and decimal references are accepted
    // with a plus sign after the '#'. A surrogate code point, an unknown name and a reference with
    // no ';' stay as written, and an invalid byte becomes the three bytes shown.
    const Case cases[] = {
        {"a &amp;lt; b", "a &lt; b"},
        {"&#x1F600;", "\xF0\x9F\x98\x80"},
        {"&#128512;&#x+41;&#+65;", "\xF0\x9F\x98\x80" "AA"},
        {"&#xD800;&nbsp;&foo", "&#xD800;&nbsp;&foo"},
        {"&quot;&apos;&gt;", "\"'>"},
        {"&#x0000000000041;", "&#x0000000000041;"},  // longer than a reference may be
        {"R&D", "R&D"},
        {std::string("bad\xFF", 4), "bad\xEF\xBF\xBD"},
    };
    // decode_entities is checked on each case on its own.
    for (const auto& c : cases) EXPECT_EQ(epg::decode_entities(c.in), c.out) << c.in;
}

TEST(XmltvDescription, CleansMarkupSpaceAndLength) {
    // Each paragraph becomes a line, inline tags are dropped, and runs of spaces and tabs shrink
    // to one space.
    EXPECT_EQ(epg::clean_description("<p>One</p><p>Two  <b>bold</b>\t words</p>"), "One\nTwo bold words");
    // A '<' that does not open a tag is kept as text.
    EXPECT_EQ(epg::clean_description("a < b and <3"), "a < b and <3");
    // CRLF and blank lines shrink to a single newline, and spaces at the ends of lines are
    // trimmed.
    EXPECT_EQ(epg::clean_description("line1\r\n\r\n  line2  "), "line1\nline2");
    // 7000 bytes come back as the first 1500 followed by a three-byte marker.
    const std::string long_text(7000, 'x');
    std::string expected = std::string(1500, 'x') + "\xE2\x80\xA6";
    EXPECT_EQ(epg::clean_description(long_text), expected);
    // Input cut at 6000 bytes marks the result even when it ends up short.
    const std::string spaced = std::string(100, 'a') + std::string(6000, ' ') + "tail";
    EXPECT_EQ(epg::clean_description(spaced), std::string(100, 'a') + "\xE2\x80\xA6");
}

TEST(XmltvScan, ReadsChannelsProgrammesAndTitles) {
    // Channel a has three display names, and the second repeats the first once trimmed. The first
    // title holds a 0x01 byte and its description has escaped markup. Further programmes are zero
    // length, have no stop, belong to the undeclared channel b with an empty title, or have a
    // title equal to their description.
    const std::string doc =
        "<tv><channel id=\"a\"><display-name lang=\"zh\"> 湖南卫视 </display-name>"
        "<display-name>湖南卫视</display-name><display-name>Hunan &amp; TV</display-name></channel>\n" +
        programme("a", "20241212080000 +0800", "20241212090000 +0800",
                  "<title lang=\"zh\">新闻\x01联播</title><desc>Today's &lt;b&gt;news&lt;/b&gt;</desc>") +
        programme("a", "20241212090000 +0800", "20241212090000 +0800", "<title>zero length</title>") +
        "<programme start=\"20241212100000 +0800\" channel=\"a\"><title>no stop</title></programme>" +
        programme("b", "20241212100000 +0800", "20241212110000 +0800", "<title/><desc>only desc</desc>") +
        programme("a", "20241212110000 +0800", "20241212120000 +0800", "<title>Same</title><desc>Same</desc>") + "</tv>";
    const auto state = scan_all(doc);
    // Channel b enters channel_ids only because a programme names it.
    ASSERT_EQ(state.channel_ids, (std::vector<std::string>{"a", "b"}));
    // The repeated name is dropped after trimming, and the entity in the third name is decoded.
    EXPECT_EQ(state.display_names[0], (std::vector<std::string>{"湖南卫视", "Hunan & TV"}));
    EXPECT_TRUE(state.display_names[1].empty());
    // Three rows remain, because the zero-length programme and the one without a stop are dropped.
    ASSERT_EQ(state.rows.size(), 3u);
    EXPECT_EQ(state.rows[0].start, kDay);
    EXPECT_EQ(state.rows[0].stop, kDay + 3600);
    // A row's text is the title, a 0x01 separator, then the description. The 0x01 inside the title
    // became a space, and the description was entity-decoded and then stripped of its tags.
    EXPECT_EQ(title_of(state, 0), "新闻 联播\x01Today's news");
    // An empty title still leaves the separator in front of the description.
    EXPECT_EQ(title_of(state, 1), "\x01only desc");
    // A description equal to the title is not appended.
    EXPECT_EQ(title_of(state, 2), "Same");
    EXPECT_FALSE(state.truncated);
}

TEST(XmltvScan, SelfClosingElementsAreComplete) {
    // Covers a self-closing channel, a self-closing display-name and a self-closing programme.
    const std::string doc = "<tv><channel id=\"x\"/>\n<channel id=\"y\"><display-name>Y</display-name></channel>"
                            "<channel id=\"z\"><display-name/><display-name>Z</display-name></channel>"
                            "<programme start=\"20241212000000\" stop=\"20241212010000\" channel=\"x\"/>" +
                            programme("y", "20241212000000", "20241212010000", "<title>T</title>") + "</tv>";
    const auto state = scan_all(doc);
    ASSERT_EQ(state.channel_ids, (std::vector<std::string>{"x", "y", "z"}));
    EXPECT_TRUE(state.display_names[0].empty());
    EXPECT_EQ(state.display_names[1], std::vector<std::string>{"Y"});
    EXPECT_EQ(state.display_names[2], std::vector<std::string>{"Z"});
    ASSERT_EQ(state.rows.size(), 2u);
    // A self-closing programme is still a row, with empty text.
    EXPECT_EQ(title_of(state, 0), "");
    EXPECT_EQ(title_of(state, 1), "T");
}

TEST(XmltvScan, EverySplitPointGivesTheSameResult) {
    xmltvfixtures::GuideShape shape;
    shape.channels = 3;
    shape.days = 1;
    const std::string doc = xmltvfixtures::generate_xmltv(shape);
    const auto whole = scan_all(doc);
    ASSERT_GT(whole.rows.size(), 50u);
    // Chunk 1 splits inside every tag and value, and the other sizes cut at scattered points.
    for (size_t chunk : {1u, 7u, 64u, 333u}) {
        const auto pieces = scan_all(doc, chunk);
        EXPECT_EQ(pieces.channel_ids, whole.channel_ids) << chunk;
        ASSERT_EQ(pieces.rows.size(), whole.rows.size()) << chunk;
        for (size_t i = 0; i < whole.rows.size(); ++i) {
            EXPECT_EQ(pieces.rows[i].start, whole.rows[i].start);
            EXPECT_EQ(title_of(pieces, i), title_of(whole, i));
        }
    }
}

TEST(XmltvScan, IncompleteElementIsLeftForTheNextWindow) {
    const std::string doc = programme("a", "20241212000000", "20241212010000", "<title>T</title>");
    epg::ScanState state;
    // The cut falls inside the programme's start tag, so only the four bytes of "<tv>" are
    // consumed and no row is made.
    const std::string prefix = "<tv>" + doc.substr(0, 30);
    EXPECT_EQ(epg::scan_xmltv(state, prefix), 4u);
    EXPECT_TRUE(state.rows.empty());
}

TEST(XmltvScan, ChannelLimitDropsOnlyChannelsBeyondIt) {
    std::string doc = "<tv>";
    doc.reserve(6u << 20);
    // Declares kMaxChannels + 1 channels, c0 to c{kMaxChannels}, so exactly one goes past the
    // limit.
    for (uint32_t c = 0; c <= epg::kMaxChannels; ++c) doc += "<channel id=\"c" + std::to_string(c) + "\"/>";
    doc += programme("c0", "20241212000000", "20241212010000", "<title>first</title>");
    doc += programme("c" + std::to_string(epg::kMaxChannels), "20241212000000", "20241212010000", "<title>over</title>");
    doc += programme("c99999", "20241212000000", "20241212010000", "<title>last</title>") + "</tv>";
    // Chunks of 256 KiB, so the channel list spans several scanner calls.
    const auto state = scan_all(doc, 256 * 1024);
    // Only the extra channel is dropped. Truncated is set but full is not, because scanning goes
    // on.
    EXPECT_EQ(state.channel_ids.size(), epg::kMaxChannels);
    EXPECT_TRUE(state.truncated);
    EXPECT_FALSE(state.full);
    // The programme for the dropped channel is lost, while the ones for c0 and for the
    // never-declared c99999 are kept.
    ASSERT_EQ(state.rows.size(), 2u);
    EXPECT_EQ(title_of(state, 0), "first");
    EXPECT_EQ(title_of(state, 1), "last");
}

TEST(XmltvScan, RowLimitStopsTheScan) {
    std::string doc;
    for (int i = 0; i < 5; ++i) {
        // The five programmes start at 00:10 to 00:14 and each lasts one hour.
        doc += programme("a", "2024121200" + std::to_string(10 + i) + "00", "2024121201" + std::to_string(10 + i) + "00", "");
    }
    epg::ScanState state;
    // With a limit of 3 rows, full shows that the scan stopped there.
    state.programme_limit = 3;
    epg::scan_xmltv(state, doc);
    EXPECT_EQ(state.rows.size(), 3u);
    EXPECT_TRUE(state.truncated);
    EXPECT_TRUE(state.full);
}

TEST(XmltvScan, DisplayNamesAreCapped) {
    // One 5000-byte name is followed by 40 short ones, which tests both the byte cap and the count
    // cap.
    std::string doc = "<channel id=\"a\"><display-name>" + std::string(5000, 'n') + "</display-name>";
    for (int i = 0; i < 40; ++i) doc += "<display-name>n" + std::to_string(i) + "</display-name>";
    doc += "</channel>";
    const auto state = scan_all(doc);
    ASSERT_EQ(state.display_names[0].size(), epg::kMaxNamesPerChannel);
    EXPECT_EQ(state.display_names[0][0].size(), epg::kMaxNameBytes);
    EXPECT_TRUE(state.truncated);
}

TEST(XmltvWindow, KeepsProgrammesInsideTheWindow) {
    epg::ScanState state;
    // The first programme stops exactly at window_from and is dropped. The second overlaps the
    // window start and is kept.
    state.window_from = kDay + 3600;
    epg::scan_xmltv(state, programme("a", "20241212000000", "20241212010000", "") +
                               programme("a", "20241212003000", "20241212013000", ""));
    ASSERT_EQ(state.rows.size(), 1u);
    EXPECT_EQ(state.rows[0].start, kDay + 1800);
}

TEST(ChannelKeys, ExactAndLooseKeys) {
    // Names are uppercased, spaces and punctuation are removed, and a trailing HD suffix is
    // removed.
    EXPECT_EQ(epg::normalize_channel_name("cctv-1 hd"), "CCTV1");
    // A '+' becomes P.
    EXPECT_EQ(epg::normalize_channel_name("CCTV5+"), "CCTV5P");
    EXPECT_EQ(epg::normalize_channel_name("湖南卫视高清"), "湖南卫视");
    EXPECT_EQ(epg::normalize_channel_name("CCTV1 FHD"), "CCTV1");
    // A name that is only a quality tag keeps it, rather than becoming empty.
    EXPECT_EQ(epg::normalize_channel_name("HD"), "HD");
    EXPECT_EQ(epg::normalize_channel_name("高清"), "高清");
    EXPECT_EQ(epg::normalize_channel_name("a·b\xE3\x80\x80|c"), "ABC");
    const std::string exact = epg::normalize_channel_name("CCTV-1 综合 (1080P50)");
    EXPECT_EQ(exact, "CCTV1综合(1080P50)");
    // The loose key also drops the bracketed resolution tag that the exact key keeps.
    EXPECT_EQ(epg::loose_channel_key("CCTV-1 综合 (1080P50)", exact), "CCTV1综合");
    EXPECT_EQ(epg::loose_channel_key("翡翠台 4K", epg::normalize_channel_name("翡翠台 4K")), "翡翠台");
    EXPECT_EQ(epg::loose_channel_key("Jade HD50", "JADEHD50"), "JADE");
    // nullopt when the loose key would be no different from the exact one.
    EXPECT_EQ(epg::loose_channel_key("CCTV1", "CCTV1"), std::nullopt);
}

// Builds an in-memory Guide from the scanner's result.
std::shared_ptr<const epg::Guide> guide_from(const std::string& doc) {
    return std::make_shared<const epg::Guide>(epg::build_guide(scan_all(doc)));
}

TEST(ChannelMatching, StagesAndSeveralGuides) {
    // Channels cctv1 and dup share one display name, and jade has a name only the loose stage
    // finds.
    const std::string first = "<channel id=\"cctv1\"><display-name>CCTV1</display-name></channel>"
                              "<channel id=\"dup\"><display-name>CCTV1</display-name></channel>"
                              "<channel id=\"jade\"><display-name>翡翠台</display-name></channel>" +
                              programme("cctv1", "20241212000000", "20241212010000", "");
    const std::string second = "<channel id=\"x\"><display-name>CCTV-1</display-name></channel>" +
                               programme("x", "20241213000000", "20241213010000", "");
    store::LoadedGuide one;
    one.parts.push_back({"a", guide_from(first)});
    // Only the third argument is set. After normalising it matches channel 0's exact key.
    epg::ChannelQuery exact("", "", "CCTV-1 HD");
    auto match = epg::match_channel(one, exact);
    EXPECT_EQ(match.found, 1u);
    EXPECT_EQ(match.guide_ref, 0u);  // the first channel with the key keeps it
    epg::ChannelQuery prefix("", "CCTV1综合", "");
    // A query with only the second argument, longer than the guide name, still lands on channel 0.
    EXPECT_EQ(epg::match_channel(one, prefix).guide_ref, 0u);
    epg::ChannelQuery loose("", "", "翡翠台 4K");
    // The loose key of the query finds channel 2, jade.
    EXPECT_EQ(epg::match_channel(one, loose).guide_ref, 2u);
    epg::ChannelQuery none("", "", "Nothing");
    EXPECT_EQ(epg::match_channel(one, none).found, 0u);

    store::LoadedGuide two;
    two.parts.push_back({"a", guide_from(first)});
    two.parts.push_back({"b", guide_from(second)});
    two.loaded_at = kDay + 7200;  // only the second guide reaches past it
    epg::ChannelQuery both("", "", "CCTV1");
    // guide_ref holds the part index in the bits from 24 up and the channel below them, so this is
    // part 1, channel 0. The second guide is picked because its programme runs past loaded_at and
    // the first's does not.
    EXPECT_EQ(epg::match_channel(two, both).guide_ref, (1u << 24) | 0u);
    two.loaded_at = kDay + 3 * 86400;  // neither reaches past it: the first hit wins
    epg::ChannelQuery again("", "", "CCTV1");
    EXPECT_EQ(epg::match_channel(two, again).guide_ref, 0u);
}

// The guide read back as lines in the oracle's form, for comparing with Python's reading.
std::string guide_lines(const epg::Guide& guide) {
    // Each channel with names gives an N line, and each of its rows a P line with start, stop and
    // title.
    std::vector<std::string> lines;
    for (uint32_t c = 0; c < guide.channel_count(); ++c) {
        const auto& names = guide.display_names[c];
        if (!names.empty()) {
            std::string line = "N\t" + guide.channel_ids[c] + "\t";
            for (size_t i = 0; i < names.size(); ++i) line += (i ? "|" : "") + names[i];
            lines.push_back(line);
        }
        for (const auto& row : guide.channel_rows(c)) {
            lines.push_back("P\t" + guide.channel_ids[c] + "\t" + std::to_string(row.start) + "\t" +
                            std::to_string(row.stop) + "\t" + std::string(guide.title_of(row.text)));
        }
    }
    // Lines are sorted so that only content is compared with the oracle, not order.
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

class GuideFile : public ::testing::Test {
protected:
    // The folder is named per test so files do not collide.
    std::filesystem::path dir = testsupport::work_dir("epg_xmltv_" + std::string(
        ::testing::UnitTest::GetInstance()->current_test_info()->name()));
};

TEST_F(GuideFile, PlainAndGzipMatchPythonReading) {
    // The test is skipped, not failed, when no oracle can run.
    if (!testsupport::have_program("python3")) GTEST_SKIP() << "python3 is needed as the oracle";
    xmltvfixtures::GuideShape shape;
    shape.channels = 30;
    shape.days = 3;
    const std::string doc = xmltvfixtures::generate_xmltv(shape);
    const auto plain = dir / "guide.xml";
    const auto packed = dir / "guide.xml.gz";
    testsupport::write_file(plain, doc);
    // Compression level 6 with a stored file name, so the reader has to skip a name field in the
    // gzip header.
    testsupport::write_file(packed, gzip_text(doc, 6, "guide.xml"));
    if (testsupport::have_program("xmllint")) {
        // Well-formedness is checked only when xmllint is available.
        EXPECT_EQ(testsupport::run("xmllint --noout " + testsupport::shell_quote(plain) + " 2>&1"), 0) << "fixture is not well-formed";
    }
    std::string oracle;
    // The oracle reads the gzip file, and its output must equal the reading of both the plain and
    // the gzip file.
    ASSERT_EQ(testsupport::run("python3 " + testsupport::shell_quote(ORBELINE_SOURCE_DIR "/tests/support/xmltv_oracle.py") + " " + testsupport::shell_quote(packed),
                               &oracle),
              0);
    for (const auto& path : {plain, packed}) {
        const auto result = epg::read_guide_file(path.string(), kDay, 1);
        ASSERT_TRUE(result.guide) << result.error;
        EXPECT_EQ(guide_lines(*result.guide), oracle) << path;
        EXPECT_FALSE(result.guide->truncated);
    }
}

TEST_F(GuideFile, Failures) {
    const auto missing = epg::read_guide_file((dir / "missing.xml").string(), kDay, 1);
    // A missing file gives an error message with the read-failure prefix.
    EXPECT_TRUE(missing.error.starts_with("读取节目单失败：")) << missing.error;

    testsupport::write_file(dir / "empty.xml", "<tv></tv>");
    EXPECT_EQ(epg::read_guide_file((dir / "empty.xml").string(), kDay, 1).error, "节目单中没有节目");

    // A header cut inside the file name.
    std::string header = gzip_text("<tv/>", 6, "a-very-long-name-that-goes-on.xml").substr(0, 20);
    // Twenty bytes end inside the long stored name, so the header cannot be read.
    testsupport::write_file(dir / "cut.gz", header);
    EXPECT_EQ(epg::read_guide_file((dir / "cut.gz").string(), kDay, 1).error, "节目单解析失败：gzip 头无效");

    std::string corrupt = gzip_text(programme("a", "20241212000000", "20241212010000", "") + std::string(1000, ' '));
    // No name is given here, so byte 10 is the first byte after the fixed 10-byte gzip header.
    corrupt[10] = static_cast<char>(0xFF);  // a reserved block type
    testsupport::write_file(dir / "corrupt.gz", corrupt);
    EXPECT_EQ(epg::read_guide_file((dir / "corrupt.gz").string(), kDay, 1).error, "节目单解析失败：gzip 解压失败");

    // The programme is never closed, and 5 MiB follow with no end tag, which is reported as an
    // invalid format.
    const std::string unclosed = "<tv><programme start=\"20241212000000\" stop=\"20241212010000\" channel=\"a\">" +
                                 std::string(5u << 20, 'x');
    testsupport::write_file(dir / "unclosed.xml", unclosed);
    EXPECT_EQ(epg::read_guide_file((dir / "unclosed.xml").string(), kDay, 1).error, "节目单解析失败：节目单格式无效");
}

TEST_F(GuideFile, DaysWindowAndEqualStarts) {
    std::string doc = "<tv>";
    doc += programme("a", "20241209000000", "20241209010000", "<title>old</title>");
    doc += programme("a", "20241210130000", "20241210140000", "<title>two days</title>");
    doc += programme("a", "20241212000000", "20241212020000", "<title>long</title>");
    doc += programme("a", "20241212000000", "20241212010000", "<title>short</title>");
    doc += "</tv>";
    testsupport::write_file(dir / "g.xml", doc);
    // Now is noon on kDay.
    const int64_t now = kDay + 12 * 3600;
    const auto zero_days = epg::read_guide_file((dir / "g.xml").string(), now, 0);
    ASSERT_TRUE(zero_days.guide);
    const auto rows = zero_days.guide->channel_rows(0);
    ASSERT_EQ(rows.size(), 2u);  // the window starts 2 days back
    // The programme from three days back is dropped. Of the two with the same start only the
    // later, shorter one remains.
    EXPECT_EQ(zero_days.guide->title_of(rows[0].text), "two days");
    EXPECT_EQ(zero_days.guide->title_of(rows[1].text), "short");
    const auto thirty = epg::read_guide_file((dir / "g.xml").string(), now, 30);
    // Thirty days keep the old programme, but the pair with the same start still gives one row.
    EXPECT_EQ(thirty.guide->channel_rows(0).size(), 3u);
}

TEST_F(GuideFile, LongCompressedRunIsConsumedWithoutHoldingIt) {
    // Highly compressible white space: the reader consumes it without holding it.
    std::string plain = "<tv>" + programme("a", "20241212000000", "20241212010000", "<title>x</title>");
    // 64 MiB of spaces compresses to a small file.
    plain += std::string(64u << 20, ' ');
    testsupport::write_file(dir / "spaces.gz", gzip_text(plain));
    const auto result = epg::read_guide_file((dir / "spaces.gz").string(), kDay, 1);
    ASSERT_TRUE(result.guide) << result.error;
    // The whole stream is decompressed and scanned, and still only the single programme is a row.
    EXPECT_EQ(result.guide->rows.size(), 1u);
}

TEST(GuideQueries, OverlappingRowsAreFound) {
    // A long programme with a short one inside it: the stops are not in start order.
    const std::string doc = "<tv>" + programme("a", "20241212100000", "20241212120000", "<title>long</title>") +
                            programme("a", "20241212103000", "20241212110000", "<title>inside</title>") +
                            programme("a", "20241212140000", "20241212150000", "<title>later</title>") + "</tv>";
    const auto guide = guide_from(doc);
    // A one-second query at 11:30 must find only the long programme. The inside one has already
    // ended, and the later row's position cannot be judged from stops that are out of order.
    const auto rows = epg::programmes_between(*guide, 0, kDay + 11 * 3600 + 1800, kDay + 11 * 3600 + 1801);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(guide->title_of(rows[0].text), "long");
    EXPECT_EQ(epg::programmes_between(*guide, 0, kDay, kDay + 86400).size(), 3u);
    // Channel 5 does not exist, and the answer is empty.
    EXPECT_TRUE(epg::programmes_between(*guide, 5, kDay, kDay + 86400).empty());
}

TEST(GuideQueries, TimelineFillsLocalHours) {
    const std::vector<epg::Row> none;
    // With no rows, three UTC hours give three hourly fillers.
    const auto plain = epg::fill_timeline(none, kDay, kDay + 3 * 3600, 0);
    ASSERT_EQ(plain.size(), 3u);
    EXPECT_EQ(plain[1].start, kDay + 3600);
    // An offset of 19800 s is 5 h 30 min, so local hours start on UTC half hours. The range splits
    // into a 30-minute piece, two full hours and a last 30-minute piece.
    const auto india = epg::fill_timeline(none, kDay, kDay + 3 * 3600, 19800);
    ASSERT_EQ(india.size(), 4u);
    EXPECT_EQ(india[0].stop, kDay + 1800);
    // A range of 100 days gives only 62 days of hourly fillers.
    const auto long_range = epg::fill_timeline(none, kDay, kDay + 100 * 86400LL, 0);
    EXPECT_EQ(long_range.size(), 62u * 24u);
    // One programme from 1:30 to 2:00 gives fillers 0–1 and 1–1:30, then the programme with kind
    // 1, then a filler from 2 to 3.
    const std::vector<epg::Row> rows = {{kDay + 5400, kDay + 7200, 3}};
    const auto mixed = epg::fill_timeline(rows, kDay, kDay + 3 * 3600, 0);
    ASSERT_EQ(mixed.size(), 4u);
    EXPECT_EQ(mixed[1].stop, kDay + 5400);
    EXPECT_EQ(mixed[2].kind, 1u);
    EXPECT_EQ(mixed[3].start, kDay + 7200);
}

}  // namespace
