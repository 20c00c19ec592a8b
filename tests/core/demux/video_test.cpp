/*
 * Tests the H.264/H.265 access-unit builder. SPS, PPS, SEI and slice NAL units written with
 * BitWriter are joined with four-byte start codes and pushed through video::push_annexb and the
 * other entry points into a FrameQueue. The output samples are length-prefixed, so sample_types
 * reads 4-byte big-endian lengths back to list which NAL types were kept. Between pushes the
 * builder keeps parameter-set slots, a numbered current group, archived groups, a held field and a
 * recovery anchor, and each test orders its pushes to exercise one of these. The last tests run
 * ffmpeg-made streams through drain_raw and compare the results with ffprobe and a decode.
 */
#include <gtest/gtest.h>

#include "bit_writer.h"
#include "demux/es_nal.h"
#include "demux/params.h"
#include "demux/video.h"
#include "test_support.h"
#include "video_fixtures.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testsupport::BitWriter;

Bytes sps_unit(bool interlaced, uint8_t header = 0x67, uint32_t widthMbs = 20) {
    BitWriter w;
    // Profile 66, level 30. The ue fields give SPS id 0, a 4-bit frame_num (as slice_unit writes
    // it), order type 0, one reference frame, then widthMbs − 1 and the map-unit height minus one.
    // 20 MBs give 320 pixels wide, and 15 progressive map units give 240 lines.
    w.put(66, 8).put(0, 8).put(30, 8).ue(0).ue(0).ue(0).ue(2).ue(1).put(0, 1).ue(widthMbs - 1).ue(interlaced ? 7 : 14);
    // frame_mbs_only is the inverse of interlaced, and the interlaced case adds a zero adaptive
    // flag.
    w.put(!interlaced, 1);
    if (interlaced) w.put(0, 1);
    w.put(1, 1).put(0, 1).put(0, 1).trailing();
    return w.nal({header});
}

Bytes pps_unit(uint32_t id, uint8_t extra = 0) {
    BitWriter w;
    // PPS id, then SPS id 0, then eight free bits. Changing extra gives different PPS bytes under
    // the same id, which forces a new group.
    w.ue(id).ue(0).put(extra, 8).trailing();
    return w.nal({0x68});
}

// Slice header fields enough for the readers; the body is filler.
Bytes slice_unit(bool idr, uint32_t sliceType, uint32_t frameNum = 0, int parity = 2, bool firstMb = true) {
    BitWriter w;
    // first_mb 0 marks the first slice of a picture and 5 a later one. Slice types used are 7 (I),
    // 5 (P) and 6 (B), followed by PPS id 0 and a 4-bit frame_num.
    w.ue(firstMb ? 0 : 5).ue(sliceType).ue(0).put(frameNum, 4);
    // parity 2 means a frame slice. 0 or 1 sets field_pic_flag and writes that value as the
    // bottom-field flag.
    if (parity != 2) w.put(1, 1).put(parity, 1);
    w.put(0xA5A5, 16).trailing();
    // Header 0x65 gives NAL type 5 (IDR), and 0x41 gives type 1.
    return w.nal({uint8_t(idr ? 0x65 : 0x41)});
}

// Under the 0x1F mask these first bytes give NAL types 9 and 6.
const Bytes kAud{0x09, 0xF0};
const Bytes kRecoverySei{0x06, 0x06, 0x01, 0x84, 0x80};

Bytes annexb(const std::vector<Bytes>& units) {
    Bytes out;
    for (const Bytes& unit : units) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
}

struct Fixture {
    video::AccessUnitBuilder builder;
    FrameQueue queue;
    // Passes pts as both PTS and DTS.
    void push(const std::vector<Bytes>& units, int64_t pts, CodecKind codec = CodecKind::H264) {
        const Bytes data = annexb(units);
        video::push_annexb(builder, codec, pts, pts, data, queue);
    }
};

// The NAL types of a length-prefixed sample, in order.
std::vector<unsigned> sample_types(const Bytes& sample, bool h265 = false) {
    std::vector<unsigned> types;
    size_t at = 0;
    // Stops when fewer than four bytes remain. The H.265 type is bits 1–6 of the first header
    // byte, and the H.264 type is the low five bits.
    while (at + 4 <= sample.size()) {
        const size_t length = size_t(sample[at]) << 24 | size_t(sample[at + 1]) << 16 | size_t(sample[at + 2]) << 8 |
                              sample[at + 3];
        at += 4;
        types.push_back(h265 ? (sample[at] >> 1) & 0x3F : sample[at] & 0x1F);
        at += length;
    }
    return types;
}

