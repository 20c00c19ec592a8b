#include "demux/dvbsub.h"

#include <algorithm>
#include <limits>

#include "base/bits.h"

namespace dvbsub {
namespace {

constexpr uint8_t kPageComposition = 0x10;
constexpr uint8_t kRegionComposition = 0x11;
constexpr uint8_t kClutDefinition = 0x12;
constexpr uint8_t kObjectData = 0x13;
constexpr uint8_t kDisplayDefinition = 0x14;
constexpr uint8_t kEndOfDisplaySet = 0x80;

uint32_t be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }

// Component levels of the default CLUTs: 100 %, 66.7 %, 50 %, 33.3 % and 16.7 %.
constexpr uint32_t kFull = 255, kTwoThirds = 170, kHalf = 127, kThird = 85, kSixth = 43;

uint32_t default_colour(uint32_t r, uint32_t g, uint32_t b, uint32_t opacity) {
    // opacity / 255 never lands on a half, so rounding to nearest needs no tie rule.
    auto scale = [&](uint32_t c) { return (c * opacity * 2 + 255) / 510; };
    return scale(r) | scale(g) << 8 | scale(b) << 16 | opacity << 24;
}

uint32_t bit(uint32_t value, unsigned n) { return value >> n & 1; }

// ---- Pixel-code strings --------------------------------------------------------

using BitCursor = bits::BitReader;

std::optional<uint32_t> read(BitCursor& bits, unsigned n) { return bits::read_bits(bits, n); }
size_t next_byte(const BitCursor& bits) { return size_t((bits.position + 7) / 8); }
// The byte at a byte-aligned position, or none.
std::optional<uint8_t> peek_byte(const BitCursor& bits) {
    if (bits.position % 8 != 0 || bits.position / 8 >= bits.data.size()) return std::nullopt;
    return bits.data[size_t(bits.position / 8)];
}

struct FieldPainter {
    DvbRegion& region;
    const uint8_t* map = nullptr;  // code translation for a shallower string, or none
    uint32_t line = 0;
    uint32_t position = 0;
    bool nonModifying = false;

