// The transport-stream demuxer on hand-made packets: framing, tables, PES assembly, timestamps.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "demux/ts.h"
#include "h264_units.h"
#include "ts_packets.h"

namespace {

using tspackets::Bytes;
using tspackets::EsEntry;

// One programme: the PMT on 0x1000, video on 0x100 and audio on 0x101.
constexpr uint16_t kPmtPid = 0x1000;
constexpr uint16_t kVideoPid = 0x100;
constexpr uint16_t kAudioPid = 0x101;

// Copies the comparable fields of an EsFrame. The defaulted == compares all members, so whole
// frame lists can be checked with EXPECT_EQ.
struct FrameView {
    uint8_t kind;
    CodecKind codec;
    int64_t pts, dts;
    Bytes data;
    bool operator==(const FrameView&) const = default;
};

// Copies the frames and then clears d.frames, so the next call returns only frames produced since
// this one.
std::vector<FrameView> take_frames(ts::TsDemuxer& d) {
    std::vector<FrameView> out;
    for (EsFrame& f : d.frames) out.push_back({f.kind, f.codec, f.pts, f.dts, f.data});
    d.frames.clear();
    return out;
}

void feed(ts::TsDemuxer& d, const Bytes& bytes) { ts::feed(d, ts::Bytes(bytes.data(), bytes.size())); }

void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

Bytes payload_of(size_t size, uint8_t seed) {
    Bytes p(size);
    // Byte i is seed + 7i modulo 256. For example, seed 0 gives 0, 7, 14 and so on.
    for (size_t i = 0; i < size; ++i) p[i] = uint8_t(seed + i * 7);
    // Never a start code inside, and the first bytes look like an Annex B start.
    for (uint8_t& b : p) if (b < 2) b = 2;
    if (size >= 4) p[0] = 0, p[1] = 0, p[2] = 0, p[3] = 1;
    return p;
}

// One whole ADTS frame (AAC LC, 48 kHz, stereo) of `size` bytes: the audio splitter cuts
// audio PES payloads into frames by their headers.
Bytes adts_of(size_t size, uint8_t seed) {
    Bytes p = payload_of(size, seed);
    // The 13-bit frame length is spread across header bytes 3 to 5. For size 300: byte 3 is 0x80,
    // byte 4 is 300 >> 3 = 37, and byte 5 is (4 << 5) | 0x1F = 0x9F. size must be at least 7 for
    // the header to fit.
    const Bytes header{0xFF, 0xF1, 0x4C, uint8_t(0x80 | (size >> 11)), uint8_t(size >> 3),
                       uint8_t(((size & 7) << 5) | 0x1F), 0xFC};
    // The header overwrites the 00 00 00 01 that payload_of put at the start.
    std::copy(header.begin(), header.end(), p.begin());
    return p;
}

// A simple programme: PAT, PMT (H.264 + AAC), then PES of both streams.
Bytes simple_stream(tspackets::Writer& w, int pesCount = 5) {
    // Each PES adds a video and an audio PES. Video PTS steps by 3600 with DTS 3000 lower, and
    // audio PTS steps by 1920. The trailing 0 on video, as in the unbounded-PES test, leaves each
    // video PES to end only at the next unit start or at finish_input.
    Bytes out;
    append(out, w.pat(kPmtPid));
    append(out, w.pmt(kPmtPid, 0, {{0x1B, kVideoPid, {}}, {0x0F, kAudioPid, {}}}));
    for (int i = 0; i < pesCount; ++i) {
        append(out, w.pes(kVideoPid, 0xE0, 90000 + i * 3600, 87000 + i * 3600, h264units::access_unit(500 + i * 300, uint8_t(i)), 0));
        append(out, w.pes(kAudioPid, 0xC0, 90000 + i * 1920, -1, adts_of(200 + i, uint8_t(40 + i))));
    }
    return out;
}

TEST(TsFraming, AnySplitGivesTheSameFramesAndCounters) {
    tspackets::Writer w;
    const Bytes stream = simple_stream(w, 8);

    ts::TsDemuxer whole = ts::new_demuxer();
    feed(whole, stream);
    ts::finish_input(whole);
    const auto expected = take_frames(whole);
    // Eight pairs give 16 frames, and finish_input is needed to release the last video PES.
    ASSERT_EQ(expected.size(), 16u);

    std::mt19937 random(7);
    const std::vector<size_t> fixedSizes{1, 187, 188, 189, 65536};
    for (int variant = 0; variant < 7; ++variant) {
        ts::TsDemuxer d = ts::new_demuxer();
        for (size_t at = 0; at < stream.size();) {
            // Variants 0 to 4 use the fixed sizes. Variants 5 and 6 draw each slice at random from
            // 1 to 700 bytes.
            size_t n = variant < 5 ? fixedSizes[variant] : 1 + random() % 700;
            n = std::min(n, stream.size() - at);
            ts::feed(d, ts::Bytes(stream.data() + at, n));
            at += n;
        }
        ts::finish_input(d);
        EXPECT_EQ(take_frames(d), expected) << "variant " << variant;
        EXPECT_EQ(d.packetCount, whole.packetCount);
        EXPECT_EQ(d.continuityGapCount, 0u);
        EXPECT_EQ(d.syncLossCount, 0u);
    }
}

TEST(TsFraming, LeadingGarbageCostsOneSyncLoss) {
    tspackets::Writer w;
    const Bytes clean = simple_stream(w);
    ts::TsDemuxer reference = ts::new_demuxer();
    feed(reference, clean);
    const auto expected = take_frames(reference);

    // A lone 0x47 inside the garbage has no follower 188 bytes later and must not be taken.
    Bytes stream{0x01, 0x02, 0x47, 0x03, 0x04};
    // The garbage holds a 0x47 at index 2, and only one sync loss may be charged for the whole
    // run.
    append(stream, clean);
    ts::TsDemuxer d = ts::new_demuxer();
    feed(d, stream);
    EXPECT_EQ(d.syncLossCount, 1u);
    EXPECT_EQ(take_frames(d), expected);
    EXPECT_EQ(d.packetCount, reference.packetCount);
}

TEST(TsFraming, GarbageBetweenPacketsIsSkipped) {
    tspackets::Writer w;
    const Bytes clean = simple_stream(w);
    ts::TsDemuxer reference = ts::new_demuxer();
    feed(reference, clean);
    const auto expected = take_frames(reference);

    Bytes stream;
    for (size_t at = 0; at < clean.size(); at += 188) {
        stream.insert(stream.end(), clean.begin() + at, clean.begin() + at + 188);
        // Extra bytes of 0x11 follow packets 1, 4, 7 and so on. After packet 1 (at = 188), that is
        // 1 + 188 % 50 = 39 bytes.
        if (at / 188 % 3 == 1) append(stream, Bytes(1 + at % 50, 0x11));
    }
    ts::TsDemuxer d = ts::new_demuxer();
    feed(d, stream);
    EXPECT_EQ(take_frames(d), expected);
    EXPECT_GT(d.syncLossCount, 0u);
}

TEST(TsFraming, ShortInputKeepsTailFromFirstSyncByte) {
    ts::TsDemuxer d = ts::new_demuxer();
    const Bytes junk{0x10, 0x20, 0x47, 0x00, 0x11};
    feed(d, junk);
    // The bytes from the first 0x47 onward are kept as a possible packet start. Input with no 0x47
    // keeps nothing.
    EXPECT_EQ(d.packetTail, (Bytes{0x47, 0x00, 0x11}));
    ts::TsDemuxer none = ts::new_demuxer();
    feed(none, Bytes{1, 2, 3});
    EXPECT_TRUE(none.packetTail.empty());
}

TEST(TsTables, PacketsBeforeTablesAreReplayed) {
    tspackets::Writer w;
    Bytes stream;
    // These PES arrive before their PIDs are mapped, so they wait in pendingPackets until the PMT.
    append(stream, w.pes(kVideoPid, 0xE0, 1000, -1, h264units::access_unit(300, 1)));
    append(stream, w.pes(kAudioPid, 0xC0, 1100, -1, adts_of(100, 2)));
    append(stream, w.pat(kPmtPid));
    append(stream, w.pmt(kPmtPid, 0, {{0x1B, kVideoPid, {}}, {0x0F, kAudioPid, {}}}));
    ts::TsDemuxer d = ts::new_demuxer();
    feed(d, stream);
    const auto frames = take_frames(d);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].kind, 1);
    EXPECT_EQ(frames[0].pts, 1000);
    // No DTS was sent (-1), so DTS takes the PTS value of 1000.
    EXPECT_EQ(frames[0].dts, 1000);
    EXPECT_EQ(frames[1].kind, 0);
    EXPECT_EQ(frames[1].codec, CodecKind::Aac);
    EXPECT_TRUE(d.pendingPackets.empty());
}

