// The FLV demuxer against files made by the ffmpeg program, checked with ffprobe.
#include <gtest/gtest.h>

#include "demux/flv.h"
#include "media_probe.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Packets from ffprobe, sorted by stream kind, each list kept in the order ffprobe reported them.
struct Source {
    std::vector<testsupport::ProbedPacket> video, audio;
};

Source split(const std::vector<testsupport::ProbedPacket>& packets) {
    Source s;
    // Only type 'v' goes to video; any other type, not just audio, lands in the audio list.
    for (const auto& p : packets) (p.type == 'v' ? s.video : s.audio).push_back(p);
    return s;
}

// Each parameter is a name for the test and its work directory, and the ffmpeg options that pick
// the audio codec.
class FlvFiles : public ::testing::TestWithParam<std::pair<const char*, const char*>> {};

TEST_P(FlvFiles, MatchFfprobe) {
    if (!testsupport::have_program("ffmpeg")) GTEST_SKIP() << "the ffmpeg program is not installed";
    const auto dir = testsupport::work_dir(std::string("flv_") + GetParam().first);
    const auto file = dir / "clip.flv";
    // testsrc at 25 fps with -g 10 -bf 2 gives B-frames, so video pts and dts differ and frame
    // reordering is checked along with the timestamps.
    ASSERT_TRUE(testsupport::ffmpeg(
        "-f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine=frequency=300:sample_rate=48000 -t 2 "
        "-c:v libx264 -g 10 -bf 2 -pix_fmt yuv420p " + std::string(GetParam().second) + " -f flv " + testsupport::shell_quote(file)));
    const Source source = split(testsupport::probe_packets(file));
    ASSERT_FALSE(source.video.empty());
    const Bytes bytes = testsupport::read_file(file);

    // Odd-sized reads exercise every split point of the framing.
    flv::Demuxer d;
    // Chunks are 777 bytes except the tail: a 2000-byte file goes in as 777, 777 and 446 bytes.
    for (size_t pos = 0; pos < bytes.size(); pos += 777)
        flv::feed(d, std::span(bytes).subspan(pos, std::min<size_t>(777, bytes.size() - pos)));
    flv::finish(d);
    EXPECT_EQ(d.resyncs, 0u);
    std::vector<EsFrame> video, audio;
    // Kind 1 marks video; every other kind is counted as audio.
    for (auto& f : d.frames) (f.kind == 1 ? video : audio).push_back(f);
    ASSERT_EQ(video.size(), source.video.size());
    for (size_t i = 0; i < video.size(); ++i) {
        // ffprobe times are milliseconds and demuxer times are 90 kHz ticks, so a 40 ms packet
        // must come out as 3600.
        EXPECT_EQ(video[i].pts, source.video[i].ptsMs * 90) << i;
        EXPECT_EQ(video[i].dts, source.video[i].dtsMs * 90) << i;
        EXPECT_EQ(video[i].keyframe != 0, source.video[i].keyframe) << i;
    }
    ASSERT_EQ(audio.size(), source.audio.size());
    // Audio gets 90 ticks (1 ms) of slack while video must match exactly.
    for (size_t i = 0; i < audio.size(); ++i) EXPECT_NEAR(audio[i].pts, source.audio[i].ptsMs * 90, 90) << i;
    EXPECT_EQ(audio[0].sample_rate, 48000u);
    EXPECT_EQ(d.audioTracks, 1u);
    // With both streams present the demuxer numbers video 1 and audio 2.
    EXPECT_EQ(d.videoId, 1u);
    EXPECT_EQ(d.audioId, 2u);
}

// The name generator gives test names ending in /aac and /mp3.
INSTANTIATE_TEST_SUITE_P(Codecs, FlvFiles,
                         ::testing::Values(std::make_pair("aac", "-c:a aac"), std::make_pair("mp3", "-c:a libmp3lame")),
                         [](const auto& info) { return std::string(info.param.first); });

