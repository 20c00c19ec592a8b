// The SPS, SEI and slice header fields our readers produce, checked against what ffmpeg's
// trace_headers bitstream filter prints for the same NAL units: x264 and x265 output, plus
// hand-made units for syntax those encoders never write.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/bits.h"
#include "bit_writer.h"
#include "demux/es_nal.h"
#include "test_support.h"
#include "video_fixtures.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One header as trace_headers prints it: the first value and bit position of each field name.
struct TracedHeader {
    // The title line trace_headers prints for the header, such as "Sequence Parameter Set".
    std::string kind;
    // emplace keeps only the first value of a name, so repeated fields such as scaling deltas
    // leave the first one in place.
    std::map<std::string, int64_t> values;
    // Bit offsets as printed, counted from the start of the NAL unit including its header bytes.
    std::map<std::string, uint64_t> positions;

    // A field the header never printed reads as absent, 0 unless given, which suits flags and
    // optional offsets.
    int64_t at(const std::string& name, int64_t absent = 0) const {
        const auto it = values.find(name);
        return it == values.end() ? absent : it->second;
    }
};

// Headers of the packets only; the extradata block printed first repeats the parameter sets.
std::vector<TracedHeader> trace_headers(const std::filesystem::path& file) {
    // Stream-copies the file through trace_headers to the null muxer; 2>&1 brings the filter's log
    // into the captured text.
    std::string log;
    testsupport::run("ffmpeg -hide_banner -nostats -nostdin -loglevel info -i " + testsupport::shell_quote(file) +
                         " -c copy -bsf:v trace_headers -f null - 2>&1",
                     &log);
    std::vector<TracedHeader> headers;
    bool inPackets = false;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        const auto tag = line.find("[trace_headers @ ");
        if (tag == std::string::npos) continue;
        const auto close = line.find("] ", tag);
        if (close == std::string::npos) continue;
        const std::string text = line.substr(close + 2);
        // A field line: "<bit position> <name> <bits> = <value>".
        if (!text.empty() && std::isdigit(static_cast<unsigned char>(text[0]))) {
            std::istringstream fields(text);
            uint64_t position = 0;
            std::string name, token;
            int64_t value = 0;
            fields >> position >> name;
            // Skips the bit string up to "="; a line without one is dropped.
            while (fields >> token && token != "=") {}
            // Fields before the first packet, or before any header title, are ignored.
            if (token == "=" && fields >> value && inPackets && !headers.empty()) {
                headers.back().values.emplace(name, value);
                headers.back().positions.emplace(name, position);
            }
        } else if (text.rfind("Packet:", 0) == 0) {
            inPackets = true;
        } else if (inPackets) {
            // Any other filter line after the first packet starts a new header.
            headers.push_back({text, {}, {}});
        }
    }
    return headers;
}

// The pointers stay valid only while headers lives unchanged.
std::vector<const TracedHeader*> of_kind(const std::vector<TracedHeader>& headers, const std::string& kind) {
    std::vector<const TracedHeader*> out;
    for (const TracedHeader& h : headers)
        if (h.kind == kind) out.push_back(&h);
    return out;
}

// Every NAL unit of a raw Annex B file whose type is in wanted, trailing zero bytes cut.
std::vector<Bytes> units_of_types(const Bytes& annexb, bool h265, const std::vector<unsigned>& wanted) {
    const es::NalRangeList split = es::split_start_codes(annexb);
    std::vector<Bytes> units;
    for (size_t i = 0; i < split.offsets.size(); ++i) {
        const size_t begin = split.offsets[i];
        const size_t end = i + 1 < split.offsets.size() ? split.offsets[i + 1] - 3 : annexb.size();
        // Adjacent start codes give an empty unit with no type byte to read.
        if (begin >= end) continue;
        const unsigned type = h265 ? (annexb[begin] >> 1) & 0x3F : annexb[begin] & 0x1F;
        if (std::find(wanted.begin(), wanted.end(), type) == wanted.end()) continue;
        Bytes unit(annexb.begin() + begin, annexb.begin() + end);
        while (!unit.empty() && unit.back() == 0) unit.pop_back();
        units.push_back(std::move(unit));
    }
    return units;
}

