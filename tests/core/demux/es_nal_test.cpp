/*
 * Checks the elementary-stream NAL helpers: start-code splitting, emulation-prevention removal,
 * bit and Exp-Golomb reading, H.264 SPS, slice and SEI parsing, avcC and hvcC records, and the
 * LATM value reader. Most inputs are built bit by bit with BitWriter, so each expected value
 * follows from fields the test chose. make_sps turns an SpsFields into a whole SPS unit, and the
 * SPS tests vary one group of fields at a time. The last two tests need ffmpeg: they encode short
 * clips and check the SPS readers against ffprobe or the encoder settings, and are skipped when
 * ffmpeg is absent.
 */
#include <gtest/gtest.h>

#include <array>
#include <optional>

#include "base/bits.h"
#include "bit_writer.h"
#include "demux/es_nal.h"
#include "h264_units.h"
#include "test_support.h"
#include "video_fixtures.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testsupport::BitWriter;

// Inputs for make_sps; the defaults describe a progressive 120 x 68 macroblock SPS (1920 x 1088)
// with profile 66, no crop, no VUI and no scaling lists.
struct SpsFields {
    uint32_t profile = 66;
    uint32_t widthMbs = 120;
    uint32_t heightMapUnits = 68;
    bool frameMbsOnly = true;
    bool mbaff = false;
    uint32_t log2FrameNumMinus4 = 0;
    // Left, right, top and bottom offsets in crop units, written as four ue values in that order.
    std::optional<std::array<uint32_t, 4>> crop;
    bool vui = false;
    uint32_t aspectIdc = 0;  // 0: aspect_ratio_info_present_flag 0
    uint32_t sarWidth = 0;
    uint32_t sarHeight = 0;
    bool timing = false;
    uint32_t unitsInTick = 0;
    uint32_t timeScale = 0;
    bool scalingLists = false;
};

// Writes the SPS syntax in stream order, emitting only the fields the options make present, then
// the RBSP trailing bits, and passes the payload to nal with header byte 0x67. Constraint flags
// are 0 and level 40; pic_order_cnt_type is 0, so log2_max_pic_order_cnt_lsb_minus4 follows it.
Bytes make_sps(const SpsFields& f) {
    BitWriter w;
    w.put(f.profile, 8).put(0, 8).put(40, 8).ue(0);
    // Only profile 100 gets chroma_format_idc (1, 4:2:0), bit depths, the lossless flag and the
    // scaling-matrix flag; other profiles go straight to log2_max_frame_num_minus4.
    if (f.profile == 100) {
        w.ue(1).ue(0).ue(0).put(0, 1).put(f.scalingLists, 1);
        if (f.scalingLists) {
            // List 0 ends at once (delta back to 0), list 6 carries all 64 deltas, the rest are absent.
            w.put(1, 1).se(-8);
            for (int i = 1; i < 6; ++i) w.put(0, 1);
            w.put(1, 1);
            // The alternating +4/-3 deltas climb from 8 by one every two steps (12, 9, 13, 10,
            // ...) and end at 40, never reaching 0, so a reader must consume all 64 before it
            // reaches list 7.
            for (int i = 0; i < 64; ++i) w.se(i % 2 ? -3 : 4);
            // List 7 is absent, making eight present flags in all, as 4:2:0 requires.
            w.put(0, 1);
        }
    }
    // log2_max_frame_num_minus4, poc type 0, lsb length 2, max_num_ref_frames 1, gaps flag 0, then
    // both dimensions minus one.
    w.ue(f.log2FrameNumMinus4).ue(0).ue(2).ue(1).put(0, 1).ue(f.widthMbs - 1).ue(f.heightMapUnits - 1);
    w.put(f.frameMbsOnly, 1);
    // mb_adaptive_frame_field_flag exists only when frame_mbs_only_flag is 0.
    if (!f.frameMbsOnly) w.put(f.mbaff, 1);
    // direct_8x8_inference_flag 1, then frame_cropping_flag.
    w.put(1, 1).put(f.crop.has_value(), 1);
    if (f.crop)
        for (const uint32_t v : *f.crop) w.ue(v);
    w.put(f.vui, 1);
    if (f.vui) {
        // aspectIdc 0 writes no aspect ratio at all; 255 adds explicit 16-bit SAR width and
        // height.
        w.put(f.aspectIdc != 0, 1);
        if (f.aspectIdc) {
            w.put(f.aspectIdc, 8);
            if (f.aspectIdc == 255) w.put(f.sarWidth, 16).put(f.sarHeight, 16);
        }
        // Overscan, video signal type and chroma location flags are 0, so timing_info_present_flag
        // comes straight after.
        w.put(0, 1).put(0, 1).put(0, 1).put(f.timing, 1);
        // fixed_frame_rate_flag 0 follows num_units_in_tick and time_scale.
        if (f.timing) w.put(f.unitsInTick, 32).put(f.timeScale, 32).put(0, 1);
        w.put(0, 5);
    }
    w.trailing();
    return w.nal({0x67});
}

