/*
 * Tests the video parameter-set cache: its file format, the in-memory table keyed by a hash of the
 * source key, preloading a remembered group into an AccessUnitBuilder before the stream's own
 * parameter sets arrive, saving merged with a file on disk, and how commit_group describes an
 * H.265 SPS. H.264 and H.265 parameter sets are built bit by bit with BitWriter and wrapped into
 * Annex B streams for push_annexb, which is what stores a group under the builder's sourceKey. The
 * cache sits behind free functions, so each cache test begins with reset_cache.
 */
#include <gtest/gtest.h>

#include "bit_writer.h"
#include "demux/params.h"
#include "demux/video.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testsupport::BitWriter;

// Baseline SPS (profile 66): width is 16 × widthMbs, so 20 gives 320; ue 14 gives 15 macroblock
// rows, 240 lines with frame_mbs_only set; no cropping and no VUI.
Bytes h264_sps(uint32_t widthMbs = 20) {
    BitWriter w;
    // After the level: SPS id 0, frame-number size 0, picture order count type 0 with lsb size 2,
    // one reference frame and no gaps.
    w.put(66, 8).put(0, 8).put(30, 8).ue(0).ue(0).ue(0).ue(2).ue(1).put(0, 1).ue(widthMbs - 1).ue(14);
    w.put(1, 1).put(1, 1).put(0, 1).put(0, 1).trailing();
    return w.nal({0x67});
}

Bytes h264_pps(uint32_t id = 0) {
    BitWriter w;
    // PPS id, then SPS id 0.
    w.ue(id).ue(0).put(0x5A, 8).trailing();
    return w.nal({0x68});
}

// NAL header 0x65 is an IDR slice.
Bytes h264_idr() { return Bytes{0x65, 0x88, 0x84, 0x00, 0x33}; }

