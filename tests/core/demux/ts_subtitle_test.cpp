// The hand-over of subtitle PES to the bitmap decoders: PES header, the subtitle time line,
// and the routing of a track's packets to the PGS or DVB decoder.
#include <gtest/gtest.h>

#include "demux/ts.h"
#include "ts_packets.h"

namespace {

using tspackets::Bytes;

// The PMT goes on PID 0x1000, PGS subtitles on 0x300 and DVB subtitles on 0x301.
constexpr uint16_t kPmtPid = 0x1000;
constexpr uint16_t kPgsPid = 0x300;
constexpr uint16_t kDvbPid = 0x301;

void feed(ts::TsDemuxer& d, const Bytes& bytes) { ts::feed(d, ts::Bytes(bytes.data(), bytes.size())); }

// A PGS display set that shows nothing: composition (1920 x 1080, no objects) and end.
Bytes clearing_set() {
    return {0x16, 0x00, 0x0B, 0x07, 0x80, 0x04, 0x38, 0x10, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00};
}

// DVB: a page composition on page 1 without regions, then end of display set.
Bytes dvb_clearing(uint16_t page) {
    // The page number is split into its high and low bytes and written into both segments. A page
    // that differs from the track's composition page is not decoded.
    const uint8_t hi = uint8_t(page >> 8), lo = uint8_t(page);
    return {0x20, 0x00, 0x0F, 0x10, hi, lo, 0x00, 0x02, 0x00, 0x04, 0x0F, 0x80, hi, lo, 0x00, 0x00, 0xFF};
}

// Sends a PAT and then a PMT whose track 0 is PGS (type 0x90, "chi") and track 1 is DVB
// (composition page 1, ancillary page 2). The writer keeps continuity counters, so callers must
// keep using the same w.
ts::TsDemuxer demuxer_with_tracks(tspackets::Writer& w) {
    ts::TsDemuxer d = ts::new_demuxer();
    const Bytes dvb{0x59, 8, 'e', 'n', 'g', 0x10, 0x00, 0x01, 0x00, 0x02};
    feed(d, w.pat(kPmtPid));
    feed(d, w.pmt(kPmtPid, 0, {{0x90, kPgsPid, tspackets::language_descriptor("chi")}, {0x06, kDvbPid, dvb}}));
    return d;
}

// Dereferences subtitleDecoder, so a track must be selected before this is called.
const std::deque<pgs::SubtitleImage>& images(const ts::TsDemuxer& d) { return ts::subtitle_images(*d.subtitleDecoder); }

TEST(TsSubtitlePes, TheSelectedPgsTrackDecodesWithItsPresentationTimes) {
    tspackets::Writer w;
    ts::TsDemuxer d = demuxer_with_tracks(w);
    ASSERT_TRUE(ts::select_subtitle_track(d, true, 0));
    feed(d, w.pes(kPgsPid, 0xBD, 4000, -1, clearing_set()));
    // A PES without a PTS (-1) still yields an image, and the image carries -1.
    feed(d, w.pes(kPgsPid, 0xBD, -1, -1, clearing_set()));
    // This DVB PES is on the track not selected, so it adds no image and the count stays 2.
    feed(d, w.pes(kDvbPid, 0xBD, 6000, -1, dvb_clearing(1)));  // not the selected track
    ASSERT_EQ(images(d).size(), 2u);
    EXPECT_EQ(images(d)[0].pts, 4000);
    EXPECT_EQ(images(d)[1].pts, -1);
    EXPECT_EQ(images(d)[0].displayWidth, 1920u);
}

TEST(TsSubtitlePes, PresentationTimesUnwrapAcrossTheWrap) {
    tspackets::Writer w;
    ts::TsDemuxer d = demuxer_with_tracks(w);
    ts::select_subtitle_track(d, true, 0);
    // The first PTS is 8589934000, just under 2^33 = 8589934592. The next raw PTS of 500 unwraps
    // to 2^33 + 500 = 8589935092.
    feed(d, w.pes(kPgsPid, 0xBD, 8589934000, -1, clearing_set()));
    feed(d, w.pes(kPgsPid, 0xBD, 500, -1, clearing_set()));
    ASSERT_EQ(images(d).size(), 2u);
    EXPECT_EQ(images(d)[0].pts, 8589934000);
    EXPECT_EQ(images(d)[1].pts, 8589935092);
}

TEST(TsSubtitlePes, APesWithoutStartCodeOrWithAnOverlongHeaderIsDropped) {
    ts::TsDemuxer d = ts::new_demuxer();
    // An empty track is pushed so that index 0 exists without any PMT being sent.
    d.subtitleTracks.push_back({});
    ts::select_subtitle_track(d, true, 0);
    const Bytes payload = clearing_set();
    // The PES length is the payload plus the three header bytes (two flag bytes and a header-data
    // length of 0).
    Bytes pes{0x00, 0x00, 0x01, 0xBD, 0x00, uint8_t(payload.size() + 3), 0x80, 0x00, 0x00};
    pes.insert(pes.end(), payload.begin(), payload.end());
    // Changing byte 2 breaks the 00 00 01 start code. Changing byte 8 claims 64 header bytes, more
    // than the PES holds. Both must empty the buffer and produce no image.
    for (auto [at, value] : {std::pair{2, 0x02}, std::pair{8, 0x40}}) {
        Bytes broken = pes;
        broken[size_t(at)] = uint8_t(value);
        d.subtitleDecoder->pes = broken;
        ts::decode_subtitle_pes(d);
        EXPECT_TRUE(d.subtitleDecoder->pes.empty());
        EXPECT_TRUE(images(d).empty());
    }
    // The unchanged PES is decoded after both broken ones, which shows the decoder is still
    // usable.
    d.subtitleDecoder->pes = pes;
    ts::decode_subtitle_pes(d);
    EXPECT_EQ(images(d).size(), 1u);
}

TEST(TsSubtitlePes, TheDvbTrackDecodesItsOwnPageOnly) {
    tspackets::Writer w;
    ts::TsDemuxer d = demuxer_with_tracks(w);
    ASSERT_TRUE(ts::select_subtitle_track(d, true, 1));
    // Page 3 is not the track's composition page 1, so nothing is shown. The page-1 set that
    // follows gives one image at 720 wide.
    feed(d, w.pes(kDvbPid, 0xBD, 9000, -1, dvb_clearing(3)));
    EXPECT_TRUE(images(d).empty());
    feed(d, w.pes(kDvbPid, 0xBD, 9000, -1, dvb_clearing(1)));
    ASSERT_EQ(images(d).size(), 1u);
    EXPECT_EQ(images(d)[0].pts, 9000);
    EXPECT_EQ(images(d)[0].displayWidth, 720u);
    // Another track replaces the decoder and its images.
    ASSERT_TRUE(ts::select_subtitle_track(d, true, 0));
    EXPECT_TRUE(images(d).empty());
}

}  // namespace
