/*
 * Checks the MP2 decoder exposed through the FFI against the ffmpeg program's own decoding, and
 * covers other FFI helpers: frame-rate snapping, subtitle language choice and QR encoding read
 * back with zbarimg. make_stream encodes a two-tone stereo clip with ffmpeg, cuts it into frames
 * with the ES audio splitter and decodes the same file to little-endian 16-bit PCM as the
 * reference. The Mp2Decoder fixture creates one decoder handle in SetUp and frees it in TearDown,
 * and each decode call writes the fixture's pcm pointer and channel count.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "demux/es_split.h"
#include "orbeline/ffi.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One encoded clip: the frames as the splitter cut them and the reference samples, both empty when
// either ffmpeg run fails.
struct Mp2Stream {
    std::vector<Bytes> frames;
    std::vector<int16_t> reference;  // ffmpeg's own decoding, interleaved
};

// Encodes two seconds of two tones with the ffmpeg program, cuts it into frames and decodes
// it with ffmpeg as the reference.
Mp2Stream make_stream(const std::string& name, const std::string& args) {
    Mp2Stream stream;
    const auto dir = testsupport::work_dir("mp2_" + name);
    const std::string es = (dir / "a.mp2").string();
    const std::string pcm = (dir / "a.pcm").string();
    const std::string cmd = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i sine=f=440:d=2:r=48000 "
                            "-f lavfi -i sine=f=660:d=2:r=48000 -filter_complex amerge=inputs=2 " +
                            args + " -c:a mp2 -bitexact -f mp2 " + testsupport::shell_quote(es);
    // An early return leaves frames empty, so the callers' size assertions fail rather than
    // comparing nothing.
    if (testsupport::run(cmd) != 0) return stream;
    if (testsupport::run("ffmpeg -hide_banner -loglevel error -y -i " + testsupport::shell_quote(es) + " -f s16le " + testsupport::shell_quote(pcm)) != 0)
        return stream;
    es::AudioSplitter splitter = es::make_audio_splitter(CodecKind::Mp2);
    FrameQueue frames;
    // The whole elementary stream is pushed in one call, and every frame the splitter finds is
    // moved into the stream.
    es::push_audio(splitter, false, 0, testsupport::read_file(es), frames);
    for (auto& frame : frames) stream.frames.push_back(std::move(frame.data));
    const Bytes raw = testsupport::read_file(pcm);
    // Two bytes per sample; an odd trailing byte would be dropped.
    stream.reference.resize(raw.size() / 2);
    for (size_t i = 0; i < stream.reference.size(); ++i)
        stream.reference[i] = static_cast<int16_t>(raw[2 * i] | (raw[2 * i + 1] << 8));
    return stream;
}

class Mp2Decoder : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp before a handle is made, so TearDown then frees a null
        // handle, the case FrameBoundsAndArguments also checks.
        if (!testsupport::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
        handle = ffi_mp2_new();
        ASSERT_NE(handle, nullptr);
    }
    void TearDown() override { ffi_mp2_free(handle); }

    // The tests expect the return to be samples per channel, 1152 for a good frame, and 0 on any
    // failure.
    int64_t decode(const Bytes& frame) { return ffi_mp2_decode(handle, frame.data(), frame.size(), &pcm, &channels); }

    Mp2DecoderHandle* handle = nullptr;
    int16_t* pcm = nullptr;
    int32_t channels = 0;
};

TEST_F(Mp2Decoder, MatchesReferenceDecoding) {
    const Mp2Stream s = make_stream("384k", "-ac 2 -b:a 384k");
    ASSERT_GT(s.frames.size(), 20u);
    // A Layer II frame holds 144 × bitrate / sample rate bytes: 144 × 384000 / 48000 = 1152, the
    // same number as its samples per channel.
    ASSERT_EQ(s.frames[0].size(), 1152u);
    std::vector<int16_t> ours;
    for (const auto& frame : s.frames) {
        ASSERT_EQ(decode(frame), 1152);
        ASSERT_EQ(channels, 2);
        // 1152 samples per channel times 2 interleaved channels is 2304 values.
        ours.insert(ours.end(), pcm, pcm + 2304);
    }
    ASSERT_EQ(ours.size(), s.reference.size());
    int maxDiff = 0;
    // The int16 operands promote to int, so the difference cannot overflow before abs.
    for (size_t i = 0; i < ours.size(); ++i) maxDiff = std::max(maxDiff, std::abs(ours[i] - s.reference[i]));
    EXPECT_LE(maxDiff, 2);  // two floating-point decoders round differently
}

TEST_F(Mp2Decoder, FrameBoundsAndArguments) {
    const Mp2Stream s = make_stream("bounds", "-ac 2 -b:a 384k");
    ASSERT_GT(s.frames.size(), 2u);
    Bytes frame = s.frames[1];
    Bytes longer = frame;
    longer.push_back(0);
    // One byte more than a frame is refused.
    EXPECT_EQ(decode(longer), 0);
    Bytes junk = {0x00, 0x12, 0xFF, 0x00};
    junk.insert(junk.end(), frame.begin(), frame.end());
    // Four junk bytes before the frame are tolerated: decoding still yields 1152 samples.
    EXPECT_EQ(decode(junk), 1152);
    // A null channels, data, handle or pcm argument each makes decode return 0.
    EXPECT_EQ(ffi_mp2_decode(handle, frame.data(), frame.size(), &pcm, nullptr), 0);
    EXPECT_EQ(ffi_mp2_decode(handle, nullptr, 10, &pcm, &channels), 0);
    EXPECT_EQ(ffi_mp2_decode(nullptr, frame.data(), frame.size(), &pcm, &channels), 0);
    EXPECT_EQ(ffi_mp2_decode(handle, frame.data(), frame.size(), nullptr, &channels), 0);
    Bytes mono = frame;
    // The top two bits of header byte 3 are the channel mode; setting both selects single channel.
    mono[3] |= 0xC0;  // single channel at 384 kbit/s is forbidden
    EXPECT_EQ(decode(mono), 0);
    Bytes freeFormat = frame;
    // Clearing the upper four bits of byte 2 gives bitrate index 0, free format, which must be
    // refused.
    freeFormat[2] &= 0x0F;
    EXPECT_EQ(decode(freeFormat), 0);
    EXPECT_EQ(decode(frame), 1152);  // still usable after failures
    // Freeing a null handle must do nothing.
    ffi_mp2_free(nullptr);
}

TEST_F(Mp2Decoder, LowRateStereoAndLayoutChange) {
    for (const char* rate : {"32k", "48k", "56k", "80k"}) {
        // -ar 24000 gives MPEG-2 low-sampling-rate frames; each bitrate is its own stream, all
        // decoded with the one handle.
        const Mp2Stream s = make_stream(std::string("lsf_") + rate, std::string("-ac 2 -ar 24000 -b:a ") + rate);
        ASSERT_GT(s.frames.size(), 5u) << rate;
        EXPECT_EQ(decode(s.frames[0]), 1152) << rate;
        EXPECT_EQ(channels, 2);
    }
    const Mp2Stream mono = make_stream("mono", "-ac 1 -b:a 64k");
    ASSERT_GT(mono.frames.size(), 5u);
    // The handle that decoded stereo above must switch to one channel.
    EXPECT_EQ(decode(mono.frames[0]), 1152);
    EXPECT_EQ(channels, 1);
}

TEST(SnapFrameRate, Classes) {
    // The table fixes: 25, 29.97 and 30 map to their double; 24, 23.976, 50, 59.94 and 60 stay;
    // 24.5 snaps to 24 and 23.99 to 23.976; 48 and 0 give 0.
    const std::pair<double, float> cases[] = {{25.0, 50.0f},  {24.5, 24.0f},  {23.99, 23.976f}, {29.97, 59.94f},
                                              {48.0, 0.0f},   {30.0, 60.0f},  {24.0, 24.0f},    {50.0, 50.0f},
                                              {59.94, 59.94f}, {60.0, 60.0f}, {23.976, 23.976f}, {0.0, 0.0f}};
    for (const auto& [fps, expected] : cases) EXPECT_EQ(ffi_snap_frame_rate(fps), expected) << fps;
}

TEST(PickSubtitleLanguage, SplitsAtLineFeeds) {
    // The result is the index of the chosen line; @auto:zh-Hans picks the 中文 line at index 1.
    EXPECT_EQ(ffi_pick_subtitle_language("英文\n中文", "@auto:zh-Hans"), 1);
    // The empty line counts as index 1, so 中文 is at 2.
    EXPECT_EQ(ffi_pick_subtitle_language("英文\n\n中文", "中文"), 2);
    EXPECT_EQ(ffi_pick_subtitle_language("", "中文"), -1);
    EXPECT_EQ(ffi_pick_subtitle_language(nullptr, "中文"), -1);
    // A malformed preference yields -1, as do an empty list, a null list and an empty preference.
    EXPECT_EQ(ffi_pick_subtitle_language("英文\n中文", "\xC3\x28"), -1);
    EXPECT_EQ(ffi_pick_subtitle_language("英文\n", ""), -1);
}

TEST(QrEncode, DecodesBackWithZbar) {
    const std::string text = "https://example.org/pair?code=Orbeline-42&名字=电视";
    // 177 × 177 fits the largest QR symbol; 0xAA marks bytes the encoder left untouched.
    std::vector<uint8_t> matrix(177 * 177, 0xAA);
    const uint16_t n = ffi_qr_encode(text.c_str(), matrix.data(), matrix.size());
    ASSERT_GE(n, 21);
    // QR sides are 17 + 4 × version, from 21 for version 1 up to 177.
    EXPECT_EQ((n - 17) % 4, 0);
    for (size_t i = 0; i < size_t(n) * n; ++i) ASSERT_LE(matrix[i], 1);
    // The byte just past n × n must keep its sentinel.
    EXPECT_EQ(matrix[size_t(n) * n], 0xAA);

    // One byte short of n × n: encoding returns 0 and writes nothing.
    std::vector<uint8_t> tight(size_t(n) * n - 1, 0xAA);
    EXPECT_EQ(ffi_qr_encode(text.c_str(), tight.data(), tight.size()), 0);
    for (uint8_t b : tight) ASSERT_EQ(b, 0xAA);
    EXPECT_EQ(ffi_qr_encode(text.c_str(), nullptr, 1000000), 0);
    // 8000 characters exceed any QR capacity, so 0.
    EXPECT_EQ(ffi_qr_encode(std::string(8000, 'x').c_str(), matrix.data(), matrix.size()), 0);

    if (!testsupport::have_program("zbarimg")) GTEST_SKIP() << "zbarimg (zbar-tools) missing";
    // A PGM image: 8 pixels per module and a 4-module quiet zone.
    const int scale = 8, quiet = 4, side = (n + 2 * quiet) * scale;
    std::string image = "P5\n" + std::to_string(side) + " " + std::to_string(side) + "\n255\n";
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            // Module coordinates; negative ones and those at n or beyond fall in the quiet zone
            // and stay light.
            const int my = y / scale - quiet, mx = x / scale - quiet;
            const bool dark = my >= 0 && mx >= 0 && my < n && mx < n && matrix[size_t(my) * n + mx];
            // Dark modules become black (0), the rest white (255).
            image.push_back(dark ? '\0' : '\xFF');
        }
    }
    const auto path = testsupport::work_dir("qr_encode") / "qr.pgm";
    testsupport::write_file(path, image);
    std::string decoded;
    ASSERT_EQ(testsupport::run("zbarimg --quiet --raw " + testsupport::shell_quote(path), &decoded), 0);
    while (!decoded.empty() && decoded.back() == '\n') decoded.pop_back();
    EXPECT_EQ(decoded, text);
}

}  // namespace
