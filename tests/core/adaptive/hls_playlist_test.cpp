// HLS playlist reading, addresses, timelines, live start and the variant choice.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "adaptive/hls.h"

namespace {

using hls::Playlist;

TEST(HlsPlaylist, HeaderRecognition) {
    // The header is still found after leading escaped bytes, blank lines, surrounding spaces and a
    // carriage return. A tag one letter short, empty text, or any other line before the header
    // each give NotPlaylist.
    EXPECT_EQ(hls::parse_playlist("\xEF\xBB\xBF\n\n   #EXTM3U  \r\n#EXTINF:4,\na.ts\n").form, Playlist::Form::Media);
    EXPECT_EQ(hls::parse_playlist("#EXTM3\n#EXTINF:4,\na.ts\n").form, Playlist::Form::NotPlaylist);
    EXPECT_EQ(hls::parse_playlist("").form, Playlist::Form::NotPlaylist);
    EXPECT_EQ(hls::parse_playlist("hello\n#EXTM3U\n").form, Playlist::Form::NotPlaylist);
}

// A leading '+' on the media sequence still reads as 42. A discontinuity tag marks only the
// segment after it. An EXTINF whose number cannot be read keeps its segment with duration 0. A
// bare address line with no tag before it is not a segment, so three remain.
TEST(HlsPlaylist, MediaTags) {
    const Playlist pl = hls::parse_playlist(
        "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:+42\n"
        "#EXT-X-DISCONTINUITY-SEQUENCE:3\n#EXTINF:5.5,title\nseg1.ts\n#EXT-X-DISCONTINUITY\n#EXTINF:6\nseg2.ts\n"
        "#EXTINF:bad,\nseg3.ts\nnot-a-segment.ts\n#EXT-X-ENDLIST\n");
    ASSERT_EQ(pl.form, Playlist::Form::Media);
    const hls::MediaPlaylist& m = pl.media;
    EXPECT_EQ(m.targetDuration, 6u);
    EXPECT_EQ(m.mediaSequence, 42u);
    EXPECT_TRUE(m.ended);
    ASSERT_EQ(m.segments.size(), 3u);
    EXPECT_FLOAT_EQ(m.segments[0].duration, 5.5f);
    EXPECT_FALSE(m.segments[0].discontinuity);
    EXPECT_TRUE(m.segments[1].discontinuity);
    EXPECT_FALSE(m.segments[2].discontinuity);
    EXPECT_EQ(m.segments[2].duration, 0.0f);
    EXPECT_EQ(m.segments[2].uri, "seg3.ts");
}

// A byte range without '@' starts where the previous range ended: 0 + 1000 gives offset 1000 for
// the second all.ts. A segment announced only by a byte range gets duration 0. The unreadable
// "x@5" leaves plain.ts with no range.
TEST(HlsPlaylist, ByteRanges) {
    const Playlist pl = hls::parse_playlist(
        "#EXTM3U\n#EXT-X-BYTERANGE:1000@0\nall.ts\n#EXT-X-BYTERANGE:500\nall.ts\n"
        "#EXT-X-BYTERANGE:x@5\n#EXTINF:2,\nplain.ts\n");
    ASSERT_EQ(pl.media.segments.size(), 3u);
    ASSERT_TRUE(pl.media.segments[0].range);
    EXPECT_EQ(pl.media.segments[0].range->offset, 0u);
    EXPECT_EQ(pl.media.segments[0].range->length, 1000u);
    EXPECT_EQ(pl.media.segments[0].duration, 0.0f);
    EXPECT_EQ(pl.media.segments[1].range->offset, 1000u);
    EXPECT_EQ(pl.media.segments[1].range->length, 500u);
    EXPECT_FALSE(pl.media.segments[2].range);
}

// Offset 2 plus a length of 2^64-1 does not fit in 64 bits. The segment is still listed, but it is
// flagged rangeUnreadable and carries no range; the next segment is not affected.
TEST(HlsPlaylist, ByteRangeEndingPast64BitsIsUnreadable) {
    const Playlist pl = hls::parse_playlist(
        "#EXTM3U\n#EXT-X-BYTERANGE:18446744073709551615@2\nbig.ts\n#EXT-X-BYTERANGE:10@0\nok.ts\n"
        "#EXT-X-MAP:URI=\"init.mp4\",BYTERANGE=\"18446744073709551615@1\"\n");
    ASSERT_EQ(pl.media.segments.size(), 2u);
    EXPECT_TRUE(pl.media.segments[0].rangeUnreadable);
    EXPECT_FALSE(pl.media.segments[0].range);
    EXPECT_FALSE(pl.media.segments[1].rangeUnreadable);
    // A map whose range overflows still creates the init section, only without a range.
    ASSERT_TRUE(pl.media.initSection);
    EXPECT_FALSE(pl.media.initSection->range);
    EXPECT_FALSE(hls::parse_byte_range("18446744073709551615@1"));
    // An end of exactly 2^64-1 still fits, so "@0" is accepted while "@1" is refused. Surrounding
    // spaces are trimmed, a missing offset reads as 0, and a negative length is refused.
    EXPECT_TRUE(hls::parse_byte_range("18446744073709551615@0"));
    EXPECT_EQ(hls::parse_byte_range(" 20 ")->offset, 0u);
    EXPECT_FALSE(hls::parse_byte_range("-1@0"));
}

// The compact segment list gives back each segment as the reader handed it over: addresses
// sharing starts and ends with their neighbours or nothing, repeated and odd durations, ranges.
TEST(HlsPlaylist, SegmentListReadsBackWhatWasWritten) {
    // The text covers repeated and neighbouring addresses, negative, non-numeric and oversized
    // durations, every kind of byte range, multibyte names and a one-letter name. That makes
    // twelve segments in all.
    const std::string text =
        "#EXTM3U\n#EXT-X-TARGETDURATION:6\n#EXTINF:6.006,\nhttps://c/v/seg_9.ts?t=1\n#EXTINF:6.006,\nhttps://c/v/seg_10.ts?t=1\n"
        "#EXTINF:6.006,\nhttps://c/v/seg_10.ts?t=1\n#EXT-X-DISCONTINUITY\n#EXTINF:-3,\nhttps://c/v/seg_1.ts\n"
        "#EXTINF:nan,\nb.ts\n#EXT-X-BYTERANGE:1000@20\n#EXTINF:2,\nall.ts\n#EXT-X-BYTERANGE:500\nall.ts\n"
        "#EXT-X-BYTERANGE:18446744073709551615@2\n#EXTINF:2,\nall.ts\n#EXTINF:1e40,\nhttps://other/x/all.ts\n"
        "#EXTINF:4,\n\xE4\xB8\xAD.ts\n#EXTINF:4,\n\xE4\xB8\xAD\xE6\x96\x87.ts\n#EXTINF:4,\nx\n";
    const Playlist pl = hls::parse_playlist(text);
    hls::SegmentList list;
    // scan_playlist passes each segment to the callback as it is read, so the compact list is
    // filled without the parser's vector. Both paths must still agree on the count.
    const Playlist scanned = hls::scan_playlist(text, [&list](const hls::SegmentView& view) { list.add(view); });
    ASSERT_EQ(scanned.form, Playlist::Form::Media);
    ASSERT_EQ(pl.media.segments.size(), 12u);
    ASSERT_EQ(list.size(), pl.media.segments.size());
    hls::SegmentList::Reader reader;
    for (const hls::Segment& expected : pl.media.segments) {
        // The reader keeps its own position and takes the list on each call, handing back one
        // segment at a time as an optional.
        const auto read = reader.next(list);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->uri, expected.uri);
        // The durations are compared as raw bits, so a NaN duration must come back as the same NaN
        // and -3 must keep its sign. A float equality check would fail for NaN.
        EXPECT_EQ(std::memcmp(&read->duration, &expected.duration, sizeof(float)), 0) << expected.uri;
        EXPECT_EQ(read->discontinuity, expected.discontinuity) << expected.uri;
        EXPECT_EQ(read->rangeUnreadable, expected.rangeUnreadable) << expected.uri;
        ASSERT_EQ(read->range.has_value(), expected.range.has_value()) << expected.uri;
        if (expected.range) {
            EXPECT_EQ(read->range->offset, expected.range->offset);
            EXPECT_EQ(read->range->length, expected.range->length);
        }
    }
    // Once every segment has been read, the next call returns nothing.
    EXPECT_FALSE(reader.next(list));
}

