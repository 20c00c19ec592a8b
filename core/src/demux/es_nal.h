// Readers of H.264/H.265 elementary streams: start codes, NAL classification, SPS and VUI,
// decoder configuration records, the format fingerprint and LATM values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/bits.h"

namespace es {

using Bytes = std::span<const uint8_t>;

// Offsets of the first byte after each 00 00 01, ascending; [first, end) still to be consumed.
struct NalRangeList {
    std::vector<uint64_t> offsets;
    Bytes data;
    size_t first = 0;
    size_t end = 0;
};

struct H264SpsInfo {
    uint32_t sarWidth = 0;
    uint32_t sarHeight = 0;
    uint32_t width = 0;   // luma, after cropping
    uint32_t height = 0;  // frame height, both fields
    uint32_t log2MaxFrameNum = 0;
    uint32_t formatFingerprint = 0;
    uint32_t frameRate = 0;  // frames per second times 1000, 0 when absent
    uint8_t interlaced = 0;
    uint8_t mbaff = 0;
    uint8_t separateColourPlane = 2;  // 2 marks an SPS that failed to read

    bool ok() const { return separateColourPlane != 2; }
};

struct SliceInfo {
    uint32_t frameNumber = 0;
    uint8_t fieldParity = 2;  // 0 top, 1 bottom, 2 not a field picture or unreadable
};

struct ConfigRecordInfo {
    bool lengthSizePresent = false;
    uint64_t nalLengthSize = 0;
    std::vector<Bytes> units;
    bool complete = false;
};

struct HevcTail {
    uint32_t formatFingerprint = 0;
    uint32_t lumaBitDepth = 0;
};

NalRangeList split_start_codes(Bytes data);

bool has_recovery_point_sei(Bytes seiNal);
// slice_type modulo 5 (0 P, 1 B, 2 I, 3 SP, 4 SI).
std::optional<uint32_t> h264_slice_type(Bytes sliceNal);
SliceInfo h264_slice_info(Bytes sliceNal, const H264SpsInfo& sps);
bool h264_access_unit_info(std::span<const Bytes> slices, const H264SpsInfo* sps);

H264SpsInfo parse_h264_sps(Bytes spsNal);

struct AspectRatio {
    uint32_t width = 0;
    uint32_t height = 0;
};
std::optional<AspectRatio> vui_aspect_ratio(bits::BitReader& reader);
std::optional<uint32_t> vui_frame_rate(bits::BitReader& reader);

// Walks an unescaped H.265 SPS RBSP (after the 2-byte header) to just past
// vui_parameters_present_flag; present only when that flag is 1. The reader borrows rbsp.
std::optional<bits::BitReader> parse_hevc_sps(Bytes rbsp);
std::optional<HevcTail> hevc_sps_tail(bits::BitReader& reader, uint32_t maxSubLayersMinus1, uint32_t profileByte,
                                      uint32_t levelIdc, uint32_t chromaFormatIdc, uint32_t width, uint32_t height);

// FNV-1a (32-bit) over the values' little-endian bytes; never 0.
uint32_t config_hash(std::span<const uint32_t> values);

std::optional<uint32_t> latm_get_value(bits::BitReader& reader);

ConfigRecordInfo parse_avcc(Bytes record, uint64_t defaultLengthSize);
ConfigRecordInfo parse_hvcc(Bytes record, uint64_t defaultLengthSize);

}  // namespace es
