#include "pgs_fixtures.h"

#include <tuple>

#include "subtitle_fixtures.h"

namespace testsupport {

namespace {
using Bytes = std::vector<uint8_t>;
constexpr auto segment = pgs_segment;

void put16(Bytes& out, uint32_t v) { put_be16(out, v); }

void put32(Bytes& out, uint32_t v) {
    put16(out, v >> 16);
    put16(out, v & 0xFFFF);
}
}  // namespace

std::vector<DisplaySet> pgs_sets(uint32_t width, uint32_t height) {
    auto composition = [&](uint16_t number, bool shown) {
        Bytes d;
        put16(d, width);
        put16(d, height);
        d.push_back(0x10);
        put16(d, number);
        d.push_back(shown ? 0x80 : 0x00);
        d.insert(d.end(), {0, 0, uint8_t(shown ? 2 : 0)});
        if (shown) {
            for (auto [id, x, y] : {std::tuple{1u, 100u, height - 180}, std::tuple{2u, 400u, height - 170}}) {
                put16(d, id);
                d.insert(d.end(), {0, 0});
                put16(d, x);
                put16(d, y);
            }
        }
        return segment(0x16, d);
    };
    Bytes window{1, 0};
    for (uint32_t v : {100u, height - 180, 400u, 60u}) put16(window, v);
    // Opaque white, a half-transparent red, a blue at alpha 128, a dark grey.
    const Bytes palette = segment(0x14, {0, 0, 1, 235, 128, 128, 255, 2, 81, 240, 90, 200, 3, 41, 110, 240, 128,
                                         4, 60, 128, 128, 255});
    // Object 1: 150 x 24, stripes of 1, 2 and 4 with runs of every length form; object 2: 80 x 40
    // of 3 with a border of single pixels of 4.
    Bytes first;
    for (uint32_t r = 0; r < 24; ++r) {
        first.insert(first.end(), {0x00, 0xC0, 70, 1, 0x00, 0x80 | 40, 2, 0x00, 10, 0x00, 0x40, 25, 4, 4, 4, 4, 4});
        first.insert(first.end(), {0x00, 0x00});
    }
    Bytes second;
    for (uint32_t r = 0; r < 40; ++r) {
        if (r == 0 || r == 39) {
            second.insert(second.end(), {0x00, 0xC0, 80, 4});
        } else {
            second.insert(second.end(), {4, 0x00, 0xC0, 78, 3, 4});
        }
        second.insert(second.end(), {0x00, 0x00});
    }
    auto object = [](uint16_t id, uint32_t w, uint32_t h, const Bytes& rle) {
        Bytes d;
        put16(d, id);
        d.insert(d.end(), {0, 0xC0});
        const uint32_t length = uint32_t(rle.size()) + 4;
        d.insert(d.end(), {uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length)});
        put16(d, w);
        put16(d, h);
        d.insert(d.end(), rle.begin(), rle.end());
        return segment(0x15, d);
    };
    const Bytes end = segment(0x80, {});
    return {{45000, {composition(1, true), segment(0x17, window), palette, object(1, 150, 24, first),
                     object(2, 80, 40, second), end}},
            {180000, {composition(2, false), segment(0x17, window), end}}};
}

Bytes sup_file(const std::vector<DisplaySet>& sets) {
    Bytes out;
    for (const DisplaySet& set : sets) {
        for (const Bytes& s : set.segments) {
            out.insert(out.end(), {'P', 'G'});
            put32(out, uint32_t(set.pts));
            put32(out, 0);
            out.insert(out.end(), s.begin(), s.end());
        }
    }
    return out;
}

}  // namespace testsupport