// Each offset is the index just past a start code, where a unit's payload begins; first is 0 and
// end equals the count for every input.
TEST(SplitStartCodes, FindsEveryStartCode) {
    struct Case {
        Bytes data;
        std::vector<uint64_t> offsets;
    };
    // A four-byte code still yields the index past its 01 (9); in 00 00 01 00 00 01 the codes
    // abut, leaving an empty unit between 3 and 6; a code at the very end yields an offset equal
    // to the data size.
    const Case cases[] = {
        {{0, 0, 1, 9, 0xF0, 0, 0, 0, 1, 0x67, 0x42}, {3, 9}},
        {{0, 0, 1, 0, 0, 1}, {3, 6}},
        {{0, 0}, {}},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 1, 5}, {12}},
        {{0, 0, 1}, {3}},
    };
    for (const Case& c : cases) {
        const es::NalRangeList list = es::split_start_codes(c.data);
        EXPECT_EQ(list.offsets, c.offsets);
        EXPECT_EQ(list.first, 0u);
        EXPECT_EQ(list.end, c.offsets.size());
    }
}

// Every 00 00 01, by the plainest possible scan, as the oracle for the fast one.
std::vector<uint64_t> start_codes_by_bytes(const Bytes& data) {
    std::vector<uint64_t> offsets;
    // Every match is reported, so 00 00 00 01 gives one offset, 4, since only index 1 starts a 00
    // 00 01.
    for (size_t i = 0; i + 2 < data.size(); ++i)
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) offsets.push_back(i + 3);
    return offsets;
}

// Any difference from the byte scan stops the test at the first failing input and prints it whole.
TEST(SplitStartCodes, AgreesWithAByteScanOnTrickySplits) {
    std::vector<Bytes> inputs;
    const Bytes codes[] = {{0, 0, 1}, {0, 0, 0, 1}, {0, 0, 0, 0, 0, 1}, {0, 0}, {0, 1}, {0, 0, 2}};
    // With filler 0 an inserted 01 completes a start code with the zeros before it, with filler 1
    // an inserted 00 00 becomes one, and 0x55 leaves only the inserted pattern.
    for (const uint8_t filler : {uint8_t(0x55), uint8_t(0), uint8_t(1)}) {
        // Lengths and places around the scan's 64-byte blocks too.
        for (size_t length : {0u, 1u, 2u, 3u, 7u, 8u, 9u, 15u, 16u, 17u, 24u, 33u, 63u, 64u, 65u, 66u, 130u}) {
            for (size_t at : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 12u, 13u, 14u, 15u, 16u, 47u, 48u, 61u,
                              62u, 63u, 64u, 65u, 125u, 126u, 127u, 128u}) {
                for (const Bytes& code : codes) {
                    Bytes data(length, filler);
                    // The pattern is clipped where it would pass the end, so partial codes at the
                    // tail are covered as well.
                    for (size_t k = 0; k < code.size() && at + k < data.size(); ++k) data[at + k] = code[k];
                    inputs.push_back(data);
                    data.insert(data.end(), {0, 0});  // trailing zeros
                    inputs.push_back(data);
                }
            }
        }
    }
    // Dense mixes of 0, 1 and other bytes: zero runs of every length next to ones.
    uint32_t seed = 12345;
    for (int n = 0; n < 400; ++n) {
        // Lengths run 0 to 40, plus 100 on every third input, so up to 140 bytes.
        Bytes data(size_t(n % 41) + (n % 3 == 0 ? 100 : 0));
        for (uint8_t& b : data) {
            // Fixed-seed linear congruential generator: the same inputs on every run.
            seed = seed * 1103515245 + 12345;
            // Picks 0 to 2 give a zero byte (three in five), 3 gives a one and 4 a byte taken from
            // the seed.
            const uint32_t pick = (seed >> 16) % 5;
            b = pick < 3 ? 0 : pick == 3 ? 1 : uint8_t(seed >> 8);
        }
        inputs.push_back(data);
    }
    for (const Bytes& data : inputs) {
        const es::NalRangeList list = es::split_start_codes(data);
        ASSERT_EQ(list.offsets, start_codes_by_bytes(data)) << testing::PrintToString(data);
        EXPECT_EQ(list.end, list.offsets.size());
    }
}

