/*
 * Rebuilds every line of the parity not kept from `cur`, sample by sample; kept lines are copied
 * as they are. A missing sample first gets a spatial guess from the lines above and below, along
 * whichever of three directions matches best. Unless the mode is spatial-only, that guess is
 * clamped around the average of `a` and `b` at the same spot. The clamp range grows with how much
 * the neighbouring frames and the lines two above and below differ. Results are rounded half up
 * and clamped to 0...255.
 */
#include "engine/DeinterlaceKernel.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace ob::DeinterlaceKernel {

namespace {

// Up to two components; sample values kept as 0...255 in floats so that every sum, half and
// comparison is exact and the GPU, which computes the same way, meets the same ties.
struct Sample {
    std::array<float, 2> v{0, 0};
    Sample operator+(const Sample& o) const { return {{v[0] + o.v[0], v[1] + o.v[1]}}; }
    Sample operator-(const Sample& o) const { return {{v[0] - o.v[0], v[1] - o.v[1]}}; }
    Sample half() const { return {{v[0] * 0.5f, v[1] * 0.5f}}; }
    Sample negated() const { return {{-v[0], -v[1]}}; }
    float total() const { return v[0] + v[1]; }
};
Sample absolute(const Sample& s) { return {{std::fabs(s.v[0]), std::fabs(s.v[1])}}; }
Sample maximum(const Sample& a, const Sample& b) { return {{std::max(a.v[0], b.v[0]), std::max(a.v[1], b.v[1])}}; }
Sample minimum(const Sample& a, const Sample& b) { return {{std::min(a.v[0], b.v[0]), std::min(a.v[1], b.v[1])}}; }

// Reads `channels` components. With one channel the second stays 0, so it adds nothing to `total`.
Sample at(const plat::ConstPlane& plane, int x, int y) {
    const uint8_t* p = plane.data + size_t(y) * size_t(plane.stride) + size_t(x) * size_t(plane.channels);
    Sample s;
    for (int c = 0; c < plane.channels; ++c) s.v[size_t(c)] = float(p[c]);
    return s;
}

}  // namespace

void run(const plat::ConstPlane& cur, const plat::ConstPlane& prev, const plat::ConstPlane& next,
         const plat::ConstPlane& a, const plat::ConstPlane& b, const plat::MutablePlane& out, int mode) {
    const int W = out.width, H = out.height;
    const int parity = mode & 1;
    const bool spatialOnly = (mode & kSpatialOnly) != 0;
    // Columns and rows outside the plane repeat the edge sample.
    auto column = [W](int x) { return std::clamp(x, 0, W - 1); };
    auto row = [H](int y) { return std::clamp(y, 0, H - 1); };
    for (int y = 0; y < H; ++y) {
        uint8_t* line = out.data + size_t(y) * size_t(out.stride);
        if ((y & 1) == parity) {
            std::copy_n(cur.data + size_t(y) * size_t(cur.stride), size_t(W) * size_t(out.channels), line);
            continue;
        }
        // At the top row the missing line has no line above, so the line below is used for both.
        // At the bottom the line above is used for both. For y = 0 in a plane of height 4, ym = yp
        // = 1.
        const int ym = row(y == 0 ? y + 1 : y - 1);
        const int yp = row(y == H - 1 ? y - 1 : y + 1);
        // Two lines away falls back to the line itself near the edges, rather than being clamped
        // like `ym` and `yp`.
        const int ym2 = y > 1 ? y - 2 : y;
        const int yp2 = y + 2 < H ? y + 2 : y;
        for (int x = 0; x < W; ++x) {
            const int xl = column(x - 1), xr = column(x + 1);
            const Sample c = at(cur, x, ym), e = at(cur, x, yp);
            const Sample pa = at(a, x, y), pb = at(b, x, y);
            const Sample d = (pa + pb).half();
            // The vertical direction is scored first. A diagonal replaces it only with a strictly
            // lower score, so ties keep the vertical average, and a tie between the diagonals
            // keeps j = -1.
            float best = (absolute(at(cur, xl, ym) - at(cur, xl, yp)) + absolute(c - e) +
                          absolute(at(cur, xr, ym) - at(cur, xr, yp)))
                             .total();
            Sample spatial = (c + e).half();
            for (const int j : {-1, 1}) {
                const float score = (absolute(at(cur, column(x + j - 1), ym) - at(cur, column(x - j - 1), yp)) +
                                     absolute(at(cur, column(x + j), ym) - at(cur, column(x - j), yp)) +
                                     absolute(at(cur, column(x + j + 1), ym) - at(cur, column(x - j + 1), yp)))
                                        .total();
                if (score < best) {
                    best = score;
                    spatial = (at(cur, column(x + j), ym) + at(cur, column(x - j), yp)).half();
                }
            }
            Sample result = spatial;
            if (!spatialOnly) {
                // Temporal change at the missing line: half the difference between `a` and `b`,
                // and the mean differences of `prev` and `next` against `cur`'s lines above and
                // below.
                const Sample td0 = absolute(pa - pb);
                const Sample td1 = (absolute(at(prev, x, ym) - c) + absolute(at(prev, x, yp) - e)).half();
                const Sample td2 = (absolute(at(next, x, ym) - c) + absolute(at(next, x, yp) - e)).half();
                Sample diff = maximum(td0.half(), maximum(td1, td2));
                const Sample b2 = (at(a, x, ym2) + at(b, x, ym2)).half();
                const Sample f2 = (at(a, x, yp2) + at(b, x, yp2)).half();
                // `hi` and `lo` compare the temporal average with the lines above and below and
                // with the averages two lines further out. When both say the spot is not a smooth
                // ramp, `diff` widens so the spatial guess is kept more freely.
                const Sample hi = maximum(maximum(d - e, d - c), minimum(b2 - c, f2 - e));
                const Sample lo = minimum(minimum(d - e, d - c), maximum(b2 - c, f2 - e));
                diff = maximum(diff, maximum(lo, hi.negated()));
                // The spatial guess is clamped into [d − diff, d + diff]. With diff 0 the output
                // is the temporal average.
                result = minimum(maximum(spatial, d - diff), d + diff);
            }
            // Adding 0.5 and flooring rounds halves up, so 127.5 becomes 128.
            for (int ch = 0; ch < out.channels; ++ch)
                line[size_t(x) * size_t(out.channels) + size_t(ch)] =
                    uint8_t(std::clamp(std::floor(result.v[size_t(ch)] + 0.5f), 0.0f, 255.0f));
        }
    }
}

}  // namespace ob::DeinterlaceKernel