TEST(TsTables, PendingPacketsAreCapped) {
    tspackets::Writer w;
    ts::TsDemuxer d = ts::new_demuxer();
    // Each packet is on the unmapped PID 0x200 without a unit start, so it is held. One more than
    // the cap is fed.
    for (size_t i = 0; i < ts::kMaxPendingPackets + 1; ++i) feed(d, w.raw(0x200, false, Bytes(184, 0)));
    // Going over the cap trims kPendingTrimPackets packets, leaving max − trim + 1 packets of 188
    // bytes.
    EXPECT_EQ(d.pendingPackets.size(), (ts::kMaxPendingPackets - ts::kPendingTrimPackets + 1) * 188);
}

TEST(TsTables, SamePmtVersionChangesNothingUntilPatMovesIt) {
    tspackets::Writer w;
    ts::TsDemuxer d = ts::new_demuxer();
    feed(d, w.pat(kPmtPid));
    feed(d, w.pmt(kPmtPid, 3, {{0x1B, kVideoPid, {}}}));
    ASSERT_TRUE(d.video);
    EXPECT_EQ(d.summary.videoPid, kVideoPid);
    // Same version, different content: ignored.
    feed(d, w.pmt(kPmtPid, 3, {{0x24, 0x300, {}}}));
    // The PMT had the same version 3, so the video stream is still the first one, despite the new
    // content.
    EXPECT_EQ(d.video->pid, kVideoPid);
    // A PAT naming another PMT PID makes the next PMT new, whatever its version.
    feed(d, w.pat(0x1001));
    // After the PAT moved the PMT to 0x1001, version 3 counts as new there and replaces the video.
    feed(d, w.pmt(0x1001, 3, {{0x24, 0x300, {}}}));
    EXPECT_EQ(d.video->pid, 0x300);
    EXPECT_EQ(d.video->codec, CodecKind::H265);
    // A new version with an unchanged stream keeps the assembler's state.
    d.video->ptsWrap.hasLast = true;
    feed(d, w.pmt(0x1001, 4, {{0x24, 0x300, {}}, {0x0F, kAudioPid, {}}}));
    EXPECT_TRUE(d.video->ptsWrap.hasLast);
    ASSERT_TRUE(d.audio);
    EXPECT_EQ(d.summary.audioPid, kAudioPid);
}

