// PNG pictures: hand-built files for the refusals and the colour rules, and ImageMagick's files
// of every colour type and depth checked against Pillow's reading of them.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "demux/png.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

void put32(Bytes& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
}

void chunk(Bytes& file, const char* type, const Bytes& data, bool goodCrc = true) {
    put32(file, uint32_t(data.size()));
    Bytes typed(type, type + 4);
    typed.insert(typed.end(), data.begin(), data.end());
    file.insert(file.end(), typed.begin(), typed.end());
    put32(file, goodCrc ? uint32_t(crc32(0, typed.data(), uInt(typed.size()))) : 0xDEADBEEF);
}

Bytes compressed(const Bytes& raw) {
    uLongf size = compressBound(uLong(raw.size()));
    Bytes out(size);
    EXPECT_EQ(compress2(out.data(), &size, raw.data(), uLong(raw.size()), 6), Z_OK);
    out.resize(size);
    return out;
}

struct Spec {
    uint32_t width = 1, height = 1;
    uint8_t depth = 8, colour = 6, interlace = 0;
    Bytes rows{};  // filter bytes included
    std::vector<std::pair<const char*, Bytes>> before{};  // chunks before IDAT
    bool goodCrc = true;
    bool end = true;
};

Bytes build(const Spec& s) {
    Bytes file{137, 80, 78, 71, 13, 10, 26, 10};
    Bytes header;
    put32(header, s.width);
    put32(header, s.height);
    header.insert(header.end(), {s.depth, s.colour, 0, 0, s.interlace});
    chunk(file, "IHDR", header, s.goodCrc);
    for (const auto& [type, data] : s.before) chunk(file, type, data, s.goodCrc);
    chunk(file, "IDAT", compressed(s.rows), s.goodCrc);
    if (s.end) chunk(file, "IEND", {}, s.goodCrc);
    return file;
}

Bytes pixels_of(const Spec& s) {
    const std::optional<png::PngImage> image = png::decode(build(s));
    EXPECT_TRUE(image);
    if (!image) return {};
    EXPECT_EQ(image->width, s.width);
    EXPECT_EQ(image->height, s.height);
    return image->pixels;
}

TEST(Png, PremultipliedAlpha) {
    EXPECT_EQ(pixels_of({.rows = {0, 255, 128, 0, 128}}), (Bytes{128, 64, 0, 128}));
    EXPECT_EQ(pixels_of({.rows = {0, 200, 100, 50, 0}}), (Bytes{0, 0, 0, 0}));
    // Every filter type over two rows gives the same picture as unfiltered rows.
    const Bytes plain{0, 10, 20, 30, 255, 40, 50, 60, 255, 0, 11, 21, 31, 255, 41, 51, 61, 255};
    const Bytes want = pixels_of({.width = 2, .height = 2, .rows = plain});
    const Bytes filtered[] = {
        {1, 10, 20, 30, 255, 30, 30, 30, 0, 1, 11, 21, 31, 255, 30, 30, 30, 0},
        {2, 10, 20, 30, 255, 40, 50, 60, 255, 2, 1, 1, 1, 0, 1, 1, 1, 0},
        {3, 10, 20, 30, 255, 35, 40, 45, 128, 3, 6, 11, 16, 128, 16, 16, 16, 0},
        {4, 10, 20, 30, 255, 30, 30, 30, 0, 4, 1, 1, 1, 0, 1, 1, 1, 0},
    };
    for (const Bytes& rows : filtered) EXPECT_EQ(pixels_of({.width = 2, .height = 2, .rows = rows}), want) << int(rows[0]);
}