// An 03 is dropped only after two zeros, even as the last byte; {0, 3} keeps it, and in 00 00 03
// 00 00 03 both go because the zero count restarts after each removal.
TEST(UnescapeNal, DropsEmulationPreventionBytes) {
    EXPECT_EQ(bits::unescape_nal(Bytes{0, 0, 3, 1}), (Bytes{0, 0, 1}));
    EXPECT_EQ(bits::unescape_nal(Bytes{0, 0, 0, 3}), (Bytes{0, 0, 0}));
    EXPECT_EQ(bits::unescape_nal(Bytes{0, 3}), (Bytes{0, 3}));
    EXPECT_EQ(bits::unescape_nal(Bytes{0, 0, 3, 0, 0, 3}), (Bytes{0, 0, 0, 0}));
}

TEST(BitReader, ReadsFieldsAndExpGolomb) {
    BitWriter w;
    // Bits: 101, then ue(0) as 1, ue(7) as 0001000, se(-3) as code 6 (00111), se(4) as code 7
    // (0001000), then 32 plain bits.
    w.put(5, 3).ue(0).ue(7).se(-3).se(4).put(0xDEADBEEF, 32);
    bits::BitReader r(w.bytes());
    EXPECT_EQ(bits::read_bits(r, 3), 5u);
    EXPECT_EQ(bits::read_ue(r), 0u);
    EXPECT_EQ(bits::read_ue(r), 7u);
    EXPECT_EQ(bits::read_se(r), -3);
    EXPECT_EQ(bits::read_se(r), 4);
    EXPECT_EQ(bits::read_bits(r, 32), 0xDEADBEEFu);
    EXPECT_EQ(bits::read_bits(r, 0), 0u);

    // Forty zero bits hold no terminating one for an Exp-Golomb prefix, so read_ue fails.
    const Bytes zeros(5, 0);
    bits::BitReader z(zeros);
    EXPECT_FALSE(bits::read_ue(z));  // 32 leading zeros
    bits::BitReader shortReader(zeros);
    EXPECT_TRUE(bits::read_bits(shortReader, 30));
    // Only 10 bits remain after 30, so the 20-bit read fails; the expected position of 40 means a
    // failed read leaves the reader at the end of the data.
    EXPECT_FALSE(bits::read_bits(shortReader, 20));
    EXPECT_EQ(shortReader.position, 40u);
}

TEST(ExtractBits, LeftAlignsAndClearsUnusedBits) {
    const Bytes data{0xAB, 0xCD, 0xEF};
    // Bits 4 to 15 of AB CD EF are 1011 1100 1101, returned left aligned as BC D0 with the unused
    // low four bits zero.
    EXPECT_EQ(*bits::extract_bits(data, 4, 12), (Bytes{0xBC, 0xD0}));
    EXPECT_EQ(*bits::extract_bits(data, 0, 24), data);
    EXPECT_EQ(*bits::extract_bits(data, 3, 0), Bytes{});
    // 20 + 5 passes the 24 available bits, and an offset of UINT64_MAX must be rejected rather
    // than wrap around with the length.
    EXPECT_FALSE(bits::extract_bits(data, 20, 5));
    EXPECT_FALSE(bits::extract_bits(data, UINT64_MAX, 2));
}