TEST(TsTables, SectionSpanningPacketsIsAssembled) {
    tspackets::Writer w;
    std::vector<EsEntry> streams{{0x1B, kVideoPid, {}}};
    // Forty audio entries, each with a language descriptor, push the PMT past one packet. The
    // assertion below checks this.
    for (uint16_t i = 0; i < 40; ++i) streams.push_back({0x0F, uint16_t(0x200 + i), tspackets::language_descriptor("eng")});
    ts::TsDemuxer d = ts::new_demuxer();
    feed(d, w.pat(kPmtPid));
    const Bytes pmt = w.pmt(kPmtPid, 0, streams);
    ASSERT_GT(pmt.size(), 188u);
    feed(d, pmt);
    EXPECT_EQ(d.audioTracks.size(), 40u);
    EXPECT_EQ(d.audioTracks[5].language, "eng");
    EXPECT_EQ(d.sideStreams.size(), 40u);
}

TEST(TsTables, OnlyMpeg2VideoIsUnplayableUnlessAllowed) {
    tspackets::Writer w;
    ts::TsDemuxer d = ts::new_demuxer();
    feed(d, w.pat(kPmtPid));
    feed(d, w.pmt(kPmtPid, 0, {{0x02, kVideoPid, {}}, {0x03, kAudioPid, {}}}));
    // MPEG-2 video is not chosen by default, and the summary records its stream type instead of a
    // PID.
    EXPECT_FALSE(d.video);
    EXPECT_EQ(d.summary.unplayableVideoStreamType, 0x02);
    EXPECT_EQ(d.summary.videoPid, 0);

    ts::TsDemuxer allowed = ts::new_demuxer();
    // The flag is set before the tables arrive, because the PMT decides video selection.
    allowed.mpeg2Playable = true;
    feed(allowed, w.pat(kPmtPid));
    feed(allowed, w.pmt(kPmtPid, 0, {{0x02, kVideoPid, {}}}));
    ASSERT_TRUE(allowed.video);
    EXPECT_EQ(allowed.video->codec, CodecKind::Mpeg2);
    EXPECT_TRUE(allowed.alternativeVideoParser);
    EXPECT_EQ(allowed.summary.unplayableVideoStreamType, 0);
}