// The sample aspect ratio the traced VUI fields name; 0:0 when unknown or unspecified.
es::AspectRatio traced_sar(const TracedHeader& sps) {
    // Rows 1 to 16 are the standard's predefined aspect_ratio_idc ratios; row 0 is unspecified.
    static constexpr uint32_t kTable[17][2] = {
        {0, 0},   {1, 1},   {12, 11}, {10, 11}, {16, 11}, {40, 33}, {24, 11}, {20, 11}, {32, 11},
        {80, 33}, {18, 11}, {15, 11}, {64, 33}, {160, 99}, {4, 3},  {3, 2},   {2, 1},
    };
    if (!sps.at("vui_parameters_present_flag") || !sps.at("aspect_ratio_info_present_flag")) return {};
    const auto idc = uint32_t(sps.at("aspect_ratio_idc"));
    es::AspectRatio sar;
    if (idc == 255) sar = {uint32_t(sps.at("sar_width")), uint32_t(sps.at("sar_height"))};
    else if (idc <= 16) sar = {kTable[idc][0], kTable[idc][1]};
    // idc 17 to 254 falls through with sar still 0:0, and an explicit ratio with a zero side is
    // treated as unknown.
    if (sar.width == 0 || sar.height == 0) sar = {};
    return sar;
}

struct Variant {
    std::string name;
    std::string args;
    std::string source = "testsrc2=size=320x240:rate=25";
};

// Ends with a space so variant arguments can be appended.
const char* const kX264 = "-c:v libx264 -preset veryfast -bitexact -f h264 ";

void compare_h264_slice(const TracedHeader& t, const Bytes& slice, const es::H264SpsInfo& sps) {
    const auto sliceType = es::h264_slice_type(slice);
    ASSERT_TRUE(sliceType);
    // trace_headers may print slice_type 5 to 9 when all slices of a picture share a type;
    // h264_slice_type gives 0 to 4, so the traced value is taken mod 5.
    EXPECT_EQ(*sliceType, t.at("slice_type") % 5);
    // The reader names field parity and frame number only for field pictures.
    const es::SliceInfo info = es::h264_slice_info(slice, sps);
    if (t.at("field_pic_flag")) {
        EXPECT_EQ(info.fieldParity, t.at("bottom_field_flag"));
        EXPECT_EQ(info.frameNumber, t.at("frame_num"));
    } else {
        EXPECT_EQ(info.fieldParity, 2);
    }
}

