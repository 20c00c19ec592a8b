// The decoders against ffmpeg's own decode of the same streams: every picture's MD5 and time,
// and the PCM byte for byte. The media core demuxes, as the engine does.
#include <gtest/gtest.h>

#include <map>

#include "platform/media/AudioDecoder.h"
#include "platform/media/FrameImage.h"
#include "platform/media/VideoDecoder.h"
#include "orbeline/ffi.h"
#include "playback_reference.h"
#include "session_samples.h"
#include "test_support.h"

extern "C" {
#include <libavutil/md5.h>
}

using namespace ob::plat;

namespace {

// Hashes the bytes with libavutil's MD5 and writes each of the 16 digest bytes as two lowercase
// hex digits, giving the 32-character string the ffmpeg reference lines are compared against.
std::string md5Hex(const Bytes& bytes) {
    uint8_t digest[16];
    av_md5_sum(digest, bytes.data(), int(bytes.size()));
    char hex[33];
    // Each call may write three bytes: two digits and a NUL. The next call overwrites that NUL,
    // and the last one ends the string at hex[32].
    for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return hex;
}

// The audio bytes are copied next to their record so they are still there after the session is
// freed. The record itself is read only for codec, rate, channels and pts.
struct Demuxed {
    std::vector<VideoSample> video;
    std::vector<std::pair<std::vector<uint8_t>, SessionFrameRecord>> audio;
    std::vector<uint8_t> audioExtra;
};

// Feeds the whole file to a session of the given kind. Records of kind 1 become video samples when
// the format tracker yields one, and every other record is taken as audio.
Demuxed demux(const std::filesystem::path& file, int kind) {
    Demuxed out;
    SessionHandle* session = ffi_session_new(kind);
    testsupport::SessionVideoFormats formats;
    testsupport::drive_session(session, testsupport::read_file(file), [&](const SessionFrameRecord& frame) {
        if (frame.kind == 1) {
            if (auto sample = formats.sample(session, frame)) out.video.push_back(std::move(*sample));
        } else {
            out.audio.emplace_back(std::vector<uint8_t>(frame.data, frame.data + frame.data_length), frame);
            // Each audio record overwrites this, so the extra bytes of the last audio record are
            // the ones kept.
            out.audioExtra.assign(frame.extra, frame.extra + frame.extra_length);
        }
    });
    ffi_session_free(session);
    return out;
}

// Any code not listed here is decoded as AAC.
AudioCodec audioCodec(uint32_t code) {
    switch (code) {
        case 12: return AudioCodec::mp3;
        case 13: return AudioCodec::ac3;
        case 14: return AudioCodec::eac3;
        default: return AudioCodec::aac;
    }
}

// The pair holds a fixture name and a session kind. The instantiation below passes 1 for both TS
// files and 3 for FLV.
class DecodeAgainstFfmpeg : public testing::TestWithParam<std::pair<const char*, int>> {};

// Any name other than aac or ac3 falls back to the FLV fixture.
std::filesystem::path fixture(const std::string& name) {
    if (name == "aac") return testsupport::ts_h264_aac_10s();
    if (name == "ac3") return testsupport::ts_h264_ac3_51();
    return testsupport::flv_h264_aac();
}

}  // namespace

TEST_P(DecodeAgainstFfmpeg, PicturesAndPcmMatch) {
    const auto file = fixture(GetParam().first);
    ASSERT_FALSE(file.empty());
    const Demuxed demuxed = demux(file, GetParam().second);
    ASSERT_FALSE(demuxed.video.empty());

    auto decoder = VideoDecoder::make(*demuxed.video.front().format, DecodePath::software, 2, false);
    ASSERT_TRUE(decoder);
    std::vector<testsupport::FrameLine> got;
    // Drains every picture the decoder has ready. It records each picture's pts and the MD5 of its
    // yuv420p planes, so the order of pictures matters.
    auto collect = [&] {
        while (auto frame = decoder->receive()) got.push_back({frame->pts, md5Hex(*yuv420pPlanes(*frame))});
    };
    for (const auto& sample : demuxed.video) {
        // A non-empty result from send counts as an error.
        EXPECT_FALSE(decoder->send(sample));
        collect();
    }
    // Ending the stream lets the decoder give up the pictures it still holds, and collect takes
    // them.
    decoder->sendEnd();
    collect();
    const auto reference = testsupport::ffmpeg_frame_md5(file);
    ASSERT_EQ(got.size(), reference.size());
    if (GetParam().second == 1) {
        EXPECT_EQ(got, reference);
    } else {
        // FLV carries milliseconds: compare pictures, and times to the millisecond.
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].md5, reference[i].md5) << i;
            // At 90000 ticks a second, 90 ticks is one millisecond.
            EXPECT_NEAR(double(got[i].pts), double(reference[i].pts), 90) << i;
        }
    }

    ASSERT_FALSE(demuxed.audio.empty());
    const auto& first = demuxed.audio.front().second;
    // The decoder is set up from the first audio record and from the extra bytes of the last one.
    auto audio = AudioDecoder::make(audioCodec(first.codec), int(first.sample_rate), int(first.channels),
                                    demuxed.audioExtra);
    ASSERT_TRUE(audio);
    std::vector<PcmChunk> chunks;
    for (const auto& [bytes, record] : demuxed.audio) EXPECT_FALSE(audio->decode(bytes, record.pts, chunks));
    std::vector<int16_t> pcm;
    for (const auto& chunk : chunks) pcm.insert(pcm.end(), chunk.samples.begin(), chunk.samples.end());
    const auto expected = testsupport::as_samples(testsupport::ffmpeg_pcm(file));
    ASSERT_EQ(pcm.size(), expected.size());
    // The sizes are asserted equal first, so this compares every sample of the interleaved PCM.
    EXPECT_TRUE(pcm == expected);
}

INSTANTIATE_TEST_SUITE_P(Streams, DecodeAgainstFfmpeg,
                         testing::Values(std::pair{"aac", 1}, std::pair{"ac3", 1}, std::pair{"flv", 3}));

// Skipped wherever /dev/dri exists. Without it, a format with one parameter set must be reported
// unsupported, with kNoDecoder as the status.
TEST(HardwareProbe, AnswersUnsupportedWithoutARenderNode) {
    if (std::filesystem::exists("/dev/dri")) GTEST_SKIP() << "this machine has a render node";
    VideoFormat format;
    format.parameterSets = {{0x67, 0x64, 0x00, 0x1e}};
    const HardwareProbe probe = probeHardware(format);
    EXPECT_EQ(probe.kind, HardwareProbe::unsupported);
    EXPECT_EQ(probe.status, decode::kNoDecoder);
}

TEST(PcmChunk, SliceMovesTheStart) {
    // 2048 interleaved samples in 2 channels make 1024 frames. slice(480) leaves 544 frames, and
    // pts moves on by 480*90000/48000 = 900 ticks, to 90900.
    PcmChunk chunk{90000, 48000, 2, std::vector<int16_t>(2048)};
    const PcmChunk tail = chunk.slice(480);
    EXPECT_EQ(tail.frames(), 1024 - 480);
    EXPECT_EQ(tail.pts, 90000 + 480 * 90000 / 48000);
}
