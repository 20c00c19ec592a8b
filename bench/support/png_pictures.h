// The PNG pictures of the decoder's benchmarks, made once in a work folder: subtitle lines and a
// 4K subtitle canvas as ImageMagick encodes them (its adaptive filter choice), and a 4K picture
// with structure and noise whose rows this file filters in turn with each of the five filter
// types, so every filter is timed on the same content.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace benchpng {

struct Picture {
    std::string name;     // file name in the work folder
    std::string command;  // ImageMagick arguments before the output (a png: file, or raw rgba:/rgb: bytes)
    uint32_t width = 0, height = 0;
    uint8_t colour = 0;   // for raw sources: 6 (RGBA) or 2 (RGB), encoded here with every filter
};

inline const std::string kExclude = " -define png:exclude-chunks=bKGD,date,gAMA,cHRM,tEXt,zTXt,iTXt,pHYs";
inline const std::string kSubtitle =
    "-size 1280x160 xc:none -font DejaVu-Sans-Bold -pointsize 72 -fill white -stroke black -strokewidth 5 "
    "-gravity center -annotate 0 'Subtitles at 1280 x 160' -blur 0x1 -define png:compression-filter=5" + kExclude;
inline const std::string kPhoto = "-seed 7 -size 3840x1088 plasma:fractal -blur 0x2 \\( -size 3840x1088 gradient:white-black \\) "
                                  "-alpha off -compose copy-opacity -composite -font DejaVu-Sans-Bold -pointsize 160 "
                                  "-fill white -stroke black -strokewidth 8 -gravity south -annotate +0+60 "
                                  "'Every row filter in turn' -depth 8 ";

inline std::vector<Picture> pictures() {
    return {
        {"subtitle_1280x160_rgba.png", kSubtitle + " -define png:color-type=6 -define png:bit-depth=8", 1280, 160},
        {"subtitle_1280x160_palette.png", kSubtitle + " -type PaletteAlpha -define png:color-type=3 -define png:bit-depth=8", 1280,
         160},
        {"canvas_3840x1088_rgba.png",
         "-size 3840x1088 xc:none -font DejaVu-Sans-Bold -pointsize 150 -fill white -stroke black -strokewidth 8 "
         "-gravity south -annotate +0+250 'First line of a 4K subtitle' -annotate +0+60 'and its second line' -blur 0x1 "
         "-define png:compression-filter=5 -define png:color-type=6 -define png:bit-depth=8" + kExclude,
         3840, 1088},
        {"photo_3840x1088_rgba.png", kPhoto, 3840, 1088, 6},
        {"photo_3840x1088_rgb.png", kPhoto + "-alpha off ", 3840, 1088, 2},
    };
}

inline void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
}

inline void put_chunk(std::vector<uint8_t>& file, const char* type, const std::vector<uint8_t>& data) {
    put32(file, uint32_t(data.size()));
    const size_t start = file.size();
    file.insert(file.end(), type, type + 4);
    file.insert(file.end(), data.begin(), data.end());
    put32(file, uint32_t(crc32(0, file.data() + start, uInt(file.size() - start))));
}

// A PNG of 8-bit pixels whose row y uses filter type y % 5, computed from the unfiltered rows.
inline std::vector<uint8_t> encode_every_filter(const std::vector<uint8_t>& pixels, uint32_t width, uint32_t height,
                                                uint8_t colour) {
    const size_t d = colour == 6 ? 4 : 3;
    const size_t length = size_t(width) * d;
    std::vector<uint8_t> raw;
    raw.reserve((length + 1) * height);
    const std::vector<uint8_t> zeros(length, 0);
    for (size_t y = 0; y < height; ++y) {
        const uint8_t* cur = pixels.data() + y * length;
        const uint8_t* prev = y == 0 ? zeros.data() : cur - length;
        const auto filter = uint8_t(y % 5);
        raw.push_back(filter);
        for (size_t i = 0; i < length; ++i) {
            const int a = i >= d ? cur[i - d] : 0, b = prev[i], c = i >= d ? prev[i - d] : 0;
            int predictor = 0;
            if (filter == 1) predictor = a;
            if (filter == 2) predictor = b;
            if (filter == 3) predictor = (a + b) / 2;
            if (filter == 4) {
                const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
                predictor = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
            }
            raw.push_back(uint8_t(cur[i] - predictor));
        }
    }
    uLongf size = compressBound(uLong(raw.size()));
    std::vector<uint8_t> deflated(size);
    if (compress2(deflated.data(), &size, raw.data(), uLong(raw.size()), 6) != Z_OK) return {};
    deflated.resize(size);
    std::vector<uint8_t> file{137, 80, 78, 71, 13, 10, 26, 10};
    std::vector<uint8_t> header;
    put32(header, width);
    put32(header, height);
    header.insert(header.end(), {8, colour, 0, 0, 0});
    put_chunk(file, "IHDR", header);
    put_chunk(file, "IDAT", deflated);
    put_chunk(file, "IEND", {});
    return file;
}

// Makes the pictures missing from `dir`; false when ImageMagick fails.
inline bool make_pictures(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    for (const Picture& p : pictures()) {
        const std::filesystem::path target = dir / p.name;
        if (std::filesystem::exists(target)) continue;
        const std::filesystem::path temp = target.string() + ".part";
        const std::string output = p.colour == 0 ? "png:" + temp.string() : (p.colour == 6 ? "rgba:" : "rgb:") + temp.string();
        if (std::system(("convert " + p.command + " '" + output + "'").c_str()) != 0) return false;
        if (p.colour != 0) {
            std::ifstream in(temp, std::ios::binary);
            const std::vector<uint8_t> pixels{std::istreambuf_iterator<char>(in), {}};
            const std::vector<uint8_t> file = encode_every_filter(pixels, p.width, p.height, p.colour);
            if (file.empty() || pixels.size() != size_t(p.width) * p.height * (p.colour == 6 ? 4 : 3)) return false;
            std::ofstream(temp, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
        }
        std::filesystem::rename(temp, target);
    }
    return true;
}

inline std::vector<uint8_t> read_picture(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace benchpng