// Every SPS, SEI and slice header of a raw H.264 file, read by us and by trace_headers.
void compare_h264(const std::filesystem::path& file) {
    const Bytes annexb = testsupport::read_file(file);
    const std::vector<TracedHeader> traced = trace_headers(file);

    // In stream order, so each slice is read with the SPS that came before it.
    const std::vector<Bytes> units = units_of_types(annexb, false, {1, 5, 6, 7});
    const auto tracedSps = of_kind(traced, "Sequence Parameter Set");
    const auto tracedSlices = of_kind(traced, "Slice Header");
    // Per SEI unit: whether one of its messages (the blocks up to the next unit) is a recovery point.
    std::vector<bool> tracedRecovery;
    // SEI message blocks follow their unit's header in the trace, so a recovery point marks the
    // last SEI seen.
    for (const TracedHeader& h : traced) {
        if (h.kind == "Supplemental Enhancement Information") tracedRecovery.push_back(false);
        else if (h.kind == "Recovery Point" && !tracedRecovery.empty()) tracedRecovery.back() = true;
    }
    // One traced header per unit lets the three sequences be walked in step; any mismatch would
    // misalign every later comparison.
    ASSERT_EQ(units.size(), tracedSps.size() + tracedSlices.size() + tracedRecovery.size());
    ASSERT_FALSE(tracedSps.empty());
    // Default-constructed until the first SPS arrives; each slice uses the latest SPS before it.
    es::H264SpsInfo current;
    size_t spsIndex = 0, sliceIndex = 0, seiIndex = 0;
    for (const Bytes& unit : units) {
        if ((unit[0] & 0x1F) == 6) {
            EXPECT_EQ(es::has_recovery_point_sei(unit), tracedRecovery[seiIndex]) << "sei " << seiIndex;
            ++seiIndex;
            continue;
        }
        if ((unit[0] & 0x1F) != 7) {
            SCOPED_TRACE("slice " + std::to_string(sliceIndex));
            compare_h264_slice(*tracedSlices[sliceIndex++], unit, current);
            continue;
        }
        const TracedHeader& t = *tracedSps[spsIndex++];
        SCOPED_TRACE("sps " + std::to_string(spsIndex - 1));
        ASSERT_TRUE(t.values.count("pic_width_in_mbs_minus1"));
        const es::H264SpsInfo info = es::parse_h264_sps(unit);
        ASSERT_TRUE(info.ok());
        // Absent chroma_format_idc means 4:2:0, since only some profiles write it.
        const int64_t chroma = t.at("chroma_format_idc", 1);
        const int64_t frameMbsOnly = t.at("frame_mbs_only_flag");
        // Crop units are 2 across for 4:2:0 and 4:2:2, 2 down for 4:2:0 only, doubled for field
        // coding; e.g. 4:2:0 fields of 15 map units with bottom crop 2: 15 * 16 * 2 - 4 * 2 = 472.
        const int64_t unitX = chroma == 1 || chroma == 2 ? 2 : 1;
        const int64_t unitY = (chroma == 1 ? 2 : 1) * (2 - frameMbsOnly);
        const int64_t width = (t.at("pic_width_in_mbs_minus1") + 1) * 16 -
                              unitX * (t.at("frame_crop_left_offset") + t.at("frame_crop_right_offset"));
        const int64_t height = (t.at("pic_height_in_map_units_minus1") + 1) * 16 * (2 - frameMbsOnly) -
                               unitY * (t.at("frame_crop_top_offset") + t.at("frame_crop_bottom_offset"));
        EXPECT_EQ(info.width, width);
        EXPECT_EQ(info.height, height);
        EXPECT_EQ(info.log2MaxFrameNum, t.at("log2_max_frame_num_minus4") + 4);
        EXPECT_EQ(info.interlaced, frameMbsOnly ? 0 : 1);
        EXPECT_EQ(info.mbaff, t.at("mb_adaptive_frame_field_flag"));
        EXPECT_EQ(info.separateColourPlane, t.at("separate_colour_plane_flag"));
        const es::AspectRatio sar = traced_sar(t);
        EXPECT_EQ(info.sarWidth, sar.width);
        EXPECT_EQ(info.sarHeight, sar.height);
        // Two ticks a frame; rates outside 10..120 fps are not believed.
        uint32_t rate = 0;
        if (t.at("vui_parameters_present_flag") && t.at("timing_info_present_flag") && t.at("num_units_in_tick")) {
            // E.g. 60000 * 500 / 1001 = 29970, 29.97 fps in thousandths.
            const int64_t r = t.at("time_scale") * 500 / t.at("num_units_in_tick");
            if (r >= 10000 && r <= 120000) rate = uint32_t(r);
        }
        EXPECT_EQ(info.frameRate, rate);
        // Kept for the slices that follow this SPS.
        current = info;
    }
}