TEST(TsTables, DefaultAudioTrackFollowsTheDecodableMask) {
    tspackets::Writer w;
    const std::vector<EsEntry> streams{{0x0F, 0x201, {}}, {0x06, 0x202, {0x7A, 0x00}}, {0x81, 0x203, {}}};
    struct Case {
        uint32_t mask;
        uint16_t pid;
    };
    // With no mask bits, the first track (0x201) is chosen. Bit 14 picks 0x202 and bit 13 picks
    // 0x203. With both bits set, the earlier listed 0x202 wins. The track count is always 3.
    for (const Case& c : {Case{0, 0x201}, Case{1u << 14, 0x202}, Case{1u << 13, 0x203}, Case{3u << 13, 0x202}}) {
        ts::TsDemuxer d = ts::new_demuxer();
        d.decodableCodecMask = c.mask;
        feed(d, w.pat(kPmtPid));
        feed(d, w.pmt(kPmtPid, 0, streams));
        ASSERT_TRUE(d.audio);
        EXPECT_EQ(d.audio->pid, c.pid) << "mask " << c.mask;
        EXPECT_EQ(d.summary.audioPid, c.pid);
        EXPECT_EQ(d.summary.audioTrackCount, 3u);
    }
}

TEST(TsPes, DuplicateCounterIsIgnoredAndGapsAreCounted) {
    tspackets::Writer w;
    ts::TsDemuxer d = ts::new_demuxer();
    feed(d, w.pat(kPmtPid));
    feed(d, w.pmt(kPmtPid, 0, {{0x0F, kAudioPid, {}}}));

    const Bytes packets = w.pes(kAudioPid, 0xC0, 5000, -1, adts_of(300, 1));
    // The 300-byte ADTS frame plus its PES header fills exactly two packets.
    ASSERT_EQ(packets.size(), 2 * 188u);
    const Bytes first(packets.begin(), packets.begin() + 188);
    feed(d, first);
    // A repeat with the same continuity counter is dropped and is not counted as a gap.
    feed(d, first);  // duplicate: same counter
    feed(d, Bytes(packets.begin() + 188, packets.end()));
    auto frames = take_frames(d);
    ASSERT_EQ(frames.size(), 1u);
    const Bytes frame = adts_of(300, 1);
    // The frame data starts after the 7-byte ADTS header.
    EXPECT_EQ(frames[0].data, Bytes(frame.begin() + 7, frame.end()));  // header stripped
    EXPECT_EQ(d.continuityGapCount, 0u);

    // Losing the second packet of a PES discards it and counts one gap.
    const Bytes lossy = w.pes(kAudioPid, 0xC0, 6000, -1, adts_of(300, 2));
    feed(d, Bytes(lossy.begin(), lossy.begin() + 188));
    // Advances the writer's counter modulo 16, so the next packet skips one value as if one were
    // lost.
    w.counter(kAudioPid) = uint8_t((w.counter(kAudioPid) + 1) & 15);  // skip one
    // The partial PES at 6000 is discarded when the gap appears. Only 7000 comes out, and the gap
    // is counted both overall and on the audio stream.
    feed(d, w.pes(kAudioPid, 0xC0, 7000, -1, adts_of(100, 3)));
    frames = take_frames(d);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].pts, 7000);
    EXPECT_EQ(d.continuityGapCount, 1u);
    EXPECT_EQ(d.audio->gapCount, 1u);
}