TEST(HlsPlaylist, LiveEdgeKeyAndMap) {
    // A positive start offset counts from the start of the playlist, so it sets no live edge.
    Playlist pl = hls::parse_playlist("#EXTM3U\n#EXT-X-START:TIME-OFFSET=12\n");
    EXPECT_FALSE(pl.media.liveEdgeMs);
    pl = hls::parse_playlist(
        "#EXTM3U\n#EXT-X-START:TIME-OFFSET=-12.5\n#EXT-X-SERVER-CONTROL:CAN-BLOCK-RELOAD=YES,HOLD-BACK=30\n"
        "#EXT-X-SERVER-CONTROL:HOLD-BACK=10\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\"\n#EXT-X-KEY:METHOD=NONE\n"
        "#EXT-X-MAP:BYTERANGE=\"100@0\"\n");
    // HOLD-BACK wins over the negative start offset, and the first server-control value (30 s)
    // beats the later 10 s. The later METHOD=NONE key clears encryption. A map without a URI sets
    // hasInitSection but leaves no init section.
    EXPECT_EQ(pl.media.liveEdgeMs, 30000);
    EXPECT_FALSE(pl.media.encrypted);
    EXPECT_TRUE(pl.media.hasInitSection);
    EXPECT_FALSE(pl.media.initSection);
    pl = hls::parse_playlist("#EXTM3U\n#EXT-X-START:TIME-OFFSET=-12.5\n#EXT-X-KEY:METHOD=SAMPLE-AES\n");
    // With no hold-back, a start offset of -12.5 s gives a 12500 ms live edge. SAMPLE-AES also
    // counts as encrypted.
    EXPECT_EQ(pl.media.liveEdgeMs, 12500);
    EXPECT_TRUE(pl.media.encrypted);
}

