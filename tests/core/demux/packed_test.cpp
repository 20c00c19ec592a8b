// Packed-audio segments: ffmpeg's raw ADTS, AC-3 and MP3 segments behind an ID3 tag written by
// mutagen carry the segment times; ffprobe is the oracle for the frames.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "demux/packed.h"
#include "media_probe.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// ORBELINE_SOURCE_DIR comes from the build; the script writes the PRIV timestamp tag.
const std::string kScript = std::string(ORBELINE_SOURCE_DIR) + "/tests/support/id3_priv.py";

bool have_peers() {
    // mutagen is checked by importing it with the same python3 that runs the tag script.
    return testsupport::have_program("ffmpeg") && testsupport::have_program("ffprobe") &&
           testsupport::run("/usr/bin/python3 -c 'import mutagen' 2>/dev/null") == 0;
}

// The ID3 tag with the PRIV timestamp, as mutagen writes it.
Bytes id3_tag(const fs::path& dir, int64_t timestamp, int version) {
    // The file name carries timestamp and version, so each segment's tag gets its own file.
    const fs::path out = dir / ("tag" + std::to_string(timestamp) + "v" + std::to_string(version) + ".id3");
    // Version 3 passes -3 to the script and any other version passes nothing; a failed run is
    // reported but still returns whatever file is read.
    EXPECT_EQ(testsupport::run("/usr/bin/python3 " + testsupport::shell_quote(kScript) + " " + (version == 3 ? "-3 " : "") + testsupport::shell_quote(out) + " " +
                               std::to_string(timestamp)),
              0);
    return testsupport::read_file(out);
}

// A hand-made ADTS frame (AAC LC, stereo) of `total` bytes at the sampling index.
Bytes adts_frame(size_t total, unsigned rateIndex = 3) {
    Bytes f(total, 0x11);
    f[0] = 0xFF;
    f[1] = 0xF1;
    // 0xF1 means MPEG-4 without CRC, so the header is 7 bytes; byte 2 holds profile 1 (AAC LC) in
    // its top two bits and the rate index in bits 5 to 2.
    f[2] = uint8_t(1 << 6 | rateIndex << 2);
    // The top bits put channel configuration 2 (stereo); the 13-bit frame length starts in the low
    // two bits.
    f[3] = uint8_t(2 << 6 | (total >> 11));
    f[4] = uint8_t(total >> 3);
    // For total 100: byte 3 low bits 0, byte 4 is 12, byte 5 is 4 << 5 | 0x1F = 0x9F; 0x1F and
    // 0xFC set the buffer-fullness bits to all ones.
    f[5] = uint8_t((total & 7) << 5 | 0x1F);
    f[6] = 0xFC;
    return f;
}

// A minimal ID3v2.4 tag with one PRIV frame (owner, then `payload`).
Bytes priv_tag(const std::string& owner, const Bytes& payload) {
    Bytes body(owner.begin(), owner.end());
    body.push_back(0);
    body.insert(body.end(), payload.begin(), payload.end());
    // ID3v2.4 sizes use 7 bits per byte and only the low two are filled, so the body must stay
    // under 16 384 bytes; the frame header is ID, four size bytes and two flag bytes.
    Bytes frame = {'P', 'R', 'I', 'V', 0, 0, uint8_t(body.size() >> 7), uint8_t(body.size() & 0x7F), 0, 0};
    frame.insert(frame.end(), body.begin(), body.end());
    // Tag header: ID3, version 4.0, no flags, then the 7-bit-per-byte size of the frames.
    Bytes tag = {'I', 'D', '3', 4, 0, 0, 0, 0, uint8_t(frame.size() >> 7), uint8_t(frame.size() & 0x7F)};
    tag.insert(tag.end(), frame.begin(), frame.end());
    return tag;
}