Bytes annexb(std::initializer_list<Bytes> units) {
    // Each unit gets the three-byte start code 00 00 01.
    Bytes out;
    for (const Bytes& u : units) {
        out.insert(out.end(), {0, 0, 1});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

// Views the key's characters as bytes without copying; the string must outlive the span.
std::span<const uint8_t> key_bytes(const std::string& key) {
    return {reinterpret_cast<const uint8_t*>(key.data()), key.size()};
}

// An H.265 SPS up to its VUI with the given size and source flags.
Bytes h265_sps(uint32_t width, uint32_t height, bool progressive, bool interlaced, uint32_t sarIdc = 0) {
    BitWriter w;
    // VPS id 0, no sub-layers, temporal id nesting set.
    w.put(0, 4).put(0, 3).put(1, 1);
    // Profile, tier and level: the progressive and interlaced arguments become the source flags
    // here.
    w.put(0x01, 8).put(0x60000000, 32).put(progressive, 1).put(interlaced, 1).put(0, 46).put(93, 8);
    // SPS id 0, 4:2:0 chroma, then width and height in luma samples.
    w.ue(0).ue(1).ue(width).ue(height).put(0, 1).ue(0).ue(0).ue(4).put(1, 1).ue(4).ue(0).ue(0);
    w.ue(0).ue(1).ue(0).ue(1).ue(1).ue(1);                   // block sizes and depths
    w.put(0, 1).put(0, 1).put(1, 1).put(0, 1);               // no scaling list, amp off, sao on, no pcm
    w.ue(1).ue(1).ue(0).ue(0).put(1, 1);                     // one short-term set: one negative picture
    w.put(0, 1).put(1, 1).put(1, 1);                         // no long-term, tmvp, strong intra smoothing
    // A VUI is written only when a sample aspect ratio is given.
    w.put(sarIdc != 0, 1);                                   // vui
    // Aspect ratio present, the 8-bit idc, then ten zero bits ending the VUI.
    if (sarIdc) w.put(1, 1).put(sarIdc, 8).put(0, 10);
    w.trailing();
    return w.nal({0x42, 0x01});
}

const Bytes kVps{0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF};
const Bytes kH265Pps{0x44, 0x01, 0xC1, 0x72, 0xB4};

TEST(ParamsFile, RejectsAnythingButAWholeValidFile) {
    // Hash, codec 0 and two units of 20 and 4 bytes.
    const params::CacheEntry entry{0x1122334455667788ull, 0, {Bytes(20, 0x67), Bytes(4, 0x68)}};
    const Bytes good = params::serialise(std::span(&entry, 1));
    // 45 = 7-byte header + 8 hash + 1 codec + 1 count + two 2-byte lengths + 24 unit bytes.
    EXPECT_EQ(good.size(), 45u);
    const auto parsed = params::parse_file(good);
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->size(), 1u);
    EXPECT_EQ((*parsed)[0].keyHash, entry.keyHash);
    EXPECT_EQ((*parsed)[0].units, entry.units);

    auto mutate = [&](auto change) {
        Bytes copy = good;
        change(copy);
        return params::parse_file(copy).has_value();
    };
    // The version character '1' becomes '2'.
    EXPECT_FALSE(mutate([](Bytes& b) { b[4] = '2'; }));
    EXPECT_FALSE(mutate([](Bytes& b) { b[5] = 1, b[6] = 1; }));  // 257
    // One byte too many or too few rejects the whole file.
    EXPECT_FALSE(mutate([](Bytes& b) { b.push_back(0); }));
    EXPECT_FALSE(mutate([](Bytes& b) { b.pop_back(); }));
    // The test pokes byte 15 as the codec, 16 as the unit count (0 and 9 both rejected) and 17 to
    // 18 as the first unit's length (0 rejected).
    EXPECT_FALSE(mutate([](Bytes& b) { b[7 + 8] = 2; }));
    EXPECT_FALSE(mutate([](Bytes& b) { b[7 + 9] = 0; }));
    EXPECT_FALSE(mutate([](Bytes& b) { b[7 + 9] = 9; }));
    EXPECT_FALSE(mutate([](Bytes& b) { b[7 + 10] = 0, b[7 + 11] = 0; }));
    EXPECT_FALSE(mutate([](Bytes& b) { b[0] = 'X'; }));
    // A header with no entries is a valid, empty file.
    EXPECT_TRUE(params::parse_file(Bytes{'O', 'B', 'P', 'S', '1', 0, 0}));
}

TEST(ParamsCache, PreloadGivesTheRememberedGroupBeforeTheStream) {
    params::reset_cache();
    const std::string key = "http://example.invalid/one.ts";
    {
        video::AccessUnitBuilder builder;
        FrameQueue queue;
        params::preload(builder, key_bytes(key), CodecKind::H264);
        // With an empty cache preload has nothing to stage.
        EXPECT_FALSE(builder.pending);
        video::push_annexb(builder, CodecKind::H264, 0, 0, annexb({h264_sps(), h264_pps(), h264_idr()}), queue);
        // SPS, PPS and IDR give one access unit, and the SPS and PPS are remembered under the key.
        ASSERT_EQ(queue.size(), 1u);
    }
    const auto table = params::snapshot();
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table[0].keyHash, params::key_hash(key_bytes(key)));
    // In the table codec 0 is H.264 and 1 is H.265.
    EXPECT_EQ(table[0].codec, 0);
    EXPECT_EQ(table[0].units.size(), 2u);

    video::AccessUnitBuilder again;
    FrameQueue queue;
    params::preload(again, key_bytes(key), CodecKind::H264);
    ASSERT_TRUE(again.pending);
    // The remembered group is staged already decoded: id 1 and width 320 from the 20-macroblock
    // SPS.
    EXPECT_EQ(again.pending->id, 1u);
    EXPECT_EQ(again.pending->width, 320u);
    ASSERT_TRUE(again.spsContext);
    // With only an IDR in the stream, the preloaded group supplies the parameter sets and the
    // frame reports format version 1.
    video::push_annexb(again, CodecKind::H264, 0, 0, annexb({h264_idr()}), queue);
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue[0].format_version, 1u);

    video::AccessUnitBuilder otherCodec;
    params::preload(otherCodec, key_bytes(key), CodecKind::H265);
    // An entry for another codec is not used, but the builder still takes the key so later groups
    // are stored under it.
    EXPECT_FALSE(otherCodec.pending);
    EXPECT_TRUE(otherCodec.sourceKey);

    // Remembering an H.265 group under the same key replaces the H.264 entry.
    FrameQueue q265;
    video::push_annexb(otherCodec, CodecKind::H265, 0, 0,
                       annexb({kVps, h265_sps(320, 240, true, false), kH265Pps, Bytes{0x26, 0x01, 0xAF}}), q265);
    const auto after = params::snapshot();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].codec, 1);
    EXPECT_EQ(after[0].units.size(), 3u);
}

TEST(ParamsCache, LeastRecentlyUsedEntryLeavesFirst) {
    params::reset_cache();
    // Each call stores an SPS and PPS group under its own key through a fresh builder.
    auto remember = [](const std::string& key, uint32_t widthMbs) {
        video::AccessUnitBuilder builder;
        builder.sourceKey = Bytes(key.begin(), key.end());
        FrameQueue queue;
        video::push_annexb(builder, CodecKind::H264, 0, 0, annexb({h264_sps(widthMbs), h264_pps()}), queue);
    };
    // Fills the table to 256 entries, source-0 the oldest.
    for (int i = 0; i < 256; ++i) remember("source-" + std::to_string(i), 20);
    video::AccessUnitBuilder touch;
    // Preload counts as a use and moves source-0 to the end.
    params::preload(touch, key_bytes("source-0"), CodecKind::H264);
    ASSERT_TRUE(touch.pending);
    // The 257th key evicts the least recently used, now source-1, leaving source-2 in front.
    remember("source-256", 20);
    auto table = params::snapshot();
    ASSERT_EQ(table.size(), 256u);
    EXPECT_EQ(table.front().keyHash, params::key_hash(key_bytes("source-2")));
    EXPECT_EQ(table.back().keyHash, params::key_hash(key_bytes("source-256")));
    // The same group again only moves its entry to the end.
    remember("source-3", 20);
    table = params::snapshot();
    EXPECT_EQ(table.back().keyHash, params::key_hash(key_bytes("source-3")));
    EXPECT_EQ(table.size(), 256u);
}

