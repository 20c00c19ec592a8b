// Streams made by ffmpeg, demuxed by the core and held against ffprobe's packets.
#include <gtest/gtest.h>

#include <random>

#include "demux/ts.h"
#include "ffmpeg_fixtures.h"
#include "test_support.h"

namespace {

using ffmpegfixtures::ProbePacket;

// Holds one demux run's output: frames split into video and audio, plus counters and summary
// values read after finish_input.
struct Demuxed {
    std::vector<EsFrame> video, audio;
    uint64_t packets = 0, gaps = 0, syncLosses = 0;
    uint16_t videoPid = 0, audioPid = 0;
    uint32_t audioTracks = 0;
};

// Feeds bytes in slices of `chunk` bytes and drains d.frames after every feed, then flushes with
// finish_input and drains again. chunk must be non-zero or the loop never advances.
Demuxed demux(const std::vector<uint8_t>& bytes, size_t chunk) {
    ts::TsDemuxer d = ts::new_demuxer();
    Demuxed out;
    auto drain = [&] {
        // Frames with kind 1 go to video and all other kinds go to audio. The moved-from entries
        // are then cleared so the next drain sees only new frames.
        for (EsFrame& f : d.frames) (f.kind == 1 ? out.video : out.audio).push_back(std::move(f));
        d.frames.clear();
    };
    for (size_t at = 0; at < bytes.size(); at += chunk) {
        // The last slice is shorter when the size is not a multiple of chunk. For example, 500
        // bytes in chunks of 188 give 188, 188 and 124.
        ts::feed(d, ts::Bytes(bytes.data() + at, std::min(chunk, bytes.size() - at)));
        drain();
    }
    ts::finish_input(d);
    drain();
    out.packets = d.packetCount;
    out.gaps = d.continuityGapCount;
    out.syncLosses = d.syncLossCount;
    out.videoPid = d.summary.videoPid;
    out.audioPid = d.summary.audioPid;
    out.audioTracks = d.summary.audioTrackCount;
    return out;
}

// Our frames must match ffprobe's packets one for one, times included; with allowShort the
// last few packets of a cut file may be missing on our side.
void expect_same_times(const std::vector<EsFrame>& ours, const std::vector<ProbePacket>& theirs,
                       const char* what, size_t allowShort = 0) {
    // Requires ours ≤ theirs ≤ ours + allowShort. With allowShort 1 and 100 probe packets, 99 or
    // 100 frames pass.
    ASSERT_FALSE(theirs.empty()) << what;
    ASSERT_LE(ours.size(), theirs.size()) << what;
    ASSERT_GE(ours.size() + allowShort, theirs.size()) << what;
    // Frames are paired by index, so both sides must list the same stream in decode order.
    for (size_t i = 0; i < ours.size(); ++i) {
        ASSERT_EQ(ours[i].pts, theirs[i].pts) << what << " frame " << i;
        ASSERT_EQ(ours[i].dts, theirs[i].dts) << what << " frame " << i;
    }
}

class TsAgainstFfprobe : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip happens in SetUp, so no test body runs when the tools are absent.
        if (!ffmpegfixtures::available()) GTEST_SKIP() << "ffmpeg and ffprobe are needed for these tests";
    }
};

TEST_F(TsAgainstFfprobe, H264WithBFramesAndAac) {
    const auto file = ffmpegfixtures::ts_h264_aac();
    ASSERT_FALSE(file.empty());
    const auto probe = ffmpegfixtures::probe(file);
    const auto bytes = testsupport::read_file(file);
    const Demuxed result = demux(bytes, 65536);
    // The fixture file is a whole number of 188-byte packets, and every one of them must be
    // counted.
    EXPECT_EQ(result.packets, bytes.size() / 188);
    EXPECT_EQ(result.gaps, 0u);
    EXPECT_EQ(result.syncLosses, 0u);
    EXPECT_EQ(result.videoPid, 0x100);
    EXPECT_EQ(result.audioPid, 0x101);
    expect_same_times(result.video, probe.packets_of_pid(0x100), "video");
    expect_same_times(result.audio, probe.packets_of_pid(0x101), "audio");
    // B-frames: some frames present later than they decode.
    EXPECT_TRUE(std::any_of(result.video.begin(), result.video.end(),
                            [](const EsFrame& f) { return f.pts > f.dts; }));
    for (const EsFrame& f : result.video) EXPECT_EQ(f.codec, CodecKind::H264);
    for (const EsFrame& f : result.audio) EXPECT_EQ(f.codec, CodecKind::Aac);

    // Any chunking gives the same frames.
    std::mt19937 random(3);
    // A chunk of 1 feeds single bytes, 188 feeds whole packets, and 1000 splits packets mid-way.
    // The payload bytes must match the 64 KiB run in every case.
    for (size_t chunk : {size_t{1}, size_t{188}, size_t{1000}}) {
        const Demuxed other = demux(bytes, chunk);
        ASSERT_EQ(other.video.size(), result.video.size()) << chunk;
        ASSERT_EQ(other.audio.size(), result.audio.size()) << chunk;
        for (size_t i = 0; i < other.video.size(); ++i) ASSERT_EQ(other.video[i].data, result.video[i].data);
        for (size_t i = 0; i < other.audio.size(); ++i) ASSERT_EQ(other.audio[i].data, result.audio[i].data);
    }
}

