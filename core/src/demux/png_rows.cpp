#include "demux/png_rows.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace png::rows {
namespace {

uint8_t paeth(uint8_t a, uint8_t b, uint8_t c) {
    const int p = int(a) + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return a;
    return pb <= pc ? b : c;
}

// The byte loops, from byte `from` of the row on: whole rows on targets without vectors, the
// tails after the vector steps otherwise.
bool unfilter_from(uint8_t filter, uint8_t* cur, const uint8_t* prev, size_t length, size_t distance, size_t from) {
    switch (filter) {
        case 0: return true;
        case 1:
            for (size_t i = std::max(from, distance); i < length; ++i) cur[i] = uint8_t(cur[i] + cur[i - distance]);
            return true;
        case 2:
            for (size_t i = from; i < length; ++i) cur[i] = uint8_t(cur[i] + prev[i]);
            return true;
        case 3:
            for (size_t i = from; i < length; ++i) {
                const unsigned left = i >= distance ? cur[i - distance] : 0;
                cur[i] = uint8_t(cur[i] + ((left + prev[i]) >> 1));
            }
            return true;
        case 4:
            for (size_t i = from; i < length; ++i) {
                const uint8_t predictor = i >= distance ? paeth(cur[i - distance], prev[i], prev[i - distance]) : prev[i];
                cur[i] = uint8_t(cur[i] + predictor);
            }
            return true;
        default: return false;
    }
}

// Palette entries from sample `from` of the row on.
void expand_from(std::span<const uint8_t> row, unsigned depth, const PaletteTable& table, std::span<uint8_t> out, size_t from) {
    for (size_t x = from; x < out.size() / 4; ++x) std::memcpy(&out[4 * x], table[packed_sample(row.data(), x, depth)].data(), 4);
}

#if defined(__SSE2__)

using V = __m128i;

V load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const V*>(p)); }
void store16(uint8_t* p, V v) { _mm_storeu_si128(reinterpret_cast<V*>(p), v); }
V load8(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const V*>(p)); }

// Lanes 0 .. n-1 set, the others clear.
V low_lanes(size_t n) {
    static constexpr uint8_t kRamp[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    return load16(kRamp + 16 - n);
}

// Writes the low D lanes: one pixel, not a byte more.
template <size_t D>
void store_pixel(uint8_t* p, V v) {
    if constexpr (D <= 4) {
        const auto word = uint32_t(_mm_cvtsi128_si32(v));
        std::memcpy(p, &word, D);
    } else {
        uint64_t word;
        _mm_storel_epi64(reinterpret_cast<V*>(&word), v);
        std::memcpy(p, &word, D);
    }
}

// Up has no dependency along the row: 32 bytes a step, then 16.
size_t up_vector(uint8_t* cur, const uint8_t* prev, size_t length) {
    size_t i = 0;
    for (; i + 32 <= length; i += 32) {
        store16(cur + i, _mm_add_epi8(load16(cur + i), load16(prev + i)));
        store16(cur + i + 16, _mm_add_epi8(load16(cur + i + 16), load16(prev + i + 16)));
    }
    for (; i + 16 <= length; i += 16) store16(cur + i, _mm_add_epi8(load16(cur + i), load16(prev + i)));
    return i;
}

// Sub is a running sum of pixels: within a vector of whole pixels, shifts by 1, 2, 4 and 8 pixels
// add up every pixel's predecessors, and the last pixel of one vector starts the next.
template <size_t D>
size_t sub_vector(uint8_t* cur, size_t length) {
    constexpr size_t kBlock = 16 / D * D;
    const V block = low_lanes(kBlock);
    const V pixel = low_lanes(D);
    V left = _mm_setzero_si128();
    size_t i = 0;
    if (length < 16) return 0;
    V raw = load16(cur);
    for (;;) {
        V x = _mm_add_epi8(raw, left);
        x = _mm_add_epi8(x, _mm_slli_si128(x, D));
        if constexpr (2 * D < kBlock) x = _mm_add_epi8(x, _mm_slli_si128(x, 2 * D));
        if constexpr (4 * D < kBlock) x = _mm_add_epi8(x, _mm_slli_si128(x, 4 * D));
        if constexpr (8 * D < kBlock) x = _mm_add_epi8(x, _mm_slli_si128(x, 8 * D));
        // Lanes past the last whole pixel belong to the next step: they stay as they were. With
        // 3- and 6-byte pixels the steps overlap, so the next load comes before this store (a
        // load across a fresh store would wait for it).
        if constexpr (kBlock < 16) x = _mm_or_si128(_mm_and_si128(block, x), _mm_andnot_si128(block, raw));
        const bool more = i + kBlock + 16 <= length;
        if (more) raw = load16(cur + i + kBlock);
        store16(cur + i, x);
        left = _mm_and_si128(_mm_srli_si128(x, kBlock - D), pixel);
        i += kBlock;
        if (!more) return i;
    }
}

// Average and Paeth need the finished pixel to the left: one pixel a step, all its channels at
// once. The 8-byte loads take some bytes of the next pixels, whose lanes are never stored.
template <size_t D>
size_t average_vector(uint8_t* cur, const uint8_t* prev, size_t length) {
    const V one = _mm_set1_epi8(1);
    V left = _mm_setzero_si128();
    size_t i = 0;
    for (; i + 8 <= length; i += D) {
        const V up = load8(prev + i);
        // floor((left + up) / 2): the rounded-up mean less the odd bit.
        const V mean = _mm_sub_epi8(_mm_avg_epu8(left, up), _mm_and_si128(_mm_xor_si128(left, up), one));
        left = _mm_add_epi8(load8(cur + i), mean);
        store_pixel<D>(cur + i, left);
    }
    return i;
}

V abs16(V v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); }