// Of the four "aud" renditions, the second repeats a name and the third repeats a URI; only en and
// fr remain. The forced subtitle is left out. The "muxed" rendition has no URI, so variant b keeps
// its audio inside. "640X360" uses a capital X and so yields no size. The trailing EXTINF leaves
// the form as Master.
TEST(HlsPlaylist, MasterWithRenditions) {
    const Playlist pl = hls::parse_playlist(
        "#EXTM3U\n"
        "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"English\",LANGUAGE=\"en\",CHANNELS=\"6/JOC\",DEFAULT=YES,"
        "URI=\"en.m3u8\"\n"
        "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"English\",URI=\"en2.m3u8\"\n"
        "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"Other\",URI=\"en.m3u8\"\n"
        "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"French\",LANGUAGE=\"fr\",URI=\"fr.m3u8\"\n"
        "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"muxed\",NAME=\"Main\"\n"
        "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",NAME=\"中文\",LANGUAGE=\"zh\",URI=\"zh.m3u8\"\n"
        "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",NAME=\"CC\",LANGUAGE=\"en\",URI=\"cc.m3u8\","
        "CHARACTERISTICS=\"public.accessibility.transcribes-spoken-dialog\"\n"
        "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",NAME=\"Forced\",FORCED=YES,URI=\"f.m3u8\"\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=2000000,RESOLUTION=1280x720,CODECS=\"avc1.64001f,ec-3\",AUDIO=\"aud\","
        "SUBTITLES=\"subs\"\n"
        "v720.m3u8\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=640X360,AUDIO=\"muxed\"\n"
        "v360.m3u8\n"
        "#EXTINF:4,\nignored.ts\n");
    ASSERT_EQ(pl.form, Playlist::Form::Master);
    ASSERT_EQ(pl.variants.size(), 2u);
    const hls::Variant& a = pl.variants[0];
    EXPECT_EQ(a.uri, "v720.m3u8");
    EXPECT_EQ(a.bandwidth, 2000000u);
    EXPECT_EQ(a.width, 1280u);
    EXPECT_EQ(a.height, 720u);
    EXPECT_TRUE(a.separateAudio);
    ASSERT_EQ(a.audio.size(), 2u);
    EXPECT_EQ(a.audio[0].uri, "en.m3u8");
    // "6/JOC" gives 6 channels. The codec comes from the variant's CODECS list, where ec-3 means
    // Eac3.
    EXPECT_EQ(a.audio[0].channels, 6u);
    EXPECT_TRUE(a.audio[0].isDefault);
    EXPECT_EQ(a.audio[0].codec, CodecKind::Eac3);
    EXPECT_EQ(a.audio[1].language, "fr");
    ASSERT_EQ(a.subtitles.size(), 2u);
    EXPECT_FALSE(a.subtitles[0].hearingImpaired);
    EXPECT_TRUE(a.subtitles[1].hearingImpaired);
    const hls::Variant& b = pl.variants[1];
    EXPECT_EQ(b.width, 0u);
    EXPECT_EQ(b.height, 0u);
    EXPECT_FALSE(b.separateAudio);
    EXPECT_TRUE(b.audio.empty());
}

