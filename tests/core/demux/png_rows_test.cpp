// The PNG decoder's row loops: the vector steps give the byte loops' results on random rows of
// every filter and pixel size, at widths that leave every tail length.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "demux/png_rows.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace rows = png::rows;

Bytes random_bytes(std::mt19937& rng, size_t n, unsigned top) {
    std::uniform_int_distribution<unsigned> value(0, top);
    Bytes out(n);
    for (uint8_t& b : out) b = uint8_t(value(rng));
    return out;
}

TEST(PngRows, FiltersMatchByteLoops) {
    std::mt19937 rng(18);
    const size_t widths[] = {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 101, 255};
    // Full-range bytes, and tiny ones whose many ties test Paeth's order of preference.
    for (const unsigned top : {255u, 2u}) {
        for (const size_t distance : {1, 2, 3, 4, 6, 8}) {
            for (uint8_t filter = 0; filter <= 4; ++filter) {
                for (const size_t pixels : widths) {
                    const size_t length = pixels * distance;
                    const Bytes prev = random_bytes(rng, length, top);
                    const Bytes raw = random_bytes(rng, length, top);
                    Bytes vector = raw, bytewise = raw;
                    ASSERT_TRUE(rows::unfilter(filter, vector, prev, distance));
                    ASSERT_TRUE(rows::unfilter_bytewise(filter, bytewise, prev, distance));
                    ASSERT_EQ(vector, bytewise) << "filter " << int(filter) << ", " << distance << " bytes a pixel, "
                                                << pixels << " pixels, values up to " << top;
                }
            }
        }
    }
    Bytes row(16);
    EXPECT_FALSE(rows::unfilter(5, row, Bytes(16), 4));
    EXPECT_FALSE(rows::unfilter_bytewise(5, row, Bytes(16), 4));
}

TEST(PngRows, PremultiplyEveryColourAndAlpha) {
    // Pixel k has alpha k / 256 and colours made from k % 256: every pair of colour and alpha.
    Bytes in;
    for (unsigned k = 0; k < 65536; ++k) {
        const auto c = uint8_t(k);
        in.insert(in.end(), {c, uint8_t(255 - c), uint8_t(c * 7), uint8_t(k >> 8)});
    }
    Bytes vector(in.size()), bytewise(in.size());
    rows::premultiply_rgba(in, vector);
    rows::premultiply_rgba_bytewise(in, bytewise);
    ASSERT_EQ(vector, bytewise);
    for (size_t i = 0; i < in.size(); i += 4) {
        ASSERT_EQ(bytewise[i], (in[i] * in[i + 3] + 127) / 255) << i;
        ASSERT_EQ(bytewise[i + 3], in[i + 3]) << i;
    }
    // Widths that leave a tail of every length after the four-pixel steps.
    for (const size_t pixels : {1, 2, 3, 5, 6, 7, 9}) {
        const std::span<const uint8_t> part(in.data() + 4 * 1000, 4 * pixels);
        Bytes a(part.size()), b(part.size());
        rows::premultiply_rgba(part, a);
        rows::premultiply_rgba_bytewise(part, b);
        EXPECT_EQ(a, b) << pixels;
    }
}

TEST(PngRows, PaletteExpansionMatchesByteLoop) {
    std::mt19937 rng(3);
    rows::PaletteTable table;
    for (auto& entry : table) {
        const Bytes e = random_bytes(rng, 4, 255);
        std::copy(e.begin(), e.end(), entry.begin());
    }
    for (const unsigned depth : {1u, 2u, 4u, 8u}) {
        for (size_t width = 1; width <= 40; ++width) {
            const Bytes row = random_bytes(rng, (width * depth + 7) / 8, 255);
            Bytes vector(width * 4), bytewise(width * 4);
            rows::expand_palette(row, depth, table, vector);
            rows::expand_palette_bytewise(row, depth, table, bytewise);
            ASSERT_EQ(vector, bytewise) << depth << " bits, " << width << " pixels";
            const unsigned last = rows::packed_sample(row.data(), width - 1, depth);
            EXPECT_TRUE(std::equal(table[last].begin(), table[last].end(), bytewise.end() - 4));
        }
    }
}

}  // namespace
