// DVB subtitles (ETSI EN 300 743): the subtitling segments of one PES payload in, placed and
// premultiplied subtitle images out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "demux/pgs.h"

namespace dvbsub {

using Bytes = std::span<const uint8_t>;
using pgs::SubtitleImage;

inline constexpr size_t kMaxCluts = 16;
inline constexpr size_t kMaxRegions = 16;
inline constexpr size_t kMaxPageRegions = 16;
inline constexpr size_t kMaxQueuedImages = 8;
inline constexpr uint32_t kMaxRegionSide = 4096;
// Summed area of all regions, and the area of one image: a full 1080p display and a bit.
inline constexpr uint64_t kMaxArea = 4177920;

// Colours are R | G << 8 | B << 16 | A << 24, premultiplied; 0 is fully transparent.
struct DvbClut {
    std::array<uint32_t, 256> eightBit{};
    std::array<uint32_t, 16> fourBit{};
    std::array<uint32_t, 4> twoBit{};
    uint8_t id = 0;
};

struct DvbObjectRef {
    uint32_t x = 0;  // relative to the region
    uint32_t y = 0;
    uint16_t objectId = 0;
};

struct DvbRegion {
    std::vector<uint8_t> pixels;  // width x height pixel codes, row after row
    std::vector<DvbObjectRef> objects;
    uint32_t width = 0;
    uint32_t height = 0;
    uint8_t id = 0;
    uint8_t depth = 0;  // bits per pixel: 2, 4 or 8
    uint8_t clutId = 0;
};

struct PageRegion {
    uint32_t x = 0;
    uint32_t y = 0;
    uint8_t regionId = 0;
};

struct DvbPage {
    std::vector<PageRegion> regions;  // segment order, at most kMaxPageRegions
    int64_t pts = -1;
    uint8_t timeoutSeconds = 0;
};

struct DvbDecoder {
    std::vector<DvbClut> cluts;      // oldest first
    std::vector<DvbRegion> regions;  // oldest first
    std::deque<SubtitleImage> images;
    std::optional<DvbPage> pending;
    DvbClut defaultClut;
    uint32_t displayWidth = 720;
    uint32_t displayHeight = 576;
    uint32_t windowX = 0;
    uint32_t windowY = 0;
    uint16_t compositionPage = 0;
    uint16_t ancillaryPage = 0;
};

// The CLUT contents EN 300 743 gives for a CLUT nobody defined.
DvbClut default_clut();
DvbDecoder new_decoder(uint16_t compositionPage, uint16_t ancillaryPage);

// The subtitling segments of one PES payload; pts is the PES's unwrapped PTS or -1.
void decode_payload(DvbDecoder& decoder, Bytes payload, int64_t pts);
// Draws the pixel-data sub-blocks of one field of an object into the region, starting at
// column x of the given line.
void decode_pixel_data(DvbRegion& region, uint32_t x, uint32_t line, Bytes data, bool nonModifying);
// Renders and removes the pending page, queueing its image (and its time-out's clearing image).
void render_page(DvbDecoder& decoder);
void push_image(DvbDecoder& decoder, SubtitleImage image);

}  // namespace dvbsub