TEST(H264Sps, CropsAndReadsVui) {
    SpsFields f;
    // A bottom crop of 4 counts two rows per unit in 4:2:0: 68 * 16 = 1088, minus 8, is 1080;
    // width stays 120 * 16 = 1920.
    f.crop = std::array<uint32_t, 4>{0, 0, 0, 4};
    es::H264SpsInfo info = es::parse_h264_sps(make_sps(f));
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info.width, 1920u);
    EXPECT_EQ(info.height, 1080u);
    EXPECT_EQ(info.interlaced, 0);
    EXPECT_EQ(info.log2MaxFrameNum, 4u);
    // No VUI means no timing, so the frame rate is 0.
    EXPECT_EQ(info.frameRate, 0u);

    SpsFields interlaced;
    interlaced.frameMbsOnly = false;
    interlaced.mbaff = true;
    // Field coding doubles each map unit: 34 * 16 * 2 = 1088.
    interlaced.heightMapUnits = 34;
    info = es::parse_h264_sps(make_sps(interlaced));
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info.height, 1088u);
    EXPECT_EQ(info.interlaced, 1);
    EXPECT_EQ(info.mbaff, 1);

    SpsFields badFrameNum;
    // 13 makes log2_max_frame_num 17, past the standard's largest of 16; the test expects the
    // parser to report it by setting separateColourPlane to 2.
    badFrameNum.log2FrameNumMinus4 = 13;
    EXPECT_EQ(es::parse_h264_sps(make_sps(badFrameNum)).separateColourPlane, 2);
}

// Right width, height and SAR after the scaling lists show the reader stepped over exactly the
// bits make_sps wrote: 80 * 16 = 1280, 45 * 16 = 720, and aspect_ratio_idc 2 is 12:11 in the
// standard table.
TEST(H264Sps, SkipsScalingLists) {
    SpsFields f;
    f.profile = 100;
    f.scalingLists = true;
    f.widthMbs = 80;
    f.heightMapUnits = 45;
    f.vui = true;
    f.aspectIdc = 2;
    const es::H264SpsInfo info = es::parse_h264_sps(make_sps(f));
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info.width, 1280u);
    EXPECT_EQ(info.height, 720u);
    EXPECT_EQ(info.sarWidth, 12u);
    EXPECT_EQ(info.sarHeight, 11u);
}

TEST(H264Sps, VuiAspectRatioAndFrameRate) {
    struct Case {
        uint32_t aspectIdc, sarW, sarH;
        uint32_t tick, scale;
        uint32_t wantSarW, wantSarH, wantRate;
    };
    // Rate is time_scale * 500 / num_units_in_tick in thousandths, kept only from 10000 to 120000:
    // 50 gives 25000, 60000 / 1001 gives 29970, while 19 gives 9500 and 241 gives 120500, both 0.
    // idc 200 has no table entry and an explicit 0:1 has a zero side, so both give 0:0.
    const Case cases[] = {
        {14, 0, 0, 1, 50, 4, 3, 25000},     {255, 0, 1, 1001, 60000, 0, 0, 29970},
        {200, 0, 0, 1, 50, 0, 0, 25000},    {1, 0, 0, 1, 19, 1, 1, 0},
        {255, 64, 45, 1, 241, 64, 45, 0},   {16, 0, 0, 1001, 120000, 2, 1, 59940},
    };
    for (const Case& c : cases) {
        SpsFields f;
        f.vui = true;
        f.aspectIdc = c.aspectIdc;
        f.sarWidth = c.sarW;
        f.sarHeight = c.sarH;
        f.timing = true;
        f.unitsInTick = c.tick;
        f.timeScale = c.scale;
        const es::H264SpsInfo info = es::parse_h264_sps(make_sps(f));
        ASSERT_TRUE(info.ok());
        EXPECT_EQ(info.sarWidth, c.wantSarW) << c.aspectIdc;
        EXPECT_EQ(info.sarHeight, c.wantSarH) << c.aspectIdc;
        EXPECT_EQ(info.frameRate, c.wantRate) << c.scale;
    }
}