    void run(uint32_t count, uint32_t code) {
        if (!(nonModifying && code == 1) && line < region.height && position < region.width) {
            const uint8_t value = map ? map[code] : uint8_t(code);
            const uint32_t n = std::min(count, region.width - position);
            std::fill_n(region.pixels.begin() + ptrdiff_t(size_t(line) * region.width + position), n, value);
        }
        const uint64_t next = uint64_t(position) + count;
        position = uint32_t(std::min<uint64_t>(next, std::numeric_limits<uint32_t>::max()));
    }
};

// A run length of lengthBits plus `extra` pixels of a code of codeBits; false when the data ran out.
bool coloured_run(BitCursor& bits, FieldPainter& paint, unsigned lengthBits, unsigned codeBits, uint32_t extra) {
    const auto length = read(bits, lengthBits);
    if (!length) return false;
    const auto code = read(bits, codeBits);
    if (!code) return false;
    paint.run(*length + extra, *code);
    return true;
}

// Each string reader answers false when the data ran out before its end code.
bool paint_two_bit(BitCursor& bits, FieldPainter& paint) {
    for (;;) {
        const auto code = read(bits, 2);
        if (!code) return false;
        if (*code != 0) {
            paint.run(1, *code);
            continue;
        }
        const auto switch1 = read(bits, 1);
        if (!switch1) return false;
        if (*switch1) {
            if (!coloured_run(bits, paint, 3, 2, 3)) return false;
            continue;
        }
        const auto switch2 = read(bits, 1);
        if (!switch2) return false;
        if (*switch2) {
            paint.run(1, 0);
            continue;
        }
        const auto switch3 = read(bits, 2);
        if (!switch3) return false;
        if (*switch3 == 0) return true;
        if (*switch3 == 1) {
            paint.run(2, 0);
        } else if (*switch3 == 2) {
            if (!coloured_run(bits, paint, 4, 2, 12)) return false;
        } else {
            if (!coloured_run(bits, paint, 8, 2, 29)) return false;
        }
    }
}

bool paint_four_bit(BitCursor& bits, FieldPainter& paint) {
    for (;;) {
        const auto code = read(bits, 4);
        if (!code) return false;
        if (*code != 0) {
            paint.run(1, *code);
            continue;
        }
        const auto switch1 = read(bits, 1);
        if (!switch1) return false;
        if (!*switch1) {
            const auto length = read(bits, 3);
            if (!length) return false;
            if (*length == 0) return true;
            paint.run(*length + 2, 0);
            continue;
        }
        const auto switch2 = read(bits, 1);
        if (!switch2) return false;
        if (!*switch2) {
            if (!coloured_run(bits, paint, 2, 4, 4)) return false;
            continue;
        }
        const auto switch3 = read(bits, 2);
        if (!switch3) return false;
        if (*switch3 == 0) {
            paint.run(1, 0);
        } else if (*switch3 == 1) {
            paint.run(2, 0);
        } else if (*switch3 == 2) {
            if (!coloured_run(bits, paint, 4, 4, 9)) return false;
        } else {
            if (!coloured_run(bits, paint, 8, 4, 25)) return false;
        }
    }
}

bool paint_eight_bit(BitCursor& bits, FieldPainter& paint) {
    for (;;) {
        const auto code = read(bits, 8);
        if (!code) return false;
        if (*code != 0) {
            paint.run(1, *code);
            continue;
        }
        // ffmpeg's encoder (5.x and earlier) ends each full 8-bit line with a single zero byte
        // before the end-of-line code; read as a run it would swallow the lines that follow.
        if (paint.position >= paint.region.width && peek_byte(bits) == 0xF0) return true;
        const auto switch1 = read(bits, 1);
        if (!switch1) return false;
        if (*switch1) {
            if (!coloured_run(bits, paint, 7, 8, 0)) return false;
            continue;
        }
        const auto length = read(bits, 7);
        if (!length) return false;
        if (*length == 0) return true;
        paint.run(*length, 0);
    }
}

// ---- Segments ------------------------------------------------------------------

DvbRegion* find_region(DvbDecoder& decoder, uint8_t id) {
    for (DvbRegion& region : decoder.regions)
        if (region.id == id) return &region;
    return nullptr;
}

const DvbClut* find_clut(const DvbDecoder& decoder, uint8_t id) {
    for (const DvbClut& clut : decoder.cluts)
        if (clut.id == id) return &clut;
    return nullptr;
}

void compose_page(DvbDecoder& decoder, Bytes data, int64_t pts) {
    if (data.size() < 2) return;
    render_page(decoder);
    const unsigned state = data[1] >> 2 & 3;
    if (state == 1 || state == 2) {  // acquisition point or mode change: a fresh epoch
        decoder.regions.clear();
        decoder.cluts.clear();
    }
    DvbPage page;
    page.pts = pts;
    page.timeoutSeconds = data[0];
    for (size_t at = 2; at + 6 <= data.size() && page.regions.size() < kMaxPageRegions; at += 6)
        page.regions.push_back({be16(data.data() + at + 2), be16(data.data() + at + 4), data[at]});
    decoder.pending = std::move(page);
}

void compose_region(DvbDecoder& decoder, Bytes data) {
    if (data.size() < 10) return;
    const unsigned depthField = data[6] >> 2 & 7;
    if (depthField < 1 || depthField > 3) return;
    const uint8_t depth = uint8_t(1u << depthField);
    const uint32_t width = be16(data.data() + 2);
    const uint32_t height = be16(data.data() + 4);
    if (width < 1 || width > kMaxRegionSide || height < 1 || height > kMaxRegionSide) return;
    const uint8_t id = data[0];
    uint64_t area = uint64_t(width) * height;
    for (const DvbRegion& other : decoder.regions)
        if (other.id != id) area += uint64_t(other.width) * other.height;
    if (area > kMaxArea) return;

    const uint8_t fill = depth == 4 ? data[9] >> 4 : depth == 8 ? data[8] : data[9] >> 2 & 3;
    const bool fillFlag = (data[1] & 0x08) != 0;
    DvbRegion* region = find_region(decoder, id);
    if (!region) {
        if (decoder.regions.size() >= kMaxRegions) decoder.regions.erase(decoder.regions.begin());
        decoder.regions.emplace_back().id = id;
        region = &decoder.regions.back();
    }
    if (region->width == width && region->height == height && region->depth == depth) {
        if (fillFlag) std::fill(region->pixels.begin(), region->pixels.end(), fill);
    } else {
        region->width = width;
        region->height = height;
        region->depth = depth;
        region->pixels.assign(size_t(width) * height, fill);
    }
    region->clutId = data[7];
    region->objects.clear();
    for (size_t at = 10; at + 6 <= data.size();) {
        DvbObjectRef ref;
        ref.objectId = uint16_t(be16(data.data() + at));
        const unsigned type = data[at + 2] >> 6;
        ref.x = be16(data.data() + at + 2) & 0x0FFF;
        ref.y = be16(data.data() + at + 4) & 0x0FFF;
        region->objects.push_back(ref);
        at += (type == 1 || type == 2) ? 8 : 6;  // character objects carry their two colours
    }
}

void define_clut(DvbDecoder& decoder, Bytes data) {
    if (data.empty()) return;
    DvbClut* clut = nullptr;
    for (DvbClut& c : decoder.cluts)
        if (c.id == data[0]) clut = &c;
    if (!clut) {
        if (decoder.cluts.size() >= kMaxCluts) decoder.cluts.erase(decoder.cluts.begin());
        decoder.cluts.push_back(decoder.defaultClut);
        clut = &decoder.cluts.back();
        clut->id = data[0];
    }
    size_t at = 2;
    while (at + 2 <= data.size()) {
        const uint8_t index = data[at];
        const uint8_t flags = data[at + 1];
        at += 2;
        uint8_t y, cr, cb, t;
        if (flags & 0x01) {
            if (data.size() - at < 4) return;
            y = data[at];
            cr = data[at + 1];
            cb = data[at + 2];
            t = data[at + 3];
            at += 4;
        } else {
            if (data.size() - at < 2) return;
            const uint32_t packed = be16(data.data() + at);
            y = uint8_t((packed >> 10 & 0x3F) << 2);
            cr = uint8_t((packed >> 6 & 0x0F) << 4);
            cb = uint8_t((packed >> 2 & 0x0F) << 4);
            t = uint8_t((packed & 0x03) << 6);
            at += 2;
        }
        const uint32_t colour = y == 0 ? 0 : pgs::premultiplied_colour(y, cr, cb, uint8_t(255 - t), true);
        if ((flags & 0x80) && index < 4) clut->twoBit[index] = colour;
        if ((flags & 0x40) && index < 16) clut->fourBit[index] = colour;
        if (flags & 0x20) clut->eightBit[index] = colour;
    }
}

void object_data(DvbDecoder& decoder, Bytes data) {
    if (data.size() < 7) return;
    if ((data[2] >> 2 & 3) != 0) return;  // character-coded objects are not drawn
    const uint16_t id = uint16_t(be16(data.data()));
    const bool nonModifying = (data[2] & 0x02) != 0;
    const size_t topLength = be16(data.data() + 3);
    const size_t bottomLength = be16(data.data() + 5);
    if (topLength > data.size() - 7) return;
    const Bytes top = data.subspan(7, topLength);
    Bytes bottom = top;
    if (bottomLength != 0 && bottomLength <= data.size() - 7 - topLength)
        bottom = data.subspan(7 + topLength, bottomLength);
    for (DvbRegion& region : decoder.regions) {
        for (const DvbObjectRef& ref : region.objects) {
            if (ref.objectId != id) continue;
            decode_pixel_data(region, ref.x, ref.y, top, nonModifying);
            decode_pixel_data(region, ref.x, ref.y + 1, bottom, nonModifying);
        }
    }
}

void define_display(DvbDecoder& decoder, Bytes data) {
    if (data.size() < 5) return;
    const uint32_t width = be16(data.data() + 1);
    const uint32_t height = be16(data.data() + 3);
    if (width > 4095 || height > 4095) return;
    decoder.displayWidth = width + 1;
    decoder.displayHeight = height + 1;
    if ((data[0] & 0x08) && data.size() >= 13) {
        decoder.windowX = be16(data.data() + 5);
        decoder.windowY = be16(data.data() + 9);
    } else {
        decoder.windowX = 0;
        decoder.windowY = 0;
    }
}

// The colours a region's pixel codes stand for.
std::span<const uint32_t> region_colours(const DvbDecoder& decoder, const DvbRegion& region) {
    const DvbClut* clut = find_clut(decoder, region.clutId);
    if (!clut) clut = &decoder.defaultClut;
    if (region.depth == 2) return clut->twoBit;
    if (region.depth == 4) return clut->fourBit;
    return clut->eightBit;
}

struct Box {
    uint64_t left = std::numeric_limits<uint64_t>::max();
    uint64_t top = std::numeric_limits<uint64_t>::max();
    uint64_t right = 0;
    uint64_t bottom = 0;
    bool empty() const { return right <= left || bottom <= top; }
    void add(uint64_t x0, uint64_t y0, uint64_t x1, uint64_t y1) {
        left = std::min(left, x0);
        top = std::min(top, y0);
        right = std::max(right, x1);
        bottom = std::max(bottom, y1);
    }
};

struct PlacedRegion {
    const DvbRegion* region = nullptr;
    std::span<const uint32_t> colours;
    uint64_t x = 0;
    uint64_t y = 0;
};

uint32_t colour_of(std::span<const uint32_t> colours, uint8_t code) { return code < colours.size() ? colours[code] : 0; }

}  // namespace