TEST(HlsPlaylist, AudioGroupCodecs) {
    // Builds a one-rendition master with the given CODECS and reports the audio codec of the first
    // rendition. It reports None if the rendition was dropped.
    auto codec_of = [](const std::string& codecs) {
        const Playlist pl = hls::parse_playlist(
            "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"x\",URI=\"a.m3u8\"\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=1,CODECS=\"" + codecs + "\",AUDIO=\"a\"\nv.m3u8\n");
        return pl.variants.at(0).audio.empty() ? CodecKind::None : pl.variants[0].audio[0].codec;
    };
    // Both mp4a.40 profiles read as AAC. Case and a leading space do not matter for mp4a.6B. An
    // ac-3 listed before the video codec still counts. A list with no audio codec falls back to
    // AAC, and opus yields None.
    EXPECT_EQ(codec_of("avc1.4d401f,mp4a.40.2"), CodecKind::Aac);
    EXPECT_EQ(codec_of("avc1.4d401f,mp4a.40.34"), CodecKind::Aac);
    EXPECT_EQ(codec_of("avc1.4d401f, MP4A.6B"), CodecKind::Mp3);
    EXPECT_EQ(codec_of("ac-3,avc1"), CodecKind::Ac3);
    EXPECT_EQ(codec_of("avc1.4d401f"), CodecKind::Aac);
    EXPECT_EQ(codec_of("avc1.4d401f,opus"), CodecKind::None);
}

TEST(HlsPlaylist, Attributes) {
    // A quoted value keeps its comma. An unquoted value keeps its trailing space, while the space
    // before a key is skipped. An unclosed quote runs to the end. The first of two equal keys
    // wins, and keys are case-sensitive.
    const std::string_view list = "A=1,B=\"x,y\", C=3 ,NAME=\"unclosed";
    EXPECT_EQ(hls::attribute(list, "A"), "1");
    EXPECT_EQ(hls::attribute(list, "B"), "x,y");
    EXPECT_EQ(hls::attribute(list, "C"), "3 ");
    EXPECT_EQ(hls::attribute(list, "NAME"), "unclosed");
    EXPECT_EQ(hls::attribute(list, "D"), std::nullopt);
    EXPECT_EQ(hls::attribute("A=1,A=2", "A"), "1");
    EXPECT_EQ(hls::attribute("a=1", "A"), std::nullopt);
}