V pick(V mask, V yes, V no) { return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no)); }

template <size_t D>
size_t paeth_vector(uint8_t* cur, const uint8_t* prev, size_t length) {
    const V zero = _mm_setzero_si128();
    const V low = _mm_set1_epi16(0xFF);
    V a = zero;  // left, upper left: 16-bit lanes
    V c = zero;
    size_t i = 0;
    for (; i + 8 <= length; i += D) {
        const V b = _mm_unpacklo_epi8(load8(prev + i), zero);
        const V raw = _mm_unpacklo_epi8(load8(cur + i), zero);
        // With p = a + b - c: p - a = b - c, p - b = a - c, p - c = (a - c) + (b - c).
        const V bc = _mm_sub_epi16(b, c);
        const V ac = _mm_sub_epi16(a, c);
        const V pa = abs16(bc);
        const V pb = abs16(ac);
        const V pc = abs16(_mm_add_epi16(ac, bc));
        const V notA = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
        const V predictor = pick(notA, pick(_mm_cmpgt_epi16(pb, pc), c, b), a);
        a = _mm_and_si128(_mm_add_epi16(raw, predictor), low);
        store_pixel<D>(cur + i, _mm_packus_epi16(a, a));
        c = b;
    }
    return i;
}

template <size_t D>
size_t filter_vector(uint8_t filter, uint8_t* cur, const uint8_t* prev, size_t length) {
    switch (filter) {
        case 1: return sub_vector<D>(cur, length);
        case 2: return up_vector(cur, prev, length);
        case 3: return average_vector<D>(cur, prev, length);
        case 4: return paeth_vector<D>(cur, prev, length);
        default: return 0;
    }
}

// Bytes of the row the vector steps finished; the byte loop does the rest.
size_t unfilter_vector(uint8_t filter, uint8_t* cur, const uint8_t* prev, size_t length, size_t distance) {
    switch (distance) {
        case 1: return filter_vector<1>(filter, cur, prev, length);
        case 2: return filter_vector<2>(filter, cur, prev, length);
        case 3: return filter_vector<3>(filter, cur, prev, length);
        case 4: return filter_vector<4>(filter, cur, prev, length);
        case 6: return filter_vector<6>(filter, cur, prev, length);
        case 8: return filter_vector<8>(filter, cur, prev, length);
        default: return 0;
    }
}

#endif

}  // namespace

bool unfilter_bytewise(uint8_t filter, std::span<uint8_t> cur, std::span<const uint8_t> prev, size_t distance) {
    return unfilter_from(filter, cur.data(), prev.data(), cur.size(), distance, 0);
}

bool unfilter(uint8_t filter, std::span<uint8_t> cur, std::span<const uint8_t> prev, size_t distance) {
    if (filter > 4) return false;
    size_t done = 0;
#if defined(__SSE2__)
    done = unfilter_vector(filter, cur.data(), prev.data(), cur.size(), distance);
#endif
    return unfilter_from(filter, cur.data(), prev.data(), cur.size(), distance, done);
}

void premultiply_rgba_bytewise(std::span<const uint8_t> in, std::span<uint8_t> out) {
    for (size_t i = 0; i + 4 <= in.size(); i += 4) {
        const uint8_t a = in[i + 3];
        out[i] = premultiply(in[i], a);
        out[i + 1] = premultiply(in[i + 1], a);
        out[i + 2] = premultiply(in[i + 2], a);
        out[i + 3] = a;
    }
}

void premultiply_rgba(std::span<const uint8_t> in, std::span<uint8_t> out) {
    size_t i = 0;
#if defined(__SSE2__)
    // Four pixels a step in 16-bit lanes; floor(x / 255) is (x * 0x8081) >> 23 for every x
    // below 65536, and x = c * a + 127 stays below.
    const V zero = _mm_setzero_si128();
    const V bias = _mm_set1_epi16(127);
    const V reciprocal = _mm_set1_epi16(short(0x8081));
    const V alphaLanes = _mm_set1_epi32(int(0xFF000000u));
    const auto half = [&](V pixels) {
        const V alpha = _mm_shufflehi_epi16(_mm_shufflelo_epi16(pixels, 0xFF), 0xFF);
        const V product = _mm_add_epi16(_mm_mullo_epi16(pixels, alpha), bias);
        return _mm_srli_epi16(_mm_mulhi_epu16(product, reciprocal), 7);
    };
    for (; i + 16 <= in.size(); i += 16) {
        const V v = load16(in.data() + i);
        const V scaled = _mm_packus_epi16(half(_mm_unpacklo_epi8(v, zero)), half(_mm_unpackhi_epi8(v, zero)));
        store16(out.data() + i, pick(alphaLanes, v, scaled));
    }
#endif
    premultiply_rgba_bytewise(in.subspan(i), out.subspan(i));
}

void expand_palette_bytewise(std::span<const uint8_t> row, unsigned depth, const PaletteTable& table, std::span<uint8_t> out) {
    expand_from(row, depth, table, out, 0);
}

void expand_palette(std::span<const uint8_t> row, unsigned depth, const PaletteTable& table, std::span<uint8_t> out) {
    size_t x = 0;
#if defined(__SSE2__)
    const size_t width = out.size() / 4;
    const auto entry = [&table](unsigned index) {
        int32_t word;
        std::memcpy(&word, table[index].data(), 4);
        return word;
    };
    const auto at = [&row, depth](size_t i) { return packed_sample(row.data(), i, depth); };
    // Four entries a step, one 16-byte store.
    for (; x + 4 <= width; x += 4) store16(&out[4 * x], _mm_setr_epi32(entry(at(x)), entry(at(x + 1)), entry(at(x + 2)), entry(at(x + 3))));
#endif
    expand_from(row, depth, table, out, x);
}

}  // namespace png::rows