Bytes timestamp_tag(int64_t ts) {
    Bytes payload(8);
    // The 8-byte payload is big-endian: ts 1 gives seven zeros then 1.
    for (int i = 0; i < 8; ++i) payload[size_t(i)] = uint8_t(uint64_t(ts) >> (56 - 8 * i));
    return priv_tag("com.apple.streaming.transportStreamTimestamp", payload);
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

void feed_chunked(packed::PackedAudioState& s, const Bytes& segment, size_t chunk) {
    for (size_t at = 0; at < segment.size(); at += chunk)
        packed::read(s, std::span(segment).subspan(at, std::min(chunk, segment.size() - at)), at == 0);
}

struct PeerCase {
    std::string name;
    std::string encode;  // codec and segment format options
    std::string ext;
    size_t headerBytes;  // what ffprobe's packets hold beyond our frame data
    CodecKind codec;
    // ID3 version the script writes: 3 or 4.
    int tagVersion;
};

class PackedPeer : public ::testing::TestWithParam<PeerCase> {};

TEST_P(PackedPeer, FramesAndTimesMatchFfprobe) {
    if (!have_peers()) GTEST_SKIP() << "ffmpeg, ffprobe or mutagen missing";
    const PeerCase& c = GetParam();
    const fs::path dir = testsupport::work_dir("packed_" + c.name);
    ASSERT_TRUE(testsupport::ffmpeg("-f lavfi -i sine=frequency=440:sample_rate=48000 -t 3 " + c.encode +
                                    " -f segment -segment_time 1 " + testsupport::shell_quote(dir / ("seg%d." + c.ext))));
    packed::PackedAudioState state;
    // The first segment's time sits just below the 33-bit wrap: the second one continues past it.
    int64_t segmentStart = (int64_t(1) << 33) - 45000;
    size_t taken = 0;
    // Segments are read in order until a numbered file is missing.
    for (int i = 0; fs::exists(dir / ("seg" + std::to_string(i) + "." + c.ext)); ++i) {
        const fs::path file = dir / ("seg" + std::to_string(i) + "." + c.ext);
        const auto packets = testsupport::probe_packets(file);
        if (packets.empty() && i > 0) break;  // a last sliver shorter than one frame
        ASSERT_FALSE(packets.empty()) << file;
        // The tag gets the start masked to 33 bits, so after the wrap it holds a small value and
        // the demuxer must add the wrap offset itself.
        const Bytes segment = cat({id3_tag(dir, segmentStart & ((int64_t(1) << 33) - 1), c.tagVersion), testsupport::read_file(file)});
        // The chunk size changes per segment, 1000, 1333, 1666 and so on, moving the split points.
        feed_chunked(state, segment, 1000 + size_t(i) * 333);
        // Only the frames this segment added, from index taken on, are compared.
        ASSERT_EQ(state.frames.size() - taken, packets.size()) << file;
        for (size_t k = 0; k < packets.size(); ++k) {
            const EsFrame& f = state.frames[taken + k];
            EXPECT_EQ(f.data.size() + c.headerBytes, packets[k].size) << file << " frame " << k;
            EXPECT_EQ(f.codec, c.codec);
            EXPECT_EQ(f.sample_rate, 48000u);
            EXPECT_EQ(f.pts, f.dts);
            // Ticks since the segment start, over 90, must be within 1.5 ms of ffprobe's time
            // since its first packet.
            EXPECT_NEAR(double(f.pts - segmentStart) / 90.0, double(packets[k].ptsMs - packets[0].ptsMs), 1.5)
                << file << " frame " << k;
        }
        EXPECT_EQ(state.frames[taken].pts, segmentStart) << "the tag sets each segment's time";
        const EsFrame& last = state.frames.back();
        // The next segment starts where the last frame ends: 1024 AAC samples at 48 kHz add 1920
        // ticks.
        segmentStart = last.pts + int64_t(last.samples) * 90000 / last.sample_rate;
        taken = state.frames.size();
    }
    EXPECT_GT(taken, 0u);
    // The run crossed 2^33, so the accumulated wrap offset must reach it.
    EXPECT_GE(state.wrap_offset, int64_t(1) << 33);
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, PackedPeer,
    ::testing::Values(PeerCase{"adts", "-c:a aac -b:a 64k -segment_format adts", "aac", 7, CodecKind::Aac, 4},
                      PeerCase{"ac3", "-c:a ac3 -b:a 96k -segment_format ac3", "ac3", 0, CodecKind::Ac3, 3},
                      PeerCase{"mp3", "-c:a libmp3lame -b:a 64k -segment_format mp3 "
                                      "-segment_format_options write_xing=0:id3v2_version=0",
                               "mp3", 0, CodecKind::Mp3, 4}),
    [](const auto& info) { return info.param.name; });

TEST(Packed, SniffsTagsAndAudioHeadersButNotTransportStreams) {
    EXPECT_TRUE(packed::looks_packed(timestamp_tag(0)));
    EXPECT_TRUE(packed::looks_packed(adts_frame(100)));
    Bytes ts(188, 0xFF);
    // A 188-byte transport stream packet with its 0x47 sync byte must not pass as packed audio,
    // and neither must zeros.
    ts[0] = 0x47;
    EXPECT_FALSE(packed::looks_packed(ts));
    EXPECT_FALSE(packed::looks_packed(Bytes(16, 0x00)));
}

TEST(Packed, TimestampWrapsForwardAndBack) {
    packed::PackedAudioState s;
    // 0x1FFFFFFFF is the largest 33-bit time; the 100 that follows is read as past the wrap,
    // giving 2^33 + 100.
    packed::read(s, cat({timestamp_tag(0x1FFFFFFFF), adts_frame(50)}), true);
    packed::read(s, cat({timestamp_tag(100), adts_frame(50)}), true);
    ASSERT_EQ(s.frames.size(), 2u);
    EXPECT_EQ(s.frames[0].pts, 0x1FFFFFFFF);
    EXPECT_EQ(s.frames[1].pts, (int64_t(1) << 33) + 100);
    // Going back over the wrap again takes the offset away.
    packed::read(s, cat({timestamp_tag(0x1FFFFFF00), adts_frame(50)}), true);
    EXPECT_EQ(s.frames[2].pts, 0x1FFFFFF00);
}

TEST(Packed, FrameTimesAdvanceByWholeTicksPerFrame) {
    struct Case {
        unsigned rateIndex;
        int64_t step;
    };
    // 1024 × 90000 / 48000 is exactly 1920; at 44.1 kHz it is 2089.8 and every step stays at 2089
    // whole ticks.
    for (const Case c : {Case{3, 1920}, Case{4, 2089}}) {  // 48 kHz and 44.1 kHz
        packed::PackedAudioState s;
        packed::read(s, cat({timestamp_tag(1000), adts_frame(40, c.rateIndex), adts_frame(40, c.rateIndex),
                             adts_frame(40, c.rateIndex)}),
                     true);
        ASSERT_EQ(s.frames.size(), 3u);
        EXPECT_EQ(s.frames[1].pts - s.frames[0].pts, c.step);
        EXPECT_EQ(s.frames[2].pts - s.frames[1].pts, c.step);
        EXPECT_EQ(s.frames[0].extra.size(), 2u) << "the AudioSpecificConfig travels with each frame";
    }
}

TEST(Packed, FramesBeforeAnyTimestampAreDropped) {
    packed::PackedAudioState s;
    // Frames before any timestamp are dropped, though the codec is still detected.
    packed::read(s, cat({adts_frame(40), adts_frame(40)}), true);
    EXPECT_TRUE(s.frames.empty());
    EXPECT_EQ(s.codec, CodecKind::Aac);
    // A segment without a tag continues from the frames before it.
    packed::read(s, cat({timestamp_tag(9000), adts_frame(40)}), true);
    packed::read(s, cat({adts_frame(40)}), true);
    ASSERT_EQ(s.frames.size(), 2u);
    // The untagged segment's frame follows the previous one by one frame: 9000 + 1920.
    EXPECT_EQ(s.frames[1].pts, 9000 + 1920);
}

TEST(Packed, OnlyTheLeadingTagOfASegmentSetsTheTime) {
    packed::PackedAudioState s;
    // The mid-segment tag would give 500 000; its frame instead follows the first at 9000 + 1920.
    packed::read(s, cat({timestamp_tag(9000), adts_frame(40), timestamp_tag(500000), adts_frame(40)}), true);
    ASSERT_EQ(s.frames.size(), 2u);
    EXPECT_EQ(s.frames[1].pts, 9000 + 1920);
}

TEST(Packed, ForeignOrShortPrivFramesLeaveTheTimeAlone) {
    const Bytes eight(8, 0);
    // A foreign owner, or a 7-byte payload under the right owner, gives no timestamp.
    EXPECT_FALSE(packed::id3_timestamp(priv_tag("com.example.other", eight)));
    EXPECT_FALSE(packed::id3_timestamp(priv_tag("com.apple.streaming.transportStreamTimestamp", Bytes(7, 0))));
    // 0x3FFFFFFFF has bit 33 set; masking to 33 bits leaves 0x1FFFFFFFF.
    EXPECT_EQ(packed::id3_timestamp(timestamp_tag(0x3FFFFFFFF)), 0x1FFFFFFFF) << "only 33 bits count";
}

TEST(Packed, GarbageIsSkippedUntilAHeaderTurnsUp) {
    packed::PackedAudioState s;
    Bytes garbage = {0x00, 0x12, 0x34, 0xFF, 0x00, 0x99, 0x42, 0x42, 0x42, 0x42, 0x42};
    // The garbage holds an 0xFF byte not followed by a valid header, so the scan must step past
    // it.
    packed::read(s, cat({timestamp_tag(0), garbage, adts_frame(60), garbage, adts_frame(60)}), true);
    ASSERT_EQ(s.frames.size(), 2u);
    // 60 bytes less the 7-byte header leaves 53.
    EXPECT_EQ(s.frames[0].data.size(), 53u);
}

TEST(Packed, OversizedTagsAndBacklogsAreDropped) {
    packed::PackedAudioState s;
    // A tag claiming 300 000 bytes empties the buffer at once.
    Bytes huge = {'I', 'D', '3', 4, 0, 0, 0, 0x12, 0x27, 0x60};
    packed::read(s, cat({huge, Bytes(100, 0)}), true);
    EXPECT_TRUE(s.buffer.empty());
    // A frame that has not arrived whole waits for the rest.
    const Bytes frame = adts_frame(8000);
    // Only the first 4000 bytes of an 8000-byte frame arrive with the segment start.
    packed::read(s, cat({timestamp_tag(0), Bytes(frame.begin(), frame.begin() + 4000)}), true);
    EXPECT_TRUE(s.frames.empty());
    EXPECT_EQ(s.buffer.size(), 4000u);
    // The rest arrives as a continuation, flagged false, and completes the frame.
    packed::read(s, Bytes(frame.begin() + 4000, frame.end()), false);
    EXPECT_EQ(s.frames.size(), 1u);
    EXPECT_TRUE(s.buffer.empty());
}

}  // namespace
