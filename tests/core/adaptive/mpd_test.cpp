/*
 * Checks the MPD reader in two layers. First come the value parsers for durations, date-times,
 * byte ranges, key IDs and segment URL templates, each given accepted and refused inputs. Then
 * comes the whole-document parse over one embedded manifest, built so that each element exercises
 * one rule: inheritance from Period down to Representation, BaseURL joining against the manifest
 * address, content classification, and which addressing form is kept when several are present.
 * Refused values come back as empty optionals, so checks compare against std::nullopt or test
 * falsiness.
 */
#include <gtest/gtest.h>

#include "adaptive/mpd.h"

namespace {

TEST(MpdValues, Durations) {
    // Each case pairs an ISO 8601 duration text with the milliseconds expected, or nullopt when
    // the text must be refused.
    struct Case {
        const char* text;
        std::optional<int64_t> ms;
    } cases[] = {
        {"PT2S", 2000},   {"PT1.5S", 1500},        {"PT1,5S", 1500}, {"P1DT2H", 93600000}, {"P1M", 2592000000},
        {"PT1M", 60000},  {"-PT10S", -10000},      {"PT1M1M", 120000}, {"P1DT", 86400000}, {"P", std::nullopt},
        {"PT", std::nullopt}, {"PT5", std::nullopt}, {"P5S", std::nullopt}, {"PT1D", std::nullopt},
        {"1S", std::nullopt}, {"", std::nullopt},  {" PT0.0005S ", 1},
    };
    // Worked values: P1DT2H is 86400000 + 7200000 = 93600000, and P1M counts as 30 days, 30 ×
    // 86400000 = 2592000000. A repeated unit adds up, so PT1M1M is 120000, and a T with nothing
    // after it is allowed. P or PT alone, a number with no unit, S before the T and D after it are
    // all refused. Surrounding spaces are trimmed, and half a millisecond comes out as 1.
    for (const Case& c : cases) EXPECT_EQ(mpd::parse_duration(c.text), c.ms) << c.text;
}

TEST(MpdValues, DateTimes) {
    // Date-times come back as milliseconds since the Unix epoch in UTC.
    EXPECT_EQ(mpd::parse_datetime("1970-01-01T00:00:00Z"), 0);
    // A date alone means midnight UTC, so one day later is 86400000.
    EXPECT_EQ(mpd::parse_datetime("1970-01-02"), 86400000);
    // The offset is taken away, so 08:00 at +08:00 is midnight UTC.
    EXPECT_EQ(mpd::parse_datetime("2020-05-01T08:00:00+08:00"), mpd::parse_datetime("2020-05-01T00:00:00Z"));
    EXPECT_EQ(mpd::parse_datetime("1970-01-01T00:00:00.5Z"), 500);
    // A month of 13 is refused, and on the next check an offset must give both hours and minutes.
    EXPECT_EQ(mpd::parse_datetime("2020-13-01T00:00:00Z"), std::nullopt);
    EXPECT_EQ(mpd::parse_datetime("2020-01-01T00:00:00+5"), std::nullopt);
    // Days past the end of a month roll over instead of being refused: February 2023 has 28 days,
    // so the 31st lands on 3 March.
    EXPECT_EQ(mpd::parse_datetime("2023-02-31"), mpd::parse_datetime("2023-03-03"));
    // An hour with no minutes or seconds is accepted: T01 is 3600000.
    EXPECT_EQ(mpd::parse_datetime("1970-01-01T01"), 3600000);
    EXPECT_EQ(mpd::parse_datetime("-1970-01-01"), std::nullopt);
}

TEST(MpdValues, ByteRangesAndKeyIds) {
    // Spaces around the numbers and the dash are allowed, and the end is inclusive, so 0-99 gives
    // 100 bytes.
    const auto r = mpd::parse_byte_range(" 0 - 99 ");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->start, 0u);
    EXPECT_EQ(r->length, 100u);
    // An end before the start, a missing side or non-digits are each refused.
    for (const char* bad : {"100-99", "-5", "5-", "a-b"}) EXPECT_FALSE(mpd::parse_byte_range(bad)) << bad;
    // A key ID is 32 hex digits, and the dashed UUID form parses to the same value as the plain
    // one.
    const auto dashed = mpd::parse_kid("10000000-1000-1000-1000-100000000001");
    const auto plain = mpd::parse_kid("10000000100010001000100000000001");
    ASSERT_TRUE(dashed);
    EXPECT_EQ(dashed, plain);
    // One digit short, one digit over, or a non-hex digit is refused.
    EXPECT_FALSE(mpd::parse_kid("1000000010001000100010000000000"));
    EXPECT_FALSE(mpd::parse_kid("100000001000100010001000000000011"));
    EXPECT_FALSE(mpd::parse_kid("1000000010001000100010000000000g"));
}