TEST(AccessUnitBuilder, WaitsForKeyframeOfFirstGroup) {
    Fixture f;
    // A P slice before any parameter sets is dropped.
    f.push({slice_unit(false, 5)}, 0);
    // The IDR with SPS and PPS opens the first group. AUD, SPS and PPS stay out of the sample,
    // which holds only type 5.
    f.push({kAud, sps_unit(false), pps_unit(0), slice_unit(true, 7)}, 3600);
    f.push({kAud, slice_unit(false, 5)}, 7200);
    ASSERT_EQ(f.queue.size(), 2u);
    EXPECT_EQ(f.queue[0].keyframe, 1);
    EXPECT_EQ(f.queue[0].format_version, 1u);
    EXPECT_EQ(f.queue[0].pts, 3600);
    EXPECT_EQ(sample_types(f.queue[0].data), std::vector<unsigned>{5});
    EXPECT_EQ(f.queue[1].keyframe, 0);
    EXPECT_EQ(sample_types(f.queue[1].data), std::vector<unsigned>{1});
    // Called with 0, find_group returns the group in use, here holding the SPS and PPS.
    const video::ParamSetGroup* group = video::find_group(f.builder, 0);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->units.size(), 2u);
    EXPECT_EQ(group->width, 320u);
    EXPECT_EQ(group->height, 240u);
    EXPECT_EQ(group->interlace, 0);
    EXPECT_EQ(group->fieldMode, 0);
}

TEST(AccessUnitBuilder, RepeatedParameterSetsKeepTheGroup) {
    Fixture f;
    f.push({sps_unit(false), pps_unit(0), slice_unit(true, 7)}, 0);
    // 0x27 differs only in nal_ref_idc, so the SPS counts as repeated and the group stays at 1.
    f.push({sps_unit(false, 0x27), pps_unit(0), slice_unit(false, 5)}, 3600);
    ASSERT_EQ(f.queue.size(), 2u);
    EXPECT_EQ(f.queue[1].format_version, 1u);
    EXPECT_EQ(f.builder.groupCounter, 1u);

    // Another temporal id on an H.265 SPS is the same parameter set.
    std::vector<uint8_t> slot;
    const Bytes h265Sps{0x42, 0x01, 0x01, 0x60, 0x00};
    Bytes otherTemporalId = h265Sps;
    otherTemporalId[1] = 0x03;
    // Returns true when the slot takes new bytes: on the first store, and on a changed payload
    // byte. A change confined to the temporal-id bits of the second header byte returns false.
    EXPECT_TRUE(video::replace_parameter_set(slot, h265Sps, 2));
    EXPECT_FALSE(video::replace_parameter_set(slot, otherTemporalId, 2));
    EXPECT_TRUE(video::replace_parameter_set(slot, Bytes{0x42, 0x01, 0x01, 0x61, 0x00}, 2));
}

TEST(AccessUnitBuilder, ChangedPpsStartsNewGroupAndWaits) {
    Fixture f;
    f.push({sps_unit(false), pps_unit(0), slice_unit(true, 7)}, 0);
    f.push({pps_unit(0, 0x11), slice_unit(false, 5)}, 3600);  // new group, not a keyframe: dropped
    f.push({slice_unit(true, 7)}, 7200);
    ASSERT_EQ(f.queue.size(), 2u);
    // The IDR at 7200 is the first frame of group 2, and group 1 moves to the archive.
    EXPECT_EQ(f.queue[1].format_version, 2u);
    EXPECT_EQ(f.queue[1].keyframe, 1);
    ASSERT_EQ(f.builder.groups.size(), 1u);
    EXPECT_EQ(f.builder.groups[0].id, 1u);
    ASSERT_NE(video::find_group(f.builder, 1), nullptr);

    // A group no frame named is not archived.
    f.push({pps_unit(0, 0x22)}, 10800);
    f.push({pps_unit(0, 0x33)}, 10800);
    // Group 3 is replaced by group 4 before any frame uses it, so only group 2 joins the archive.
    EXPECT_EQ(f.builder.groups.size(), 2u);
    EXPECT_EQ(video::find_group(f.builder, 3), nullptr);
}

