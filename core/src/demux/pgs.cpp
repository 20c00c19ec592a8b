/*
 * Decodes PGS subtitle streams. decode_payload splits each payload into segments and hands them
 * out by type. Palette segments fill one of eight palettes. Object segments build run-length
 * objects, bounded by a count and a byte budget. Composition segments record a pending
 * composition. End segments turn that composition into an image on the decoder's bounded queue.
 * All state lives in PgsDecoder between calls, so objects and palettes defined in one payload can
 * be drawn by a composition ended in a later one. An end segment with no pending composition does
 * nothing, and anything that can't be drawn yields a clearing image.
 */
#include "demux/pgs.h"

#include <algorithm>
#include <cmath>

namespace pgs {
namespace {

// Segment type codes; any other type, including window definitions, falls through to the switch
// default and is skipped.
constexpr uint8_t kPaletteSegment = 0x14;
constexpr uint8_t kObjectSegment = 0x15;
constexpr uint8_t kCompositionSegment = 0x16;
constexpr uint8_t kEndSegment = 0x80;

uint32_t be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
uint32_t be24(const uint8_t* p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }

// Byte 0 is the palette id, and ids of 8 or more are ignored. Entries start at offset 2, five
// bytes each: index, Y, Cr, Cb, alpha. A 12-byte segment gives entries at 2 and 7; a trailing part
// shorter than five bytes is dropped. A new palette starts all zero (fully transparent), and a
// later segment for the same id overwrites only the indices it lists.
void define_palette(PgsDecoder& decoder, Bytes data) {
    if (data.empty() || data[0] >= decoder.palettes.size()) return;
    std::optional<Palette>& palette = decoder.palettes[data[0]];
    if (!palette) palette.emplace().fill(0);
    // Standard-definition compositions are coded with BT.601, everything else with BT.709.
    const bool bt601 = decoder.pending && decoder.pending->videoHeight <= 576;
    for (size_t at = 2; at + 5 <= data.size(); at += 5)
        (*palette)[data[at]] = premultiplied_colour(data[at + 1], data[at + 2], data[at + 3], data[at + 4], bt601);
}

// Keeps storedObjectBytes in step with `objects`; returns the iterator after the erased object, as
// erase does.
std::vector<PgsObject>::iterator drop_object(PgsDecoder& decoder, std::vector<PgsObject>::iterator it) {
    decoder.storedObjectBytes -= it->data.size();
    return decoder.objects.erase(it);
}

// Refusals are counted. With 100 bytes of room left, a 200-byte fragment is refused and
// overBudgetFragments rises by one.
bool within_budget(PgsDecoder& decoder, size_t moreBytes) {
    if (decoder.storedObjectBytes + moreBytes <= kObjectBudgetBytes) return true;
    ++decoder.overBudgetFragments;
    return false;
}

// Bytes 0-1 are the object id and bit 0x80 of byte 3 marks a first fragment. Any other fragment is
// appended to the stored object with that id, but only if the total stays within the declared
// length and the budget. Otherwise the fragment is dropped whole, and it is also dropped when no
// such object exists.
void define_object(PgsDecoder& decoder, Bytes data) {
    if (data.size() < 4) return;
    const uint16_t id = uint16_t(be16(data.data()));
    if (!(data[3] & 0x80)) {
        auto it = std::find_if(decoder.objects.begin(), decoder.objects.end(),
                               [&](const PgsObject& o) { return o.id == id; });
        if (it == decoder.objects.end()) return;
        const Bytes more = data.subspan(4);
        if (it->data.size() + more.size() > it->declaredLength) return;
        if (!within_budget(decoder, more.size())) return;
        it->data.insert(it->data.end(), more.begin(), more.end());
        decoder.storedObjectBytes += more.size();
        return;
    }
    // A first fragment carries the 24-bit declared length at 4, then width at 7, height at 9, and
    // run-length data from 11.
    if (data.size() < 11) return;
    // An older object with the same id goes first, even when the new header is then refused, so a
    // refused redefinition leaves no object with that id.
    for (auto it = decoder.objects.begin(); it != decoder.objects.end();)
        it = it->id == id ? drop_object(decoder, it) : it + 1;
    const uint32_t declared = be24(data.data() + 4);
    const uint32_t width = be16(data.data() + 7);
    const uint32_t height = be16(data.data() + 9);
    if (declared > kMaxObjectDataBytes || width < 1 || width > kMaxObjectSide || height < 1 || height > kMaxObjectSide)
        return;
    // At the cap the oldest object is evicted before the budget check, so it is gone even if this
    // fragment is then refused.
    if (decoder.objects.size() >= kMaxObjects) drop_object(decoder, decoder.objects.begin());
    const Bytes first = data.subspan(11);
    if (!within_budget(decoder, first.size())) return;
    PgsObject object;
    object.id = id;
    object.width = width;
    object.height = height;
    object.declaredLength = declared;
    object.data.assign(first.begin(), first.end());
    decoder.storedObjectBytes += first.size();
    decoder.objects.push_back(std::move(object));
}

// Layout: video width at 0, height at 2, flags at 7, palette id at 9, object count at 10, then
// objects from 11. Each object takes 8 bytes, or 16 when cropped. Parsing stops at the first
// object that does not fit, keeping those before it. A new composition replaces any pending one
// that was never ended.
void define_composition(PgsDecoder& decoder, Bytes data, int64_t pts) {
    if (data.size() < 11) return;
    PgsComposition composition;
    composition.pts = pts;
    composition.videoWidth = be16(data.data());
    composition.videoHeight = be16(data.data() + 2);
    if (data[7] & 0x80) {  // epoch start: nothing earlier may be reused
        decoder.objects.clear();
        decoder.storedObjectBytes = 0;
        for (std::optional<Palette>& palette : decoder.palettes) palette.reset();
    }
    composition.paletteId = data[9];
    const size_t count = data[10];
    size_t at = 11;
    while (composition.objects.size() < count && at + 8 <= data.size()) {
        CompositionObject object;
        object.objectId = uint16_t(be16(data.data() + at));
        object.cropped = (data[at + 3] & 0x80) != 0;
        object.x = be16(data.data() + at + 4);
        object.y = be16(data.data() + at + 6);
        if (object.cropped) {
            // A cropped entry cut short ends the list here.
            if (at + 16 > data.size()) break;
            object.cropX = be16(data.data() + at + 8);
            object.cropY = be16(data.data() + at + 10);
            object.cropWidth = be16(data.data() + at + 12);
            object.cropHeight = be16(data.data() + at + 14);
            at += 16;
        } else {
            at += 8;
        }
        composition.objects.push_back(object);
    }
    decoder.pending = std::move(composition);
}

// One composition entry resolved against its stored object, with the window of that object that
// gets drawn.
struct Placement {
    const PgsObject* object = nullptr;
    uint32_t x = 0;
    uint32_t y = 0;
    uint32_t fromX = 0;  // first visible column and row of the object
    uint32_t fromY = 0;
    uint32_t width = 0;  // visible size
    uint32_t height = 0;
};

// Entries naming no stored object are skipped. Crops are clipped to the object: width 100, cropX
// 80 and cropWidth 50 give 20 visible columns, while cropX 120 gives 0 and the entry is skipped.
std::vector<Placement> place_objects(const PgsDecoder& decoder, const PgsComposition& composition) {
    std::vector<Placement> placements;
    for (const CompositionObject& c : composition.objects) {
        auto it = std::find_if(decoder.objects.begin(), decoder.objects.end(),
                               [&](const PgsObject& o) { return o.id == c.objectId; });
        if (it == decoder.objects.end()) continue;
        Placement p{&*it, c.x, c.y, 0, 0, it->width, it->height};
        if (c.cropped) {
            p.fromX = c.cropX;
            p.fromY = c.cropY;
            p.width = std::min(c.cropWidth, std::max(it->width, c.cropX) - c.cropX);
            p.height = std::min(c.cropHeight, std::max(it->height, c.cropY) - c.cropY);
        }
        if (p.width == 0 || p.height == 0) continue;
        placements.push_back(p);
    }
    return placements;
}

// Consumes the pending composition. It yields a clearing image when the palette is undefined,
// there are no entries, nothing is placeable, or the union box exceeds kMaxImageSide.
void end_display_set(PgsDecoder& decoder) {
    if (!decoder.pending) return;
    const PgsComposition composition = std::move(*decoder.pending);
    decoder.pending.reset();
    auto clear = [&] {
        push_image(decoder.images, clearing_image(composition.pts, composition.videoWidth, composition.videoHeight),
                   kMaxQueuedImages);
    };
    if (composition.paletteId >= decoder.palettes.size() || !decoder.palettes[composition.paletteId] ||
        composition.objects.empty())
        return clear();
    const std::vector<Placement> placements = place_objects(decoder, composition);
    if (placements.empty()) return clear();

    // The union box is computed in 64 bits because x plus width can pass 32 bits. Objects at
    // (100,800) sized 300x50 and at (150,860) sized 200x40 give left 100, top 800, right 400,
    // bottom 900: a 300x100 image.
    uint64_t left = UINT64_MAX, top = UINT64_MAX, right = 0, bottom = 0;
    for (const Placement& p : placements) {
        left = std::min<uint64_t>(left, p.x);
        top = std::min<uint64_t>(top, p.y);
        right = std::max<uint64_t>(right, uint64_t(p.x) + p.width);
        bottom = std::max<uint64_t>(bottom, uint64_t(p.y) + p.height);
    }
    if (right - left > kMaxImageSide || bottom - top > kMaxImageSide) return clear();

    const Palette& palette = *decoder.palettes[composition.paletteId];
    SubtitleImage image;
    image.pts = composition.pts;
    image.x = uint32_t(left);
    image.y = uint32_t(top);
    image.width = uint32_t(right - left);
    image.height = uint32_t(bottom - top);
    image.displayWidth = composition.videoWidth;
    image.displayHeight = composition.videoHeight;
    image.pixels.assign(size_t(image.width) * image.height * 4, 0);
    std::vector<uint8_t> bitmap;
    for (const Placement& p : placements) {
        const PgsObject& object = *p.object;
        // The bitmap is always the object's full width x height, so a partly gathered object shows
        // index 0 for what is missing. The visible window lies inside the object, so source rows
        // stay within the bitmap.
        decode_run_lengths(object.data, object.width, object.height, bitmap);
        for (uint32_t r = 0; r < p.height; ++r) {
            const uint8_t* source = bitmap.data() + size_t(p.fromY + r) * object.width + p.fromX;
            uint8_t* target = image.pixels.data() + (size_t(p.y - top + r) * image.width + (p.x - left)) * 4;
            for (uint32_t c = 0; c < p.width; ++c, target += 4) {
                const uint32_t colour = palette[source[c]];
                // A zero colour is fully transparent after premultiplication, so the pixel is left
                // alone. Where objects overlap, later entries overwrite earlier ones only with
                // visible colours.
                if (colour == 0) continue;
                target[0] = uint8_t(colour);
                target[1] = uint8_t(colour >> 8);
                target[2] = uint8_t(colour >> 16);
                target[3] = uint8_t(colour >> 24);
            }
        }
    }
    push_image(decoder.images, std::move(image), kMaxQueuedImages);
}

}  // namespace

// Pixels empty and box zero, but with the canvas size, so the consumer knows what canvas is being
// cleared.
SubtitleImage clearing_image(int64_t pts, uint32_t displayWidth, uint32_t displayHeight) {
    SubtitleImage image;
    image.pts = pts;
    image.displayWidth = displayWidth;
    image.displayHeight = displayHeight;
    return image;
}

void push_image(std::deque<SubtitleImage>& queue, SubtitleImage image, size_t bound) {
    if (queue.size() >= bound) queue.pop_front();
    queue.push_back(std::move(image));
}

// Luma is rescaled from the 16-235 video range. Each channel is clamped to 0-255 before it is
// scaled by opacity. For example, Y 235 with Cr and Cb at 128 gives luma 254.9; at alpha 255 that
// is 0xFFFFFFFF, and at alpha 128 each channel becomes 128, giving 0x80808080.
uint32_t premultiplied_colour(uint8_t y, uint8_t cr, uint8_t cb, uint8_t alpha, bool bt601) {
    const float kR = bt601 ? 1.596f : 1.793f;
    const float kGb = bt601 ? 0.392f : 0.213f;
    const float kGr = bt601 ? 0.813f : 0.533f;
    const float kB = bt601 ? 2.017f : 2.112f;
    const float luma = 1.164f * (float(y) - 16.0f);
    const float dr = float(cr) - 128.0f;
    const float db = float(cb) - 128.0f;
    const float opacity = float(alpha) / 255.0f;
    auto component = [&](float value) {
        return uint32_t(std::lround(std::clamp(value, 0.0f, 255.0f) * opacity));
    };
    const uint32_t r = component(luma + kR * dr);
    const uint32_t g = component(luma - kGb * db - kGr * dr);
    const uint32_t b = component(luma + kB * db);
    return r | g << 8 | b << 16 | uint32_t(alpha) << 24;
}

// Each segment is a type byte, a 16-bit big-endian length, and the data. `at` never passes the
// payload size, so the subtraction cannot wrap. A segment whose length runs past the end stops
// decoding, and the rest is ignored.
void decode_payload(PgsDecoder& decoder, Bytes payload, int64_t pts) {
    size_t at = 0;
    while (payload.size() - at >= 3) {
        const uint8_t type = payload[at];
        const size_t length = be16(payload.data() + at + 1);
        if (length > payload.size() - at - 3) break;
        const Bytes data = payload.subspan(at + 3, length);
        at += 3 + length;
        switch (type) {
            case kPaletteSegment: define_palette(decoder, data); break;
            case kObjectSegment: define_object(decoder, data); break;
            case kCompositionSegment: define_composition(decoder, data, pts); break;
            case kEndSegment: end_display_set(decoder); break;
            default: break;  // window definitions and anything unknown
        }
    }
}

// A non-zero byte is one pixel of that index, and 0,0 ends the line. Otherwise 0 is followed by a
// code: its low 6 bits are the run, 0x40 adds a second run byte, and 0x80 means an index byte
// follows (else the index is 0). For example, 00 4A 05 is a run of 10<<8|5 = 2565 of index 0.
void decode_run_lengths(Bytes data, uint32_t width, uint32_t height, std::vector<uint8_t>& bitmap) {
    bitmap.assign(size_t(width) * height, 0);
    uint32_t line = 0;
    uint64_t column = 0;
    auto put = [&](uint64_t count, uint8_t index) {
        // Pixels past the width are clipped, but column keeps counting, so the rest of that line
        // is dropped too. It is 64-bit, so many runs cannot wrap it.
        if (column < width) {
            const uint64_t n = std::min<uint64_t>(count, width - column);
            std::fill_n(bitmap.begin() + ptrdiff_t(size_t(line) * width + column), n, index);
        }
        column += count;
    };
    size_t at = 0;
    while (at < data.size() && line < height) {
        const uint8_t first = data[at++];
        if (first != 0) {
            put(1, first);
            continue;
        }
        // Data cut in the middle of a code stops decoding; undecoded pixels stay 0.
        if (at >= data.size()) break;
        const uint8_t code = data[at++];
        if (code == 0) {
            ++line;
            column = 0;
            continue;
        }
        uint32_t run = code & 0x3F;
        if (code & 0x40) {
            if (at >= data.size()) break;
            run = run << 8 | data[at++];
        }
        uint8_t index = 0;
        if (code & 0x80) {
            if (at >= data.size()) break;
            index = data[at++];
        }
        put(run, index);
    }
}

}  // namespace pgs