DvbClut default_clut() {
    DvbClut clut;
    clut.twoBit = {0, default_colour(kFull, kFull, kFull, 255), default_colour(0, 0, 0, 255),
                   default_colour(kHalf, kHalf, kHalf, 255)};
    for (uint32_t i = 1; i < 16; ++i) {
        const uint32_t level = i < 8 ? kFull : kHalf;
        clut.fourBit[i] = default_colour(bit(i, 0) * level, bit(i, 1) * level, bit(i, 2) * level, 255);
    }
    for (uint32_t i = 1; i < 256; ++i) {
        uint32_t r, g, b, opacity = 255;
        if (bit(i, 7) == 0 && bit(i, 3) == 0 && i < 8) {
            r = bit(i, 0) * kFull;
            g = bit(i, 1) * kFull;
            b = bit(i, 2) * kFull;
            opacity = 63;  // 75 % transparent
        } else if (bit(i, 7) == 0) {
            r = bit(i, 0) * kThird + bit(i, 4) * kTwoThirds;
            g = bit(i, 1) * kThird + bit(i, 5) * kTwoThirds;
            b = bit(i, 2) * kThird + bit(i, 6) * kTwoThirds;
            if (bit(i, 3)) opacity = 127;  // 50 % transparent
        } else {
            const uint32_t base = bit(i, 3) ? 0 : kHalf;
            r = base + bit(i, 0) * kSixth + bit(i, 4) * kThird;
            g = base + bit(i, 1) * kSixth + bit(i, 5) * kThird;
            b = base + bit(i, 2) * kSixth + bit(i, 6) * kThird;
        }
        clut.eightBit[i] = default_colour(r, g, b, opacity);
    }
    return clut;
}