TEST(FlvFraming, StartsInTheMiddleOfATag) {
    if (!testsupport::have_program("ffmpeg")) GTEST_SKIP() << "the ffmpeg program is not installed";
    const auto file = testsupport::work_dir("flv_resync") / "clip.flv";
    ASSERT_TRUE(testsupport::ffmpeg("-f lavfi -i sine=frequency=300:sample_rate=48000 -t 1 -c:a aac -f flv " +
                                    testsupport::shell_quote(file)));
    const Bytes bytes = testsupport::read_file(file);
    const size_t total = split(testsupport::probe_packets(file)).audio.size();
    flv::Demuxer d;
    // Dropping the first 100 bytes starts the feed inside the file instead of at the signature; no
    // finish call follows, yet every audio frame is still expected.
    flv::feed(d, std::span(bytes).subspan(100));
    // One resync for the signature, one for the torn script tag; every audio tag is found after it.
    EXPECT_EQ(d.resyncs, 2u);
    EXPECT_EQ(d.frames.size(), total);
}

// A 9-byte FLV file header: signature, version 1, flags 5 (audio and video present), then the data
// offset big-endian, so header(9) ends 0, 0, 0, 9.
Bytes header(uint32_t dataOffset) {
    return {'F', 'L', 'V', 1, 5, uint8_t(dataOffset >> 24), uint8_t(dataOffset >> 16), uint8_t(dataOffset >> 8),
            uint8_t(dataOffset)};
}

// One FLV tag: 11-byte header, body, then the 4-byte previous-tag size. The timestamp's low 24
// bits go big-endian in bytes 4 to 6 and bits 24 to 31 in byte 7, the extended timestamp; the
// three zeros are the stream id.
Bytes tag(uint8_t type, uint32_t timestampMs, const Bytes& body) {
    const auto n = static_cast<uint32_t>(body.size());
    Bytes t = {type, uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n), uint8_t(timestampMs >> 16), uint8_t(timestampMs >> 8),
               uint8_t(timestampMs), uint8_t(timestampMs >> 24), 0, 0, 0};
    t.insert(t.end(), body.begin(), body.end());
    // The trailer counts header plus body, so a 4-byte body gives 15.
    const uint32_t back = n + 11;
    t.insert(t.end(), {uint8_t(back >> 24), uint8_t(back >> 16), uint8_t(back >> 8), uint8_t(back)});
    return t;
}

TEST(FlvFraming, DataOffsetIsClamped) {
    // A declared offset of 0 is expected to be read as the 9-byte header size and 200 as 64, so
    // the tag is placed after that many bytes plus the zero previous-tag size.
    for (auto [offset, skip] : {std::pair<uint32_t, size_t>{0, 9}, {200, 64}}) {
        Bytes b = header(offset);
        b.resize(skip + 4, 0);
        // Tag type 8 is audio, 0xAF is AAC and packet type 0 makes this the sequence header whose
        // remaining two bytes must show up as aacConfig.
        const Bytes t = tag(8, 0, {0xAF, 0x00, 0x12, 0x10});
        b.insert(b.end(), t.begin(), t.end());
        flv::Demuxer d;
        flv::feed(d, b);
        EXPECT_EQ(d.tags, 1u) << offset;
        EXPECT_EQ(d.resyncs, 0u) << offset;
        EXPECT_EQ(d.aacConfig, (Bytes{0x12, 0x10}));
    }
}

TEST(FlvFraming, ResyncSkipsFarTimestamps) {
    Bytes b = header(9);
    b.insert(b.end(), 4, 0);
    // In order: config at 1000 ms, two stray bytes that break the framing, a raw AAC tag at 61 000
    // ms, and another at 1040 ms.
    for (auto t : {tag(8, 1000, {0xAF, 0x00, 0x12, 0x10}), Bytes{0x77, 0x77}, tag(8, 61000, {0xAF, 0x01, 1}),
                   tag(8, 1040, {0xAF, 0x01, 2})})
        b.insert(b.end(), t.begin(), t.end());
    flv::Demuxer d;
    flv::feed(d, b);
    EXPECT_EQ(d.resyncs, 1u);
    EXPECT_EQ(d.tags, 2u);  // the tag 60 s away is not taken while resynchronising
    ASSERT_EQ(d.frames.size(), 1u);
    // 1040 ms times 90 is 93 600 ticks.
    EXPECT_EQ(d.frames[0].pts, 1040 * 90);
    EXPECT_EQ(d.frames[0].data, Bytes{2});
}