// 2166136261 and 16777619 are the 32-bit FNV-1a offset basis and prime; 0x04030201 must be hashed
// as bytes 1, 2, 3, 4, low byte first.
TEST(ConfigHash, IsFnv1aOfLittleEndianBytes) {
    uint32_t expected = 2166136261u;
    for (int i = 0; i < 4; ++i) expected = (expected ^ 0) * 16777619u;
    const uint32_t zero[] = {0};
    EXPECT_EQ(es::config_hash(zero), expected);
    const uint32_t one[] = {0x04030201};
    uint32_t h = 2166136261u;
    for (uint8_t b : {1, 2, 3, 4}) h = (h ^ b) * 16777619u;
    EXPECT_EQ(es::config_hash(one), h);
}

TEST(H264Slices, ParityAndIntraAccessUnits) {
    es::H264SpsInfo sps;
    // Four-bit frame numbers and interlaced set, so slices report field parity and frame number.
    sps.log2MaxFrameNum = 4;
    sps.separateColourPlane = 0;
    sps.interlaced = 1;
    const Bytes iTop = h264units::slice(0x21, 7, 3, 0);
    const Bytes pBottom = h264units::slice(0x21, 5, 3, 1);
    const Bytes pTop = h264units::slice(0x21, 5, 3, 0);
    const Bytes bSlice = h264units::slice(0x01, 6, 3, 1);

    EXPECT_EQ(es::h264_slice_info(iTop, sps).fieldParity, 0);
    EXPECT_EQ(es::h264_slice_info(pBottom, sps).fieldParity, 1);
    EXPECT_EQ(es::h264_slice_info(pBottom, sps).frameNumber, 3u);
    es::H264SpsInfo progressive = sps;
    progressive.interlaced = 0;
    // With interlaced 0 the parity is reported as 2.
    EXPECT_EQ(es::h264_slice_info(iTop, progressive).fieldParity, 2);
    EXPECT_EQ(es::h264_slice_type(iTop), 2u);

    const std::vector<es::Bytes> iThenP{iTop, pBottom};
    const std::vector<es::Bytes> pThenI{pBottom, iTop};
    const std::vector<es::Bytes> iThenSameParityP{iTop, pTop};
    const std::vector<es::Bytes> iThenB{iTop, bSlice};
    // Only an intra first field followed by a P field of the other parity counts; reversed order,
    // equal parity, a B second field, a null SPS and an empty list all yield nothing.
    EXPECT_TRUE(es::h264_access_unit_info(iThenP, &sps));
    EXPECT_FALSE(es::h264_access_unit_info(pThenI, &sps));
    EXPECT_FALSE(es::h264_access_unit_info(iThenSameParityP, &sps));
    EXPECT_FALSE(es::h264_access_unit_info(iThenB, &sps));
    EXPECT_FALSE(es::h264_access_unit_info(iThenP, nullptr));
    EXPECT_FALSE(es::h264_access_unit_info({}, &sps));
}

TEST(RecoveryPointSei, FindsPayloadTypeSix) {
    // After the header byte each SEI message is payloadType, payloadSize and payload: type 5 with
    // one byte AA, then type 6 with one byte, then the trailing 0x80.
    EXPECT_TRUE(es::has_recovery_point_sei(Bytes{0x06, 0x05, 0x01, 0xAA, 0x06, 0x01, 0x84, 0x80}));
    EXPECT_FALSE(es::has_recovery_point_sei(Bytes{0x06, 0x05, 0x01, 0xAA, 0x80}));
    EXPECT_FALSE(es::has_recovery_point_sei(Bytes{0x06, 0xFF}));  // type runs off the end
    // A payload size of 16 with one byte left runs off the end before any type 6 is seen.
    EXPECT_FALSE(es::has_recovery_point_sei(Bytes{0x06, 0x05, 0x10, 0x00}));
}

