// The per-row loops of the PNG decoder: reversing the row filters, expanding palette indices and
// premultiplying 8-bit RGBA. Each has a vector form (16-byte steps on x86) and the byte-wise form
// it must equal, which also serves row tails and other targets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace png::rows {

// Reverses one row's filter in place. `prev` is the reconstructed row above (zeros for the top
// row), as long as `cur`; `distance` is the bytes per pixel rounded up (1 to 8). False on a filter
// type above 4.
bool unfilter(uint8_t filter, std::span<uint8_t> cur, std::span<const uint8_t> prev, size_t distance);
bool unfilter_bytewise(uint8_t filter, std::span<uint8_t> cur, std::span<const uint8_t> prev, size_t distance);

// Sample x of a row packed at depth bits (1, 2, 4 or 8), from the most significant bit.
inline unsigned packed_sample(const uint8_t* row, size_t x, unsigned depth) {
    if (depth == 8) return row[x];
    const size_t bit = x * depth;
    return (row[bit / 8] >> (8 - depth - bit % 8)) & ((1u << depth) - 1);
}

// floor((c * a + 127) / 255): one colour component premultiplied by its alpha.
inline uint8_t premultiply(uint8_t c, uint8_t a) { return uint8_t((unsigned(c) * a + 127) / 255); }

// Premultiplies `in` (R, G, B, A per pixel) into `out` of the same size; alpha is kept.
void premultiply_rgba(std::span<const uint8_t> in, std::span<uint8_t> out);
void premultiply_rgba_bytewise(std::span<const uint8_t> in, std::span<uint8_t> out);

// Palette entries already premultiplied, as the 4 output bytes of each index; indices outside the
// file's palette hold 0, 0, 0, 0.
using PaletteTable = std::array<std::array<uint8_t, 4>, 256>;

// The `width` indices packed in `row` at `depth` bits (1, 2, 4 or 8, most significant bits first)
// written out as 4-byte entries of `table`; `out` holds width x 4 bytes.
void expand_palette(std::span<const uint8_t> row, unsigned depth, const PaletteTable& table, std::span<uint8_t> out);
void expand_palette_bytewise(std::span<const uint8_t> row, unsigned depth, const PaletteTable& table, std::span<uint8_t> out);

}  // namespace png::rows
