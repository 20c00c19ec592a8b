/*
 * Builds MPEG-2 and AVS video headers bit by bit, feeds them through video::mpeg2_frames and
 * video::avs_frames into a FrameQueue, and checks the queued frames and the parameter-set group
 * recorded in the AccessUnitBuilder. The builder keeps state between calls: the group counter, a
 * pending group and the anchor that drops leading pictures. Each test therefore pushes its units
 * in a fixed order. The last test cuts an ffmpeg-made MPEG-2 file into one picture per payload and
 * checks keyframes and aspect ratio against ffprobe.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <tuple>

#include "bit_writer.h"
#include "demux/es_nal.h"
#include "demux/video.h"
#include "test_support.h"
#include "video_fixtures.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testsupport::BitWriter;

// Puts a 00 00 01 start code and the given code byte in front of the written bits.
Bytes unit(uint8_t code, const BitWriter& w) {
    Bytes out{0, 0, 1, code};
    out.insert(out.end(), w.bytes().begin(), w.bytes().end());
    return out;
}

Bytes sequence_header(uint32_t width, uint32_t height, uint32_t aspect, uint32_t rate) {
    BitWriter w;
    // Writes a 12-bit width and height, 4-bit aspect and rate codes, an 18-bit bit rate, a marker,
    // a 10-bit buffer size and three zero flags. Aspect 2 at 720×576 is expected as SAR 16:15,
    // which is 4·576 : 3·720 = 2304:2160 reduced.
    w.put(width, 12).put(height, 12).put(aspect, 4).put(rate, 4).put(0x3FFFF, 18).put(1, 1).put(112, 10).put(0, 3);
    return unit(0xB3, w);
}

Bytes sequence_extension(bool progressive, uint32_t rateN = 0, uint32_t rateD = 0) {
    BitWriter w;
    // Writes extension type 1, a profile/level byte, the progressive flag, a 2-bit chroma format,
    // size and bit-rate extensions, a marker and a buffer extension.
    w.put(1, 4).put(0x48, 8).put(progressive, 1).put(1, 2).put(0, 2).put(0, 2).put(0, 12).put(1, 1).put(0, 8);
    // Low-delay flag, then the 2-bit and 5-bit rate numerator and denominator. Code 3 with n=1,
    // d=0 gives 25·(1+1)/(0+1) = 50, expected as 50000.
    w.put(0, 1).put(rateN, 2).put(rateD, 5);
    return unit(0xB5, w);
}

Bytes picture(uint32_t codingType) {
    BitWriter w;
    // Writes a 10-bit temporal reference, a 3-bit coding type (1 I, 2 P, 3 B in these tests), an
    // all-ones 16-bit delay and padding.
    w.put(0, 10).put(codingType, 3).put(0xFFFF, 16).put(0, 3);
    return unit(0x00, w);
}

// A slice start code and two bytes, followed by a bare sequence-header start code and one byte.
// The first test still expects one frame and a two-unit group from this input.
Bytes slice() { return Bytes{0, 0, 1, 1, 0x12, 0x34, 0x00, 0x00, 0x01, 0xB3, 0xFF}; }

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(Mpeg2Pictures, SequenceHeaderMakesGroup) {
    video::AccessUnitBuilder builder;
    FrameQueue queue;
    const Bytes first = join({sequence_header(720, 576, 2, 3), sequence_extension(false), picture(1), slice()});
    video::mpeg2_frames(builder, 0, 0, first, false, queue);
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue[0].keyframe, 1);
    EXPECT_EQ(queue[0].format_version, 1u);
    EXPECT_EQ(queue[0].codec, CodecKind::Mpeg2);
    EXPECT_EQ(queue[0].data, first);
    const video::ParamSetGroup* group = video::find_group(builder, 1);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->units.size(), 2u);
    EXPECT_EQ(group->width, 720u);
    EXPECT_EQ(group->height, 576u);
    EXPECT_EQ(group->sarWidth, 16u);
    EXPECT_EQ(group->sarHeight, 15u);
    EXPECT_EQ(group->frameRate, 25000u);
    EXPECT_EQ(group->fieldMode, 1);
    EXPECT_EQ(group->interlace, 1);
    // interlace and fieldMode are both 1 because the extension marks the sequence as not
    // progressive.
    EXPECT_EQ(group->codec, 9);

    // An identical header before the next picture keeps the same group, so the counter stays 1
    // while a second frame is queued.
    video::mpeg2_frames(builder, 3600, 3600, join({sequence_header(720, 576, 2, 3), sequence_extension(false), picture(1)}),
                        false, queue);
    EXPECT_EQ(builder.groupCounter, 1u);
    EXPECT_EQ(queue.size(), 2u);
}

TEST(Mpeg2Pictures, HeaderWithoutExtensionAndFrameRates) {
    video::AccessUnitBuilder builder;
    FrameQueue queue;
    video::mpeg2_frames(builder, 0, 0, join({sequence_header(352, 288, 1, 0), picture(1)}), false, queue);
    const video::ParamSetGroup* group = video::find_group(builder, 0);
    ASSERT_NE(group, nullptr);
    // Without an extension the scan type stays unknown (fieldMode -1, interlace 2), and rate code
    // 0 gives frame rate 0.
    EXPECT_EQ(group->fieldMode, -1);
    EXPECT_EQ(group->interlace, 2);
    EXPECT_EQ(group->frameRate, 0u);
    const uint32_t values[] = {2, 352, 288, 0, 1};
    // The fingerprint is es::config_hash over exactly these five values, in this order.
    EXPECT_EQ(group->formatFingerprint, es::config_hash(values));

    struct Case {
        uint32_t code, n, d, rate;
    };
    // Codes 1 and 4 give 23976 and 29970, and code 9 gives 0. Code 3 with n=1, d=0 gives 50000.
    // With no picture pushed, the group is only pending.
    for (const Case c : {Case{1, 0, 0, 23976}, Case{9, 0, 0, 0}, Case{4, 0, 0, 29970}, Case{3, 1, 0, 50000}}) {
        video::AccessUnitBuilder b;
        video::mpeg2_frames(b, 0, 0, join({sequence_header(720, 480, 2, c.code), sequence_extension(true, c.n, c.d)}),
                            false, queue);
        ASSERT_TRUE(b.pending);
        EXPECT_EQ(b.pending->frameRate, c.rate) << c.code;
        EXPECT_EQ(b.pending->interlace, 0);
    }
}

TEST(Mpeg2Pictures, DamagedInputAndLeadingPictures) {
    video::AccessUnitBuilder builder;
    FrameQueue queue;
    const Bytes key = join({sequence_header(720, 576, 2, 3), sequence_extension(false), picture(1)});
    // Damaged input neither queues a frame nor leaves a pending group, even with a full keyframe.
    video::mpeg2_frames(builder, 900000, 900000, key, true, queue);
    EXPECT_TRUE(queue.empty());
    EXPECT_FALSE(builder.pending);

    video::mpeg2_frames(builder, 900000, 900000, key, false, queue);
    EXPECT_TRUE(builder.anchorSet);
    video::mpeg2_frames(builder, 889200, 889200, picture(3), false, queue);
    video::mpeg2_frames(builder, 892800, 892800, picture(3), false, queue);
    EXPECT_EQ(queue.size(), 1u);
    video::mpeg2_frames(builder, 910800, 910800, picture(2), false, queue);
    video::mpeg2_frames(builder, 903600, 903600, picture(1), true, queue);
    ASSERT_EQ(queue.size(), 3u);
    EXPECT_EQ(queue[2].keyframe, 0);  // damaged: never a keyframe
    video::mpeg2_frames(builder, 925200, 925200, picture(1), false, queue);
    EXPECT_FALSE(builder.anchorSet);
    video::mpeg2_frames(builder, 889200, 889200, picture(3), false, queue);
    EXPECT_EQ(queue.size(), 5u);
}

Bytes avs_sequence(bool avs2, uint32_t profile, uint32_t width, uint32_t height, uint32_t aspect, uint32_t rate) {
    BitWriter w;
    // Writes profile, level and a one bit, with one more bit for AVS2. Then come 14-bit width and
    // height, a 2-bit and a 3-bit field, and 3 further bits for AVS2 profile 0x22, before the
    // aspect and rate codes.
    w.put(profile, 8).put(0x40, 8).put(1, 1);
    if (avs2) w.put(0, 1);
    w.put(width, 14).put(height, 14).put(1, 2).put(1, 3);
    if (avs2 && profile == 0x22) w.put(1, 3);
    w.put(aspect, 4).put(rate, 4).put(0x3FFFF, 18).put(1, 1);
    return unit(0xB0, w);
}

TEST(AvsPictures, GroupsKeyframesAndRates) {
    video::AccessUnitBuilder builder;
    FrameQueue queue;
    const Bytes iPicture{0, 0, 1, 0xB3, 0x12, 0x34};
    const Bytes pbPicture{0, 0, 1, 0xB6, 0x12, 0x34};
    // AvsPlus at 1920×1080 with aspect 3 and rate code 3 opens group 1, progressive, at 25000.
    video::avs_frames(builder, CodecKind::AvsPlus, 0, 0, join({avs_sequence(false, 0x20, 1920, 1080, 3, 3), iPicture}), false,
                      queue);
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue[0].keyframe, 1);
    EXPECT_EQ(queue[0].codec, CodecKind::AvsPlus);
    const video::ParamSetGroup* group = video::find_group(builder, 1);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->width, 1920u);
    EXPECT_EQ(group->height, 1080u);
    EXPECT_EQ(group->frameRate, 25000u);
    EXPECT_EQ(group->interlace, 0);
    EXPECT_EQ(group->codec, 10);
    EXPECT_EQ(group->sarWidth, 144u);  // 16·9 : 9·16 of the reduced size
    EXPECT_EQ(group->sarHeight, 144u);

    video::avs_frames(builder, CodecKind::AvsPlus, 3600, 3600, iPicture, false, queue);
    // The PB picture (start code 0xB6) is queued as well, giving three frames.
    video::avs_frames(builder, CodecKind::AvsPlus, 7200, 7200, pbPicture, false, queue);
    ASSERT_EQ(queue.size(), 3u);
    EXPECT_EQ(queue[1].keyframe, 0);  // an I picture without a sequence header

    // Rate code 10 gives 120000 for AVS2 in both profiles and 0 for AvsPlus. The extra bits for
    // profile 0x22 must not shift width and height.
    for (const auto& [codec, profile, rate] : {std::tuple{CodecKind::Avs2, 0x22u, 120000u},
                                               std::tuple{CodecKind::Avs2, 0x20u, 120000u},
                                               std::tuple{CodecKind::AvsPlus, 0x20u, 0u}}) {
        video::AccessUnitBuilder b;
        video::avs_frames(b, codec, 0, 0, avs_sequence(codec == CodecKind::Avs2, profile, 720, 576, 2, 10), false, queue);
        ASSERT_TRUE(b.pending);
        EXPECT_EQ(b.pending->frameRate, rate);
        EXPECT_EQ(b.pending->width, 720u);
        EXPECT_EQ(b.pending->height, 576u);
    }
}

TEST(Mpeg2Pictures, EncoderStreamMatchesFfprobe) {
    if (!testsupport::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    const auto dir = testsupport::work_dir("video_mpeg2");
    const auto file = videofixtures::make_video(dir, "i.m2v",
                                                "-c:v mpeg2video -flags +ilme+ildct -g 12 -bf 2 -aspect 16:9 -bitexact "
                                                "-f mpeg2video",
                                                2.0, "testsrc2=size=720x576:rate=25");
    ASSERT_FALSE(file.empty());
    const auto packets = videofixtures::probe_packets(file);
    const Bytes data = testsupport::read_file(file);
    // One picture per payload: cut before each picture start code, headers going with the picture after them.
    std::vector<size_t> cuts{0};
    for (size_t i = 4; i + 3 < data.size(); ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
        if (data[i + 3] == 0x00) {
            size_t cut = i;
            // Walks back from the picture start code towards the previous cut. A sequence header
            // (0xB3) or GOP header (0xB8) start code moves the cut back to it. A nonzero slice
            // code below 0xB0 ends the search and leaves the cut at the picture.
            for (size_t back = i; back > cuts.back(); --back) {
                if (data[back - 1] == 1 && back >= 3 && data[back - 2] == 0 && data[back - 3] == 0 &&
                    (data[back] == 0xB3 || data[back] == 0xB8)) {
                    cut = back - 3;
                    break;
                }
                if (data[back - 1] == 1 && back >= 3 && data[back - 2] == 0 && data[back - 3] == 0 && data[back] < 0xB0 &&
                    data[back] != 0)
                    break;
            }
            // Keeps the first picture, whose header sits at offset 0, from adding a second cut at
            // 0.
            if (cut > cuts.back()) cuts.push_back(cut);
        }
    }
    cuts.push_back(data.size());
    video::AccessUnitBuilder builder;
    FrameQueue queue;
    // PTS -1 leaves every payload without timestamps, so only keyframe flags and the group are
    // compared.
    for (size_t k = 0; k + 1 < cuts.size(); ++k)
        video::mpeg2_frames(builder, -1, -1, std::span(data).subspan(cuts[k], cuts[k + 1] - cuts[k]), false, queue);
    ASSERT_EQ(queue.size(), packets.size());
    for (size_t i = 0; i < packets.size(); ++i) EXPECT_EQ(queue[i].keyframe != 0, packets[i].key) << i;
    const video::ParamSetGroup* group = video::find_group(builder, 0);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(builder.groupCounter, 1u);
    EXPECT_EQ(group->interlace, 1);
    EXPECT_EQ(group->frameRate, 25000u);
    const auto stream = videofixtures::probe_stream(file);
    // The SAR is reduced by its gcd before being compared with ffprobe's text. 16:9 at 720×576
    // gives 16·576 : 9·720 = 9216:6480, which is 64:45.
    EXPECT_EQ(std::to_string(group->sarWidth / std::gcd(group->sarWidth, group->sarHeight)) + ":" +
                  std::to_string(group->sarHeight / std::gcd(group->sarWidth, group->sarHeight)),
              stream.at("sample_aspect_ratio"));
}

}  // namespace