// The variants cover 4:2:0, 4:2:2, 4:4:4 and gray, odd sizes that need cropping, MBAFF in both
// field orders, custom SAR, scaling lists and a range of frame rates.
TEST(TraceHeadersOracle, H264SpsAndSlices) {
    if (!testsupport::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    const auto dir = testsupport::work_dir("es_trace_headers_h264");
    const std::vector<Variant> variants = {
        {"high_cqm.h264", "-profile:v high -x264-params cqm=jvt -r 30000/1001"},
        {"high444_cqm.h264", "-pix_fmt yuv444p -x264-params cqm=jvt -r 60000/1001", "testsrc2=size=319x239:rate=25"},
        {"high422.h264", "-pix_fmt yuv422p -r 24000/1001", "testsrc2=size=318x238:rate=25"},
        {"gray.h264", "-pix_fmt gray -r 25"},
        {"baseline.h264", "-profile:v baseline -vf setsar=64/45 -r 50"},
        {"mbaff.h264", "-flags +ilme+ildct -x264-params tff=1:bframes=2 -r 25"},
        {"mbaff_bff.h264", "-flags +ilme+ildct -x264-params bff=1 -vf setsar=16/11 -r 30000/1001",
         "testsrc2=size=720x480:rate=25"},
        {"fake_interlaced.h264", "-x264-params fake-interlaced=1:frame-packing=3 -r 25"},
        {"sar_crop.h264", "-vf scale=1918x1078,setsar=4/3 -x264-params frameref=1:keyint=2 -r 24"},
        {"frame_num.h264", "-x264-params keyint=40:bframes=0:ref=1 -r 100", "testsrc2=size=160x120:rate=100"},
        {"sar_custom.h264", "-vf setsar=37/29 -x264-params open-gop=1:bframes=3:keyint=4 -r 15"},
        {"intra_refresh.h264", "-x264-params intra-refresh=1:keyint=3 -r 25"},
    };
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.name);
        const auto file = videofixtures::make_video(dir, v.name, kX264 + v.args, 0.4, v.source);
        ASSERT_FALSE(file.empty());
        compare_h264(file);
    }
}


// SPS units x264 never writes: scaling lists in the SPS (explicit, fallback and default),
// picture order type 1, separate colour planes, field coding with odd crops, custom SAR and timing.
struct CraftedSps {
    // Defaults give a 4:2:0 profile 100 SPS of 20 x 15 macroblocks, poc type 0, with no crop and
    // no VUI.
    uint32_t profile = 100;
    uint32_t chroma = 1;
    bool separatePlanes = false;
    std::vector<int> lists;  // per list: -1 absent, 0 the default matrix, n a run of n deltas
    uint32_t pocType = 0;
    std::vector<int32_t> pocCycle;
    uint32_t log2FrameNumMinus4 = 0;
    uint32_t widthMbs = 20, heightUnits = 15;
    bool frameMbsOnly = true, mbaff = false;
    std::vector<uint32_t> crop;  // left, right, top, bottom; empty for none
    uint32_t aspectIdc = 0;      // 0: no aspect ratio
    uint32_t sarW = 0, sarH = 0;
    uint32_t tick = 0, scale = 0;  // tick 0: no timing
};

// Writes the SPS in stream order under sps id id so several crafted units can share a stream;
// chroma, bit depths and scaling lists appear only for profiles 100 and 244, and
// separate_colour_plane_flag only for chroma 3.
Bytes crafted_sps(const CraftedSps& c, uint32_t id) {
    testsupport::BitWriter w;
    w.put(c.profile, 8).put(0, 8).put(40, 8).ue(id);
    if (c.profile == 100 || c.profile == 244) {
        w.ue(c.chroma);
        if (c.chroma == 3) w.put(c.separatePlanes, 1);
        // Bit depths 0 and lossless flag 0, then the matrix flag; one present flag per entry of
        // lists follows, 8 or 12 in the tests.
        w.ue(0).ue(0).put(0, 1).put(!c.lists.empty(), 1);
        for (size_t i = 0; i < c.lists.size(); ++i) {
            w.put(c.lists[i] >= 0, 1);
            if (c.lists[i] < 0) continue;
            if (c.lists[i] == 0) {
                w.se(-8);  // next scale 0 at once: the default matrix
                continue;
            }
            // n deltas, then one back to zero: the rest repeat the last scale.
            const int size = i < 6 ? 16 : 64;
            int32_t last = 8;
            for (int j = 0; j < std::min(c.lists[i], size); ++j) {
                const int32_t delta = j % 3 == 0 ? 5 : -2;
                w.se(delta);
                last += delta;
            }
            if (c.lists[i] < size) w.se(-last);
        }
    }
    w.ue(c.log2FrameNumMinus4).ue(c.pocType);
    if (c.pocType == 0) w.ue(2);
    // Type 1 writes delta_pic_order_always_zero_flag 0, the non-reference and top-to-bottom
    // offsets, then the cycle; type 2 writes nothing.
    if (c.pocType == 1) {
        w.put(0, 1).se(-1).se(2).ue(uint32_t(c.pocCycle.size()));
        for (const int32_t offset : c.pocCycle) w.se(offset);
    }
    // max_num_ref_frames 2 and gaps flag 0 before the dimensions.
    w.ue(2).put(0, 1).ue(c.widthMbs - 1).ue(c.heightUnits - 1).put(c.frameMbsOnly, 1);
    if (!c.frameMbsOnly) w.put(c.mbaff, 1);
    w.put(1, 1).put(!c.crop.empty(), 1);
    for (const uint32_t v : c.crop) w.ue(v);
    // VUI is present only when it has an aspect ratio or timing to carry.
    const bool vui = c.aspectIdc || c.tick;
    w.put(vui, 1);
    if (vui) {
        w.put(c.aspectIdc != 0, 1);
        if (c.aspectIdc) w.put(c.aspectIdc, 8);
        if (c.aspectIdc == 255) w.put(c.sarW, 16).put(c.sarH, 16);
        // Overscan, video signal type with colour description, and chroma location are all
        // present, so a reader must step over them to reach timing.
        w.put(1, 1).put(1, 1).put(1, 1).put(5, 3).put(0, 1).put(1, 1).put(1, 8).put(1, 8).put(1, 8);
        w.put(1, 1).ue(1).ue(1);
        w.put(c.tick != 0, 1);
        if (c.tick) w.put(c.tick, 32).put(c.scale, 32).put(1, 1);
        // NAL HRD, VCL HRD, pic_struct and bitstream restriction flags, all 0.
        w.put(0, 4);
    }
    w.trailing();
    return w.nal({0x67});
}

