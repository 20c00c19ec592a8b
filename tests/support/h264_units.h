// Small H.264 access units for demuxer tests, and the sample the access-unit builder makes of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace h264units {

// Annex B: SPS, PPS and an IDR slice padded with filler to exactly size bytes (at least 40).
// The filler never forms a start code, so a continuation may be appended to it.
std::vector<uint8_t> access_unit(size_t size, uint8_t seed);

// An SPS (with its header byte) of 320x240 with 4-bit frame numbers; interlaced codes field
// pictures (and 320x256, a whole number of field macroblock rows).
std::vector<uint8_t> sps(bool interlaced);
// A slice NAL unit (header byte given) for that SPS: slice_type as coded (5..9 for all slices of a
// type), frame number, and field parity 0 top, 1 bottom or 2 for a frame picture.
std::vector<uint8_t> slice(uint8_t header, uint32_t sliceType, uint32_t frameNum, int parity);

// The builder's sample of Annex B data: every NAL unit but parameter sets and delimiters,
// each with a 4-byte big-endian length, trailing zero bytes cut.
std::vector<uint8_t> as_sample(const std::vector<uint8_t>& annexb);

}  // namespace h264units