TEST(AccessUnitBuilder, KeepsAtMostSixPpsAndEightGroups) {
    std::vector<video::PpsEntry> list;
    // Each new id is accepted.
    for (uint32_t id : {5u, 1u, 3u, 0u, 2u, 4u}) EXPECT_TRUE(video::store_pps(list, pps_unit(id), 1));
    // A seventh id evicts the oldest entry, 5. The rest keep insertion order, leaving id 4 at
    // index 4 and 9 at the end.
    EXPECT_TRUE(video::store_pps(list, pps_unit(9), 1));
    ASSERT_EQ(list.size(), 6u);
    EXPECT_EQ(list.back().id, 9u);
    EXPECT_EQ(list[4].id, 4u);
    // Refuses identical bytes, a PPS with no payload, and an id whose ue code has 32 or more
    // leading zeros.
    EXPECT_FALSE(video::store_pps(list, pps_unit(9), 1));
    EXPECT_FALSE(video::store_pps(list, Bytes{0x68}, 1));
    EXPECT_FALSE(video::store_pps(list, Bytes{0x68, 0x00, 0x00, 0x00, 0x00, 0x00}, 1));  // 32+ leading zeros

    Fixture f;
    f.push({sps_unit(false), pps_unit(0), slice_unit(true, 7)}, 0);
    // Each push changes the PPS, opening groups 2 to 10. The archive keeps eight (2 to 9),
    // evicting group 1 while 10 stays current.
    for (uint8_t n = 1; n <= 9; ++n) f.push({pps_unit(0, n), slice_unit(true, 7)}, n * 3600);
    EXPECT_EQ(f.builder.groups.size(), 8u);
    EXPECT_EQ(f.builder.groups.front().id, 2u);
    EXPECT_EQ(video::find_group(f.builder, 1), nullptr);
    EXPECT_NE(video::find_group(f.builder, 10), nullptr);
}

TEST(AccessUnitBuilder, PairsFieldsOfOneFrame) {
    Fixture f;
    // The top IDR field and bottom P field share frame_num 0 and become one frame at the first
    // field's PTS, holding both slices.
    f.push({sps_unit(true), pps_unit(0), slice_unit(true, 7, 0, 0)}, 0);
    f.push({slice_unit(false, 5, 0, 1)}, 1800);
    ASSERT_EQ(f.queue.size(), 1u);
    EXPECT_EQ(f.queue[0].pts, 0);
    EXPECT_EQ(f.queue[0].keyframe, 1);
    EXPECT_EQ(sample_types(f.queue[0].data), (std::vector<unsigned>{5, 1}));
    EXPECT_FALSE(f.builder.heldField);

    // Top then top: the first goes out alone when the second arrives.
    f.push({slice_unit(false, 5, 1, 0)}, 3600);
    // frame_num changes and the parity repeats, so the field at 3600 goes out alone. The one at
    // 7200 is held until flush_held_field.
    f.push({slice_unit(false, 5, 2, 0)}, 7200);
    ASSERT_EQ(f.queue.size(), 2u);
    EXPECT_EQ(f.queue[1].pts, 3600);
    ASSERT_TRUE(f.builder.heldField);
    video::flush_held_field(f.builder, f.queue);
    EXPECT_EQ(f.queue.size(), 3u);
    const video::ParamSetGroup* group = video::find_group(f.builder, 0);
    EXPECT_EQ(group->interlace, 1);
    EXPECT_EQ(group->fieldMode, 1);
    // 8 interlaced map units give 2·8·16 = 256 lines.
    EXPECT_EQ(group->height, 256u);
}