TEST(ConfigRecords, AvccAndHvcc) {
    // After version, profile, compatibility and level, 0xFF gives lengthSizeMinusOne 3 and 0xE1
    // one SPS, whose 2-byte length is cut after its first byte.
    const Bytes cut{1, 0x64, 0, 0x1F, 0xFF, 0xE1, 0x00};
    es::ConfigRecordInfo info = es::parse_avcc(cut, 4);
    EXPECT_TRUE(info.lengthSizePresent);
    EXPECT_EQ(info.nalLengthSize, 4u);
    EXPECT_TRUE(info.units.empty());
    EXPECT_FALSE(info.complete);

    // 0xFD gives 2-byte lengths; one SPS of 2 bytes (67 64) and one PPS of 1 byte (68) follow,
    // then three more bytes after the parameter sets.
    const Bytes whole{1, 0x64, 0, 0x1F, 0xFD, 0xE1, 0, 2, 0x67, 0x64, 1, 0, 1, 0x68, 0xFD, 0xF8, 0xF8};
    info = es::parse_avcc(whole, 4);
    EXPECT_EQ(info.nalLengthSize, 2u);
    ASSERT_EQ(info.units.size(), 2u);
    EXPECT_EQ(info.units[1][0], 0x68);
    EXPECT_TRUE(info.complete);

    // Too short to hold the length byte, so the default passed in, 4, is kept.
    EXPECT_FALSE(es::parse_avcc(Bytes{1, 2, 3}, 4).lengthSizePresent);
    EXPECT_EQ(es::parse_avcc(Bytes{1, 2, 3}, 4).nalLengthSize, 4u);

    // Byte 21 holds lengthSizeMinusOne in its low two bits (0x0F gives 4); then one array, 0xA0
    // being the completeness bit with type 32, holding one unit of 3 bytes.
    Bytes hvcc(22, 0);
    hvcc[21] = 0x0F;
    hvcc.insert(hvcc.end(), {1, 0xA0, 0, 1, 0, 3, 0x40, 0x01, 0x0C});
    info = es::parse_hvcc(hvcc, 4);
    EXPECT_EQ(info.nalLengthSize, 4u);
    ASSERT_EQ(info.units.size(), 1u);
    EXPECT_TRUE(info.complete);
    // Dropping the last byte leaves the unit short of its stated length.
    hvcc.pop_back();
    EXPECT_FALSE(es::parse_hvcc(hvcc, 4).complete);
}

TEST(LatmValue, ReadsBigEndianBytes) {
    BitWriter w;
    // The 2-bit count 1 means two bytes follow, read big endian.
    w.put(1, 2).put(0x12, 8).put(0x34, 8);
    bits::BitReader r(w.bytes());
    EXPECT_EQ(es::latm_get_value(r), 0x1234u);
    bits::BitReader empty(std::span<const uint8_t>{});
    EXPECT_FALSE(es::latm_get_value(empty));
}

// First SPS NAL unit of a raw Annex B file.
Bytes first_unit_of_type(const Bytes& annexb, bool h265, unsigned wanted) {
    const es::NalRangeList split = es::split_start_codes(annexb);
    for (size_t i = 0; i < split.offsets.size(); ++i) {
        const size_t begin = split.offsets[i];
        // The unit ends 3 bytes before the next offset, at the next 00 00 01; a zero left by a
        // 4-byte code is trimmed below.
        const size_t end = i + 1 < split.offsets.size() ? split.offsets[i + 1] - 3 : annexb.size();
        // H.265 keeps the unit type in bits 1 to 6 of the first header byte, H.264 in its low five
        // bits.
        const unsigned type = h265 ? (annexb[begin] >> 1) & 0x3F : annexb[begin] & 0x1F;
        if (type != wanted) continue;
        Bytes unit(annexb.begin() + begin, annexb.begin() + end);
        while (!unit.empty() && unit.back() == 0) unit.pop_back();
        return unit;
    }
    return {};
}

