// PNG pictures of image subtitles, decoded into premultiplied RGBA.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace png {

inline constexpr uint32_t kMaxSide = 4096;
inline constexpr uint64_t kMaxPixels = 4177920;  // 3840 x 1088: the largest subtitle canvas worth a picture

struct PngImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels;  // width x height x 4: R, G, B, A premultiplied, top row first
};

// The picture of a non-interlaced PNG file of any standard colour type and depth, or none.
// Chunk checksums are not compared: the zlib stream's own check guards the pixels.
std::optional<PngImage> decode(std::span<const uint8_t> bytes);

}  // namespace png