TEST(HlsPlaylist, ResolveUrl) {
    // The base's query is dropped whenever a reference is resolved, even one that is only a
    // fragment. An empty reference returns the base unchanged, query included.
    const std::string base = "s://h/a/b/c.m3u8?x=1";
    EXPECT_EQ(hls::resolve_url(base, "../d/e.ts?y"), "s://h/a/d/e.ts?y");
    EXPECT_EQ(hls::resolve_url(base, "/z.ts"), "s://h/z.ts");
    EXPECT_EQ(hls::resolve_url(base, "//cdn/z.ts"), "s://cdn/z.ts");
    EXPECT_EQ(hls::resolve_url(base, ""), base);
    EXPECT_EQ(hls::resolve_url(base, "#t"), "s://h/a/b/c.m3u8#t");
    // A base with no path resolves as if its path were "/". Surplus ".." steps stop at the root. A
    // trailing "." leaves a slash. A base without a scheme returns the reference as given. "1x:"
    // is not a scheme because it begins with a digit, so it resolves as a relative path.
    EXPECT_EQ(hls::resolve_url("s://h?q", "seg.ts"), "s://h/seg.ts");
    EXPECT_EQ(hls::resolve_url(base, "https://o/x.ts"), "https://o/x.ts");
    EXPECT_EQ(hls::resolve_url(base, "./x/."), "s://h/a/b/x/");
    EXPECT_EQ(hls::resolve_url(base, "../../../../x.ts"), "s://h/x.ts");
    EXPECT_EQ(hls::resolve_url("no-scheme/a.m3u8", "b.ts"), "b.ts");
    EXPECT_EQ(hls::resolve_url(base, "1x://y"), "s://h/a/b/1x://y");
}

TEST(HlsPlaylist, CodecsPlayable) {
    // A lone audio codec or a bare "avc" is not playable. An empty list is accepted, and codec
    // names match in any case.
    EXPECT_TRUE(hls::codecs_playable("avc1.64001f,mp4a.40.2"));
    EXPECT_FALSE(hls::codecs_playable("mp4a.40.2"));
    EXPECT_TRUE(hls::codecs_playable(""));
    EXPECT_TRUE(hls::codecs_playable("HVC1.1.6.L93"));
    EXPECT_FALSE(hls::codecs_playable("avc"));
}

TEST(HlsPlaylist, TimelineAndLiveStart) {
    // The negative duration counts as 0 ms, so segment 2 starts at 2500 and segment 0 has 0 + 4000
    // ms left after it.
    std::vector<hls::Segment> segments(3);
    segments[0].duration = 2.5f;
    segments[1].duration = -1.0f;
    segments[2].duration = 4.0f;
    const auto timeline = hls::segment_timeline(segments);
    EXPECT_EQ(timeline[0].durationMs, 2500);
    EXPECT_EQ(timeline[1].durationMs, 0);
    EXPECT_EQ(timeline[2].startMs, 2500);
    EXPECT_EQ(timeline[0].remainingMs, 4000);
    EXPECT_EQ(timeline[2].remainingMs, 0);

    // Six 6 s segments at a 6 s distance start two from the end. A distance longer than the list
    // still starts at 1. With no distance, three segments start at 1 and two segments start at 0.
    // Seven segments at 30 s start at 2, the fifth from the end.
    const std::vector<int64_t> six(6, 6000);
    EXPECT_EQ(hls::live_start_index(six, 6000), 4u);
    EXPECT_EQ(hls::live_start_index(six, 100000), 1u);
    EXPECT_EQ(hls::live_start_index({6000, 6000, 6000}, 0), 1u);
    EXPECT_EQ(hls::live_start_index({6000, 6000}, 0), 0u);
    EXPECT_EQ(hls::live_start_index(std::vector<int64_t>(7, 6000), 30000), 2u);
}