// crop=318:238 forces frame cropping, cqm=jvt puts scaling lists in the SPS and yuv444p gives
// another chroma format; width and height are compared with ffprobe, the rest with the encoder
// settings.
TEST(H264Sps, MatchesFfprobeForEncoderOutput) {
    if (!testsupport::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    const auto dir = testsupport::work_dir("es_nal_sps_oracle");
    struct Case {
        std::string name, args;
        uint32_t sarW, sarH, rate;
        uint8_t interlaced;
    };
    const Case cases[] = {
        {"high_cqm.h264", "-c:v libx264 -profile:v high -x264-params cqm=jvt -vf crop=318:238 -r 30000/1001", 1, 1, 29970, 0},
        {"sar.h264", "-c:v libx264 -vf setsar=16/11 -r 25", 16, 11, 25000, 0},
        {"mbaff.h264", "-c:v libx264 -flags +ilme+ildct -x264-params tff=1 -r 25", 1, 1, 25000, 1},
        {"baseline.h264", "-c:v libx264 -profile:v baseline -vf setsar=64/45 -r 50", 64, 45, 50000, 0},
        {"high444.h264", "-c:v libx264 -pix_fmt yuv444p -x264-params cqm=jvt -r 25", 1, 1, 25000, 0},
    };
    for (const Case& c : cases) {
        const auto file = videofixtures::make_video(dir, c.name, c.args + " -bitexact -f h264", 0.2);
        ASSERT_FALSE(file.empty()) << c.name;
        const auto stream = videofixtures::probe_stream(file);
        // Type 7 is the H.264 SPS.
        const Bytes sps = first_unit_of_type(testsupport::read_file(file), false, 7);
        const es::H264SpsInfo info = es::parse_h264_sps(sps);
        ASSERT_TRUE(info.ok()) << c.name;
        EXPECT_EQ(std::to_string(info.width), stream.at("width")) << c.name;
        EXPECT_EQ(std::to_string(info.height), stream.at("height")) << c.name;
        EXPECT_EQ(info.sarWidth, c.sarW) << c.name;
        EXPECT_EQ(info.sarHeight, c.sarH) << c.name;
        EXPECT_EQ(info.frameRate, c.rate) << c.name;
        EXPECT_EQ(info.interlaced, c.interlaced) << c.name;
        EXPECT_EQ(info.mbaff, c.interlaced) << c.name;
    }
}

TEST(HevcSps, WalksToVuiOfEncoderOutput) {
    if (!testsupport::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    const auto dir = testsupport::work_dir("es_nal_hevc_oracle");
    struct Case {
        std::string name, args;
        uint32_t sarW, sarH;
    };
    const Case cases[] = {
        {"plain.h265", "-c:v libx265 -x265-params log-level=none", 1, 1},
        {"sar.h265", "-c:v libx265 -vf setsar=12/11 -x265-params log-level=none:scaling-list=default", 12, 11},
        {"subl.h265", "-c:v libx265 -vf setsar=40/33 -x265-params log-level=none:b-pyramid=1:bframes=4", 40, 33},
    };
    for (const Case& c : cases) {
        const auto file = videofixtures::make_video(dir, c.name, c.args + " -bitexact -f hevc", 0.2);
        ASSERT_FALSE(file.empty()) << c.name;
        // Type 33 is the H.265 SPS.
        const Bytes sps = first_unit_of_type(testsupport::read_file(file), true, 33);
        ASSERT_GT(sps.size(), 2u);
        // The two-byte H.265 header is skipped before emulation prevention bytes are removed, so
        // the reader sees the RBSP only.
        const Bytes rbsp = bits::unescape_nal(std::span(sps).subspan(2));
        // The reader returned is where vui_aspect_ratio continues, at the VUI.
        auto reader = es::parse_hevc_sps(rbsp);
        ASSERT_TRUE(reader) << c.name;
        const auto sar = es::vui_aspect_ratio(*reader);
        ASSERT_TRUE(sar);
        EXPECT_EQ(sar->width, c.sarW) << c.name;
        EXPECT_EQ(sar->height, c.sarH) << c.name;
    }
}

}  // namespace