TEST(MpdValues, TemplateExpansion) {
    // After the template come the representation id, segment number, time and bandwidth; %05d pads
    // the number with zeros to five digits.
    EXPECT_EQ(mpd::expand_template("seg-$Number%05d$.m4s", "v", 42, 0, 0), "seg-00042.m4s");
    EXPECT_EQ(mpd::expand_template("t$Time$", "v", 1, 0, 0), "t0");
    // $$ is an escaped dollar sign.
    EXPECT_EQ(mpd::expand_template("a$$b", "v", 1, 0, 0), "a$b");
    // A width without a leading zero adds no padding.
    EXPECT_EQ(mpd::expand_template("$Number%5d$", "v", 42, 0, 0), "42");
    // An unknown identifier and a lone trailing dollar are left as written.
    EXPECT_EQ(mpd::expand_template("$Unknown$-$", "v", 42, 0, 0), "$Unknown$-$");
    EXPECT_EQ(mpd::expand_template("$RepresentationID$/$Bandwidth$", "v1", 0, 0, 800), "v1/800");
    // A width far above anything an address needs is refused: the identifier stays as written.
    EXPECT_EQ(mpd::expand_template("$Number%070000d$", "v", 1, 0, 0), "$Number%070000d$");
    // A width of 20 is still accepted and zero-padded.
    EXPECT_EQ(mpd::expand_template("$Number%020d$", "v", 1, 0, 0), "00000000000000000001");
}

// The Period template supplies timescale and media, v1 overrides only startNumber, and v2 has an
// unreadable width. t1 and l1 each carry two addressing forms, and the second Period has no
// duration of its own.
const char* kManifest = R"(<?xml version="1.0"?>
<MPD xmlns="urn:mpeg:dash:schema:mpd:2011" type="static" mediaPresentationDuration="PT60S">
  <BaseURL>base/</BaseURL>
  <Period duration="PT30S">
    <BaseURL>p1/</BaseURL>
    <SegmentTemplate timescale="1000" media="$Number$.m4s"/>
    <AdaptationSet mimeType="video/mp4" width="640">
      <ContentProtection schemeIdUri="urn:uuid:EDEF8BA9-79D6-4ACE-A3C8-27DCD51D21ED"/>
      <ContentProtection schemeIdUri="urn:mpeg:dash:mp4protection:2011" cenc:default_KID="10000000-1000-1000-1000-100000000001"/>
      <Representation id="v1" bandwidth="100" codecs="avc1.64001f">
        <BaseURL>v1/</BaseURL>
        <SegmentTemplate startNumber="5"/>
      </Representation>
      <Representation id="v2" bandwidth="200" width="x"/>
    </AdaptationSet>
    <AdaptationSet>
      <SegmentBase/>
      <Representation id="a1" codecs="mp4a.40.2"/>
    </AdaptationSet>
    <AdaptationSet contentType="text">
      <Representation id="t1"><SegmentList><SegmentURL media="s1.mp4"/><SegmentURL/><SegmentURL media="s3.mp4"/></SegmentList><SegmentTemplate media="x"/></Representation>
    </AdaptationSet>
    <AdaptationSet>
      <Representation id="o1" codecs="xyz"/>
      <Representation id="o2" mimeType="audio/mp4"/>
      <Representation id="l1"><SegmentList><SegmentURL media="s1.mp4"/><SegmentURL/><SegmentURL media="s3.mp4"/></SegmentList><SegmentBase/></Representation>
    </AdaptationSet>
  </Period>
  <Period>
    <AdaptationSet codecs="ac-3"><Representation id="b"><SegmentBase presentationTimeOffset="90000" timescale="90000" indexRange="10-19"/></Representation></AdaptationSet>
  </Period>
  <Period/>
</MPD>)";

