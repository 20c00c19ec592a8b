// Which keyframes a preview may show on their own: IDR and intra pictures, intra field pairs,
// H.265 random-access pictures, and the frames that must be passed over.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "demux/preview.h"
#include "h264_units.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds a sample in length-prefixed form: each unit gets a 4-byte big-endian size and then its
// bytes. For example, a 4-byte unit becomes 00 00 00 04 followed by the unit, and units are
// appended in the order given.
Bytes sample_of(const std::vector<Bytes>& units) {
    Bytes out;
    for (const Bytes& unit : units) {
        const size_t n = unit.size();
        out.insert(out.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
}

// The fields are set as the preview code reads them. kind 1 marks video (the capture test sets 0
// for its audio frame), keyframe is set, and format_version names the parameter-set group the
// frame refers to. The pts of 9000 is what the capture test expects back.
EsFrame video_frame(CodecKind codec, Bytes sample, uint32_t group = 1) {
    EsFrame frame;
    frame.kind = 1;
    frame.keyframe = 1;
    frame.codec = codec;
    frame.format_version = group;
    frame.pts = 9000;
    frame.data = std::move(sample);
    return frame;
}

// The group's first unit is the SPS that h264units builds for the chosen scan. The second unit is
// a fixed parameter set that the capture test expects to find copied unchanged.
video::ParamSetGroup h264_group(bool interlaced, uint32_t id = 1) {
    video::ParamSetGroup group;
    group.id = id;
    group.codec = uint8_t(CodecKind::H264);
    group.units = {h264units::sps(interlaced), {0x68, 0xCE, 0x38, 0x80}};
    return group;
}

// Each case judges a whole sample against a group whose SPS matches the case's scan. Field-pair
// cases therefore need interlaced set; the case names give the kind of each slice.
TEST(PreviewKeyframe, H264RulesWithAndWithoutSps) {
    using h264units::slice;
    const Bytes sei{0x06, 0x06, 0x01, 0xC4, 0x80};  // recovery point
    struct Case {
        const char* name;
        std::vector<Bytes> units;
        bool interlaced;
        bool usable;
    };
    const Case cases[] = {
        {"IDR", {sei, {0x65, 0x88, 0x84, 0x21}}, false, true},
        {"I frame", {slice(0x21, 7, 3, 2)}, false, true},
        {"SI frame", {slice(0x21, 9, 3, 2)}, false, true},
        {"recovery point with P slices only", {sei, slice(0x21, 5, 3, 2), slice(0x21, 0, 3, 2)}, false, false},
        {"I slice then B slice", {slice(0x21, 7, 3, 2), slice(0x01, 6, 3, 2)}, false, false},
        {"I top field, P bottom field", {slice(0x21, 7, 3, 0), slice(0x21, 5, 3, 1)}, true, true},
        {"I bottom field, SP top field", {slice(0x21, 7, 3, 1), slice(0x21, 3, 3, 0)}, true, true},
        {"P top field first", {slice(0x21, 5, 3, 0), slice(0x21, 7, 3, 1)}, true, false},
        {"I top field, P top field", {slice(0x21, 7, 3, 0), slice(0x21, 5, 3, 0)}, true, false},
        {"no slice at all", {sei}, false, false},
    };
    // The case name is streamed into the failure message, so a failing row can be identified
    // inside the single loop.
    for (const Case& c : cases) {
        const EsFrame frame = video_frame(CodecKind::H264, sample_of(c.units));
        EXPECT_EQ(preview::usable_keyframe(frame, h264_group(c.interlaced)), c.usable) << c.name;
    }
    // Without a readable SPS the field pair cannot be told apart: only intra slices count.
    video::ParamSetGroup noSps;
    // Only the codec is set, so the group has no units and no SPS to read.
    noSps.codec = uint8_t(CodecKind::H264);
    const EsFrame pair = video_frame(CodecKind::H264, sample_of({slice(0x21, 7, 3, 0), slice(0x21, 5, 3, 1)}));
    EXPECT_FALSE(preview::usable_keyframe(pair, noSps));
    EXPECT_TRUE(preview::usable_keyframe(video_frame(CodecKind::H264, sample_of({slice(0x21, 2, 3, 2)})), noSps));
    // A slice whose type cannot be read drops the frame.
    EXPECT_FALSE(preview::usable_keyframe(video_frame(CodecKind::H264, sample_of({{0x21, 0x00}})), noSps));
}

// The group here is default-built, so H.265 frames are judged without any parameter sets. The
// shift places each value in the type field of the two-byte H.265 unit header, and a fixed leading
// unit comes before the tested one. Only 16 through 21, the random-access range named in the file
// header, may pass.
TEST(PreviewKeyframe, H265AndBrokenSamples) {
    const auto h265 = [](uint8_t type) { return Bytes{uint8_t(type << 1), 0x01, 0xAF, 0x10}; };
    video::ParamSetGroup group;
    for (uint8_t type = 0; type < 32; ++type) {
        const EsFrame frame = video_frame(CodecKind::H265, sample_of({h265(39), h265(type)}));
        EXPECT_EQ(preview::usable_keyframe(frame, group), type >= 16 && type <= 21) << int(type);
    }
    const Bytes idr = sample_of({{0x65, 0x88}});
    // Four zero bytes in front form a unit of length zero ahead of the IDR, and that drops the
    // whole sample.
    Bytes zeroLength = idr;
    zeroLength.insert(zeroLength.begin(), {0, 0, 0, 0});
    Bytes overrun = idr;
    // The low size byte becomes 3 while only two payload bytes follow, so the unit runs past the
    // end of the sample.
    overrun[3] = 3;
    Bytes trailing = idr;
    // Three leftover bytes cannot hold a 4-byte size. They are passed over, and the IDR before
    // them still counts.
    trailing.insert(trailing.end(), {0, 0, 9});
    EXPECT_FALSE(preview::usable_keyframe(video_frame(CodecKind::H264, zeroLength), group));
    EXPECT_FALSE(preview::usable_keyframe(video_frame(CodecKind::H264, overrun), group));
    EXPECT_TRUE(preview::usable_keyframe(video_frame(CodecKind::H264, trailing), group));
    // The same IDR bytes under an MPEG-2 codec are rejected, because only the H.264 and H.265
    // rules accept anything.
    EXPECT_FALSE(preview::usable_keyframe(video_frame(CodecKind::Mpeg2, idr), group));
}

// The queue holds, in order: an audio frame, a non-keyframe, a keyframe whose group 3 the builder
// does not hold, the usable IDR, and one more frame. Capture takes frames from the front, passes
// over every one of the first three, and stops at the usable IDR.
TEST(PreviewKeyframe, CaptureSkipsFramesItCannotUse) {
    video::AccessUnitBuilder builder;
    video::ParamSetGroup group = h264_group(false, 4);
    group.width = 320;
    group.height = 240;
    group.frameRate = 25000;
    builder.groups.push_back(group);

    FrameQueue frames;
    EsFrame audio = video_frame(CodecKind::Aac, {1, 2, 3});
    audio.kind = 0;
    frames.push_back(audio);
    EsFrame notKey = video_frame(CodecKind::H264, sample_of({{0x65, 0x88}}), 4);
    notKey.keyframe = 0;
    frames.push_back(notKey);
    frames.push_back(video_frame(CodecKind::H264, sample_of({{0x65, 0x88}}), 3));  // group no longer held
    frames.push_back(video_frame(CodecKind::H264, sample_of({{0x65, 0x88, 0x84}}), 4));
    frames.push_back(video_frame(CodecKind::H264, sample_of({{0x65, 0x99}}), 4));

    const auto capture = preview::capture_keyframe(frames, builder);
    ASSERT_TRUE(capture);
    EXPECT_EQ(capture->groupId, 4u);
    EXPECT_EQ(capture->width, 320u);
    EXPECT_EQ(capture->frameRate, 25000u);
    EXPECT_EQ(capture->parameterSets, group.units);
    EXPECT_EQ(capture->sample, sample_of({{0x65, 0x88, 0x84}}));
    EXPECT_EQ(capture->pts, 9000);
    EXPECT_EQ(frames.size(), 1u);  // nothing taken after the capture

    // In Annex B form each parameter set gets a 00 00 00 01 start code. parameterSetLength covers
    // exactly those sets, and the sample's unit follows with a start code in place of its size
    // prefix.
    const preview::AccessUnit au = preview::annexb_access_unit(*capture);
    Bytes expected;
    for (const Bytes& unit : group.units) {
        expected.insert(expected.end(), {0, 0, 0, 1});
        expected.insert(expected.end(), unit.begin(), unit.end());
    }
    EXPECT_EQ(au.parameterSetLength, expected.size());
    expected.insert(expected.end(), {0, 0, 0, 1, 0x65, 0x88, 0x84});
    EXPECT_EQ(au.bytes, expected);

    // Group 9 is not held by the builder, so no frame qualifies. The queue is still drained
    // completely.
    FrameQueue none;
    none.push_back(video_frame(CodecKind::H264, sample_of({{0x65}}), 9));
    EXPECT_FALSE(preview::capture_keyframe(none, builder));
    EXPECT_TRUE(none.empty());
}

}  // namespace