TEST_F(TsAgainstFfprobe, H265WithAc3) {
    const auto file = ffmpegfixtures::ts_h265_ac3();
    ASSERT_FALSE(file.empty());
    const auto probe = ffmpegfixtures::probe(file);
    const Demuxed result = demux(testsupport::read_file(file), 65536);
    expect_same_times(result.video, probe.packets_of_pid(0x100), "video");
    expect_same_times(result.audio, probe.packets_of_pid(0x101), "audio");
    for (const EsFrame& f : result.video) EXPECT_EQ(f.codec, CodecKind::H265);
    for (const EsFrame& f : result.audio) EXPECT_EQ(f.codec, CodecKind::Ac3);
}

TEST_F(TsAgainstFfprobe, SecondAudioTrack) {
    const auto file = ffmpegfixtures::ts_h264_two_audio();
    ASSERT_FALSE(file.empty());
    const auto probe = ffmpegfixtures::probe(file);
    const auto bytes = testsupport::read_file(file);
    const Demuxed result = demux(bytes, 65536);
    // The summary counts both tracks but reports the first one's PID. Only that track's frames
    // reach result.audio.
    EXPECT_EQ(result.audioTracks, 2u);
    EXPECT_EQ(result.audioPid, 0x101);
    expect_same_times(result.video, probe.packets_of_pid(0x100), "video");
    expect_same_times(result.audio, probe.packets_of_pid(0x101), "first audio");

    // A second demuxer is fed the whole file with no finish_input, only to read its track tables.
    // The tables list tracks in PMT order.
    ts::TsDemuxer d = ts::new_demuxer();
    ts::feed(d, ts::Bytes(bytes.data(), bytes.size()));
    ASSERT_EQ(d.audioTracks.size(), 2u);
    EXPECT_EQ(d.audioTracks[0].language, "eng");
    EXPECT_EQ(d.audioTracks[0].codec, CodecKind::Aac);
    EXPECT_EQ(d.audioTracks[1].language, "chi");
    EXPECT_EQ(d.audioTracks[1].codec, CodecKind::Mp2);
    EXPECT_EQ(d.sideStreams.size(), 2u);
}

TEST_F(TsAgainstFfprobe, StreamCutMidPacket) {
    const auto file = ffmpegfixtures::ts_h264_aac();
    ASSERT_FALSE(file.empty());
    auto bytes = testsupport::read_file(file);
    // Keeps half the file rounded down to whole packets, plus 100 bytes. For example, 1,000,000
    // bytes become 2659 × 188 + 100 = 499,992. The 100-byte tail is not counted, as the packet
    // check below expects.
    bytes.resize(bytes.size() / 2 / 188 * 188 + 100);
    const auto cut = testsupport::work_dir("ts-ffprobe") / "cut.ts";
    // The cut bytes are written to disk so that ffprobe reads exactly what the demuxer is fed.
    testsupport::write_file(cut, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    const auto probe = ffmpegfixtures::probe(cut);
    const Demuxed result = demux(bytes, 65536);
    EXPECT_EQ(result.packets, bytes.size() / 188);
    // allowShort is 1 because the PES cut by the truncation may yield one frame fewer on our side.
    expect_same_times(result.video, probe.packets_of_pid(0x100), "video", 1);
    expect_same_times(result.audio, probe.packets_of_pid(0x101), "audio", 1);
}

TEST_F(TsAgainstFfprobe, GarbageBetweenPackets) {
    const auto file = ffmpegfixtures::ts_h264_aac();
    ASSERT_FALSE(file.empty());
    const auto probe = ffmpegfixtures::probe(file);
    const auto clean = testsupport::read_file(file);
    std::mt19937 random(5);
    std::vector<uint8_t> bytes;
    size_t inserted = 0;
    bool afterGarbage = false;
    // Resync wants the packet after the garbage to be followed by another packet, so garbage never
    // comes twice in a row.
    for (size_t at = 0; at < clean.size(); at += 188) {
        bytes.insert(bytes.end(), clean.begin() + at, clean.begin() + at + 188);
        // Garbage is inserted with odds of 1 in 10, never right after other garbage, and never
        // after the last packet, so the stream always ends on a real packet.
        const bool insert = !afterGarbage && random() % 10 == 0 && at + 188 < clean.size();
        afterGarbage = insert;
        if (insert) {
            const size_t n = 1 + random() % 300;
            // 0x48 + 0..99 spans 0x48 to 0xAB, so no garbage byte can pass for a sync byte.
            for (size_t i = 0; i < n; ++i) bytes.push_back(uint8_t(0x48 + random() % 100));  // never 0x47
            ++inserted;
        }
    }
    // Guards against seed 5 producing no garbage at all, which would make the test prove nothing.
    ASSERT_GT(inserted, 0u);
    for (size_t chunk : {size_t{1}, size_t{65536}, bytes.size()}) {
        const Demuxed result = demux(bytes, chunk);
        // Garbage is not counted as packets, so the count matches the clean file at every chunk
        // size.
        EXPECT_EQ(result.packets, clean.size() / 188);
        expect_same_times(result.video, probe.packets_of_pid(0x100), "video");
        expect_same_times(result.audio, probe.packets_of_pid(0x101), "audio");
        if (chunk == bytes.size()) {
            // One sync loss per inserted run is asserted only when the whole buffer is fed at
            // once.
            EXPECT_EQ(result.syncLosses, inserted);
        }
    }
}

}  // namespace