TEST(AccessUnitBuilder, RecoveryPointAnchorDropsLeadingPictures) {
    struct Case {
        int64_t pts;
        bool emitted;
        bool anchorAfter;
    };
    // The anchor is the recovery point at 900000. B slices up to 90000 ticks before it (810000,
    // 810001) are dropped and keep the anchor. 809999 is emitted and clears the anchor, and 900003
    // is emitted with the anchor kept.
    const Case cases[] = {
        {810001, false, true}, {810000, false, true}, {809999, true, false}, {900003, true, true},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.push({kRecoverySei, sps_unit(false), pps_unit(0), slice_unit(false, 7)}, 900000);
        ASSERT_EQ(f.queue.size(), 1u);
        EXPECT_EQ(f.queue[0].keyframe, 1);
        EXPECT_TRUE(f.builder.anchorSet);
        EXPECT_EQ(f.builder.anchorPts, 900000);
        f.push({slice_unit(false, 6)}, c.pts);
        EXPECT_EQ(f.queue.size(), c.emitted ? 2u : 1u) << c.pts;
        EXPECT_EQ(f.builder.anchorSet, c.anchorAfter) << c.pts;
    }
    Fixture noPts;
    // Without a PTS no anchor is set, but the recovery point is still emitted.
    noPts.push({kRecoverySei, sps_unit(false), pps_unit(0), slice_unit(false, 7)}, -1);
    EXPECT_FALSE(noPts.builder.anchorSet);
    EXPECT_EQ(noPts.queue.size(), 1u);
}

TEST(AccessUnitBuilder, IntraUnitsCountUntilFirstIdr) {
    Fixture f;
    f.push({sps_unit(false), pps_unit(0), slice_unit(false, 7)}, 0);
    ASSERT_EQ(f.queue.size(), 1u);
    EXPECT_EQ(f.queue[0].keyframe, 1);
    f.push({sps_unit(false), pps_unit(0), slice_unit(false, 5)}, 3600);
    EXPECT_EQ(f.queue.back().keyframe, 0);
    f.push({sps_unit(false), pps_unit(0), slice_unit(true, 7)}, 7200);
    EXPECT_TRUE(f.builder.idrSeen);
    f.push({sps_unit(false), pps_unit(0), slice_unit(false, 7)}, 10800);
    ASSERT_EQ(f.queue.size(), 4u);
    EXPECT_EQ(f.queue.back().keyframe, 0);

    // I field then P field of the other parity, no IDR yet.
    Fixture fields;
    fields.push({sps_unit(true), pps_unit(0), slice_unit(false, 7, 0, 0), slice_unit(false, 5, 0, 1, true)}, 0);
    ASSERT_EQ(fields.queue.size(), 1u);  // slices of both parities in one unit: a frame, nothing held
    EXPECT_EQ(fields.queue[0].keyframe, 1);
    EXPECT_FALSE(fields.builder.heldField);
}

TEST(AccessUnitBuilder, LeavesOutDelimitersParameterSetsAndTrailingZeros) {
    Fixture f;
    Bytes data = annexb({kAud, sps_unit(false), pps_unit(0), kRecoverySei, slice_unit(true, 7)});
    // Three zero bytes and a final type-10 unit follow the slice, and neither ends up in the
    // sample.
    data.insert(data.end(), {0, 0, 0});
    const Bytes tail = annexb({Bytes{0x0A}});
    data.insert(data.end(), tail.begin(), tail.end());
    video::push_annexb(f.builder, CodecKind::H264, 0, 0, data, f.queue);
    ASSERT_EQ(f.queue.size(), 1u);
    EXPECT_EQ(sample_types(f.queue[0].data), (std::vector<unsigned>{6, 5}));
    const Bytes idr = slice_unit(true, 7);
    // Each kept unit is a 4-byte length plus its bytes, so the trailing zeros are not counted in
    // the IDR.
    EXPECT_EQ(f.queue[0].data.size(), 4 + kRecoverySei.size() + 4 + idr.size());

    Fixture h265;
    const Bytes vps{0x40, 0x01, 0x0C, 0x01};
    const Bytes sps{0x42, 0x01, 0x01, 0x01};
    const Bytes pps{0x44, 0x01, 0xC0};
    const Bytes aud{0x46, 0x01, 0x50};
    const Bytes idrSlice{0x26, 0x01, 0xAF};
    // AUD (0x46 >> 1 = 35), VPS, SPS and PPS are dropped, keeping only the IDR (0x26 >> 1 = 19).
    // The three parameter sets form the group.
    h265.push({aud, vps, sps, pps, idrSlice}, 0, CodecKind::H265);
    ASSERT_EQ(h265.queue.size(), 1u);
    EXPECT_EQ(sample_types(h265.queue[0].data, true), std::vector<unsigned>{19});
    EXPECT_EQ(h265.queue[0].codec, CodecKind::H265);
    const video::ParamSetGroup* group = video::find_group(h265.builder, 1);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->units.size(), 3u);
    EXPECT_EQ(group->interlace, 2);  // the SPS is too short to describe
}