// Field pictures, which x264 never codes: an SPS and PPS of their own (id 8), then slices
// of both parities with a 6-bit frame number.
std::vector<Bytes> field_pictures() {
    CraftedSps fields;
    // frame_mbs_only 0 without MBAFF, 6-bit frame numbers, and a bottom crop of 2 that removes 8
    // rows under field coding.
    fields.profile = 77, fields.frameMbsOnly = false, fields.log2FrameNumMinus4 = 2, fields.crop = {0, 0, 0, 2};
    std::vector<Bytes> units{crafted_sps(fields, 8)};
    testsupport::BitWriter pps;
    // PPS id and SPS id both 8, CAVLC, one slice group, no weighted prediction, zero QP offsets,
    // then three 0 flags.
    pps.ue(8).ue(8).put(0, 1).put(0, 1).ue(0).ue(0).ue(0).put(0, 1).put(0, 2).se(0).se(0).se(0);
    pps.put(0, 1).put(0, 1).put(0, 1).trailing();
    units.push_back(pps.nal({0x68}));
    struct Slice {
        bool idr;
        uint32_t type, frameNum, bottom;
    };
    // Frame numbers reach 63, the largest 6-bit value.
    const Slice slices[] = {{true, 7, 0, 0}, {false, 5, 0, 1}, {false, 0, 1, 1}, {false, 5, 1, 0},
                            {false, 7, 2, 1}, {false, 2, 2, 0}, {false, 5, 63, 0}, {false, 0, 63, 1}};
    for (const Slice& c : slices) {
        testsupport::BitWriter w;
        // first_mb 0, slice_type, PPS id 8, frame_num, field_pic_flag 1, bottom_field_flag.
        w.ue(0).ue(c.type).ue(8).put(c.frameNum, 6).put(1, 1).put(c.bottom, 1);
        if (c.idr) w.ue(0);
        // pic_order_cnt_lsb is 6 bits because the SPS writes log2_max_pic_order_cnt_lsb_minus4 as
        // 2.
        w.put(2 * c.frameNum + c.bottom, 6);
        if (c.type % 5 == 0) w.put(0, 1).put(0, 1);  // no ref index override, no list modification
        w.put(0, 1);                                  // marking: no_output_of_prior_pics / adaptive
        if (c.idr) w.put(0, 1);                       // long_term_reference_flag
        w.se(0).put(0xA5A5, 16).trailing();           // slice_qp_delta, then some slice data
        // Both header bytes carry a nonzero nal_ref_idc, which is why the reference marking bits
        // are written.
        units.push_back(w.nal({uint8_t(c.idr ? 0x65 : 0x41)}));
    }
    return units;
}