TEST(MpdParser, InheritanceBasesAndClassification) {
    // Relative BaseURLs join in order onto the manifest address with its file name dropped: base/,
    // then p1/, then v1/.
    const auto m = mpd::parse(kManifest, "http://h/d/manifest.mpd");
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->dynamic);
    ASSERT_EQ(m->periods.size(), 3u);
    EXPECT_EQ(m->periods[0].start_ms, 0);
    // The second Period starts where the first ends, after its PT30S. The third has no start
    // because the second carries no duration.
    EXPECT_EQ(m->periods[1].start_ms, 30000);
    EXPECT_EQ(m->periods[2].start_ms, std::nullopt);
    const mpd::AdaptationSet& video = m->periods[0].adaptation_sets[0];
    EXPECT_EQ(video.kind, mpd::ContentKind::Video);
    // Protection is read from the AdaptationSet's ContentProtection elements; the mp4protection
    // scheme with a default_KID gives scheme cenc and a key ID.
    EXPECT_TRUE(video.protection.widevine);
    EXPECT_EQ(video.protection.scheme, "cenc");
    EXPECT_TRUE(video.protection.default_kid);
    const mpd::Representation& v1 = video.representations[0];
    EXPECT_EQ(v1.base_url, "http://h/d/base/p1/v1/");
    // v1 has no ContentProtection of its own, so its own protection stays empty.
    EXPECT_FALSE(v1.protection);
    // Width is inherited from the AdaptationSet; v2's width of x gives 0 instead of falling back
    // to 640.
    EXPECT_EQ(v1.width, 640u);
    EXPECT_EQ(video.representations[1].width, 0u);
    const auto& t = std::get<mpd::SegmentTemplate>(v1.addressing);
    // Timescale and media come from the Period's SegmentTemplate and startNumber from v1's own,
    // merged into one template.
    EXPECT_EQ(t.timescale, 1000u);
    EXPECT_EQ(t.media, "$Number$.m4s");
    EXPECT_EQ(t.start_number, 5u);
    const mpd::AdaptationSet& audio = m->periods[0].adaptation_sets[1];
    // With no mimeType or contentType, the mp4a codec decides the kind, and the SegmentBase on the
    // set is inherited.
    EXPECT_EQ(audio.kind, mpd::ContentKind::Audio);
    EXPECT_TRUE(std::holds_alternative<mpd::SegmentBase>(audio.representations[0].addressing));
    const mpd::AdaptationSet& text = m->periods[0].adaptation_sets[2];
    EXPECT_EQ(text.kind, mpd::ContentKind::Text);
    // t1 carries both a SegmentList and a SegmentTemplate, and the template is the form kept.
    EXPECT_TRUE(std::holds_alternative<mpd::SegmentTemplate>(text.representations[0].addressing));
    const mpd::AdaptationSet& other = m->periods[0].adaptation_sets[3];
    // The set itself gives no hint and o1's codec is unknown; o2's audio mimeType is the only
    // pointer, and the set comes out Audio.
    EXPECT_EQ(other.kind, mpd::ContentKind::Audio);
    // l1 carries a SegmentList and a SegmentBase, and the list is kept. Its SegmentURL without
    // media is skipped, leaving 2 entries, and each resolves against the Period's base because l1
    // has no BaseURL.
    const auto& list = std::get<mpd::SegmentList>(other.representations[2].addressing);
    ASSERT_EQ(list.media.size(), 2u);
    EXPECT_EQ(list.media[1], "http://h/d/base/p1/s3.mp4");
    const auto& base = std::get<mpd::SegmentBase>(m->periods[1].adaptation_sets[0].representations[0].addressing);
    // presentationTimeOffset is scaled by its timescale into milliseconds: 90000 / 90000 × 1000 =
    // 1000.
    EXPECT_EQ(base.presentation_time_offset_ms, 1000u);
    EXPECT_EQ(base.index_range->start, 10u);
}

TEST(MpdParser, RejectsNonManifests) {
    // Well-formed XML whose root is not MPD is refused, as is text with no element.
    EXPECT_FALSE(mpd::parse("<html/>", ""));
    EXPECT_FALSE(mpd::parse("no xml", ""));
    // A bare MPD root is still a manifest, just with no periods.
    const auto empty = mpd::parse("<MPD/>", "");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->periods.empty());
}

TEST(MpdParser, ClassifyByCodecs) {
    // classify takes contentType, mimeType and codecs; an application mimeType leaves the choice
    // to the codec, and stpp is text.
    EXPECT_EQ(mpd::classify(std::nullopt, "application/mp4", "stpp"), mpd::ContentKind::Text);
    // With several codecs listed, the video one decides.
    EXPECT_EQ(mpd::classify(std::nullopt, std::nullopt, "avc1.64001f,mp4a.40.2"), mpd::ContentKind::Video);
    EXPECT_EQ(mpd::classify(std::nullopt, std::nullopt, "ac-3"), mpd::ContentKind::Audio);
    // A video mimeType wins over an audio codec.
    EXPECT_EQ(mpd::classify(std::nullopt, "video/mp4", "mp4a.40.2"), mpd::ContentKind::Video);
}

}  // namespace