TEST(AccessUnitBuilder, PictureSplitEmitsEachFieldPicture) {
    Fixture f;
    // With picture split on, each field picture is emitted as its own frame instead of being
    // paired.
    video::set_picture_split(f.builder, true);
    f.push({kAud, sps_unit(true), pps_unit(0), slice_unit(true, 7, 0, 0), kAud, slice_unit(false, 5, 0, 1)}, 4500);
    ASSERT_EQ(f.queue.size(), 2u);
    for (const EsFrame& frame : f.queue) {
        EXPECT_EQ(frame.pts, 4500);
        EXPECT_EQ(frame.codec, CodecKind::H264);
    }
    EXPECT_EQ(f.queue[0].keyframe, 1);
    EXPECT_EQ(f.queue[1].keyframe, 0);
    EXPECT_EQ(sample_types(f.queue[0].data), std::vector<unsigned>{5});
    EXPECT_EQ(sample_types(f.queue[1].data), std::vector<unsigned>{1});

    // A new picture starts at a slice whose first_mb_in_slice is 0.
    f.queue.clear();
    // The first_mb 5 slice joins the picture before it. The SEI and the next first_mb 0 slice
    // start a second picture, which the recovery SEI makes a keyframe.
    f.push({slice_unit(false, 7, 1, 0), slice_unit(false, 7, 1, 0, false), kRecoverySei, slice_unit(false, 5, 1, 1)},
           9000);
    ASSERT_EQ(f.queue.size(), 2u);
    EXPECT_EQ(sample_types(f.queue[0].data), (std::vector<unsigned>{1, 1}));
    EXPECT_EQ(sample_types(f.queue[1].data), (std::vector<unsigned>{6, 1}));
    EXPECT_EQ(f.queue[1].keyframe, 1);
}

TEST(AccessUnitBuilder, DamagedInputNeitherLearnsNorStarts) {
    Fixture f;
    const Bytes first = annexb({sps_unit(false), pps_unit(0), slice_unit(true, 7)});
    // Damaged input before any group teaches nothing and leaves no pending group.
    video::push_annexb_damaged(f.builder, CodecKind::H264, 0, 0, es::split_start_codes(first), f.queue);
    EXPECT_FALSE(f.builder.pending);
    video::push_annexb(f.builder, CodecKind::H264, 0, 0, first, f.queue);
    const Bytes changed = annexb({pps_unit(0, 0x44), slice_unit(false, 5)});
    // A damaged unit with a changed PPS does not open a new group. Its P slice is still emitted,
    // and only the slice is kept.
    video::push_annexb_damaged(f.builder, CodecKind::H264, 3600, 3600, es::split_start_codes(changed), f.queue);
    ASSERT_EQ(f.queue.size(), 2u);
    EXPECT_EQ(f.builder.groupCounter, 1u);
    EXPECT_EQ(sample_types(f.queue[1].data), std::vector<unsigned>{1});
}

TEST(AccessUnitBuilder, LengthPrefixedAndListInput) {
    Fixture f;
    const Bytes sps = sps_unit(false);
    const Bytes pps = pps_unit(0);
    const std::vector<es::Bytes> config{sps, pps};
    // A list of bare NAL units loads the parameter sets without emitting anything.
    video::push_nal_list(f.builder, CodecKind::H264, 0, 0, config, f.queue);
    ASSERT_TRUE(f.builder.pending);
    EXPECT_TRUE(f.queue.empty());
    const Bytes idr = slice_unit(true, 7);
    // 2-byte lengths. The IDR comes first, then a zero length, then a length of 50 that runs past
    // the end; only the IDR comes out.
    Bytes sample{0, uint8_t(idr.size())};
    sample.insert(sample.end(), idr.begin(), idr.end());
    sample.insert(sample.end(), {0, 0, 0, 50, 1});  // a zero length, then one that runs past the end
    video::push_length_prefixed_sample(f.builder, CodecKind::H264, 0, 0, sample, 2, f.queue);
    ASSERT_EQ(f.queue.size(), 1u);
    EXPECT_EQ(sample_types(f.queue[0].data), std::vector<unsigned>{5});
    // A length size of 0 produces no frame.
    video::push_length_prefixed_sample(f.builder, CodecKind::H264, 0, 0, sample, 0, f.queue);
    EXPECT_EQ(f.queue.size(), 1u);
}

