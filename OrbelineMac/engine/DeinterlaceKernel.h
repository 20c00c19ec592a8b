// The deinterlacing kernel on the CPU: the same yadif-style rebuild of the missing lines as the
// GPU kernels, sample by sample. It is the oracle the GPU passes are checked against.
#pragma once

#include <cstdint>

#include "platform/gl/ComputeRunner.h"

namespace ob::DeinterlaceKernel {

// Bit 0 of a mode: the parity of the lines kept from `cur` (line y is kept when y % 2 equals
// it). Bit 1: spatial-only interpolation (prev, next, a and b are not read).
constexpr int kSpatialOnly = 2;

// One plane: `a` and `b` are the frames before and after the output instant that hold the
// missing lines. All planes share the output's size and channel count (1 luma, 2 chroma).
void run(const plat::ConstPlane& cur, const plat::ConstPlane& prev, const plat::ConstPlane& next,
         const plat::ConstPlane& a, const plat::ConstPlane& b, const plat::MutablePlane& out, int mode);

// The two modes of a frame pair: output 0 keeps the lines of the earlier field, output 1 those
// of the later one (the odd lines first for a bottom-field-first picture).
inline int pairMode(int output, bool bottomFirst, bool spatialOnly) {
    return ((output == 0) == bottomFirst ? 1 : 0) | (spatialOnly ? kSpatialOnly : 0);
}

}  // namespace ob::DeinterlaceKernel
