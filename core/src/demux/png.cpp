/*
 * Decodes a PNG byte buffer into 8-bit premultiplied RGBA. read_chunks collects the header,
 * palette, tRNS data and IDAT data. channels_of accepts or refuses the colour type and depth.
 * decode then inflates the IDAT stream a band of rows at a time, unfilters each row against the
 * one above, and converts it to output pixels, applying palette alphas or a colour key. A refused
 * header, unsupported format, inflate failure or bad filter gives no image. A chunk list that is
 * cut short just ends early.
 */
#include "demux/png.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "base/inflate.h"
#include "demux/png_rows.h"

namespace png {
namespace {

using Bytes = std::span<const uint8_t>;

constexpr std::array<uint8_t, 8> kSignature{137, 80, 78, 71, 13, 10, 26, 10};
constexpr size_t kBandBytes = 128 * 1024;  // inflated rows at a time: well inside a core's cache

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// colour is the PNG colour type: 0 grey, 2 RGB, 3 palette, 4 grey with alpha, 6 RGBA.
struct Header {
    uint32_t width = 0;
    uint32_t height = 0;
    uint8_t depth = 0;
    uint8_t colour = 0;
};

// A later PLTE, tRNS or valid IHDR replaces an earlier one.
struct Chunks {
    Header header;
    std::vector<std::array<uint8_t, 4>> palette;
    std::optional<Bytes> transparency;
    std::vector<Bytes> compressed;  // the IDAT chunks' data in file order: one zlib stream
};

// Walks the chunks; none when a header refuses the picture outright.
std::optional<Chunks> read_chunks(Bytes bytes) {
    Chunks c;
    size_t pos = 8;
    // Each chunk is a 4-byte length, a 4-byte type, the data, and a 4-byte CRC that is not
    // checked: 12 bytes plus the data. An IHDR at 8 with length 13 puts the next chunk at 33. The
    // length is held in 64 bits so length + 12 cannot wrap.
    while (bytes.size() - pos >= 12) {
        const uint64_t length = be32(&bytes[pos]);
        if (length + 12 > bytes.size() - pos) break;  // a cut file: use what came before
        const uint8_t* type = &bytes[pos + 4];
        const Bytes data = bytes.subspan(pos + 8, size_t(length));
        // An IHDR shorter than 13 bytes is ignored, leaving width 0 for decode to refuse. Byte 12
        // is the interlace method, and only 0 is accepted.
        if (std::memcmp(type, "IHDR", 4) == 0 && length >= 13) {
            Header h{be32(&data[0]), be32(&data[4]), data[8], data[9]};
            if (data[12] != 0 || h.width == 0 || h.height == 0 || h.width > kMaxSide || h.height > kMaxSide ||
                uint64_t(h.width) * h.height > kMaxPixels)
                return std::nullopt;
            c.header = h;
        } else if (std::memcmp(type, "PLTE", 4) == 0) {
            c.palette.clear();
            // Alpha starts at 255 until tRNS lowers it; a trailing one or two bytes are ignored.
            for (size_t i = 0; i + 3 <= data.size(); i += 3) c.palette.push_back({data[i], data[i + 1], data[i + 2], 255});
        } else if (std::memcmp(type, "tRNS", 4) == 0) {
            c.transparency = data;
        } else if (std::memcmp(type, "IDAT", 4) == 0) {
            c.compressed.push_back(data);
        } else if (std::memcmp(type, "IEND", 4) == 0) {
            break;
        }
        pos += size_t(length) + 12;
    }
    return c;
}

// Channels of an accepted colour type and depth, 0 when refused.
unsigned channels_of(const Chunks& c) {
    // A palette picture also needs a non-empty PLTE, and 16-bit palette samples are refused.
    const uint8_t d = c.header.depth;
    const bool wide = d == 8 || d == 16;
    switch (c.header.colour) {
        case 0: return (d == 1 || d == 2 || d == 4 || wide) ? 1 : 0;
        case 2: return wide ? 3 : 0;
        case 3: return (!c.palette.empty() && (d == 1 || d == 2 || d == 4 || d == 8)) ? 1 : 0;
        case 4: return wide ? 2 : 0;
        case 6: return wide ? 4 : 0;
        default: return 0;
    }
}

// Stores the premultiplied colour with the alpha byte unchanged.
void put(uint8_t* out, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    out[0] = rows::premultiply(r, a);
    out[1] = rows::premultiply(g, a);
    out[2] = rows::premultiply(b, a);
    out[3] = a;
}

// The palette with its tRNS alphas, premultiplied once, for all 256 indices a sample can hold.
rows::PaletteTable palette_table(const std::vector<std::array<uint8_t, 4>>& palette) {
    // Indices beyond the palette stay zero, so they decode as transparent black.
    rows::PaletteTable table{};
    for (size_t i = 0; i < table.size() && i < palette.size(); ++i) put(table[i].data(), palette[i][0], palette[i][1], palette[i][2], palette[i][3]);
    return table;
}


}  // namespace

std::optional<PngImage> decode(Bytes bytes) {
    // The signature plus at least the first chunk header are needed.
    if (bytes.size() < 20 || !std::equal(kSignature.begin(), kSignature.end(), bytes.begin())) return std::nullopt;
    std::optional<Chunks> chunks = read_chunks(bytes);
    // Width 0 means no acceptable IHDR was seen.
    if (!chunks || chunks->header.width == 0) return std::nullopt;
    Chunks& c = *chunks;
    const unsigned channels = channels_of(c);
    if (channels == 0) return std::nullopt;
    const Header h = c.header;
    // Grey at depth 4 and width 5 gives 4 bits per pixel, a filter distance of 1 byte, and a row
    // length of (20+7)/8 = 3. RGBA at 16 bits gives 64 bits and a distance of 8.
    const unsigned bitsPerPixel = channels * h.depth;
    const size_t distance = (bitsPerPixel + 7) / 8;
    const size_t rowLength = (size_t(h.width) * bitsPerPixel + 7) / 8;

    // A transparent colour: grey, or R, G, B, as 16-bit values.
    std::optional<std::array<uint16_t, 3>> key;
    if (c.transparency) {
        const Bytes t = *c.transparency;
        if (h.colour == 3) {
            // Alphas go into the palette here, before palette_table reads it.
            for (size_t i = 0; i < c.palette.size() && i < t.size(); ++i) c.palette[i][3] = t[i];
        } else if (h.colour == 2 && t.size() >= 6) {
            // Key values stay 16-bit. They are compared with raw samples, so at 8 bits and below
            // they only match sample values that fit that depth.
            key = std::array<uint16_t, 3>{be16(&t[0]), be16(&t[2]), be16(&t[4])};
        } else if (h.colour == 0 && t.size() >= 2) {
            key = std::array<uint16_t, 3>{be16(&t[0]), 0, 0};
        }
    }

    PngImage image;
    image.width = h.width;
    image.height = h.height;
    image.pixels.resize(size_t(h.width) * h.height * 4);
    // 1, 3 or 15 for packed grey, else 255. A depth-2 sample of 2 becomes 2*255/3 = 170.
    const unsigned maxSample = (1u << (h.depth >= 8 ? 8 : h.depth)) - 1;
    const size_t outRow = size_t(h.width) * 4;
    const rows::PaletteTable table = h.colour == 3 ? palette_table(c.palette) : rows::PaletteTable{};
    // The rows are inflated a band at a time into a buffer that stays in the cache, with the last
    // row of the band before kept above the first (zeros above the top row): the inflated picture
    // never exists whole. Bands, not single rows, keep zlib on its fast path.
    zlib::Inflater stream(std::move(c.compressed));
    // Each inflated row is its filter byte followed by rowLength bytes. RGBA8 at width 1920 gives
    // a stride of 7681 and 17 rows per band.
    const size_t stride = rowLength + 1;
    const size_t bandRows = std::clamp<size_t>(kBandBytes / stride, 1, h.height);
    // Slot 0 holds the row above the band's first row, and it starts as zeros for the top row.
    std::vector<uint8_t> band((bandRows + 1) * stride, 0);
    for (size_t y = 0; y < h.height; ++y) {
        const size_t inBand = y % bandRows;
        if (inBand == 0) {
            // Only a full band is ever followed by another, so slot bandRows holds the last row
            // before the new band.
            if (y > 0) std::memcpy(band.data(), band.data() + bandRows * stride, stride);
            // The last band asks for only the rows that remain, so inflating never reads past the
            // picture.
            if (!stream.fill({band.data() + stride, std::min(bandRows, h.height - y) * stride})) return std::nullopt;
        }
        uint8_t* filtered = band.data() + (inBand + 1) * stride;
        const std::span<uint8_t> cur(filtered + 1, rowLength);
        // filtered - rowLength is the data of the slot above, which is slot 0 for a band's first
        // row.
        if (!rows::unfilter(filtered[0], cur, {filtered - rowLength, rowLength}, distance)) return std::nullopt;
        const uint8_t* row = cur.data();
        uint8_t* out = image.pixels.data() + y * outRow;
        // The common subtitle formats go straight from the filtered rows to the output.
        if (h.colour == 6 && h.depth == 8) {
            rows::premultiply_rgba({row, outRow}, {out, outRow});
            continue;
        }
        if (h.colour == 3) {
            rows::expand_palette({row, rowLength}, h.depth, table, {out, outRow});
            continue;
        }
        // Every other format goes per pixel; 16-bit samples keep their high byte.
        for (size_t x = 0; x < h.width; ++x, out += 4) {
            switch (h.colour) {
                case 0: {
                    unsigned sample;
                    uint8_t grey;
                    if (h.depth == 16) {
                        sample = be16(row + 2 * x);
                        grey = row[2 * x];
                    } else {
                        sample = rows::packed_sample(row, x, h.depth);
                        grey = uint8_t(sample * 255 / maxSample);
                    }
                    const uint8_t a = key && (*key)[0] == sample ? 0 : 255;
                    put(out, grey, grey, grey, a);
                    break;
                }
                case 2: {
                    if (h.depth == 16) {
                        const uint8_t* p = row + 6 * x;
                        // The key is matched on the full 16-bit samples, while the output takes
                        // their high bytes.
                        const bool clear = key && (*key)[0] == be16(p) && (*key)[1] == be16(p + 2) && (*key)[2] == be16(p + 4);
                        put(out, p[0], p[2], p[4], clear ? 0 : 255);
                    } else {
                        const uint8_t* p = row + 3 * x;
                        const bool clear = key && (*key)[0] == p[0] && (*key)[1] == p[1] && (*key)[2] == p[2];
                        put(out, p[0], p[1], p[2], clear ? 0 : 255);
                    }
                    break;
                }
                case 4: {
                    const size_t step = h.depth == 16 ? 2 : 1;
                    // step is 2 at 16 bits, so p[0] and p[step] are the high bytes of grey and
                    // alpha.
                    const uint8_t* p = row + 2 * step * x;
                    put(out, p[0], p[0], p[0], p[step]);
                    break;
                }
                // Only RGBA at 16 bits reaches here, given channels_of and the two branches above.
                default: {  // 6 at 16 bits
                    const uint8_t* p = row + 8 * x;
                    put(out, p[0], p[2], p[4], p[6]);
                    break;
                }
            }
        }
    }
    // If the stream fails to finish, the picture is discarded even though every row was filled.
    if (!stream.finish()) return std::nullopt;
    return image;
}

}  // namespace png