TEST(AccessUnitBuilder, ResetKeepsGroupsKeyAndCaptionState) {
    Fixture f;
    // sourceKey is set directly so the reset can be checked for keeping it.
    f.builder.sourceKey = Bytes{'k'};
    f.push({sps_unit(false), pps_unit(0), slice_unit(true, 7)}, 0);
    f.builder.captionsFound = true;
    // Clears pending state, the SPS slot and the caption probe budget, but keeps the archive,
    // sourceKey and the counter.
    video::reset_builder(f.builder);
    EXPECT_EQ(f.builder.captionProbeBudget, 0);
    EXPECT_FALSE(f.builder.pending);
    ASSERT_EQ(f.builder.groups.size(), 1u);
    EXPECT_TRUE(f.builder.sourceKey);
    EXPECT_EQ(f.builder.groupCounter, 1u);
    EXPECT_TRUE(f.builder.spsSlot.empty());
    // With the slots empty, the same SPS and PPS count as new and open group 2.
    f.push({sps_unit(false), pps_unit(0), slice_unit(true, 7)}, 0);
    EXPECT_EQ(f.queue.back().format_version, 2u);
}

// ---- Streams from the encoders -------------------------------------------------

struct Drained {
    FrameQueue frames;
    video::AccessUnitBuilder builder;
    // Maps each group id seen to its units, so decode can supply the parameter sets any frame
    // names.
    std::map<uint32_t, std::vector<std::vector<uint8_t>>> groups;
};

// Feeds each access unit of a raw stream; keeps every group frames name.
Drained drain_raw(const std::filesystem::path& file, bool h265, size_t skipUnits = 0) {
    Drained d;
    // Cuts the stream at access-unit delimiters. skipUnits drops the first units so input starts
    // mid-stream.
    const auto units = videofixtures::split_at_delimiters(testsupport::read_file(file), h265);
    // Timestamps are made up, advancing 3600 ticks per unit.
    int64_t pts = 0;
    for (size_t i = skipUnits; i < units.size(); ++i) {
        video::push_annexb(d.builder, h265 ? CodecKind::H265 : CodecKind::H264, pts, pts, units[i], d.frames);
        pts += 3600;
        // Saves the group in use after each push, because the builder's archive keeps only eight
        // groups.
        if (const video::ParamSetGroup* g = video::find_group(d.builder, 0)) d.groups[g->id] = g->units;
    }
    // Emits any field still held at the end before counting.
    video::flush_held_field(d.builder, d.frames);
    return d;
}

videofixtures::DecodeResult decode(const std::filesystem::path& dir, const Drained& d, bool h265) {
    // std::map::at throws if a frame names a group drain_raw never saved.
    return videofixtures::decode_frames(dir, d.frames, h265, [&](uint32_t id) { return d.groups.at(id); });
}