DvbDecoder new_decoder(uint16_t compositionPage, uint16_t ancillaryPage) {
    DvbDecoder decoder;
    decoder.defaultClut = default_clut();
    decoder.compositionPage = compositionPage;
    decoder.ancillaryPage = ancillaryPage;
    return decoder;
}

void decode_payload(DvbDecoder& decoder, Bytes payload, int64_t pts) {
    if (payload.size() < 8 || payload[0] != 0x20 || payload[1] != 0x00) return;
    size_t at = 2;
    while (payload.size() - at > 5 && payload[at] == 0x0F) {
        const uint8_t type = payload[at + 1];
        const uint16_t page = uint16_t(be16(payload.data() + at + 2));
        const size_t length = be16(payload.data() + at + 4);
        if (length > payload.size() - at - 6) break;
        const Bytes data = payload.subspan(at + 6, length);
        at += 6 + length;
        const bool ancillaryType = type >= kRegionComposition && type <= kDisplayDefinition;
        const bool wanted = page == decoder.compositionPage
                                ? ancillaryType || type == kPageComposition || type == kEndOfDisplaySet
                                : page == decoder.ancillaryPage && ancillaryType;
        if (!wanted) continue;
        switch (type) {
            case kPageComposition: compose_page(decoder, data, pts); break;
            case kRegionComposition: compose_region(decoder, data); break;
            case kClutDefinition: define_clut(decoder, data); break;
            case kObjectData: object_data(decoder, data); break;
            case kDisplayDefinition: define_display(decoder, data); break;
            case kEndOfDisplaySet: render_page(decoder); break;
            default: break;
        }
    }
}