// Builds variants with the width at 16:9 (720 gives 1280, 1080 gives 1920, 0 gives 0) and the
// address "<height>.m3u8".
std::vector<hls::Variant> variants(std::initializer_list<std::tuple<uint64_t, uint32_t, const char*>> list) {
    std::vector<hls::Variant> out;
    for (const auto& [bandwidth, height, codecs] : list) {
        hls::Variant v;
        v.bandwidth = bandwidth;
        v.height = height;
        v.width = height * 16 / 9;
        v.codecs = codecs;
        v.uri = std::to_string(height) + ".m3u8";
        out.push_back(v);
    }
    return out;
}

TEST(HlsPlaylist, ChooseVariant) {
    auto three = variants({{800000, 360, "avc1.4d401e"}, {2000000, 720, "avc1.4d401f"}, {2000000, 720, "avc1.4d401f"}});
    // With no cap, the highest variant is chosen and chosen indexes the input, here the first 720.
    // The menu runs from high to low with keys "height:bandwidth:codec". selected indexes that
    // menu.
    hls::VariantChoice c = hls::choose_variant(three, 0, "");
    EXPECT_EQ(c.chosen, 1u);
    ASSERT_EQ(c.tracks.size(), 2u);  // the repeated 720 variant is one track
    EXPECT_EQ(c.tracks[0].key, "720:2000000:H.264");
    EXPECT_EQ(c.tracks[0].label, "1280×720，2.00 Mbps");
    EXPECT_EQ(c.tracks[1].key, "360:800000:H.264");
    EXPECT_EQ(c.selected, 0u);

    // A matching key selects its variant. An unknown key falls back to the default choice.
    c = hls::choose_variant(three, 0, "360:800000:H.264");
    EXPECT_EQ(c.chosen, 0u);
    EXPECT_EQ(c.selected, 1u);
    c = hls::choose_variant(three, 0, "1080:1:H.264");
    EXPECT_EQ(c.chosen, 1u);

    // Default cap 480 picks the 360 variant; the list follows the same cap.
    c = hls::choose_variant(three, 480, "");
    EXPECT_EQ(c.chosen, 0u);
    EXPECT_EQ(c.tracks.size(), 1u);
    // A cap under every height takes the smallest.
    c = hls::choose_variant(three, 200, "");
    EXPECT_EQ(c.chosen, 0u);
    ASSERT_EQ(c.tracks.size(), 1u);
    // A higher list cap lists more than the default choice.
    c = hls::choose_variant(three, (1080u << 16) | 480u, "");
    EXPECT_EQ(c.chosen, 0u);
    EXPECT_EQ(c.tracks.size(), 2u);
    EXPECT_EQ(c.selected, 1u);

    auto audioOnly = variants({{100000, 0, "mp4a.40.2"}, {200000, 0, "mp4a.40.2"}});
    // Without heights, the higher bandwidth, 200000 at index 1, is chosen.
    c = hls::choose_variant(audioOnly, 0, "");
    EXPECT_EQ(c.chosen, 1u);

    auto mixed = variants({{5000000, 1080, "hvc1.1.6.L120"}, {3000000, 1080, "avc1.640028"}, {0, 0, ""}});
    c = hls::choose_variant(mixed, 0, "");
    ASSERT_EQ(c.tracks.size(), 3u);
    // The H.265 variant's label names its codec, while the H.264 labels above do not. The variant
    // with no size or bandwidth gets a numbered fallback label.
    EXPECT_EQ(c.tracks[0].label, "1920×1080，5.00 Mbps · H.265");
    EXPECT_EQ(c.tracks[2].label, "视频 3");
    // A variant without size or bit rate is numbered by its place in the menu, not in the playlist.
    c = hls::choose_variant(variants({{0, 0, ""}, {3000000, 720, "avc1.640028"}}), 0, "");
    ASSERT_EQ(c.tracks.size(), 2u);
    EXPECT_EQ(c.tracks[1].label, "视频 2");
    // An empty input gives no menu and no chosen index.
    EXPECT_TRUE(hls::choose_variant({}, 0, "").tracks.empty());
    EXPECT_FALSE(hls::choose_variant({}, 0, "").chosen);
}