TEST(AccessUnitBuilderStreams, H264WithBFramesMatchesFfprobe) {
    if (!testsupport::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    const auto dir = testsupport::work_dir("video_h264_bframes");
    // Open GOPs, three B frames, headers repeated before keyframes, and AUDs inserted so units can
    // be split at delimiters.
    const auto file = videofixtures::make_video(
        dir, "b.h264",
        "-c:v libx264 -bf 3 -g 12 -x264-params open-gop=1:repeat-headers=1 -bsf:v h264_metadata=aud=insert "
        "-bitexact -f h264");
    ASSERT_FALSE(file.empty());
    const auto packets = videofixtures::probe_packets(file);
    const Drained d = drain_raw(file, false);
    ASSERT_EQ(d.frames.size(), packets.size());
    // Keyframe flags must agree with ffprobe packet by packet.
    for (size_t i = 0; i < packets.size(); ++i) EXPECT_EQ(d.frames[i].keyframe != 0, packets[i].key) << i;
    const auto decoded = decode(dir, d, false);
    EXPECT_EQ(decoded.frames, int(packets.size()));
    EXPECT_EQ(decoded.errors, "");
}

TEST(AccessUnitBuilderStreams, H264StartsAtRecoveryPointAndDecodes) {
    if (!testsupport::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    const auto dir = testsupport::work_dir("video_h264_recovery");
    // Open GOPs: later I pictures are recovery points, not IDRs, and B pictures lead them.
    const auto file = videofixtures::make_video(
        dir, "open.h264",
        "-c:v libx264 -bf 2 -g 10 -x264-params open-gop=1:repeat-headers=1:scenecut=0 "
        "-bsf:v h264_metadata=aud=insert -bitexact -f h264");
    ASSERT_FALSE(file.empty());
    const auto units = videofixtures::split_at_delimiters(testsupport::read_file(file), false);
    ASSERT_GT(units.size(), 15u);
    // Start in the middle of the first GOP; the first frame out must be the recovery point.
    const Drained d = drain_raw(file, false, 4);
    ASSERT_FALSE(d.frames.empty());
    EXPECT_EQ(d.frames[0].keyframe, 1);
    EXPECT_LT(d.frames.size(), units.size() - 4);
    // Times here follow decode order, so the leading pictures are kept; the decoder may skip them.
    const auto decoded = decode(dir, d, false);
    // Up to two leading pictures may go undecoded.
    EXPECT_GE(decoded.frames, int(d.frames.size()) - 2);
    EXPECT_EQ(decoded.errors, "");
}

TEST(AccessUnitBuilderStreams, H264InterlacedMbaffDecodes) {
    if (!testsupport::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    const auto dir = testsupport::work_dir("video_h264_mbaff");
    const auto file = videofixtures::make_video(
        dir, "i.h264",
        "-c:v libx264 -flags +ilme+ildct -bf 2 -vf setsar=16/15 -bsf:v h264_metadata=aud=insert -bitexact -f h264");
    ASSERT_FALSE(file.empty());
    const auto packets = videofixtures::probe_packets(file);
    const Drained d = drain_raw(file, false);
    ASSERT_EQ(d.frames.size(), packets.size());
    const video::ParamSetGroup* group = video::find_group(d.builder, 0);
    ASSERT_NE(group, nullptr);
    // This field-coded stream is expected to give interlace 1 and fieldMode 2, with the 16:15 SAR
    // and 25 fps read from its headers.
    EXPECT_EQ(group->interlace, 1);
    EXPECT_EQ(group->fieldMode, 2);
    EXPECT_EQ(group->sarWidth, 16u);
    EXPECT_EQ(group->sarHeight, 15u);
    EXPECT_EQ(group->frameRate, 25000u);
    const auto decoded = decode(dir, d, false);
    EXPECT_EQ(decoded.frames, int(packets.size()));
    EXPECT_EQ(decoded.errors, "");
}

TEST(AccessUnitBuilderStreams, H265WithRepeatedHeadersMatchesFfprobe) {
    if (!testsupport::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    const auto dir = testsupport::work_dir("video_h265");
    const auto file = videofixtures::make_video(
        dir, "r.h265",
        "-c:v libx265 -vf crop=300:200,setsar=4/3 -x265-params log-level=none:repeat-headers=1:keyint=10:bframes=3:aud=1 "
        "-bitexact -f hevc");
    ASSERT_FALSE(file.empty());
    const auto packets = videofixtures::probe_packets(file);
    const Drained d = drain_raw(file, true);
    ASSERT_EQ(d.frames.size(), packets.size());
    for (size_t i = 0; i < packets.size(); ++i) EXPECT_EQ(d.frames[i].keyframe != 0, packets[i].key) << i;
    // Repeated identical headers must keep a single group.
    EXPECT_EQ(d.builder.groupCounter, 1u);
    const video::ParamSetGroup* group = video::find_group(d.builder, 0);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->codec, uint8_t(CodecKind::H265));
    EXPECT_EQ(group->width, 300u);
    EXPECT_EQ(group->height, 200u);
    EXPECT_EQ(group->sarWidth, 4u);
    EXPECT_EQ(group->sarHeight, 3u);
    // For H.265 only a nonzero fingerprint is required.
    EXPECT_NE(group->formatFingerprint, 0u);
    const auto decoded = decode(dir, d, true);
    EXPECT_EQ(decoded.frames, int(packets.size()));
    EXPECT_EQ(decoded.errors, "");
}

}  // namespace