TEST(TsPes, UnboundedPesCompletesAtNextUnitStartOrEndOfInput) {
    tspackets::Writer w;
    ts::TsDemuxer d = ts::new_demuxer();
    feed(d, w.pat(kPmtPid));
    feed(d, w.pmt(kPmtPid, 0, {{0x1B, kVideoPid, {}}}));
    // Because this PES is unbounded, no frame appears until the next unit start.
    feed(d, w.pes(kVideoPid, 0xE0, 3000, -1, h264units::access_unit(1000, 1), 0));
    EXPECT_TRUE(d.frames.empty());
    feed(d, w.pes(kVideoPid, 0xE0, 6000, -1, h264units::access_unit(1000, 2), 0));
    auto frames = take_frames(d);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].pts, 3000);
    ts::finish_input(d);
    frames = take_frames(d);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].pts, 6000);
    EXPECT_EQ(frames[0].data, h264units::as_sample(h264units::access_unit(1000, 2)));
}

TEST(TsPes, TimestampsUnwrapPast33Bits) {
    tspackets::Writer w;
    ts::TsDemuxer d = ts::new_demuxer();
    feed(d, w.pat(kPmtPid));
    feed(d, w.pmt(kPmtPid, 0, {{0x0F, kAudioPid, {}}}));
    const int64_t wrap = int64_t{1} << 33;
    // The third PES moves 1920 forward across the wrap, so it becomes wrap + 840. The last one
    // steps back by only 1760 from 2760 and is kept in the same period.
    const std::vector<int64_t> raw{wrap - 3000, wrap - 1080, 840, 2760, 1000};
    for (int64_t pts : raw) feed(d, w.pes(kAudioPid, 0xC0, pts, -1, adts_of(50, 1)));
    const auto frames = take_frames(d);
    ASSERT_EQ(frames.size(), raw.size());
    EXPECT_EQ(frames[0].pts, wrap - 3000);
    EXPECT_EQ(frames[1].pts, wrap - 1080);
    EXPECT_EQ(frames[2].pts, wrap + 840);
    EXPECT_EQ(frames[3].pts, wrap + 2760);
    // A small backward step is not corrected.
    EXPECT_EQ(frames[4].pts, wrap + 1000);

    // A forward step of 2^32 − 1 (1000 to 1000 + 2^32 − 1) is taken as it stands.
    ts::WrapState state;
    EXPECT_EQ(ts::unwrap_timestamp(state, 1000), 1000);
    EXPECT_EQ(ts::unwrap_timestamp(state, 1000 + (int64_t{1} << 32) - 1), 1000 + (int64_t{1} << 32) - 1);
    // Raw 5 lies more than 2^32 below the last value, so it is read as a wrap and becomes 2^33 +
    // 5.
    EXPECT_EQ(ts::unwrap_timestamp(state, 5), wrap + 5);
    // Going back across the wrap returns to the earlier period.
    EXPECT_EQ(ts::unwrap_timestamp(state, wrap - 10), wrap - 10);
}