TEST(TraceHeadersOracle, CraftedH264Units) {
    if (!testsupport::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    const auto dir = testsupport::work_dir("es_trace_headers_crafted");
    std::vector<CraftedSps> table(7);
    // Four-by-four lists come first, so 16 fills a 4x4 list and 64 an 8x8 list, needing no closing
    // delta; 4:4:4 in table[1] has 12 lists.
    table[0].lists = {3, -1, 0, 16, -1, -1, 64, 10};
    table[0].aspectIdc = 255, table[0].sarW = 37, table[0].sarH = 29, table[0].tick = 1001, table[0].scale = 60000;
    table[1].profile = 244, table[1].chroma = 3;
    table[1].lists = {-1, 16, -1, 0, 5, -1, 64, 0, -1, 7, 64, -1};
    table[1].crop = {1, 2, 3, 4}, table[1].aspectIdc = 14;
    // log2_max_frame_num_minus4 of 12 is the largest allowed, giving 16-bit frame numbers.
    table[2].profile = 244, table[2].chroma = 3, table[2].separatePlanes = true, table[2].log2FrameNumMinus4 = 12;
    table[3].pocType = 1, table[3].pocCycle = {1, -2, 3, 40}, table[3].frameMbsOnly = false, table[3].mbaff = false;
    // A tick of 1 at scale 50 gives 25000.
    table[3].crop = {0, 3, 1, 2}, table[3].tick = 1, table[3].scale = 50;
    table[4].pocType = 2, table[4].frameMbsOnly = false, table[4].mbaff = true, table[4].chroma = 2;
    // 1000 * 500 = 500000 lies past 120000, so the expected rate is 0.
    table[4].crop = {1, 1, 1, 1}, table[4].aspectIdc = 16, table[4].tick = 1, table[4].scale = 1000;  // 500 fps
    table[5].profile = 66, table[5].widthMbs = 120, table[5].heightUnits = 68, table[5].crop = {0, 0, 0, 4};
    // 48000 * 500 / 1001 = 23976; idc 200 has no table entry, so SAR is 0:0.
    table[5].aspectIdc = 200, table[5].tick = 1001, table[5].scale = 48000;
    // Monochrome crop units are 1 x 1; a SAR of 0:1 reads as unknown.
    table[6].chroma = 0, table[6].log2FrameNumMinus4 = 5, table[6].crop = {2, 0, 0, 1}, table[6].aspectIdc = 255;
    table[6].sarW = 0, table[6].sarH = 1;

    // Our units go first, under their own ids, ahead of an ordinary encoded stream that makes
    // the file probe as H.264; the comparison then covers both.
    const auto encoded = videofixtures::make_video(dir, "tail.h264", std::string(kX264) + "-r 25", 0.2);
    ASSERT_FALSE(encoded.empty());
    std::string file;
    for (size_t i = 0; i < table.size(); ++i) {
        const Bytes unit = crafted_sps(table[i], uint32_t(i + 1));
        // The explicit length keeps the embedded zero bytes.
        file.append("\0\0\0\1", 4);
        file.append(unit.begin(), unit.end());
    }
    const Bytes tail = testsupport::read_file(encoded);
    file.append(tail.begin(), tail.end());
    // Appended after the encoded stream, so their slices are read with the id 8 SPS just before
    // them.
    for (const Bytes& unit : field_pictures()) {
        file.append("\0\0\0\1", 4);
        file.append(unit.begin(), unit.end());
    }
    const auto path = dir / "crafted.h264";
    testsupport::write_file(path, file);
    compare_h264(path);
}

TEST(TraceHeadersOracle, H265SpsAndSliceSegments) {
    if (!testsupport::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    const auto dir = testsupport::work_dir("es_trace_headers_h265");
    // repeat-headers with keyint 4 puts an SPS before each key frame, so every file holds several.
    const std::string x265 = "-c:v libx265 -bitexact -f hevc -x265-params log-level=none:repeat-headers=1:keyint=4";
    const std::vector<Variant> variants = {
        {"plain.h265", x265 + " -r 25"},
        {"scaling.h265", x265 + ":scaling-list=default -vf setsar=12/11 -r 30000/1001"},
        {"sublayers.h265", x265 + ":b-pyramid=1:bframes=4:temporal-layers=1 -vf setsar=40/33 -r 50"},
        {"main10_crop.h265", x265 + ":min-keyint=2 -pix_fmt yuv420p10le -vf setsar=37/29 -r 24",
         "testsrc2=size=318x238:rate=25"},
        {"rext444.h265", x265 + " -pix_fmt yuv444p -r 60000/1001", "testsrc2=size=319x239:rate=25"},
    };
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.name);
        const auto file = videofixtures::make_video(dir, v.name, v.args, 0.4, v.source);
        ASSERT_FALSE(file.empty());
        const Bytes annexb = testsupport::read_file(file);
        const std::vector<TracedHeader> traced = trace_headers(file);

        const std::vector<Bytes> spsUnits = units_of_types(annexb, true, {33});
        const auto tracedSps = of_kind(traced, "Sequence Parameter Set");
        ASSERT_EQ(spsUnits.size(), tracedSps.size());
        ASSERT_GT(spsUnits.size(), 1u);  // repeated headers
        for (size_t i = 0; i < spsUnits.size(); ++i) {
            const TracedHeader& t = *tracedSps[i];
            ASSERT_GT(spsUnits[i].size(), 2u);
            const Bytes rbsp = bits::unescape_nal(std::span(spsUnits[i]).subspan(2));
            // Trace positions count the two header bytes.
            auto vui = es::parse_hevc_sps(rbsp);
            // The parser returns a reader exactly when trace reports VUI present.
            ASSERT_EQ(vui.has_value(), t.at("vui_parameters_present_flag") == 1);
            if (vui) {
                // The reader must sit one bit past vui_parameters_present_flag, in RBSP bits.
                EXPECT_EQ(vui->position + 16, t.positions.at("vui_parameters_present_flag") + 1);
                const auto sar = es::vui_aspect_ratio(*vui);
                ASSERT_TRUE(sar);
                EXPECT_EQ(sar->width, traced_sar(t).width);
                EXPECT_EQ(sar->height, traced_sar(t).height);
            }
            // Starts at bit_depth_luma_minus8, converted to RBSP bits by removing the 16 header
            // bits.
            bits::BitReader tail(rbsp, t.positions.at("bit_depth_luma_minus8") - 16);
            const auto tailInfo = es::hevc_sps_tail(tail, uint32_t(t.at("sps_max_sub_layers_minus1")), 0, 0, 0, 0, 0);
            ASSERT_TRUE(tailInfo);
            EXPECT_EQ(tailInfo->lumaBitDepth, t.at("bit_depth_luma_minus8") + 8);
            // hevc_sps_tail must stop exactly where log2_min_luma_coding_block_size_minus3 begins.
            EXPECT_EQ(tail.position + 16, t.positions.at("log2_min_luma_coding_block_size_minus3"));
        }

        // Our splitter finds the same slice segments, in the same order, with the same first-segment flag.
        std::vector<unsigned> sliceTypes;
        // H.265 unit types 0 to 31 are slice segments.
        for (unsigned type = 0; type < 32; ++type) sliceTypes.push_back(type);
        const std::vector<Bytes> slices = units_of_types(annexb, true, sliceTypes);
        const auto tracedSlices = of_kind(traced, "Slice Segment Header");
        ASSERT_EQ(slices.size(), tracedSlices.size());
        for (size_t i = 0; i < slices.size(); ++i) {
            ASSERT_GT(slices[i].size(), 2u);
            EXPECT_EQ((slices[i][0] >> 1) & 0x3F, tracedSlices[i]->at("nal_unit_type"));
            // first_slice_segment_in_pic_flag is the top bit of the first byte after the two-byte
            // header.
            EXPECT_EQ(slices[i][2] >> 7, tracedSlices[i]->at("first_slice_segment_in_pic_flag"));
        }
    }
}

}  // namespace