TEST(FlvTags, AacBeforeConfigIsDropped) {
    flv::Demuxer d;
    flv::audio_tag(d, 0, Bytes{0xAF, 0x01, 1, 2, 3});
    EXPECT_TRUE(d.frames.empty());
    // The track is counted even though its frame is dropped.
    EXPECT_EQ(d.audioTracks, 1u);
}

TEST(FlvTags, AdtsInsideAacPacketsIsCut) {
    // Two ADTS frames of 10 bytes each, 44100 Hz stereo.
    Bytes adts = {0xFF, 0xF1, 0x50, 0x80, 0x01, 0x5F, 0xFC, 1, 2, 3};
    Bytes body = {0xAF, 0x01};
    body.insert(body.end(), adts.begin(), adts.end());
    body.insert(body.end(), adts.begin(), adts.end());
    flv::Demuxer d;
    flv::audio_tag(d, 100, body);
    ASSERT_EQ(d.frames.size(), 2u);
    EXPECT_EQ(d.frames[0].data, (Bytes{1, 2, 3}));
    // Tag time 100 ms becomes 9000 ticks.
    EXPECT_EQ(d.frames[0].pts, 9000);
    // Each AAC frame spans 1024 samples: 1024 × 90000 / 44100 is 2089.8, truncated to 2089, so the
    // second frame sits at 11 089.
    EXPECT_EQ(d.frames[1].pts, 9000 + 1024 * 90000 / 44100);
    EXPECT_EQ(d.frames[0].sample_rate, 44100u);
}

// A minimal HEVC stream: configuration record with VPS, SPS and PPS, then one IDR sample.
TEST(FlvTags, EnhancedHevcCompositionTime) {
    const Bytes vps = {0x40, 0x01, 0x0C}, sps = {0x42, 0x01, 0x01}, pps = {0x44, 0x01, 0xC0};
    // HEVC decoder configuration record: 22 fixed bytes left zero except byte 21, whose low bits 3
    // declare 4-byte NAL length fields, followed by the array count 3.
    Bytes record(22, 0);
    record[21] = 0x03;
    record.push_back(3);
    for (const Bytes* unit : {&vps, &sps, &pps}) {
        // Each array holds the NAL type taken from the unit's first header byte shifted right
        // once, a two-byte count of 1, a two-byte length and the unit itself.
        record.insert(record.end(), {uint8_t((*unit)[0] >> 1), 0, 1, 0, uint8_t(unit->size())});
        record.insert(record.end(), unit->begin(), unit->end());
    }
    Bytes config = {0x90, 'h', 'v', 'c', '1'};
    config.insert(config.end(), record.begin(), record.end());
    flv::Demuxer d;
    flv::video_tag(d, 0, config);
    const Bytes idr = {0x26, 0x01, 0xAF, 0x00};
    // The four-byte length 4 before the IDR unit matches the 4-byte length size set in the record.
    Bytes sample = {0x91, 'h', 'v', 'c', '1', 0xFF, 0xFF, 0xDF, 0, 0, 0, 4};
    sample.insert(sample.end(), idr.begin(), idr.end());
    flv::video_tag(d, 1000, sample);
    ASSERT_EQ(d.frames.size(), 1u);
    // dts is the tag time, 1000 ms = 90 000 ticks; pts 87 030 is 2970 ticks (33 ms) earlier, so
    // the sample's composition offset has to be read as signed.
    EXPECT_EQ(d.frames[0].dts, 90000);
    EXPECT_EQ(d.frames[0].pts, 87030);
    EXPECT_EQ(d.frames[0].codec, CodecKind::H265);
    EXPECT_EQ(d.frames[0].keyframe, 1);
}

}  // namespace