TEST(TsPes, ContinuedVideoPesIsJoined) {
    tspackets::Writer w;
    ts::TsDemuxer d = ts::new_demuxer();
    feed(d, w.pat(kPmtPid));
    feed(d, w.pmt(kPmtPid, 0, {{0x1B, kVideoPid, {}}}));
    // A length field of 0xFFxx announces that the next PES may continue this one.
    const Bytes first = h264units::access_unit(65300, 1);
    Bytes second(3000, 0x55);
    feed(d, w.pes(kVideoPid, 0xE0, 9000, 6000, first));
    EXPECT_TRUE(d.heldVideo);
    // The continuing PES has no timestamps. Its bytes are appended to the held frame, which keeps
    // the times 9000/6000.
    feed(d, w.pes(kVideoPid, 0xE0, -1, -1, second));
    feed(d, w.pes(kVideoPid, 0xE0, 12600, -1, h264units::access_unit(100, 2), 0));
    ts::finish_input(d);
    const auto frames = take_frames(d);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].pts, 9000);
    EXPECT_EQ(frames[0].dts, 6000);
    Bytes joined = first;
    append(joined, second);
    EXPECT_EQ(frames[0].data, h264units::as_sample(joined));
    EXPECT_EQ(frames[1].pts, 12600);
}

TEST(TsSubtitles, SelectedTrackPesReachesTheDecoder) {
    tspackets::Writer w;
    ts::TsDemuxer d = ts::new_demuxer();
    // A subtitling descriptor with two entries gives two DVB tracks. The upper-case "ENG" is
    // reported lower-cased. Type 0x21 marks hearing-impaired and 0x10 does not.
    Bytes dvb{0x59, 16, 'c', 'h', 'i', 0x10, 0x00, 0x01, 0x00, 0x02, 'E', 'N', 'G', 0x21, 0x00, 0x03, 0x00, 0x04};
    feed(d, w.pat(kPmtPid));
    feed(d, w.pmt(kPmtPid, 0, {{0x1B, kVideoPid, {}}, {0x90, 0x300, tspackets::language_descriptor("chi")},
                               {0x06, 0x301, dvb}}));
    ASSERT_EQ(d.subtitleTracks.size(), 3u);
    EXPECT_EQ(d.subtitleTracks[0].kind, ts::SubtitleKind::Pgs);
    EXPECT_EQ(d.subtitleTracks[1].kind, ts::SubtitleKind::Dvb);
    EXPECT_EQ(d.subtitleTracks[1].language, "chi");
    EXPECT_EQ(d.subtitleTracks[1].compositionPage, 1);
    EXPECT_EQ(d.subtitleTracks[1].ancillaryPage, 2);
    EXPECT_FALSE(d.subtitleTracks[1].hearingImpaired);
    EXPECT_EQ(d.subtitleTracks[2].language, "eng");
    EXPECT_TRUE(d.subtitleTracks[2].hearingImpaired);
    // No decoder exists until a track is selected.
    EXPECT_FALSE(d.subtitleDecoder);

    EXPECT_TRUE(ts::select_subtitle_track(d, true, 0));
    // Selecting the already selected track returns false.
    EXPECT_FALSE(ts::select_subtitle_track(d, true, 0));
    ASSERT_TRUE(d.subtitleDecoder);
    // Two PGS display sets that show nothing: composition without objects, end.
    const Bytes clearing{0x16, 0x00, 0x0B, 0x07, 0x80, 0x04, 0x38, 0x10, 0x00, 0x01, 0x00,
                         0x00, 0x00, 0x00, 0x80, 0x00, 0x00};
    feed(d, w.pes(0x300, 0xBD, 4000, -1, clearing));
    feed(d, w.pes(0x300, 0xBD, 5000, -1, clearing));
    EXPECT_EQ(ts::subtitle_images(*d.subtitleDecoder).size(), 2u);
    // Subtitle PES feed only the decoder and add no frames to d.frames.
    EXPECT_TRUE(d.frames.empty());

    // The track leaves the programme: its decoder goes.
    feed(d, w.pmt(kPmtPid, 1, {{0x1B, kVideoPid, {}}, {0x06, 0x301, dvb}}));
    // The PGS track is gone, so its decoder is dropped. Index 1 now names the second DVB entry,
    // with composition page 3.
    EXPECT_FALSE(d.subtitleDecoder);
    EXPECT_TRUE(ts::select_subtitle_track(d, true, 1));
    EXPECT_EQ(d.subtitleDecoder->compositionPage, 3);
    EXPECT_TRUE(ts::select_subtitle_track(d, false, 0));
    // The first call with false returns true, and repeating it returns false.
    EXPECT_FALSE(ts::select_subtitle_track(d, false, 0));
}

