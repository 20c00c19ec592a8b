// Presentation-graphics (PGS) subtitles: the segments of one PES payload in, placed and
// premultiplied subtitle images out. The image record and its queue rule are shared by every
// bitmap subtitle producer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace pgs {

using Bytes = std::span<const uint8_t>;

// One decoded subtitle picture. A clearing image (empty pixels, zero box) ends what was shown.
struct SubtitleImage {
    std::vector<uint8_t> pixels;  // width x height x 4: R, G, B, A premultiplied, top row first
    int64_t pts = -1;             // 90 kHz; -1 when the carrying PES had no PTS
    uint32_t x = 0;
    uint32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t displayWidth = 0;   // the canvas x and width refer to
    uint32_t displayHeight = 0;
};

SubtitleImage clearing_image(int64_t pts, uint32_t displayWidth, uint32_t displayHeight);
// Appends the image, first dropping the oldest when the queue already holds `bound`.
void push_image(std::deque<SubtitleImage>& queue, SubtitleImage image, size_t bound);

// A Y, Cr, Cb colour with its alpha as R | G << 8 | B << 16 | A << 24, the colour premultiplied.
// BT.601 factors when bt601, else BT.709.
uint32_t premultiplied_colour(uint8_t y, uint8_t cr, uint8_t cb, uint8_t alpha, bool bt601);

inline constexpr size_t kMaxObjects = 64;
inline constexpr size_t kMaxQueuedImages = 4;
inline constexpr uint32_t kMaxObjectDataBytes = 4194304;
inline constexpr uint32_t kMaxObjectSide = 4096;
inline constexpr uint32_t kMaxImageSide = 4096;
// 64 objects of 4 MiB each would be 256 MiB held from one stream: the run-length data of all
// stored objects together is held to this budget, and fragments that would pass it are dropped.
inline constexpr uint64_t kObjectBudgetBytes = 32ull * 1024 * 1024;

struct PgsObject {
    std::vector<uint8_t> data;  // run-length data gathered so far
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t declaredLength = 0;
    uint16_t id = 0;
};

struct CompositionObject {
    uint32_t x = 0;
    uint32_t y = 0;
    uint32_t cropX = 0;
    uint32_t cropY = 0;
    uint32_t cropWidth = 0;
    uint32_t cropHeight = 0;
    uint16_t objectId = 0;
    bool cropped = false;
};

struct PgsComposition {
    std::vector<CompositionObject> objects;  // segment order
    int64_t pts = -1;
    uint32_t videoWidth = 0;
    uint32_t videoHeight = 0;
    uint8_t paletteId = 0;
};

using Palette = std::array<uint32_t, 256>;

struct PgsDecoder {
    std::vector<PgsObject> objects;  // oldest first, at most kMaxObjects
    std::array<std::optional<Palette>, 8> palettes;
    std::optional<PgsComposition> pending;
    std::deque<SubtitleImage> images;  // oldest first, at most kMaxQueuedImages
    uint64_t storedObjectBytes = 0;     // run-length bytes held by `objects`
    uint64_t overBudgetFragments = 0;   // object fragments dropped by the budget
};

// The segments of one PES payload; pts is the PES's unwrapped PTS or -1.
void decode_payload(PgsDecoder& decoder, Bytes payload, int64_t pts);

// Run-length data of an object into `bitmap`, width x height palette indices (0 where the data
// says nothing). The bitmap's storage is reused.
void decode_run_lengths(Bytes data, uint32_t width, uint32_t height, std::vector<uint8_t>& bitmap);

}  // namespace pgs
