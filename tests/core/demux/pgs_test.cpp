// The PGS decoder on hand-made segments: palettes, objects and their fragments, compositions,
// placement, cropping, the image queue and the object budget.
//
// Segment bytes follow the presentation-graphics layout: type, 16-bit length, data.
//   composition 0x16: width(2) height(2) frame rate(1) number(2) state(1) palette update(1)
//                     palette id(1) object count(1), then per object: id(2) window(1) flags(1)
//                     x(2) y(2) [crop x, y, width, height (2 each) when flags bit 7]
//   palette 0x14:     id(1) version(1), then entries of index, Y, Cr, Cb, alpha
//   object 0x15:      id(2) version(1) sequence flags(1) [first: data length(3) width(2) height(2)] data
//   end 0x80:         empty
#include <gtest/gtest.h>

#include "demux/pgs.h"
#include "subtitle_fixtures.h"

namespace {

using Bytes = std::vector<uint8_t>;

void put16(Bytes& out, uint32_t v) { testsupport::put_be16(out, v); }
Bytes segment(uint8_t type, const Bytes& data) { return testsupport::pgs_segment(type, data); }

struct Placed {
    uint16_t id;
    uint32_t x, y;
    bool cropped = false;
    uint32_t cropX = 0, cropY = 0, cropWidth = 0, cropHeight = 0;
};

Bytes composition(uint32_t width, uint32_t height, const std::vector<Placed>& objects, uint8_t paletteId = 0,
                  bool epochStart = false) {
    Bytes d;
    put16(d, width);
    put16(d, height);
    d.push_back(0x10);
    put16(d, 1);
    d.push_back(epochStart ? 0x80 : 0x00);
    d.push_back(0);
    d.push_back(paletteId);
    d.push_back(uint8_t(objects.size()));
    for (const Placed& o : objects) {
        put16(d, o.id);
        d.push_back(0);
        d.push_back(o.cropped ? 0x80 : 0x00);
        put16(d, o.x);
        put16(d, o.y);
        if (o.cropped) {
            put16(d, o.cropX);
            put16(d, o.cropY);
            put16(d, o.cropWidth);
            put16(d, o.cropHeight);
        }
    }
    return segment(0x16, d);
}

struct Entry {
    uint8_t index, y, cr, cb, alpha;
};

Bytes palette(uint8_t id, const std::vector<Entry>& entries) {
    Bytes d{id, 0};
    for (const Entry& e : entries) d.insert(d.end(), {e.index, e.y, e.cr, e.cb, e.alpha});
    return segment(0x14, d);
}

Bytes object_first(uint16_t id, uint32_t width, uint32_t height, const Bytes& rle, uint32_t declared = 0) {
    if (declared == 0) declared = uint32_t(rle.size()) + 4;
    Bytes d;
    put16(d, id);
    d.push_back(0);
    d.push_back(0xC0);
    d.insert(d.end(), {uint8_t(declared >> 16), uint8_t(declared >> 8), uint8_t(declared)});
    put16(d, width);
    put16(d, height);
    d.insert(d.end(), rle.begin(), rle.end());
    return segment(0x15, d);
}

Bytes object_more(uint16_t id, const Bytes& rle) {
    Bytes d;
    put16(d, id);
    d.push_back(0);
    d.push_back(0x00);
    d.insert(d.end(), rle.begin(), rle.end());
    return segment(0x15, d);
}

Bytes end_set() { return segment(0x80, {}); }

// Run-length data of a width x height block of one palette index.
Bytes solid(uint32_t width, uint32_t height, uint8_t index) {
    Bytes out;
    for (uint32_t r = 0; r < height; ++r) {
        out.insert(out.end(), {0x00, uint8_t(0xC0 | width >> 8), uint8_t(width), index});
        out.insert(out.end(), {0x00, 0x00});
    }
    return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

void decode(pgs::PgsDecoder& d, const Bytes& payload, int64_t pts = 900) {
    pgs::decode_payload(d, pgs::Bytes(payload.data(), payload.size()), pts);
}

std::array<uint8_t, 4> pixel(const pgs::SubtitleImage& image, uint32_t x, uint32_t y) {
    const uint8_t* p = image.pixels.data() + (size_t(y) * image.width + x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

bool is_clearing(const pgs::SubtitleImage& image) {
    return image.pixels.empty() && image.x == 0 && image.y == 0 && image.width == 0 && image.height == 0;
}

const Entry kRedish{1, 81, 240, 90, 255};

TEST(PgsPalette, TheMatrixFollowsThePendingCompositionsHeight) {
    for (auto [height, expected] : {std::pair{1080u, std::array<uint8_t, 4>{255, 24, 0, 255}},
                                    std::pair{576u, std::array<uint8_t, 4>{254, 0, 0, 255}}}) {
        pgs::PgsDecoder d;
        decode(d, join({composition(height == 1080 ? 1920 : 720, height, {{1, 10, 20}}), palette(0, {kRedish}),
                        object_first(1, 4, 2, solid(4, 2, 1)), end_set()}));
        ASSERT_EQ(d.images.size(), 1u);
        const pgs::SubtitleImage& image = d.images.front();
        EXPECT_EQ(image.pts, 900);
        EXPECT_EQ(image.x, 10u);
        EXPECT_EQ(image.y, 20u);
        EXPECT_EQ(image.width, 4u);
        EXPECT_EQ(image.height, 2u);
        EXPECT_EQ(image.displayHeight, height);
        EXPECT_EQ(pixel(image, 3, 1), expected) << height;
    }
}

TEST(PgsPalette, WhiteRoundsToFullAndHalfAlphaPremultiplies) {
    for (bool bt601 : {true, false}) {
        EXPECT_EQ(pgs::premultiplied_colour(235, 128, 128, 255, bt601), 0xFFFFFFFFu);
        EXPECT_EQ(pgs::premultiplied_colour(235, 128, 128, 128, bt601), 0x80808080u);
    }
}

TEST(PgsPalette, APaletteWithoutPendingCompositionUsesBt709) {
    pgs::PgsDecoder d;
    decode(d, palette(0, {kRedish}));
    EXPECT_EQ((*d.palettes[0])[1], pgs::premultiplied_colour(81, 240, 90, 255, false));
    EXPECT_EQ((*d.palettes[0])[0], 0u);
    decode(d, palette(8, {kRedish}));  // ids above 7 are ignored
    for (size_t i = 1; i < 8; ++i) EXPECT_FALSE(d.palettes[i]);
}

TEST(PgsObjects, FragmentsJoinAndAnOverrunningContinuationIsDropped) {
    const Bytes rle = solid(8, 3, 1);  // 3 lines of 6 bytes
    pgs::PgsDecoder d;
    decode(d, join({object_first(7, 8, 3, Bytes(rle.begin(), rle.begin() + 6), uint32_t(rle.size())),
                    object_more(7, Bytes(rle.begin() + 6, rle.begin() + 12)),
                    object_more(7, Bytes(rle.begin() + 12, rle.end())), object_more(7, {0x01})}));
    ASSERT_EQ(d.objects.size(), 1u);
    EXPECT_EQ(d.objects[0].data, rle);
    EXPECT_EQ(d.storedObjectBytes, rle.size());

    decode(d, join({composition(1920, 1080, {{7, 0, 0}}), palette(0, {{1, 235, 128, 128, 255}}), end_set()}));
    ASSERT_EQ(d.images.size(), 1u);
    EXPECT_EQ(pixel(d.images[0], 7, 2), (std::array<uint8_t, 4>{255, 255, 255, 255}));
}

TEST(PgsObjects, AFirstFragmentOfWidthZeroRemovesTheOldObjectAndAddsNothing) {
    pgs::PgsDecoder d;
    decode(d, object_first(3, 4, 4, solid(4, 4, 1)));
    ASSERT_EQ(d.objects.size(), 1u);
    decode(d, object_first(3, 0, 4, solid(4, 4, 1)));
    EXPECT_TRUE(d.objects.empty());
    EXPECT_EQ(d.storedObjectBytes, 0u);
}

TEST(PgsObjects, ASixtyFifthObjectPushesOutTheOldest) {
    pgs::PgsDecoder d;
    for (uint16_t id = 0; id < 65; ++id) decode(d, object_first(id, 2, 1, solid(2, 1, 1)));
    ASSERT_EQ(d.objects.size(), 64u);
    EXPECT_EQ(d.objects.front().id, 1u);
    EXPECT_EQ(d.objects.back().id, 64u);
    EXPECT_EQ(d.storedObjectBytes, 64u * 6);
}

TEST(PgsObjects, StoredObjectsAreHeldToTheBudget) {
    // Nine objects of 4 MiB each would hold 36 MiB: the fragments past 32 MiB are dropped.
    const Bytes chunk(60000, 0x01);
    pgs::PgsDecoder d;
    for (uint16_t id = 0; id < 9; ++id) {
        Bytes payload = object_first(id, 4096, 4096, chunk, pgs::kMaxObjectDataBytes);
        const Bytes more = object_more(id, chunk);
        for (size_t sent = chunk.size(); sent + chunk.size() <= pgs::kMaxObjectDataBytes; sent += chunk.size())
            payload.insert(payload.end(), more.begin(), more.end());
        decode(d, payload);
    }
    EXPECT_LE(d.storedObjectBytes, pgs::kObjectBudgetBytes);
    EXPECT_GT(d.overBudgetFragments, 0u);
    uint64_t held = 0;
    for (const pgs::PgsObject& o : d.objects) held += o.data.size();
    EXPECT_EQ(held, d.storedObjectBytes);
    // An epoch start frees the budget for new objects.
    decode(d, join({composition(1920, 1080, {}, 0, true), object_first(20, 2, 1, solid(2, 1, 1))}));
    ASSERT_EQ(d.objects.size(), 1u);
    EXPECT_EQ(d.storedObjectBytes, 6u);
}

TEST(PgsComposition, MissingObjectsAreLeftOutAndOnlyMissingOnesClear) {
    pgs::PgsDecoder d;
    decode(d, join({composition(1920, 1080, {{9, 0, 0}, {1, 100, 50}}), palette(0, {kRedish}),
                    object_first(1, 4, 2, solid(4, 2, 1)), end_set()}));
    ASSERT_EQ(d.images.size(), 1u);
    EXPECT_EQ(d.images[0].x, 100u);
    EXPECT_EQ(d.images[0].width, 4u);

    decode(d, join({composition(1920, 1080, {{9, 0, 0}}), end_set()}), 1800);
    ASSERT_EQ(d.images.size(), 2u);
    EXPECT_TRUE(is_clearing(d.images[1]));
    EXPECT_EQ(d.images[1].pts, 1800);
    EXPECT_EQ(d.images[1].displayWidth, 1920u);
}

TEST(PgsComposition, AnUndefinedPaletteOrNoObjectsGiveAClearingImage) {
    pgs::PgsDecoder d;
    decode(d, join({object_first(1, 4, 2, solid(4, 2, 1)), composition(1920, 1080, {{1, 0, 0}}, 3), end_set()}));
    decode(d, join({palette(0, {kRedish}), composition(1920, 1080, {}), end_set()}));
    ASSERT_EQ(d.images.size(), 2u);
    EXPECT_TRUE(is_clearing(d.images[0]));
    EXPECT_TRUE(is_clearing(d.images[1]));
}

TEST(PgsComposition, AnEndWithoutCompositionQueuesNothingAndTwoEndsQueueOne) {
    pgs::PgsDecoder d;
    decode(d, join({palette(0, {kRedish}), object_first(1, 4, 2, solid(4, 2, 1)), end_set()}));
    EXPECT_TRUE(d.images.empty());
    decode(d, join({composition(1920, 1080, {{1, 0, 0}}), end_set(), end_set()}));
    EXPECT_EQ(d.images.size(), 1u);
}

TEST(PgsComposition, CroppingShowsPartOfTheObjectAndCropBeyondItsWidthShowsNothing) {
    // Object 4x2: left half index 1, right half index 2.
    const Bytes rle = {0x00, 0x82, 0x01, 0x00, 0x82, 0x02, 0x00, 0x00, 0x00, 0x82, 0x01, 0x00, 0x82, 0x02, 0x00, 0x00};
    pgs::PgsDecoder d;
    decode(d, join({composition(1920, 1080, {{1, 10, 10, true, 2, 1, 9, 9}}),
                    palette(0, {{1, 235, 128, 128, 255}, {2, 16, 128, 128, 255}}), object_first(1, 4, 2, rle),
                    end_set()}));
    ASSERT_EQ(d.images.size(), 1u);
    EXPECT_EQ(d.images[0].width, 2u);
    EXPECT_EQ(d.images[0].height, 1u);
    EXPECT_EQ(pixel(d.images[0], 0, 0), (std::array<uint8_t, 4>{0, 0, 0, 255}));

    decode(d, join({composition(1920, 1080, {{1, 10, 10, true, 5, 0, 2, 2}}), end_set()}));
    ASSERT_EQ(d.images.size(), 2u);
    EXPECT_TRUE(is_clearing(d.images[1]));
}

TEST(PgsComposition, TheLaterObjectCoversTheEarlierWhereItsColourIsNotZero) {
    // Object 2: 2x1, index 2 then index 0 (transparent).
    const Bytes second = {0x02, 0x00, 0x01, 0x00, 0x00};
    pgs::PgsDecoder d;
    decode(d, join({composition(1920, 1080, {{1, 0, 0}, {2, 1, 0}}),
                    palette(0, {{1, 235, 128, 128, 255}, {2, 16, 128, 128, 255}}),
                    object_first(1, 3, 1, solid(3, 1, 1)), object_first(2, 2, 1, second), end_set()}));
    ASSERT_EQ(d.images.size(), 1u);
    const pgs::SubtitleImage& image = d.images[0];
    EXPECT_EQ(image.width, 3u);
    EXPECT_EQ(pixel(image, 0, 0), (std::array<uint8_t, 4>{255, 255, 255, 255}));
    EXPECT_EQ(pixel(image, 1, 0), (std::array<uint8_t, 4>{0, 0, 0, 255}));
    EXPECT_EQ(pixel(image, 2, 0), (std::array<uint8_t, 4>{255, 255, 255, 255}));
}

TEST(PgsComposition, AFifthImageDropsTheOldest) {
    pgs::PgsDecoder d;
    decode(d, join({palette(0, {kRedish}), object_first(1, 4, 2, solid(4, 2, 1))}));
    for (int64_t i = 0; i < 5; ++i) decode(d, join({composition(1920, 1080, {{1, 0, 0}}), end_set()}), i * 100);
    ASSERT_EQ(d.images.size(), 4u);
    EXPECT_EQ(d.images.front().pts, 100);
}

TEST(PgsRunLengths, CodesRunsAndCutsAtTheRightEdge) {
    // Line 0: 1 pixel of 5, 2 zeros (0x00 0x02), 300 of 7 cut at the width; line 1: 0x40 form of 3 zeros, then 6.
    const Bytes rle = {0x05, 0x00, 0x02, 0x00, 0xC1, 0x2C, 0x07, 0x00, 0x00, 0x00, 0x40, 0x03, 0x06, 0x00, 0x00};
    std::vector<uint8_t> bitmap;
    pgs::decode_run_lengths(pgs::Bytes(rle.data(), rle.size()), 6, 3, bitmap);
    EXPECT_EQ(bitmap, (std::vector<uint8_t>{5, 0, 0, 7, 7, 7, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0}));
    // A code cut short ends decoding.
    const Bytes cut = {0x09, 0x00, 0xC0};
    pgs::decode_run_lengths(pgs::Bytes(cut.data(), cut.size()), 2, 1, bitmap);
    EXPECT_EQ(bitmap, (std::vector<uint8_t>{9, 0}));
}

TEST(PgsSegments, AWalkStopsAtASegmentRunningPastThePayload) {
    pgs::PgsDecoder d;
    Bytes payload = join({palette(0, {kRedish}), palette(1, {kRedish})});
    payload.pop_back();
    decode(d, payload);
    EXPECT_TRUE(d.palettes[0]);
    EXPECT_FALSE(d.palettes[1]);
}

}  // namespace