TEST(TsSegments, ResetKeepsOrDropsPartialPes) {
    for (bool contiguous : {true, false}) {
        tspackets::Writer w;
        ts::TsDemuxer d = ts::new_demuxer();
        feed(d, w.pat(kPmtPid));
        feed(d, w.pmt(kPmtPid, 0, {{0x0F, kAudioPid, {}}}));
        const Bytes pes = w.pes(kAudioPid, 0xC0, 5000, -1, adts_of(300, 1));
        feed(d, Bytes(pes.begin(), pes.begin() + 188));
        // contiguous decides whether the partial PES survives the reset.
        ts::reset_segment(d, contiguous);
        w.counter(kAudioPid) = 10;  // a new segment's counters start anywhere
        Bytes rest(pes.begin() + 188, pes.end());
        // The remaining packet carries counter 9 and the writer continues from 10, so the new
        // segment's counters follow on. No gap may be counted after the reset.
        rest[3] = uint8_t((rest[3] & 0xF0) | 9);
        feed(d, rest);
        feed(d, w.pes(kAudioPid, 0xC0, 8000, -1, adts_of(30, 1)));
        const auto frames = take_frames(d);
        // Contiguous keeps the partial PES, so 5000 completes and then 8000 follows. Otherwise the
        // partial PES is dropped and its continuation, which has no unit start, yields nothing.
        ASSERT_EQ(frames.size(), contiguous ? 2u : 1u) << contiguous;
        EXPECT_EQ(frames.front().pts, contiguous ? 5000 : 8000);
        EXPECT_EQ(d.continuityGapCount, 0u);
    }
}

TEST(TsDemuxer, SurvivesRandomBytes) {
    std::mt19937 random(11);
    tspackets::Writer w;
    Bytes stream = simple_stream(w, 20);
    for (int round = 0; round < 50; ++round) {
        Bytes damaged = stream;
        // Overwrites 40 random positions each round, damaging headers, tables and payload alike.
        for (int i = 0; i < 40; ++i) damaged[random() % damaged.size()] = uint8_t(random());
        ts::TsDemuxer d = ts::new_demuxer();
        for (size_t at = 0; at < damaged.size();) {
            const size_t n = std::min<size_t>(1 + random() % 400, damaged.size() - at);
            ts::feed(d, ts::Bytes(damaged.data() + at, n));
            at += n;
        }
        ts::finish_input(d);
        // Only the absence of a crash is checked, not the frames.
        SUCCEED();
    }
}

}  // namespace