TEST(HlsPlaylist, PreviewProbe) {
    const std::string base = "http://h/live/index.m3u8";
    // A bandwidth of 0 counts as unknown, so the lowest known bandwidth (300000, c.m3u8) is
    // picked. When every bandwidth is 0 the first variant is taken, and of the two audio-only
    // variants the first is taken, not the cheaper one.
    EXPECT_EQ(hls::probe_preview(
                  "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=0\na.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=800000\nb.m3u8\n"
                  "#EXT-X-STREAM-INF:BANDWIDTH=300000\nc.m3u8\n",
                  base),
              "{\"playlist\":\"http://h/live/c.m3u8\"}");
    EXPECT_EQ(hls::probe_preview("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=0\na.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=0\nb.m3u8\n",
                                 base),
              "{\"playlist\":\"http://h/live/a.m3u8\"}");
    EXPECT_EQ(hls::probe_preview("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=9,CODECS=\"mp4a.40.2\"\na.m3u8\n"
                                 "#EXT-X-STREAM-INF:BANDWIDTH=5,CODECS=\"mp4a.40.2\"\nb.m3u8\n",
                                 base),
              "{\"playlist\":\"http://h/live/a.m3u8\"}");
    // A live playlist gives its last segment and an ended one its first. Each probe asks for at
    // most 2097152 bytes, so the 5000000-byte range is cut to that length but keeps offset 100.
    EXPECT_EQ(hls::probe_preview("#EXTM3U\n#EXTINF:6,\n1.ts\n#EXTINF:6,\n2.ts\n", base),
              "{\"segment\":\"http://h/live/2.ts\",\"offset\":0,\"length\":2097152}");
    EXPECT_EQ(hls::probe_preview("#EXTM3U\n#EXT-X-BYTERANGE:5000000@100\nall.ts\n#EXT-X-ENDLIST\n", base),
              "{\"segment\":\"http://h/live/all.ts\",\"offset\":100,\"length\":2097152}");
    EXPECT_EQ(hls::probe_preview("#EXTM3U\n#EXTINF:6,\n1.ts\n#EXTINF:6,\n2.ts\n#EXT-X-ENDLIST\n", base),
              "{\"segment\":\"http://h/live/1.ts\",\"offset\":0,\"length\":2097152}");
    // The fMP4 error is reported even though the playlist is also encrypted.
    EXPECT_EQ(hls::probe_preview("#EXTM3U\n#EXT-X-MAP:URI=\"i.mp4\"\n#EXT-X-KEY:METHOD=AES-128\n#EXTINF:6,\n1.m4s\n",
                                 base),
              "{\"error\":\"预览不支持 fMP4 分片\"}");
    EXPECT_EQ(hls::probe_preview("#EXTM3U\n#EXT-X-KEY:METHOD=AES-128\n#EXTINF:6,\n1.ts\n", base),
              "{\"error\":\"预览不支持加密 HLS\"}");
    EXPECT_EQ(hls::probe_preview("#EXTM3U\n", base), "{\"error\":\"清单中没有分片\"}");
    EXPECT_EQ(hls::probe_preview("", base), "{\"error\":\"非 HLS 清单\"}");
}

}  // namespace

// Hostile playlists: 32 MiB of blank lines cost no memory per line, and 4 MiB of the shortest
// segments are all kept.
TEST(HlsPlaylist, LargeHostilePlaylistsStayProportionate) {
    // The text holds 32 << 20 newlines after the header.
    const std::string blank = "#EXTM3U\n" + std::string(32u << 20, '\n');
    const Playlist empty = hls::parse_playlist(blank);
    EXPECT_TRUE(empty.media.segments.empty());

    std::string many = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n";
    while (many.size() < (4u << 20)) many += "#EXTINF:1,\ns\n";
    const Playlist listed = hls::parse_playlist(many);
    // The header and target line take 8 + 24 = 32 bytes, and each "#EXTINF:1,\ns\n" takes 13
    // bytes. So every appended segment must be kept.
    EXPECT_EQ(listed.media.segments.size(), (many.size() - 32) / 13);
}