TEST(Png, GreyDepths) {
    // 2 bits: samples 0, 1, 2, 3 in one byte.
    const Bytes grey2 = pixels_of({.width = 4, .depth = 2, .colour = 0, .rows = {0, 0b00011011}});
    EXPECT_EQ(grey2, (Bytes{0, 0, 0, 255, 85, 85, 85, 255, 170, 170, 170, 255, 255, 255, 255, 255}));
    EXPECT_EQ(pixels_of({.depth = 16, .colour = 0, .rows = {0, 0x12, 0x34}}), (Bytes{0x12, 0x12, 0x12, 255}));
    // A transparent grey compares the whole 16-bit sample.
    EXPECT_EQ(pixels_of({.width = 2, .depth = 16, .colour = 0, .rows = {0, 0x12, 0x34, 0x12, 0x35},
                         .before = {{"tRNS", {0x12, 0x34}}}}),
              (Bytes{0, 0, 0, 0, 0x12, 0x12, 0x12, 255}));
    EXPECT_EQ(pixels_of({.width = 2, .depth = 4, .colour = 0, .rows = {0, 0x3F}, .before = {{"tRNS", {0, 3}}}}),
              (Bytes{0, 0, 0, 0, 255, 255, 255, 255}));
}

TEST(Png, SizeLimits) {
    const auto grey1 = [](uint32_t w, uint32_t h) {
        Spec s{.width = w, .height = h, .depth = 1, .colour = 0};
        s.rows.assign((size_t(w + 7) / 8 + 1) * h, 0);
        return png::decode(build(s));
    };
    const std::optional<png::PngImage> largest = grey1(4096, 1020);
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->pixels.size(), 4096u * 1020 * 4);
    EXPECT_FALSE(grey1(4096, 1021));
    EXPECT_FALSE(grey1(4097, 1));
    EXPECT_FALSE(grey1(0, 5));
    EXPECT_FALSE(png::decode(build({.interlace = 1, .rows = {0, 1, 2, 3, 4}})));
}

TEST(Png, DataThatDoesNotFit) {
    EXPECT_FALSE(png::decode(build({.rows = {0, 1, 2, 3}})));           // a byte short
    EXPECT_FALSE(png::decode(build({.rows = {0, 1, 2, 3, 4, 5}})));     // a byte over
    EXPECT_FALSE(png::decode(build({.rows = {5, 1, 2, 3, 4}})));        // filter type 5
    Bytes cut = build({.rows = {0, 1, 2, 3, 4}});
    cut[cut.size() - 20] ^= 0xFF;                                      // damaged deflate data
    EXPECT_FALSE(png::decode(cut));
    EXPECT_FALSE(png::decode(Bytes{137, 80, 78, 71, 13, 10, 26, 10}));
    EXPECT_FALSE(png::decode({}));
}

// The zlib stream is read across IDAT chunks of any size, empty ones included; bytes after its
// end are ignored, and its checksum still guards the rows.
TEST(Png, StreamAcrossIdatChunks) {
    Bytes rows;
    for (uint8_t y = 0; y < 9; ++y) {
        rows.push_back(uint8_t(y % 5));
        for (uint8_t i = 0; i < 3 * 4; ++i) rows.push_back(uint8_t(y * 31 + i * 7));
    }
    const Spec spec{.width = 3, .height = 9, .rows = rows};
    const Bytes want = pixels_of(spec);
    const auto split = [&](Bytes stream) {
        Bytes file = build(spec);
        file.resize(33);  // signature and header
        for (size_t i = 0; i < stream.size(); ++i) {
            chunk(file, "IDAT", {stream[i]});
            if (i % 3 == 0) chunk(file, "IDAT", {});
        }
        chunk(file, "IEND", {});
        return png::decode(file);
    };
    Bytes stream = compressed(rows);
    const std::optional<png::PngImage> pieces = split(stream);
    ASSERT_TRUE(pieces);
    EXPECT_EQ(pieces->pixels, want);
    stream.insert(stream.end(), {1, 2, 3});
    ASSERT_TRUE(split(stream));
    EXPECT_EQ(split(stream)->pixels, want);
    stream.resize(stream.size() - 3);
    stream.back() ^= 1;  // the Adler-32 trailer
    EXPECT_FALSE(split(stream));
    stream.pop_back();
    EXPECT_FALSE(split(stream));
}

