// The DVB subtitle decoder on hand-made segments: page filter, CLUTs, regions, pixel strings,
// page composition with its time-out, and rendering.
//
// A PES payload is 0x20 0x00, then segments of sync 0x0F, type, page id(2), length(2), data:
//   page composition 0x10: time-out(1) version/state(1), then per region: id(1) 0(1) x(2) y(2)
//   region composition 0x11: id(1) version/fill flag(1) width(2) height(2) compatibility/depth(1)
//                            CLUT id(1) 8-bit code(1) 4-bit/2-bit codes(1), then object references
//   CLUT definition 0x12: id(1) version(1), then index(1) flags(1) Y Cr Cb T (full range)
//   object data 0x13: id(2) version/coding/non-modifying(1) top length(2) bottom length(2) fields
//   display definition 0x14: version/window flag(1) width - 1(2) height - 1(2) [window(8)]
//   end of display set 0x80.
#include <gtest/gtest.h>

#include "bit_writer.h"
#include "demux/dvbsub.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Colour = std::array<uint8_t, 4>;

constexpr uint16_t kPage = 1;
constexpr uint16_t kAncillary = 2;

void put16(Bytes& out, uint32_t v) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

Bytes segment(uint8_t type, const Bytes& data, uint16_t page = kPage) {
    Bytes out{0x0F, type};
    put16(out, page);
    put16(out, uint32_t(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

Bytes payload(std::initializer_list<Bytes> segments) {
    Bytes out{0x20, 0x00};
    for (const Bytes& s : segments) out.insert(out.end(), s.begin(), s.end());
    out.push_back(0xFF);
    return out;
}

struct PageEntry {
    uint8_t region;
    uint32_t x, y;
};

Bytes page(const std::vector<PageEntry>& regions, uint8_t timeout = 0, uint8_t state = 0) {
    Bytes d{timeout, uint8_t(state << 2)};
    for (const PageEntry& r : regions) {
        d.push_back(r.region);
        d.push_back(0);
        put16(d, r.x);
        put16(d, r.y);
    }
    return segment(0x10, d);
}

struct Region {
    uint8_t id = 1;
    uint32_t width = 8, height = 4;
    uint8_t depth = 4;  // bits per pixel
    uint8_t clut = 0;
    uint8_t fill = 0;
    bool fillFlag = true;
    std::vector<std::pair<uint32_t, uint32_t>> objects = {{0, 0}};  // object 0x10 + index at (x, y)
};

Bytes region(const Region& r, uint16_t pageId = kPage) {
    Bytes d{r.id, uint8_t(r.fillFlag ? 0x08 : 0x00)};
    put16(d, r.width);
    put16(d, r.height);
    const uint8_t depthField = r.depth == 2 ? 1 : r.depth == 4 ? 2 : 3;
    d.push_back(uint8_t(depthField << 2));
    d.push_back(r.clut);
    d.push_back(r.depth == 8 ? r.fill : 0);
    d.push_back(r.depth == 4 ? uint8_t(r.fill << 4) : r.depth == 2 ? uint8_t(r.fill << 2) : 0);
    for (size_t i = 0; i < r.objects.size(); ++i) {
        put16(d, uint32_t(0x10 + i));
        put16(d, r.objects[i].first & 0x0FFF);
        put16(d, r.objects[i].second & 0x0FFF);
    }
    return segment(0x11, d, pageId);
}

struct ClutEntry {
    uint8_t index, flags, y, cr, cb, t;
};

Bytes clut(uint8_t id, const std::vector<ClutEntry>& entries, uint16_t pageId = kPage) {
    Bytes d{id, 0};
    for (const ClutEntry& e : entries) d.insert(d.end(), {e.index, uint8_t(e.flags | 0x01), e.y, e.cr, e.cb, e.t});
    return segment(0x12, d, pageId);
}

Bytes object(uint16_t id, const Bytes& top, const Bytes& bottom, bool nonModifying = false,
             uint16_t pageId = kPage) {
    Bytes d;
    put16(d, id);
    d.push_back(nonModifying ? 0x02 : 0x00);
    put16(d, uint32_t(top.size()));
    put16(d, uint32_t(bottom.size()));
    d.insert(d.end(), top.begin(), top.end());
    d.insert(d.end(), bottom.begin(), bottom.end());
    return segment(0x13, d, pageId);
}

Bytes display(uint32_t width, uint32_t height) {
    Bytes d{0x00};
    put16(d, width - 1);
    put16(d, height - 1);
    return segment(0x14, d);
}

Bytes end_set() { return segment(0x80, {}); }

// A 4-bit pixel-code string per line (runs of (count, code)), lines ended by 0xF0.
Bytes four_bit_lines(const std::vector<std::vector<std::pair<uint32_t, uint8_t>>>& lines) {
    Bytes out;
    for (const auto& runs : lines) {
        testsupport::BitWriter w;
        for (auto [count, code] : runs) {
            while (count >= 25) {
                const uint32_t n = std::min<uint32_t>(count, 280);
                w.put(0, 4).put(0b1111, 4).put(n - 25, 8).put(code, 4);
                count -= n;
            }
            for (; count > 0; --count) {
                if (code != 0) w.put(code, 4);
                else w.put(0, 4).put(0b1100, 4);
            }
        }
        w.put(0, 4).put(0, 4).align();  // end of string
        out.push_back(0x11);
        out.insert(out.end(), w.bytes().begin(), w.bytes().end());
        out.push_back(0xF0);
    }
    return out;
}

void decode(dvbsub::DvbDecoder& d, const Bytes& bytes, int64_t pts = 900000) {
    dvbsub::decode_payload(d, dvbsub::Bytes(bytes.data(), bytes.size()), pts);
}

Colour pixel(const dvbsub::SubtitleImage& image, uint32_t x, uint32_t y) {
    const uint8_t* p = image.pixels.data() + (size_t(y) * image.width + x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

bool is_clearing(const dvbsub::SubtitleImage& image) {
    return image.pixels.empty() && image.width == 0 && image.height == 0 && image.x == 0 && image.y == 0;
}

Colour colour_of(uint32_t packed) {
    return {uint8_t(packed), uint8_t(packed >> 8), uint8_t(packed >> 16), uint8_t(packed >> 24)};
}

// A 4-bit region 8x4 at (100, 50) with one object: two lines of code 1 (default red) per field.
Bytes red_block(uint8_t timeout = 0) {
    const Bytes field = four_bit_lines({{{8, 1}}, {{8, 1}}});
    return payload({page({{1, 100, 50}}, timeout, 1), region({}), object(0x10, field, field), end_set()});
}

TEST(DvbDefaultClut, HoldsTheStandardsColours) {
    const dvbsub::DvbClut c = dvbsub::default_clut();
    EXPECT_EQ(colour_of(c.twoBit[0]), (Colour{0, 0, 0, 0}));
    EXPECT_EQ(colour_of(c.twoBit[1]), (Colour{255, 255, 255, 255}));
    EXPECT_EQ(colour_of(c.twoBit[2]), (Colour{0, 0, 0, 255}));
    EXPECT_EQ(colour_of(c.twoBit[3]), (Colour{127, 127, 127, 255}));
    EXPECT_EQ(colour_of(c.fourBit[1]), (Colour{255, 0, 0, 255}));
    EXPECT_EQ(colour_of(c.fourBit[2]), (Colour{0, 255, 0, 255}));
    EXPECT_EQ(colour_of(c.fourBit[4]), (Colour{0, 0, 255, 255}));
    EXPECT_EQ(colour_of(c.fourBit[7]), (Colour{255, 255, 255, 255}));
    EXPECT_EQ(colour_of(c.fourBit[8]), (Colour{0, 0, 0, 255}));
    EXPECT_EQ(colour_of(c.fourBit[9]), (Colour{127, 0, 0, 255}));
    EXPECT_EQ(colour_of(c.fourBit[15]), (Colour{127, 127, 127, 255}));
    EXPECT_EQ(colour_of(c.eightBit[0]), (Colour{0, 0, 0, 0}));
    EXPECT_EQ(colour_of(c.eightBit[1]), (Colour{63, 0, 0, 63}));
    EXPECT_EQ(colour_of(c.eightBit[9]), (Colour{42, 0, 0, 127}));
    EXPECT_EQ(colour_of(c.eightBit[16]), (Colour{170, 0, 0, 255}));
    EXPECT_EQ(colour_of(c.eightBit[128]), (Colour{127, 127, 127, 255}));
    EXPECT_EQ(colour_of(c.eightBit[255]), (Colour{128, 128, 128, 255}));
}

TEST(DvbPage, ABlockRendersAtItsPlaceWithTheDefaultClut) {
    dvbsub::DvbDecoder d = dvbsub::new_decoder(kPage, kAncillary);
    decode(d, red_block());
    ASSERT_EQ(d.images.size(), 1u);
    const dvbsub::SubtitleImage& image = d.images[0];
    EXPECT_EQ(image.pts, 900000);
    EXPECT_EQ(image.x, 100u);
    EXPECT_EQ(image.y, 50u);
    EXPECT_EQ(image.width, 8u);
    EXPECT_EQ(image.height, 4u);
    EXPECT_EQ(image.displayWidth, 720u);
    EXPECT_EQ(image.displayHeight, 576u);
    for (uint32_t y = 0; y < 4; ++y)
        for (uint32_t x = 0; x < 8; ++x) EXPECT_EQ(pixel(image, x, y), (Colour{255, 0, 0, 255}));
}

TEST(DvbPage, APayloadWithAnotherStreamIdIsIgnored) {
    dvbsub::DvbDecoder d = dvbsub::new_decoder(kPage, kAncillary);
    Bytes bytes = red_block();
    bytes[1] = 0x01;
    decode(d, bytes);
    EXPECT_TRUE(d.images.empty());
    EXPECT_TRUE(d.regions.empty());
}

TEST(DvbPage, OtherPagesAreSkippedAndTheAncillaryPageLendsItsClutsAndObjects) {
    dvbsub::DvbDecoder d = dvbsub::new_decoder(kPage, kAncillary);
    const Bytes field = four_bit_lines({{{8, 1}}, {{8, 1}}});
    decode(d, payload({page({{1, 0, 0}}, 0, 1), segment(0x10, {0, 4, 1, 0, 0, 9, 0, 9}, kAncillary),
                       segment(0x10, {0, 4}, 3), region({}, 3), region({}),
                       clut(0, {{1, 0x40, 235, 128, 128, 0}}, kAncillary), object(0x10, field, field, false, kAncillary),
                       end_set()}));
    ASSERT_EQ(d.regions.size(), 1u);
    ASSERT_EQ(d.images.size(), 1u);
    EXPECT_EQ(d.images[0].x, 0u);  // the ancillary page's composition did not replace the page
    EXPECT_EQ(pixel(d.images[0], 0, 0), (Colour{255, 255, 255, 255}));
}

TEST(DvbPage, AnAcquisitionPointRendersThePendingPageThenStartsAfresh) {
    dvbsub::DvbDecoder d = dvbsub::new_decoder(kPage, kAncillary);
    const Bytes field = four_bit_lines({{{8, 1}}, {{8, 1}}});
    decode(d, payload({page({{1, 100, 50}}, 0, 1), region({}), clut(0, {{1, 0x40, 235, 128, 128, 0}}),
                       object(0x10, field, field)}));
    EXPECT_TRUE(d.images.empty());
    decode(d, payload({page({{1, 100, 50}}, 0, 1)}), 1800000);
    ASSERT_EQ(d.images.size(), 1u);
    EXPECT_EQ(d.images[0].pts, 900000);
    EXPECT_EQ(pixel(d.images[0], 0, 0), (Colour{255, 255, 255, 255}));
    EXPECT_TRUE(d.regions.empty());
    EXPECT_TRUE(d.cluts.empty());
}

TEST(DvbClut, EntriesGoToTheTablesTheirFlagsName) {
    dvbsub::DvbDecoder d = dvbsub::new_decoder(kPage, kAncillary);
    decode(d, payload({clut(5, {{2, 0x80, 235, 128, 128, 0}}), clut(6, {{2, 0xE0, 235, 128, 128, 0}})}));
    ASSERT_EQ(d.cluts.size(), 2u);
    const uint32_t white = 0xFFFFFFFF;
    EXPECT_EQ(d.cluts[0].twoBit[2], white);
    EXPECT_EQ(d.cluts[0].fourBit[2], d.defaultClut.fourBit[2]);
    EXPECT_EQ(d.cluts[0].eightBit[2], d.defaultClut.eightBit[2]);
    EXPECT_EQ(d.cluts[1].twoBit[2], white);
    EXPECT_EQ(d.cluts[1].fourBit[2], white);
    EXPECT_EQ(d.cluts[1].eightBit[2], white);
}

TEST(DvbClut, LumaZeroIsTransparentAndTheShortFormScalesUp) {
    dvbsub::DvbDecoder d = dvbsub::new_decoder(kPage, kAncillary);
    // Short form: Y 6 bits, Cr 4, Cb 4, T 2 = Y 0x3A (232), Cr 8 (128), Cb 8 (128), T 2 (128).
    const uint16_t packed = 0x3A << 10 | 8 << 6 | 8 << 2 | 2;
    decode(d, payload({clut(1, {{1, 0x20, 0, 200, 200, 0}}),
                       segment(0x12, {1, 0, 3, 0x20, uint8_t(packed >> 8), uint8_t(packed)})}));
    ASSERT_EQ(d.cluts.size(), 1u);
    EXPECT_EQ(d.cluts[0].eightBit[1], 0u);
    EXPECT_EQ(d.cluts[0].eightBit[3], pgs::premultiplied_colour(232, 128, 128, 127, true));
}

TEST(DvbRegion, SameGeometryKeepsPixelsAndOtherGeometryRefills) {
    dvbsub::DvbDecoder d = dvbsub::new_decoder(kPage, kAncillary);
    decode(d, red_block());
    Region again;
    again.fillFlag = false;
    again.fill = 4;
    decode(d, payload({region(again)}));
    EXPECT_EQ(d.regions[0].pixels[0], 1);
    again.width = 6;
    decode(d, payload({region(again)}));
    EXPECT_EQ(d.regions[0].pixels, Bytes(6 * 4, 4));
}

TEST(DvbRegion, ASeventeenthRegionPushesOutTheOldestAndTheAreaIsBounded) {
    dvbsub::DvbDecoder d = dvbsub::new_decoder(kPage, kAncillary);
    Bytes segments{0x20, 0x00};
    for (uint8_t id = 0; id < 17; ++id) {
        Region r;
        r.id = id;
        const Bytes s = region(r);
        segments.insert(segments.end(), s.begin(), s.end());
    }
    decode(d, segments);
    ASSERT_EQ(d.regions.size(), 16u);
    EXPECT_EQ(d.regions.front().id, 1);

    dvbsub::DvbDecoder big = dvbsub::new_decoder(kPage, kAncillary);
    Region a;
    a.width = 4096;
    a.height = 1000;
    Region b = a;
    b.id = 2;
    b.height = 21;  // 4,096,000 + 86,016 passes 4,177,920
    decode(big, payload({region(a), region(b)}));
    ASSERT_EQ(big.regions.size(), 1u);
    b.height = 19;
    decode(big, payload({region(b)}));
    EXPECT_EQ(big.regions.size(), 2u);
}

TEST(DvbObject, AnEmptyBottomFieldRepeatsTheTopField) {
    dvbsub::DvbDecoder d = dvbsub::new_decoder(kPage, kAncillary);
    const Bytes top = four_bit_lines({{{8, 1}}, {{8, 2}}});
    decode(d, payload({page({{1, 0, 0}}, 0, 1), region({}), object(0x10, top, {}), end_set()}));
    ASSERT_EQ(d.images.size(), 1u);
    const Colour red{255, 0, 0, 255}, green{0, 255, 0, 255};
    EXPECT_EQ(pixel(d.images[0], 0, 0), red);
    EXPECT_EQ(pixel(d.images[0], 0, 1), red);
    EXPECT_EQ(pixel(d.images[0], 0, 2), green);
    EXPECT_EQ(pixel(d.images[0], 0, 3), green);
}

TEST(DvbObject, TheNonModifyingFlagLeavesEarlierPixelsUnderCodeOne) {
    dvbsub::DvbDecoder d = dvbsub::new_decoder(kPage, kAncillary);
    Region r;
    r.fill = 4;  // blue
    const Bytes field = four_bit_lines({{{4, 1}, {4, 2}}});
    decode(d, payload({page({{1, 0, 0}}, 0, 1), region(r), object(0x10, field, field, true), end_set()}));
    ASSERT_EQ(d.images.size(), 1u);
    EXPECT_EQ(pixel(d.images[0], 0, 0), (Colour{0, 0, 255, 255}));
    EXPECT_EQ(pixel(d.images[0], 4, 0), (Colour{0, 255, 0, 255}));
}

TEST(DvbObject, TwoBitStringsGoThroughTheMapTables) {
    dvbsub::DvbDecoder d = dvbsub::new_decoder(kPage, kAncillary);
    // 2-bit codes 1, 2, 3, then a run of 4 (3 + 1) of code 3; with a loaded 2-to-4 map 0->0 1->2 2->4 3->7.
    testsupport::BitWriter w;
    w.put(1, 2).put(2, 2).put(3, 2).put(0, 2).put(1, 1).put(1, 3).put(3, 2).put(0, 2).put(0, 1).put(0, 1).put(0, 2).align();
    Bytes field{0x20, 0x02, 0x47, 0x10};
    field.insert(field.end(), w.bytes().begin(), w.bytes().end());
    field.push_back(0xF0);
    decode(d, payload({page({{1, 0, 0}}, 0, 1), region({}), object(0x10, field, field), end_set()}));
    EXPECT_EQ(Bytes(d.regions[0].pixels.begin(), d.regions[0].pixels.begin() + 8), (Bytes{2, 4, 7, 7, 7, 7, 7, 0}));
}

TEST(DvbObject, AnEightBitLineEndedByFfmpegsShortEndCodeKeepsTheLinesAfterIt) {
    // Line 0: a run of 4 of code 1, then the zero byte ffmpeg writes in place of the two-byte
    // end code; line 2: a run of 4 of code 2 with the standard end code.
    const Bytes field{0x12, 0x00, 0x84, 0x01, 0x00, 0xF0, 0x12, 0x00, 0x84, 0x02, 0x00, 0x00, 0xF0};
    Region r;
    r.width = 4;
    r.depth = 8;
    dvbsub::DvbDecoder d = dvbsub::new_decoder(kPage, kAncillary);
    decode(d, payload({page({{1, 0, 0}}, 0, 1), region(r), object(0x10, field, field), end_set()}));
    EXPECT_EQ(d.regions[0].pixels, (Bytes{1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2}));
}

TEST(DvbPage, TheTimeOutQueuesAClearingImage) {
    for (uint8_t timeout : {5, 0}) {
        dvbsub::DvbDecoder d = dvbsub::new_decoder(kPage, kAncillary);
        decode(d, red_block(timeout));
        ASSERT_EQ(d.images.size(), timeout ? 2u : 1u);
        if (timeout) {
            EXPECT_TRUE(is_clearing(d.images[1]));
            EXPECT_EQ(d.images[1].pts, 1350000);
            EXPECT_EQ(d.images[1].displayWidth, 720u);
        }
    }
}

TEST(DvbPage, ATransparentPageQueuesOneClearingImage) {
    dvbsub::DvbDecoder d = dvbsub::new_decoder(kPage, kAncillary);
    decode(d, payload({page({{1, 0, 0}}, 0, 1), region({}), end_set()}));
    ASSERT_EQ(d.images.size(), 1u);
    EXPECT_TRUE(is_clearing(d.images[0]));
    EXPECT_EQ(d.images[0].pts, 900000);
}

TEST(DvbPage, ARegionPartlyBeyondTheDisplayContributesTheInsidePart) {
    dvbsub::DvbDecoder d = dvbsub::new_decoder(kPage, kAncillary);
    const Bytes field = four_bit_lines({{{8, 1}}, {{8, 1}}});
    decode(d, payload({display(720, 576), page({{1, 716, 574}}, 0, 1), region({}), object(0x10, field, field),
                       end_set()}));
    ASSERT_EQ(d.images.size(), 1u);
    EXPECT_EQ(d.images[0].x, 716u);
    EXPECT_EQ(d.images[0].y, 574u);
    EXPECT_EQ(d.images[0].width, 4u);
    EXPECT_EQ(d.images[0].height, 2u);
}

TEST(DvbPage, TheDisplayDefinitionSetsTheCanvas) {
    dvbsub::DvbDecoder d = dvbsub::new_decoder(kPage, kAncillary);
    decode(d, payload({display(1920, 1080)}));
    EXPECT_EQ(d.displayWidth, 1920u);
    EXPECT_EQ(d.displayHeight, 1080u);
    decode(d, payload({display(5000, 1080)}));  // beyond 4096: ignored
    EXPECT_EQ(d.displayWidth, 1920u);
}

TEST(DvbPage, ANinthImageDropsTheOldest) {
    dvbsub::DvbDecoder d = dvbsub::new_decoder(kPage, kAncillary);
    for (int64_t i = 0; i < 9; ++i) decode(d, red_block(), i * 1000);
    ASSERT_EQ(d.images.size(), 8u);
    EXPECT_EQ(d.images.front().pts, 1000);
}

}  // namespace
