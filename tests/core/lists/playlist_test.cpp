// The list parser over real-world shaped fixtures, and the list answer.
#include <gtest/gtest.h>

#include <filesystem>

#include "lists/playlist.h"
#include "test_support.h"

namespace {

using catchup::CatchupKind;
using playlist::ParsedList;

// Reads the named fixture from ORBELINE_TEST_DATA_DIR/lists as raw bytes and hands them to
// parse_text unchanged, so byte order marks and CRLF endings reach the parser.
ParsedList parse_fixture(const std::string& name) {
    const auto bytes = testsupport::read_file(std::filesystem::path(ORBELINE_TEST_DATA_DIR) / "lists" / name);
    return playlist::parse_text(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Fields left out of an initializer default to empty, so a row only names what it expects to be
// set.
struct Expected {
    const char* name;
    const char* url;
    const char* group = "";
    const char* ua = "";
    const char* referer = "";
};

// Entries are compared in order, and the count must match first. SCOPED_TRACE tags each failure
// with the entry's index.
void expect_channels(const ParsedList& list, std::initializer_list<Expected> expected) {
    ASSERT_EQ(list.channels.size(), expected.size());
    size_t i = 0;
    for (const Expected& e : expected) {
        SCOPED_TRACE(i);
        const auto& c = list.channels[i++];
        EXPECT_EQ(c.name, e.name);
        EXPECT_EQ(c.url, e.url);
        EXPECT_EQ(c.group, e.group);
        EXPECT_EQ(c.ua, e.ua);
        EXPECT_EQ(c.referer, e.referer);
    }
}

TEST(ListFixtures, ByteOrderMarkCrlfAndGuideAddresses) {
    const ParsedList list = parse_fixture("bom_crlf.m3u");
    expect_channels(list, {{"CCTV-1 综合", "http://live.test/cctv1.m3u8", "央视"}, {"CCTV-2 财经", "http://live.test/cctv2.m3u8", "央视"}});
    EXPECT_EQ(list.channels[0].tvg_id, "cctv1");
    EXPECT_EQ(list.channels[0].tvg_name, "CCTV-1");
    EXPECT_EQ(list.channels[0].logo, "http://logo.test/1.png");
    // Guide addresses keep the order in which the list gives them, whatever their scheme.
    EXPECT_EQ(list.epg, (std::vector<std::string>{"http://epg.test/a.xml.gz", "http://epg.test/b.xml", "ftp://epg.test/c.xml"}));
    // Each group appears once, even though both channels carry it.
    EXPECT_EQ(list.groups, std::vector<std::string>{"央视"});
}

TEST(ListFixtures, OnlyTheFirstByteOrderMarkIsSkipped) {
    // An editor that marks an already marked file leaves a second mark, which is text: it
    // stays in the first name, and a header behind it is no header but a line of its own.
    expect_channels(parse_fixture("two_byte_order_marks.txt"), {{"\xEF\xBB\xBF" "A", "http://a.test/1"}});
    // Here the header sits behind a second mark, so it is not read as a header. Its line becomes a
    // channel of its own, and its x-tvg-url never reaches epg.
    const ParsedList marked = playlist::parse_text(
        "\xEF\xBB\xBF\xEF\xBB\xBF#EXTM3U x-tvg-url=\"http://g.test/a.xml\"\n#EXTINF:-1,B\nhttp://b.test/1\n");
    ASSERT_EQ(marked.channels.size(), 2u);
    EXPECT_TRUE(marked.channels[0].name.starts_with("\xEF\xBB\xBF#EXTM3U"));
    EXPECT_EQ(marked.channels[1].name, "B");
    EXPECT_TRUE(marked.epg.empty());
}

TEST(ListFixtures, ExtinfWithAndWithoutAttributes) {
    const ParsedList list = parse_fixture("attributes.m3u");
    expect_channels(list, {{"No Attributes", "http://a.test/1"},
                           {"News, with comma", "http://a.test/2"},
                           {"Unquoted logo", "http://a.test/3", "G, with comma"},
                           {"Spaced", "http://a.test/4"},
                           {"Only TVG Name", "http://a.test/5"},
                           {"Odd quotes", "http://a.test/6", "Odd"},
                           {"Upper keys", "http://a.test/7", "Upper"},
                           // A second address right after an entry's address belongs to the same entry.
                           {"Upper keys", "http://a.test/bare", "Upper"}});
    EXPECT_EQ(list.channels[1].tvg_id, "x");
    EXPECT_EQ(list.channels[1].tvg_name, "Name X");
    EXPECT_EQ(list.channels[2].logo, "http://logo.test/3.png");
    EXPECT_EQ(list.channels[3].tvg_id, "spaced");
    EXPECT_EQ(list.channels[6].tvg_id, "upper");
    // Groups are listed once each, in the order they first appear.
    EXPECT_EQ(list.groups, (std::vector<std::string>{"G, with comma", "Odd", "Upper"}));
}

TEST(ListFixtures, RequestOptionsFromAttributesVlcLinesAndPipes) {
    const ParsedList list = parse_fixture("options.m3u");
    // ua and referer can come from EXTINF attributes, from #EXTVLCOPT lines or from options piped
    // after the address. A refused option leaves the good ones in place, and a group-title
    // attribute wins over #EXTGRP.
    expect_channels(list, {{"Attr UA", "http://o.test/1", "Opts", "VlcUA", "http://ref.test/"},
                           {"Pipe options", "http://o.test/2", "", "Mozilla/5.0 (X11)", "http://r.test/"},
                           {"Evil options", "http://o.test/3", "", "Good"},
                           {"Grouped", "http://o.test/4", "ExtGrp"},
                           {"Both groups", "http://o.test/5", "Title wins"}});
}

TEST(ListFixtures, ControlCharactersNeverReachRequestOptions) {
    const ParsedList list = parse_fixture("control.m3u");
    ASSERT_EQ(list.channels.size(), 1u);
    // A user agent holding a control character is dropped rather than stored.
    EXPECT_EQ(list.channels[0].ua, "");
}

TEST(ListFixtures, KodiDrmProperties) {
    const ParsedList list = parse_fixture("drm.m3u");
    ASSERT_EQ(list.channels.size(), 5u);
    // drm is optional. A license type with no keys or license address yields a record whose keys
    // and license are empty.
    const auto& wv = list.channels[0].drm;
    ASSERT_TRUE(wv);
    EXPECT_EQ(wv->type, "widevine");
    EXPECT_EQ(wv->keys, "");
    EXPECT_EQ(wv->license, "");
    ASSERT_TRUE(list.channels[1].drm);
    EXPECT_EQ(list.channels[1].drm->type, "clearkey");
    // ClearKey keys are stored as a lowercase hex key id and key joined by a colon.
    EXPECT_EQ(list.channels[1].drm->keys, "0123456789abcdef0123456789abcdef:0123456789abcdef0123456789abcdef");
    ASSERT_TRUE(list.channels[2].drm);
    EXPECT_EQ(list.channels[2].drm->type, "clearkey");
    EXPECT_EQ(list.channels[2].drm->license, "https://lic.test/get?x=1");
    ASSERT_TRUE(list.channels[3].drm);
    // This entry gives its keys in another form, and they are normalised to the same hex pair.
    EXPECT_EQ(list.channels[3].drm->keys, "0123456789abcdef0123456789abcdef:0123456789abcdef0123456789abcdef");
    EXPECT_FALSE(list.channels[4].drm);
}

TEST(ListFixtures, CatchupAttributesAndShifts) {
    const ParsedList list = parse_fixture("catchup.m3u");
    ASSERT_EQ(list.channels.size(), 6u);
    // One row per channel in fixture order. Shifts are in seconds: 28800 is 8 hours and -19800 is
    // -5.5 hours.
    struct Want {
        CatchupKind kind;
        uint32_t days;
        int32_t shift;
        const char* templ;
    };
    const Want wants[] = {
        {CatchupKind::Query, 5, 28800, "utc={utc}&lutc={lutc}"},
        {CatchupKind::Query, 3, 28800, "utc={utc}&lutc={lutc}"},
        {CatchupKind::Default, 3, -19800, "http://replay.test/{utc}-{utcend}"},
        {CatchupKind::Append, 3, 0, "?playseek={utc:YmdHMS}-{utcend:YmdHMS}"},
        {CatchupKind::None, 3, 28800, ""},
        {CatchupKind::Query, 3, 0, "utc={utc}&lutc={lutc}"},
    };
    for (size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(list.channels[i].name);
        EXPECT_EQ(list.channels[i].catchup.kind, wants[i].kind);
        // days is only compared when catchup is on, because a channel without catchup does not
        // give it a defined meaning.
        if (wants[i].kind != CatchupKind::None) {
            EXPECT_EQ(list.channels[i].catchup.days, wants[i].days);
        }
        EXPECT_EQ(list.channels[i].shift_s, wants[i].shift);
        EXPECT_EQ(list.channels[i].catchup.template_text(), wants[i].templ);
    }
}

TEST(ListFixtures, FollowUpAddressesShareTheirEntry) {
    const ParsedList list = parse_fixture("followup.m3u");
    ASSERT_EQ(list.channels.size(), 4u);
    EXPECT_EQ(list.channels[0].name, "Two lines");
    // Options set for the first address stay with that address.
    EXPECT_EQ(list.channels[0].ua, "First");
    EXPECT_EQ(list.channels[1].name, "Two lines");
    // The follow-up address gets its entry's name, group and logo but not its user agent.
    EXPECT_EQ(list.channels[1].ua, "");
    EXPECT_EQ(list.channels[1].group, "G");
    EXPECT_EQ(list.channels[1].logo, "http://l.test/x.png");
    EXPECT_EQ(list.channels[2].name, "Split by option");
    // An address with no entry before it takes the address itself as its name.
    EXPECT_EQ(list.channels[3].name, "http://f.test/4");
}

TEST(ListFixtures, LowerCaseDirectivesMakeATxtList) {
    const ParsedList list = parse_fixture("lowercase.txt");
    // Lower-case directives are not recognised as M3U, so the text is read as a plain list, and
    // the bare address becomes both name and url.
    expect_channels(list, {{"http://lower.test/1", "http://lower.test/1"}});
}

TEST(ListFixtures, TxtGenreGroupsAndHashSeparatedAddresses) {
    const ParsedList list = parse_fixture("genre.txt");
    // Genre lines set the group for the lines after them. One name may carry several addresses and
    // yield one channel per address, while a fragment such as #anchor stays inside its address. A
    // line after the genres with no genre of its own has no group.
    expect_channels(list, {{"CCTV-1", "http://t.test/1", "央视频道"},
                           {"CCTV-1", "http://t.test/2", "央视频道"},
                           {"CCTV-2", "http://t.test/frag#anchor", "央视频道"},
                           {"湖南卫视", "http://t.test/hn", "卫视频道"},
                           {"http://t.test/bare", "http://t.test/bare", "卫视频道"},
                           {"NoGroup", "rtmp://t.test/live"}});
    EXPECT_EQ(list.groups, (std::vector<std::string>{"央视频道", "卫视频道"}));
    // Plain lists carry no guide addresses.
    EXPECT_TRUE(list.epg.empty());
}

TEST(ListFixtures, InferredCatchupComesFromTheAddress) {
    const ParsedList list = parse_fixture("inferred.m3u");
    ASSERT_EQ(list.channels.size(), 2u);
    EXPECT_EQ(list.channels[0].catchup.kind, CatchupKind::Inferred);
    // The rule number records which address pattern was recognised.
    EXPECT_EQ(list.channels[0].catchup.rule, 1);
    EXPECT_EQ(list.channels[1].catchup.kind, CatchupKind::None);
    // The JSON leaves out empty fields. An inferred catchup is written as days plus
    // "inferred":true, and a channel without catchup has no catchup key.
    EXPECT_EQ(playlist::write_list_json(list),
              "{\"epg\":[],\"groups\":[],\"channels\":[{\"name\":\"PLTV\",\"url\":\"http://iptv.other.test:8080/PLTV/"
              "88888888/224/3221225618/index.m3u8\",\"catchup\":{\"days\":7,\"inferred\":true}},{\"name\":\"Nothing\","
              "\"url\":\"http://plain.test/live.m3u8\"}]}");
}

TEST(ListAnswer, EmptyTextAndEscaping) {
    EXPECT_EQ(playlist::write_list_json(playlist::parse_text("")), "{\"epg\":[],\"groups\":[],\"channels\":[]}");
    const ParsedList list = playlist::parse_text("#EXTM3U\n#EXTINF:-1 catchup=\"shift\" catchup-days=\"2\",A \\\"b\"\x01\nhttp://x/1\n");
    EXPECT_EQ(playlist::write_list_json(list),
              "{\"epg\":[],\"groups\":[],\"channels\":[{\"name\":\"A \\\\\\\"b\\\"\\u0001\",\"url\":\"http://x/1\","
              "\"catchup\":{\"days\":2}}]}");
    ParsedList drm = playlist::parse_text("#KODIPROP:inputstream.adaptive.license_type=widevine\n#EXTINF:-1,D\nhttp://d/1\n");
    // With no keys or license, the drm object carries only its type.
    EXPECT_EQ(playlist::write_list_json(drm),
              "{\"epg\":[],\"groups\":[],\"channels\":[{\"name\":\"D\",\"url\":\"http://d/1\",\"drm\":{\"type\":\"widevine\"}}]}");
}

TEST(ParserHelpers, ExtinfAttributeRewriting) {
    // Drops the leading duration, a key with a slash, and group-title. The other keys are
    // lower-cased, a bare value gets quotes, and each kept attribute starts with a space.
    EXPECT_EQ(playlist::parse_extinf_attrs("-1 tvg-id=\"a b\" group-title=\"G\" Tvg-Logo=http://l/x.png bad/key=\"v\""),
              " tvg-id=\"a b\" tvg-logo=\"http://l/x.png\"");
    EXPECT_EQ(playlist::parse_extinf_attrs(""), "");
}

TEST(ParserHelpers, SmallReaders) {
    // A scheme may use letters, dots, plus signs and hyphens, but an empty scheme or one with a
    // space is refused.
    EXPECT_TRUE(playlist::looks_like_url("rtp+x.y-z://a"));
    EXPECT_FALSE(playlist::looks_like_url("://a"));
    EXPECT_FALSE(playlist::looks_like_url("a b://c"));
    // Malformed or cut-off escapes are kept literally. A decoded byte that is not valid UTF-8
    // becomes the replacement character.
    EXPECT_EQ(playlist::percent_decode("a%20b%zz%4"), "a b%zz%4");
    EXPECT_EQ(playlist::percent_decode("%FF"), "\xEF\xBF\xBD");
    EXPECT_EQ(playlist::base64_decode("AQID"), std::string("\x01\x02\x03"));
    // The URL-safe alphabet and "=" padding are accepted: "-_8=" gives the two bytes 0xfb 0xff. A
    // space makes decoding fail.
    EXPECT_EQ(playlist::base64_decode("-_8="), std::string("\xfb\xff"));
    EXPECT_FALSE(playlist::base64_decode("a b"));
    // Surrounding spaces and dashes are removed and letters are lower-cased. Fewer than 32 hex
    // digits, as in "0123", fails.
    EXPECT_EQ(playlist::normalize_key_hex(" 01234567-89AB-CDEF-0123-456789ABCDEF "), "0123456789abcdef0123456789abcdef");
    EXPECT_FALSE(playlist::normalize_key_hex("0123"));
    EXPECT_EQ(playlist::hex_lower("\x01\xab"), "01ab");
    // The lookup matches the whole key, so "k" is not satisfied by "kid", and spaces around the
    // colon are allowed.
    EXPECT_EQ(playlist::json_string_field("{\"kid\" : \"x\",\"k\":\"y\"}", "k"), "y");
}

TEST(ParserEdges, ShiftValues) {
    auto shift_of = [](const char* value) {
        const std::string text = std::string("#EXTINF:-1 tvg-shift=\"") + value + "\",N\nhttp://x/1\n";
        return playlist::parse_text(text).channels.at(0).shift_s;
    };
    // Hours become seconds: +8 gives 8 × 3600 = 28800, and -5.5 gives -19800.
    EXPECT_EQ(shift_of("+8"), 28800);
    EXPECT_EQ(shift_of("-5.5"), -19800);
    EXPECT_EQ(shift_of("24"), 86400);
    // 24 hours is the largest shift kept. 25 falls outside, and so do nan and inf; they all give
    // 0.
    EXPECT_EQ(shift_of("25"), 0);
    EXPECT_EQ(shift_of("nan"), 0);
    EXPECT_EQ(shift_of("inf"), 0);
    // Rounds to the nearest second: 0.0001 h is 0.36 s and gives 0, while 0.00015 h is 0.54 s and
    // gives 1.
    EXPECT_EQ(shift_of("0.0001"), 0);
    EXPECT_EQ(shift_of("0.00015"), 1);
}

TEST(ParserEdges, LoneCarriageReturnDoesNotEndALine) {
    const ParsedList list = playlist::parse_text("#EXTM3U\r#EXTINF:-1,A\nhttp://x/1\n");
    // The first line is "#EXTM3U\r#EXTINF:-1,A": a header line, so no entry is pending.
    ASSERT_EQ(list.channels.size(), 1u);
    // Because no entry is pending, the address is its own name.
    EXPECT_EQ(list.channels[0].name, "http://x/1");
}

}  // namespace
