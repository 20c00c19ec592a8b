// The fragmented-MP4 reader on hand-built boxes (fragment tables, limits and the feeding rules)
// and on ffmpeg's fragmented audio against ffprobe's view of it.
#include <gtest/gtest.h>

#include <string>

#include "adaptive/mp4.h"
#include "media_probe.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

void put32(Bytes& b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}

Bytes box(const std::string& type, const Bytes& payload) {
    Bytes b;
    put32(b, uint32_t(8 + payload.size()));
    b.insert(b.end(), type.begin(), type.end());
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// An initialisation segment of one AAC track (timescale 48000, 48 kHz stereo, AudioSpecificConfig 11 90).
Bytes aac_init() {
    Bytes esds = {0, 0, 0, 0, 3, 25, 0, 1, 0, 4, 17, 0x40, 0x15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 2, 0x11, 0x90, 6, 1, 2};
    Bytes entry(28, 0);
    entry[17] = 2;       // channels
    entry[24] = 0xBB;    // 48000 << 16
    entry[25] = 0x80;
    Bytes mp4a = box("mp4a", cat({entry, box("esds", esds)}));
    Bytes stsd = cat({Bytes{0, 0, 0, 0, 0, 0, 0, 1}, mp4a});
    Bytes mdhd(20, 0);
    mdhd[12] = 0, mdhd[13] = 0, mdhd[14] = 0xBB, mdhd[15] = 0x80;
    Bytes hdlr(12, 0);
    hdlr[8] = 's', hdlr[9] = 'o', hdlr[10] = 'u', hdlr[11] = 'n';
    Bytes tkhd(84, 0);
    tkhd[15] = 1;
    Bytes trak = box("trak", cat({box("tkhd", tkhd), box("mdia", cat({box("mdhd", mdhd), box("hdlr", hdlr),
                                                                     box("minf", box("stbl", box("stsd", stsd)))}))}));
    return box("moov", trak);
}

// A fragment with `count` samples of `size` bytes and `duration` ticks, data right after the moof.
Bytes fragment(uint32_t count, uint32_t size, uint32_t duration, uint8_t fill = 7, bool withData = true) {
    auto build = [&](int32_t offset) {
        Bytes tfhd = {0, 0x02, 0, 0x18};
        put32(tfhd, 1);
        put32(tfhd, duration);
        put32(tfhd, size);
        Bytes trun = {0, 0, 0, 1};
        put32(trun, count);
        put32(trun, uint32_t(offset));
        return box("moof", box("traf", cat({box("tfhd", tfhd), box("tfdt", Bytes(8, 0)), box("trun", trun)})));
    };
    Bytes moof = build(0);
    moof = build(int32_t(moof.size() + 8));
    if (!withData) return moof;
    return cat({moof, box("mdat", Bytes(size_t(count) * size, fill))});
}

TEST(Mp4Reader, ByteByByteGivesWhatOneFeedGives) {
    const Bytes stream = cat({aac_init(), fragment(3, 20, 1024)});
    mp4::Reader whole = mp4::new_reader(false, false, {});
    mp4::parse(whole, stream);
    mp4::Reader bytes = mp4::new_reader(false, false, {});
    for (uint8_t b : stream) mp4::parse(bytes, std::span(&b, 1));
    ASSERT_EQ(whole.frames.size(), 3u);
    ASSERT_EQ(bytes.frames.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(whole.frames[i].data, bytes.frames[i].data);
        EXPECT_EQ(whole.frames[i].pts, bytes.frames[i].pts);
    }
    EXPECT_EQ(whole.frames[1].pts, 1920);  // 1024 ticks at 48 kHz in 90 kHz units
    EXPECT_EQ(whole.frames[0].samples, 1024u);
    EXPECT_EQ(whole.frames[0].sample_rate, 48000u);
    EXPECT_EQ(whole.frames[0].channels, 2u);
    for (const EsFrame& f : whole.frames) EXPECT_EQ(int(f.keyframe), 1) << "every audio frame is a sync sample";
}

struct AudioCase {
    const char* name;
    const char* encode;
    CodecKind codec;
};
void PrintTo(const AudioCase& c, std::ostream* out) { *out << c.name; }

class Mp4Audio : public ::testing::TestWithParam<AudioCase> {};

// ffmpeg's fragmented MP4 of each audio codec: one frame per ffprobe packet, each a sync sample.
TEST_P(Mp4Audio, EveryFrameIsAKeyFrame) {
    if (!testsupport::have_program("ffmpeg") || !testsupport::have_program("ffprobe")) GTEST_SKIP() << "ffmpeg not installed";
    const AudioCase& c = GetParam();
    const auto file = testsupport::work_dir(std::string("mp4_audio_") + c.name) / "audio.mp4";
    ASSERT_TRUE(testsupport::ffmpeg(std::string("-f lavfi -i sine=frequency=440:sample_rate=48000 -t 1 ") + c.encode +
                                    " -movflags frag_keyframe+empty_moov+delay_moov+default_base_moof -frag_duration 250000 " +
                                    testsupport::shell_quote(file)));
    const auto packets = testsupport::probe_packets(file);
    ASSERT_FALSE(packets.empty());
    mp4::Reader r = mp4::new_reader(false, false, {});
    mp4::parse(r, testsupport::read_file(file));
    EXPECT_GT(r.fragments, 1u);
    ASSERT_EQ(r.frames.size(), packets.size());
    for (size_t i = 0; i < r.frames.size(); ++i) {
        EXPECT_EQ(r.frames[i].codec, c.codec) << i;
        EXPECT_EQ(int(r.frames[i].keyframe), 1) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, Mp4Audio,
                         ::testing::Values(AudioCase{"aac", "-c:a aac -b:a 64k", CodecKind::Aac},
                                           AudioCase{"mp3", "-c:a libmp3lame -b:a 64k", CodecKind::Mp3},
                                           AudioCase{"ac3", "-c:a ac3 -b:a 96k", CodecKind::Ac3},
                                           AudioCase{"eac3", "-c:a eac3 -b:a 96k", CodecKind::Eac3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Mp4Reader, AacSamplesPerFrame) {
    const std::pair<uint32_t, uint32_t> cases[] = {{1024, 1024}, {1000, 1024}, {900, 900}, {2000, 2048}, {0, 1024}};
    for (const auto& [duration, expected] : cases) {
        mp4::Reader r = mp4::new_reader(false, false, {});
        mp4::parse(r, cat({aac_init(), fragment(1, 10, duration)}));
        ASSERT_EQ(r.frames.size(), 1u);
        EXPECT_EQ(r.frames[0].samples, expected) << duration;
    }
}

TEST(Mp4Reader, AnnouncedSampleCountsBeyondAFragmentAreRefused) {
    mp4::Reader r = mp4::new_reader(false, false, {});
    // Default-sized samples need no bytes in the run: a few bytes could announce billions.
    mp4::parse(r, cat({aac_init(), fragment(0xFFFFFFFFu, 1, 1024, 0, false)}));
    EXPECT_TRUE(r.samples.empty());
    EXPECT_TRUE(r.frames.empty());
    EXPECT_EQ(r.fragments, 1u);
}

TEST(Mp4Reader, OversizedSampleDropsItsTraf) {
    mp4::Reader r = mp4::new_reader(false, false, {});
    mp4::parse(r, aac_init());
    mp4::parse(r, fragment(1, mp4::kMaxSampleSize + 1, 1024, 0, false));
    EXPECT_TRUE(r.samples.empty());
}

TEST(Mp4Reader, FragmentBoxLimit) {
    for (const uint64_t size : {mp4::kMaxFragmentBox, mp4::kMaxFragmentBox + 1}) {
        mp4::Reader r = mp4::new_reader(false, false, {});
        mp4::parse(r, aac_init());
        Bytes big = box("moof", box("free", Bytes(size_t(size) - 16, 0)));
        mp4::parse(r, big);
        mp4::parse(r, fragment(1, 10, 1024));
        EXPECT_EQ(r.frames.size(), size == mp4::kMaxFragmentBox ? 1u : 0u) << size;
        EXPECT_EQ(r.fragments, size == mp4::kMaxFragmentBox ? 2u : 1u - 1u) << size;
        // A new request starts the stream over.
        mp4::reset(r);
        mp4::parse(r, fragment(1, 10, 1024));
        EXPECT_FALSE(r.frames.empty());
    }
}

TEST(Mp4Reader, VideoReaderRefusesAnAudioOnlyInit) {
    mp4::Reader r = mp4::new_reader(true, false, {});
    mp4::parse(r, aac_init());
    EXPECT_FALSE(mp4::initialised(r));
}

}  // namespace