TEST(Png, LooseChunks) {
    const Bytes want{255, 255, 255, 255};
    EXPECT_EQ(pixels_of({.rows = {0, 255, 255, 255, 255}, .goodCrc = false}), want);
    EXPECT_EQ(pixels_of({.rows = {0, 255, 255, 255, 255}, .end = false}), want);
    // A last chunk that runs past the end is ignored.
    Bytes file = build({.rows = {0, 255, 255, 255, 255}, .end = false});
    file.insert(file.end(), {0, 0, 1, 0, 't', 'E', 'X', 't', 1, 2});
    ASSERT_TRUE(png::decode(file));
    EXPECT_EQ(png::decode(file)->pixels, want);
}

TEST(Png, PaletteAndTransparency) {
    // A 2-entry palette; index 3 is outside it; tRNS of one byte gives only entry 0 its alpha.
    const Bytes got = pixels_of({.width = 3, .depth = 2, .colour = 3, .rows = {0, 0b00011100},
                                 .before = {{"PLTE", {200, 100, 50, 10, 20, 30, 9}}, {"tRNS", {128}}}});
    EXPECT_EQ(got, (Bytes{100, 50, 25, 128, 10, 20, 30, 255, 0, 0, 0, 0}));
    // Truecolour: a 4-byte tRNS names no colour, a 6-byte one does.
    const Bytes rgb{0, 1, 2, 3};
    EXPECT_EQ(pixels_of({.colour = 2, .rows = rgb, .before = {{"tRNS", {0, 1, 0, 2}}}}), (Bytes{1, 2, 3, 255}));
    EXPECT_EQ(pixels_of({.colour = 2, .rows = rgb, .before = {{"tRNS", {0, 1, 0, 2, 0, 3}}}}), (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(pixels_of({.depth = 16, .colour = 2, .rows = {0, 1, 9, 2, 9, 3, 9}, .before = {{"tRNS", {1, 9, 2, 9, 3, 9}}}}),
              (Bytes{0, 0, 0, 0}));
    // Refused formats.
    EXPECT_FALSE(png::decode(build({.depth = 8, .colour = 3, .rows = {0, 0}})));
    EXPECT_FALSE(png::decode(build({.depth = 8, .colour = 1, .rows = {0, 0}})));
    EXPECT_FALSE(png::decode(build({.depth = 8, .colour = 5, .rows = {0, 0}})));
    EXPECT_FALSE(png::decode(build({.depth = 4, .colour = 2, .rows = {0, 0, 0}})));
    EXPECT_FALSE(png::decode(build({.depth = 16, .colour = 3, .rows = {0, 0, 0}, .before = {{"PLTE", {1, 2, 3}}}})));
}

// ImageMagick writes the files; Pillow reads them for the expected pixels.
struct PeerCase {
    std::string name;
    std::string source;  // arguments of the convert program before the output file
    uint8_t colour;
    uint8_t depth;
};

TEST(Png, ImageMagickFilesMatchPillow) {
    ASSERT_TRUE(testsupport::have_program("/usr/bin/convert")) << "ImageMagick is not installed";
    const std::string g =
        "-size 37x23 gradient:red-blue \\( -size 37x23 gradient:white-black \\) -alpha off -compose copy-opacity -composite ";
    const std::string grey = g + "-colorspace Gray -alpha off ";
    // Without these chunks ImageMagick keeps two-colour palettes at one bit.
    const std::string bare = " -define png:exclude-chunks=bKGD,date,gAMA,cHRM,tEXt";
    const std::string shapes = "-size 40x9 xc:none -fill red -draw 'rectangle 0,0 6,8' -fill 'rgba(0,0,255,0.5)' "
                               "-draw 'rectangle 7,0 13,8' ";
    const auto typed = [](int colour, int depth) {
        return " -depth " + std::to_string(depth) + " -define png:color-type=" + std::to_string(colour) +
               " -define png:bit-depth=" + std::to_string(depth);
    };
    const PeerCase cases[] = {
        {"g1", grey + typed(0, 1), 0, 1},
        {"g2", grey + typed(0, 2), 0, 2},
        {"g4", grey + typed(0, 4), 0, 4},
        {"g8", grey + typed(0, 8), 0, 8},
        {"g16", grey + typed(0, 16), 0, 16},
        {"gt8", grey + "-fill black -draw 'rectangle 0,0 5,5' -transparent black" + typed(0, 8), 0, 8},
        {"ga8", g + "-colorspace Gray" + typed(4, 8), 4, 8},
        {"ga16", g + "-colorspace Gray" + typed(4, 16), 4, 16},
        {"rgb8", g + "-alpha off" + typed(2, 8), 2, 8},
        {"rgbt8", g + "-alpha off -fill lime -draw 'rectangle 0,0 5,5' -transparent lime" + typed(2, 8), 2, 8},
        {"rgb16", g + "-alpha off" + typed(2, 16), 2, 16},
        {"rgba8", g + typed(6, 8), 6, 8},
        {"rgba16", g + typed(6, 16), 6, 16},
        {"p1", "-size 21x9 xc:red -fill blue -draw 'rectangle 7,0 13,8'" + bare + " -type Palette", 3, 1},
        {"pt1", "-size 21x9 xc:none -fill blue -draw 'rectangle 7,0 13,8'" + bare + " -type PaletteAlpha", 3, 1},
        {"pt2", shapes + bare + " -type PaletteAlpha", 3, 2},
        {"pt4", shapes + "-fill 'rgba(0,200,0,0.25)' -draw 'rectangle 14,0 17,4' -fill yellow -draw 'rectangle 20,0 25,8' "
                         "-fill white -draw 'rectangle 26,0 30,8'" + bare + " -type PaletteAlpha -depth 4", 3, 4},
        {"pt8", g + "-colors 100" + bare + " -type PaletteAlpha", 3, 8},
    };
    const std::filesystem::path dir = testsupport::work_dir("png_peers");
    const std::string oracle = std::string(ORBELINE_SOURCE_DIR) + "/tests/support/png_oracle.py";
    // The files are made side by side and read by one oracle run: the programs' start-up dominates.
    std::string make = "set -e; ", read = "/usr/bin/python3 " + testsupport::shell_quote(oracle);
    for (const PeerCase& c : cases) {
        const std::string file = (dir / (c.name + ".png")).string();
        make += "/usr/bin/convert " + c.source + " " + testsupport::shell_quote(file) + " 2>/dev/null & ";
        read += " " + testsupport::shell_quote(file) + " " + testsupport::shell_quote(dir / (c.name + ".rgba"));
    }
    make += "wait";
    ASSERT_EQ(testsupport::run(make), 0);
    ASSERT_EQ(testsupport::run(read), 0);
    for (const PeerCase& c : cases) {
        const Bytes bytes = testsupport::read_file(dir / (c.name + ".png"));
        ASSERT_GT(bytes.size(), 28u) << c.name;
        ASSERT_EQ(bytes[25], c.colour) << c.name;
        ASSERT_EQ(bytes[24], c.depth) << c.name;
        const Bytes expected = testsupport::read_file(dir / (c.name + ".rgba"));
        const std::optional<png::PngImage> image = png::decode(bytes);
        ASSERT_TRUE(image) << c.name;
        ASSERT_EQ(expected.size(), 8 + image->pixels.size()) << c.name;
        EXPECT_EQ(Bytes(expected.begin() + 8, expected.end()), image->pixels) << c.name;
    }
    // An interlaced file is refused though Pillow reads it.
    const std::filesystem::path interlaced = dir / "interlaced.png";
    ASSERT_EQ(testsupport::run("/usr/bin/convert " + g + "-interlace PNG " + testsupport::shell_quote(interlaced)), 0);
    const Bytes bytes = testsupport::read_file(interlaced);
    ASSERT_GT(bytes.size(), 28u);
    EXPECT_EQ(bytes[28], 1);
    EXPECT_FALSE(png::decode(bytes));
}

}  // namespace