void decode_pixel_data(DvbRegion& region, uint32_t x, uint32_t line, Bytes data, bool nonModifying) {
    if (data.empty()) return;
    std::array<uint8_t, 4> twoToFour = {0x0, 0x7, 0x8, 0xF};
    std::array<uint8_t, 4> twoToEight = {0x00, 0x77, 0x88, 0xFF};
    std::array<uint8_t, 16> fourToEight{};
    for (size_t i = 0; i < fourToEight.size(); ++i) fourToEight[i] = uint8_t(i * 0x11);
    FieldPainter paint{region};
    paint.line = line;
    paint.position = x;
    paint.nonModifying = nonModifying;
    size_t at = 0;
    while (at < data.size()) {
        const uint8_t type = data[at++];
        if (type == 0x10 || type == 0x11 || type == 0x12) {
            const unsigned depth = type == 0x10 ? 2 : type == 0x11 ? 4 : 8;
            if (depth > region.depth) return;
            paint.map = nullptr;
            if (depth == 2 && region.depth == 4) paint.map = twoToFour.data();
            if (depth == 2 && region.depth == 8) paint.map = twoToEight.data();
            if (depth == 4 && region.depth == 8) paint.map = fourToEight.data();
            BitCursor bits(data, uint64_t(at) * 8);
            const bool ended = depth == 2 ? paint_two_bit(bits, paint)
                               : depth == 4 ? paint_four_bit(bits, paint)
                                            : paint_eight_bit(bits, paint);
            if (!ended) return;
            at = next_byte(bits);
        } else if (type == 0x20) {
            if (data.size() - at < 2) return;
            for (size_t i = 0; i < 4; ++i) twoToFour[i] = uint8_t(data[at + i / 2] >> (i % 2 ? 0 : 4) & 0x0F);
            at += 2;
        } else if (type == 0x21) {
            if (data.size() - at < 4) return;
            std::copy_n(data.begin() + ptrdiff_t(at), 4, twoToEight.begin());
            at += 4;
        } else if (type == 0x22) {
            if (data.size() - at < 16) return;
            std::copy_n(data.begin() + ptrdiff_t(at), 16, fourToEight.begin());
            at += 16;
        } else if (type == 0xF0) {
            paint.line = paint.line > std::numeric_limits<uint32_t>::max() - 2 ? std::numeric_limits<uint32_t>::max()
                                                                                : paint.line + 2;
            paint.position = x;
        } else {
            return;
        }
    }
}

void render_page(DvbDecoder& decoder) {
    if (!decoder.pending) return;
    const DvbPage page = std::move(*decoder.pending);
    decoder.pending.reset();

    std::vector<PlacedRegion> placed;
    Box box;
    for (const PageRegion& entry : page.regions) {
        const DvbRegion* region = find_region(decoder, entry.regionId);
        if (!region) continue;
        PlacedRegion p{region, region_colours(decoder, *region), uint64_t(entry.x) + decoder.windowX,
                       uint64_t(entry.y) + decoder.windowY};
        Box own;
        for (uint32_t r = 0; r < region->height && p.y + r < decoder.displayHeight; ++r) {
            const uint8_t* row = region->pixels.data() + size_t(r) * region->width;
            for (uint32_t c = 0; c < region->width && p.x + c < decoder.displayWidth; ++c)
                if (colour_of(p.colours, row[c]) != 0) own.add(p.x + c, p.y + r, p.x + c + 1, p.y + r + 1);
        }
        if (own.empty()) continue;
        box.add(own.left, own.top, own.right, own.bottom);
        placed.push_back(p);
    }
    if (box.empty() || (box.right - box.left) * (box.bottom - box.top) > kMaxArea) {
        push_image(decoder, pgs::clearing_image(page.pts, decoder.displayWidth, decoder.displayHeight));
        return;
    }

    SubtitleImage image;
    image.pts = page.pts;
    image.x = uint32_t(box.left);
    image.y = uint32_t(box.top);
    image.width = uint32_t(box.right - box.left);
    image.height = uint32_t(box.bottom - box.top);
    image.displayWidth = decoder.displayWidth;
    image.displayHeight = decoder.displayHeight;
    image.pixels.assign(size_t(image.width) * image.height * 4, 0);
    for (const PlacedRegion& p : placed) {
        for (uint32_t r = 0; r < p.region->height; ++r) {
            const uint64_t y = p.y + r;
            if (y < box.top || y >= box.bottom) continue;
            const uint8_t* row = p.region->pixels.data() + size_t(r) * p.region->width;
            for (uint32_t c = 0; c < p.region->width; ++c) {
                const uint64_t x = p.x + c;
                if (x < box.left || x >= box.right) continue;
                const uint32_t colour = colour_of(p.colours, row[c]);
                if (colour == 0) continue;
                uint8_t* target = image.pixels.data() + ((y - box.top) * image.width + (x - box.left)) * 4;
                target[0] = uint8_t(colour);
                target[1] = uint8_t(colour >> 8);
                target[2] = uint8_t(colour >> 16);
                target[3] = uint8_t(colour >> 24);
            }
        }
    }
    push_image(decoder, std::move(image));
    if (page.timeoutSeconds != 0 && page.pts >= 0)
        push_image(decoder, pgs::clearing_image(page.pts + int64_t(page.timeoutSeconds) * 90000, decoder.displayWidth,
                                                decoder.displayHeight));
}

void push_image(DvbDecoder& decoder, SubtitleImage image) {
    pgs::push_image(decoder.images, std::move(image), kMaxQueuedImages);
}

}  // namespace dvbsub