TEST(ParamsCache, SavesAndMergesTheFileUnderMemory) {
    params::reset_cache();
    const auto dir = testsupport::work_dir("params_cache_file");
    std::filesystem::remove(dir / "video-params.bin");
    const params::CacheEntry fromFile[] = {
        {params::key_hash(key_bytes("shared")), 0, {Bytes{0x67, 1}, Bytes{0x68, 1}}},
        {params::key_hash(key_bytes("file-only")), 0, {Bytes{0x67, 2}, Bytes{0x68, 0xCE}}},
    };
    const Bytes file = params::serialise(fromFile);
    // The file exists before the directory is set, so its entries come in only through
    // set_directory.
    testsupport::write_file(dir / "video-params.bin", std::string(file.begin(), file.end()));

    video::AccessUnitBuilder builder;
    builder.sourceKey = Bytes{'s', 'h', 'a', 'r', 'e', 'd'};
    FrameQueue queue;
    video::push_annexb(builder, CodecKind::H264, 0, 0, annexb({h264_sps(), h264_pps()}), queue);
    // Before the directory is set only the in-memory shared entry exists.
    ASSERT_EQ(params::snapshot().size(), 1u);

    ASSERT_TRUE(params::set_directory(dir.string()));
    // Once a directory is set, another is refused.
    EXPECT_FALSE(params::set_directory("/elsewhere"));
    video::AccessUnitBuilder reader;
    params::preload(reader, key_bytes("file-only"), CodecKind::H264);
    EXPECT_TRUE(reader.pending);  // the file's entry, taken although it does not describe
    auto table = params::snapshot();
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[0].keyHash, params::key_hash(key_bytes("shared")));
    // For the shared key the in-memory SPS is kept over the file's two-byte unit.
    EXPECT_EQ(table[0].units[0], h264_sps());  // memory won over the file
    EXPECT_EQ(table[1].keyHash, params::key_hash(key_bytes("file-only")));

    EXPECT_TRUE(params::save_now());
    const auto written = params::parse_file(testsupport::read_file(dir / "video-params.bin"));
    ASSERT_TRUE(written);
    ASSERT_EQ(written->size(), 2u);
    EXPECT_EQ((*written)[1].keyHash, params::key_hash(key_bytes("file-only")));
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos) << entry.path();
}

TEST(ParamsCommit, DescribesH265FromItsSps) {
    struct Case {
        uint32_t width, height;
        bool progressive, interlaced;
        uint32_t sarIdc;
        uint32_t wantWidth, wantHeight, sarW, sarH;
        uint8_t interlace;
        int32_t fieldMode;
    };
    // SAR idc 14 gives 4:3; an interlaced-only source gives interlace 1 and field mode 1; width
    // 16385 leaves size 0, interlace 2, field mode -1 and a zero fingerprint; both source flags
    // set keep the size but give interlace 2 and -1.
    const Case cases[] = {
        {320, 240, true, false, 14, 320, 240, 4, 3, 0, 0},
        {1920, 1080, false, true, 0, 1920, 1080, 0, 0, 1, 1},
        {16385, 240, true, false, 0, 0, 0, 0, 0, 2, -1},
        {720, 576, true, true, 0, 720, 576, 0, 0, 2, -1},
    };
    for (const Case& c : cases) {
        video::AccessUnitBuilder builder;
        builder.vpsSlot = kVps;
        builder.spsSlot = h265_sps(c.width, c.height, c.progressive, c.interlaced, c.sarIdc);
        builder.ppsList.push_back({0, kH265Pps});
        // VPS, SPS and one PPS make a complete H.265 group.
        ASSERT_TRUE(params::commit_group(builder, CodecKind::H265));
        const video::ParamSetGroup& g = *builder.pending;
        EXPECT_EQ(g.width, c.wantWidth) << c.width;
        EXPECT_EQ(g.height, c.wantHeight) << c.width;
        EXPECT_EQ(g.sarWidth, c.sarW) << c.width;
        EXPECT_EQ(g.sarHeight, c.sarH) << c.width;
        EXPECT_EQ(g.interlace, c.interlace) << c.width;
        EXPECT_EQ(g.fieldMode, c.fieldMode) << c.width;
        EXPECT_EQ(g.codec, 1);
        // The fingerprint is non-zero exactly in the cases whose size was accepted.
        EXPECT_EQ(g.formatFingerprint != 0, c.wantWidth != 0) << c.width;
        // No spsContext is kept for H.265.
        EXPECT_FALSE(builder.spsContext);
    }
    video::AccessUnitBuilder missing;
    missing.spsSlot = h264_sps();
    // An H.264 SPS with no PPS is no group: commit fails and nothing is staged.
    EXPECT_FALSE(params::commit_group(missing, CodecKind::H264));
    EXPECT_FALSE(missing.pending);
}

}  // namespace
