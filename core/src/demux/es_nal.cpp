/*
 * Parses H.264 and H.265 elementary-stream structures from raw bytes. split_start_codes finds NAL
 * boundaries, and the slice and SEI helpers classify access units. parse_h264_sps and the H.265
 * SPS walkers reduce a parameter set to sizes, timing and a config_hash fingerprint, and
 * parse_avcc/parse_hvcc list the units of a decoder configuration record. The bit parsers read
 * untrusted data through bits::BitReader and stop at the first short read, giving an empty
 * optional, a default struct or the part already gathered. The H.264 slice helpers need an
 * H264SpsInfo from parse_h264_sps for frame_num width and field coding.
 */
#include "demux/es_nal.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace es {

using bits::BitReader;
using bits::read_bits;
using bits::read_se;
using bits::read_ue;

namespace {

// Reads into out; false on a short read. Keeps the walkers below flat.
template <typename T>
bool take(std::optional<T> value, T& out) {
    if (!value) return false;
    out = *value;
    return true;
}

// Stops at the first Exp-Golomb value that fails to read, so either all count values are consumed
// or false comes back.
bool skip_ue(BitReader& reader, unsigned count = 1) {
    for (unsigned i = 0; i < count; ++i)
        if (!read_ue(reader)) return false;
    return true;
}

bool skip_se(BitReader& reader, unsigned count = 1) {
    for (unsigned i = 0; i < count; ++i)
        if (!read_se(reader)) return false;
    return true;
}

// Unescapes only the bytes from headerLength up to maxLength, which is enough for the leading
// slice header fields. For example, header 1 and max 17 unescape bytes 1 to 16 of a long slice. A
// NAL no longer than its header gives an empty vector, and every read from it then fails.
std::vector<uint8_t> unescape_prefix(Bytes nal, size_t headerLength, size_t maxLength) {
    if (nal.size() <= headerLength) return {};
    const size_t take = std::min(nal.size(), maxLength) - headerLength;
    return bits::unescape_nal(nal.subspan(headerLength, take));
}

// Follows scaling_list syntax only to consume its delta_scale values. Once nextScale reaches 0, no
// more deltas are read. The wrap into 0..255 uses 64 bits and a double modulo so a negative sum
// stays non-negative; e.g. lastScale 8 with delta -10 gives (-2 % 256 + 256) % 256 = 254.
bool skip_h264_scaling_list(BitReader& reader, unsigned size) {
    int32_t lastScale = 8;
    int32_t nextScale = 8;
    for (unsigned j = 0; j < size; ++j) {
        if (nextScale != 0) {
            int32_t delta = 0;
            if (!take(read_se(reader), delta)) return false;
            nextScale = int32_t(((int64_t(lastScale) + delta) % 256 + 256) % 256);
        }
        if (nextScale != 0) lastScale = nextScale;
    }
    return true;
}

// Indexed by aspect_ratio_idc 0 to 16 as {width, height}; row 0 is zero and so reads as no ratio.
constexpr uint16_t kSarTable[17][2] = {
    {0, 0},   {1, 1},   {12, 11}, {10, 11}, {16, 11}, {40, 33}, {24, 11}, {20, 11}, {32, 11},
    {80, 33}, {18, 11}, {15, 11}, {64, 33}, {160, 99}, {4, 3},  {3, 2},   {2, 1},
};

}  // namespace

namespace {

// Appends the offset after every 00 00 01 whose 01 lies in [from, length); from >= 2.
void find_start_codes_bytewise(const uint8_t* begin, size_t from, size_t length, std::vector<uint64_t>& offsets) {
    // Each byte is tried as the 01 of a start code by looking two bytes back, so a start code
    // whose zeros lie before from is still found.
    for (size_t one = from; one < length; ++one)
        if (begin[one] == 1 && begin[one - 1] == 0 && begin[one - 2] == 0) offsets.push_back(one + 1);
}

}  // namespace

NalRangeList split_start_codes(Bytes data) {
    NalRangeList list;
    list.data = data;
    const uint8_t* const begin = data.data();
    const size_t length = data.size();
    size_t at = 0;
#if defined(__SSE2__)
    // Coded video is dense in zero bytes and has a 0x01 every 256 bytes or so, so searching
    // for either byte stops too often. Instead each 64-byte block gives a mask of its zero
    // bytes and one of its 0x01 bytes, and a start code is a 0x01 whose two bits before it are
    // set in the zero mask (carried over from the block before).
    uint64_t previousZeros = 0;
    const __m128i zero = _mm_setzero_si128();
    const __m128i one = _mm_set1_epi8(1);
    // Only whole 64-byte blocks go through here; a tail under 64 bytes is left to the bytewise
    // pass below.
    for (; length - at >= 64; at += 64) {
        uint64_t zeros = 0;
        uint64_t ones = 0;
        for (int part = 0; part < 4; ++part) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(begin + at + 16 * part));
            // movemask gives bit k for byte at + 16 * part + k, so the four 16-bit masks tile the
            // 64-bit mask in byte order.
            zeros |= uint64_t(uint16_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)))) << (16 * part);
            ones |= uint64_t(uint16_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, one)))) << (16 * part);
        }
        // Bit k of zeros << 1 means byte k-1 is zero, and bit k of zeros << 2 means byte k-2 is
        // zero. The top bits of the previous block fill bits 0 and 1, so 00 00 at the end of one
        // block and 01 at byte 0 of the next sets bit 0 of found.
        uint64_t found = ones & (zeros << 1 | previousZeros >> 63) & (zeros << 2 | previousZeros >> 62);
        while (found) {
            // ctz gives the index of the 01 within the block, and the offset is the byte after it;
            // clearing the lowest set bit moves to the next hit in ascending order.
            list.offsets.push_back(at + size_t(__builtin_ctzll(found)) + 1);
            found &= found - 1;
        }
        previousZeros = zeros;
    }
#else
    // A start code is 00 00 01. Coded video holds many zero bytes but few 0x01 bytes, so memchr
    // runs to each 0x01 and the two bytes before it are checked.
    at = 2;
    while (at < length) {
        const void* hit = std::memchr(begin + at, 1, length - at);
        if (hit == nullptr) break;
        const size_t oneAt = size_t(static_cast<const uint8_t*>(hit) - begin);
        // at starts at 2, so oneAt is at least 2 and the two-byte look-back stays inside data; a
        // 01 in the first two bytes cannot end a start code.
        if (begin[oneAt - 1] == 0 && begin[oneAt - 2] == 0) list.offsets.push_back(oneAt + 1);
        at = oneAt + 1;
    }
#endif
    // With SSE2, at is the first byte after the last whole block, and this pass covers the tail.
    // Its look-back still sees the block's last two bytes, and max with 2 guards the case where no
    // block ran. After the memchr loop, no 01 lies past at, so this adds nothing.
    find_start_codes_bytewise(begin, std::max<size_t>(at, 2), length, list.offsets);
    // The whole list starts out unconsumed: first is 0 and end counts every offset.
    list.end = list.offsets.size();
    return list;
}

// Walks SEI messages in the RBSP after the 1-byte header. Each type and size is a run of FF bytes
// adding 255 apiece plus one final byte; e.g. FF FF 05 gives 515. It answers true at the first
// message of type 6, before that message's size is checked. A truncated header, a size past the
// end, or a 0x80 byte where a header would start gives false.
bool has_recovery_point_sei(Bytes seiNal) {
    if (seiNal.size() <= 1) return false;
    const std::vector<uint8_t> rbsp = bits::unescape_nal(seiNal.subspan(1));
    size_t at = 0;
    while (at < rbsp.size() && rbsp[at] != 0x80) {
        uint64_t payloadType = 0;
        while (at < rbsp.size() && rbsp[at] == 0xFF) payloadType += 255, ++at;
        if (at >= rbsp.size()) return false;
        payloadType += rbsp[at++];
        uint64_t payloadSize = 0;
        while (at < rbsp.size() && rbsp[at] == 0xFF) payloadSize += 255, ++at;
        if (at >= rbsp.size()) return false;
        payloadSize += rbsp[at++];
        if (payloadType == 6) return true;
        if (payloadSize > rbsp.size() - at) return false;
        at += size_t(payloadSize);
    }
    return false;
}

std::optional<uint32_t> h264_slice_type(Bytes sliceNal) {
    const std::vector<uint8_t> head = unescape_prefix(sliceNal, 1, 17);
    BitReader reader(head);
    // Skips first_mb_in_slice; the modulo folds slice_type values 5 to 9 onto 0 to 4.
    if (!read_ue(reader)) return std::nullopt;
    const auto sliceType = read_ue(reader);
    if (!sliceType) return std::nullopt;
    return *sliceType % 5;
}

// Only field pictures of an interlaced SPS get a parity; anything else returns the default with
// parity 2 and frameNumber 0. The skipped values are first_mb_in_slice, slice_type and
// pic_parameter_set_id, then colour_plane_id's 2 bits when planes are separate. Then come
// frame_num in log2MaxFrameNum bits, field_pic_flag and bottom_field_flag. frameNumber is set only
// together with a parity.
SliceInfo h264_slice_info(Bytes sliceNal, const H264SpsInfo& sps) {
    SliceInfo info;
    if (sps.interlaced != 1 || sliceNal.empty()) return info;
    const std::vector<uint8_t> head = unescape_prefix(sliceNal, 1, 48);
    BitReader reader(head);
    if (!skip_ue(reader, 3)) return info;
    if (sps.separateColourPlane == 1 && !bits::skip_bits(reader, 2)) return info;
    uint32_t frameNum = 0;
    if (!take(read_bits(reader, sps.log2MaxFrameNum), frameNum)) return info;
    uint32_t fieldPic = 0;
    uint32_t bottom = 0;
    if (!take(read_bits(reader, 1), fieldPic) || fieldPic != 1) return info;
    if (!take(read_bits(reader, 1), bottom)) return info;
    info.fieldParity = uint8_t(bottom);
    info.frameNumber = frameNum;
    return info;
}

bool h264_access_unit_info(std::span<const Bytes> slices, const H264SpsInfo* sps) {
    bool counted = false;
    int rememberedParity = -1;
    for (const Bytes slice : slices) {
        if (slice.empty()) continue;
        const unsigned type = slice[0] & 0x1F;
        if (type == 5) return true;
        const auto sliceType = h264_slice_type(slice);
        if (!sliceType) return false;
        const bool intra = *sliceType == 2 || *sliceType == 4;
        if (!sps) {
            if (!intra) return false;
            counted = true;
            continue;
        }
        // Parity is 2 for frame pictures, unreadable headers and any SPS that is not interlaced,
        // and such slices never set rememberedParity.
        const int parity = h264_slice_info(slice, *sps).fieldParity;
        if (intra) {
            counted = true;
        } else if (*sliceType == 0 || *sliceType == 3) {
            if (parity == 2 || rememberedParity < 0 || parity == rememberedParity) return false;
            counted = true;
        } else {
            return false;
        }
        if (rememberedParity < 0 && parity != 2) rememberedParity = parity;
    }
    return counted;
}

// On any failure before the VUI, a default H264SpsInfo comes back; its separateColourPlane of 2
// makes ok() false.
H264SpsInfo parse_h264_sps(Bytes spsNal) {
    H264SpsInfo failed;
    if (spsNal.size() <= 1) return failed;
    const std::vector<uint8_t> rbsp = bits::unescape_nal(spsNal.subspan(1));
    // profile_idc, the constraint byte and level_idc fill the first three bytes, so reading starts
    // at bit 24 with seq_parameter_set_id.
    if (rbsp.size() < 4) return failed;
    const uint32_t profileIdc = rbsp[0];
    const uint32_t levelIdc = rbsp[2];
    BitReader reader(rbsp, 24);
    if (!skip_ue(reader)) return failed;

    uint32_t chromaFormatIdc = 1, bitDepthLuma = 0, bitDepthChroma = 0, separateColourPlane = 0;
    // Only these profiles carry chroma_format_idc, bit depths and scaling matrices; the others
    // keep chroma_format_idc 1 and bit depths 0.
    switch (profileIdc) {
        case 100: case 110: case 122: case 244: case 44: case 83: case 86:
        case 118: case 128: case 138: case 139: case 134: case 135: {
            if (!take(read_ue(reader), chromaFormatIdc)) return failed;
            if (chromaFormatIdc == 3 && !take(read_bits(reader, 1), separateColourPlane)) return failed;
            if (!take(read_ue(reader), bitDepthLuma) || !take(read_ue(reader), bitDepthChroma)) return failed;
            uint32_t matrixPresent = 0;
            // The skipped bit is qpprime_y_zero_transform_bypass_flag, which comes before
            // seq_scaling_matrix_present_flag.
            if (!bits::skip_bits(reader, 1) || !take(read_bits(reader, 1), matrixPresent)) return failed;
            if (matrixPresent) {
                // chroma_format_idc 3 codes 12 lists, the others 8. The first 6 hold 16 entries
                // and the rest 64.
                const unsigned lists = chromaFormatIdc == 3 ? 12 : 8;
                for (unsigned i = 0; i < lists; ++i) {
                    uint32_t present = 0;
                    if (!take(read_bits(reader, 1), present)) return failed;
                    if (present && !skip_h264_scaling_list(reader, i < 6 ? 16 : 64)) return failed;
                }
            }
            break;
        }
        default:
            break;
    }

    uint32_t log2MaxFrameNumMinus4 = 0;
    // A value above 12 is refused, which caps log2MaxFrameNum at 16 and the frame_num read in
    // h264_slice_info at 16 bits.
    if (!take(read_ue(reader), log2MaxFrameNumMinus4) || log2MaxFrameNumMinus4 > 12) return failed;
    uint32_t pocType = 0;
    if (!take(read_ue(reader), pocType)) return failed;
    // pic_order_cnt_type 0 adds one ue. Type 1 adds a flag, two se values and a counted list of se
    // offsets. Any other type adds nothing here.
    if (pocType == 0) {
        if (!skip_ue(reader)) return failed;
    } else if (pocType == 1) {
        uint32_t cycle = 0;
        if (!bits::skip_bits(reader, 1) || !skip_se(reader, 2) || !take(read_ue(reader), cycle)) return failed;
        // Each offset costs at least one bit, so an absurd count runs out of data quickly.
        for (uint32_t i = 0; i < cycle; ++i)
            if (!skip_se(reader)) return failed;
    }
    uint32_t maxRefFrames = 0, widthMbsMinus1 = 0, heightMapUnitsMinus1 = 0, frameMbsOnly = 0, mbaff = 0;
    // The skipped bit is gaps_in_frame_num_value_allowed_flag.
    if (!take(read_ue(reader), maxRefFrames) || !bits::skip_bits(reader, 1)) return failed;
    if (!take(read_ue(reader), widthMbsMinus1) || !take(read_ue(reader), heightMapUnitsMinus1)) return failed;
    // Capping both at 1023 keeps the products below within 32 bits: at most 16384 wide and 32768
    // high.
    if (widthMbsMinus1 >= 1024 || heightMapUnitsMinus1 >= 1024) return failed;
    if (!take(read_bits(reader, 1), frameMbsOnly)) return failed;
    if (!frameMbsOnly && !take(read_bits(reader, 1), mbaff)) return failed;
    // The skipped bit is direct_8x8_inference_flag.
    if (!bits::skip_bits(reader, 1)) return failed;

    const uint32_t uncroppedWidth = (widthMbsMinus1 + 1) * 16;
    // Without frame_mbs_only, map units cover field pairs and the height doubles; e.g.
    // heightMapUnitsMinus1 33 gives 34 * 16 * 2 = 1088.
    const uint32_t uncroppedHeight = (heightMapUnitsMinus1 + 1) * 16 * (2 - frameMbsOnly);
    // The values are hashed before cropping is read, so streams that differ only in cropping share
    // a fingerprint. The leading 264 keeps these apart from the H.265 values that start with 265.
    const uint32_t fingerprintValues[] = {264,           profileIdc,      levelIdc,     chromaFormatIdc,
                                          bitDepthLuma,  bitDepthChroma,  uncroppedWidth, uncroppedHeight,
                                          maxRefFrames,  frameMbsOnly,    mbaff};

    uint32_t cropping = 0;
    if (!take(read_bits(reader, 1), cropping)) return failed;
    uint64_t cropX = 0, cropY = 0;
    if (cropping) {
        uint32_t left = 0, right = 0, top = 0, bottom = 0;
        if (!take(read_ue(reader), left) || !take(read_ue(reader), right) || !take(read_ue(reader), top) ||
            !take(read_ue(reader), bottom))
            return failed;
        // Crop offsets count chroma-sample units. chroma_format_idc 1 doubles both axes, 2 doubles
        // only x, and field coding doubles y again. E.g. 1088 lines, frame_mbs_only 1, chroma 1
        // and bottom 4 give cropY 8 and height 1080.
        uint32_t unitX = 1, unitY = 2 - frameMbsOnly;
        if (chromaFormatIdc == 1) unitX = 2, unitY = 2 * (2 - frameMbsOnly);
        else if (chromaFormatIdc == 2) unitX = 2;
        // The sums are taken in 64 bits because each ue value can be close to 2^32.
        cropX = uint64_t(unitX) * (uint64_t(left) + right);
        cropY = uint64_t(unitY) * (uint64_t(top) + bottom);
    }

    H264SpsInfo info;
    // A crop that removes the whole picture or more gives 0 rather than wrapping.
    info.width = cropX >= uncroppedWidth ? 0 : uint32_t(uncroppedWidth - cropX);
    info.height = cropY >= uncroppedHeight ? 0 : uint32_t(uncroppedHeight - cropY);
    info.log2MaxFrameNum = log2MaxFrameNumMinus4 + 4;
    info.formatFingerprint = config_hash(fingerprintValues);
    info.interlaced = frameMbsOnly ? 0 : 1;
    info.mbaff = uint8_t(mbaff);
    info.separateColourPlane = uint8_t(separateColourPlane);

    uint32_t vuiPresent = 0;
    // A missing or unreadable VUI still returns the parsed info with zero SAR and frame rate; the
    // frame rate is read only after the aspect ratio part read.
    if (take(read_bits(reader, 1), vuiPresent) && vuiPresent) {
        if (const auto sar = vui_aspect_ratio(reader)) {
            info.sarWidth = sar->width;
            info.sarHeight = sar->height;
            if (const auto rate = vui_frame_rate(reader)) info.frameRate = *rate;
        }
    }
    return info;
}

// An absent aspect_ratio_info gives an all-zero ratio, and none comes back only on a short read.
// idc 255 reads explicit 16-bit sides, and idc 17 to 254 leave zeros. A ratio with any zero side
// is cleared, so callers get both sides or neither.
std::optional<AspectRatio> vui_aspect_ratio(BitReader& reader) {
    uint32_t present = 0;
    if (!take(read_bits(reader, 1), present)) return std::nullopt;
    AspectRatio sar;
    if (!present) return sar;
    uint32_t idc = 0;
    if (!take(read_bits(reader, 8), idc)) return std::nullopt;
    if (idc == 255) {
        if (!take(read_bits(reader, 16), sar.width) || !take(read_bits(reader, 16), sar.height)) return std::nullopt;
    } else if (idc <= 16) {
        sar.width = kSarTable[idc][0];
        sar.height = kSarTable[idc][1];
    }
    if (sar.width == 0 || sar.height == 0) sar = {};
    return sar;
}

// Walks overscan, video_signal_type with its colour description, and chroma_loc_info to reach
// timing_info, whose absence gives none. The rate is time_scale * 500 / num_units_in_tick, with
// two ticks per frame and times 1000; e.g. 60000 and 1001 give 29970. Results outside 10000 to
// 120000 are refused.
std::optional<uint32_t> vui_frame_rate(BitReader& reader) {
    uint32_t flag = 0;
    if (!take(read_bits(reader, 1), flag)) return std::nullopt;
    if (flag && !bits::skip_bits(reader, 1)) return std::nullopt;
    if (!take(read_bits(reader, 1), flag)) return std::nullopt;
    if (flag) {
        uint32_t colourDescription = 0;
        if (!bits::skip_bits(reader, 4) || !take(read_bits(reader, 1), colourDescription)) return std::nullopt;
        if (colourDescription && !bits::skip_bits(reader, 24)) return std::nullopt;
    }
    if (!take(read_bits(reader, 1), flag)) return std::nullopt;
    if (flag && !skip_ue(reader, 2)) return std::nullopt;
    if (!take(read_bits(reader, 1), flag) || !flag) return std::nullopt;
    uint32_t unitsInTick = 0, timeScale = 0;
    if (!take(read_bits(reader, 32), unitsInTick) || !take(read_bits(reader, 32), timeScale)) return std::nullopt;
    if (unitsInTick == 0) return std::nullopt;
    const uint64_t rate = uint64_t(timeScale) * 500 / unitsInTick;
    if (rate < 10000 || rate > 120000) return std::nullopt;
    return uint32_t(rate);
}

// rbsp[0] holds the sub-layer count less one in bits 1 to 3, and the general profile_tier_level
// after it is a fixed 96 bits. So reading starts at bit 104, which is why 13 bytes are required.
std::optional<BitReader> parse_hevc_sps(Bytes rbsp) {
    if (rbsp.size() < 13) return std::nullopt;
    const uint32_t subLayers = (rbsp[0] >> 1) & 7;
    BitReader reader(rbsp, 104);
    bool profilePresent[8] = {};
    bool levelPresent[8] = {};
    if (subLayers > 0) {
        for (uint32_t i = 0; i < subLayers; ++i) {
            uint32_t p = 0, l = 0;
            if (!take(read_bits(reader, 1), p) || !take(read_bits(reader, 1), l)) return std::nullopt;
            profilePresent[i] = p;
            levelPresent[i] = l;
        }
        // With sub-layers, the present-flag pairs are padded to 8 slots of 2 bits; e.g. 3
        // sub-layers read 6 bits and skip 10. Each present profile then takes 88 bits and each
        // present level 8.
        if (!bits::skip_bits(reader, 2 * (8 - subLayers))) return std::nullopt;
        for (uint32_t i = 0; i < subLayers; ++i) {
            if (profilePresent[i] && !bits::skip_bits(reader, 88)) return std::nullopt;
            if (levelPresent[i] && !bits::skip_bits(reader, 8)) return std::nullopt;
        }
    }
    uint32_t chromaFormatIdc = 0, conformance = 0, log2MaxPocLsbMinus4 = 0;
    if (!skip_ue(reader) || !take(read_ue(reader), chromaFormatIdc)) return std::nullopt;
    if (chromaFormatIdc == 3 && !bits::skip_bits(reader, 1)) return std::nullopt;
    // The two skipped values are the picture width and height; a conformance window adds four
    // offsets. The two values skipped after that are the bit depths, and then
    // log2_max_pic_order_cnt_lsb_minus4 is read.
    if (!skip_ue(reader, 2) || !take(read_bits(reader, 1), conformance)) return std::nullopt;
    if (conformance && !skip_ue(reader, 4)) return std::nullopt;
    if (!skip_ue(reader, 2) || !take(read_ue(reader), log2MaxPocLsbMinus4)) return std::nullopt;

    uint32_t orderingInfo = 0;
    if (!take(read_bits(reader, 1), orderingInfo)) return std::nullopt;
    // Ordering info is three ue values for every sub-layer when its flag is set, else for the
    // highest only; the six skipped after it are the coding block and transform size values.
    for (uint32_t i = orderingInfo ? 0 : subLayers; i <= subLayers; ++i)
        if (!skip_ue(reader, 3)) return std::nullopt;
    if (!skip_ue(reader, 6)) return std::nullopt;

    uint32_t flag = 0;
    if (!take(read_bits(reader, 1), flag)) return std::nullopt;
    if (flag) {
        if (!take(read_bits(reader, 1), flag)) return std::nullopt;
        if (flag) {
            for (unsigned sizeId = 0; sizeId < 4; ++sizeId) {
                // For sizeId 3, only matrices 0 and 3 are coded. A predicted matrix has one ue
                // delta. Otherwise sizes 2 and 3 add a DC value, and coefficients number min(64,
                // 16 << 2 * sizeId): 16, 64, 64, 64.
                for (unsigned matrixId = 0; matrixId < 6; matrixId += sizeId == 3 ? 3 : 1) {
                    uint32_t predMode = 0;
                    if (!take(read_bits(reader, 1), predMode)) return std::nullopt;
                    if (!predMode) {
                        if (!skip_ue(reader)) return std::nullopt;
                        continue;
                    }
                    if (sizeId >= 2 && !skip_se(reader)) return std::nullopt;
                    if (!skip_se(reader, std::min(64u, 16u << (2 * sizeId)))) return std::nullopt;
                }
            }
        }
    }
    // The two skipped bits are amp and sample adaptive offset; PCM, when enabled, adds two 4-bit
    // depths, two ue sizes and a filter flag.
    if (!bits::skip_bits(reader, 2) || !take(read_bits(reader, 1), flag)) return std::nullopt;
    if (flag && (!bits::skip_bits(reader, 8) || !skip_ue(reader, 2) || !bits::skip_bits(reader, 1))) return std::nullopt;

    uint32_t setCount = 0;
    // The cap of 64 keeps every set's delta count inside numDeltaPocs.
    if (!take(read_ue(reader), setCount) || setCount > 64) return std::nullopt;
    uint32_t numDeltaPocs[64] = {};
    for (uint32_t i = 0; i < setCount; ++i) {
        uint32_t interPrediction = 0;
        // Inter prediction of a set exists only from the second set on. It reads one used or
        // use_delta pair per delta of the previous set plus one, and the entries kept become this
        // set's count; e.g. a previous set of 2 deltas reads 3 pairs.
        if (i > 0 && !take(read_bits(reader, 1), interPrediction)) return std::nullopt;
        if (interPrediction) {
            if (!bits::skip_bits(reader, 1) || !skip_ue(reader)) return std::nullopt;
            uint32_t count = 0;
            for (uint32_t j = 0; j <= numDeltaPocs[i - 1]; ++j) {
                uint32_t used = 0, useDelta = 0;
                if (!take(read_bits(reader, 1), used)) return std::nullopt;
                if (!used && !take(read_bits(reader, 1), useDelta)) return std::nullopt;
                if (used || useDelta) ++count;
            }
            numDeltaPocs[i] = count;
        } else {
            uint32_t negative = 0, positive = 0;
            // Capping each direction at 16 bounds the delta count of a set at 32.
            if (!take(read_ue(reader), negative) || negative > 16) return std::nullopt;
            if (!take(read_ue(reader), positive) || positive > 16) return std::nullopt;
            for (uint32_t k = 0; k < negative + positive; ++k)
                if (!skip_ue(reader) || !bits::skip_bits(reader, 1)) return std::nullopt;
            numDeltaPocs[i] = negative + positive;
        }
    }
    if (!take(read_bits(reader, 1), flag)) return std::nullopt;
    if (flag) {
        uint32_t longTerm = 0;
        if (!take(read_ue(reader), longTerm) || longTerm > 32) return std::nullopt;
        for (uint32_t i = 0; i < longTerm; ++i)
            if (!bits::skip_bits(reader, uint64_t(log2MaxPocLsbMinus4) + 4 + 1)) return std::nullopt;
    }
    // The two skipped bits are the temporal MVP and strong intra smoothing flags.
    if (!bits::skip_bits(reader, 2) || !take(read_bits(reader, 1), flag) || !flag) return std::nullopt;
    return reader;
}

// Reads both bit depths and skips one ue, then reads the ordering info and keeps the last
// max_dec_pic_buffering_minus1. The returned lumaBitDepth adds 8 to the value read.
std::optional<HevcTail> hevc_sps_tail(BitReader& reader, uint32_t maxSubLayersMinus1, uint32_t profileByte,
                                      uint32_t levelIdc, uint32_t chromaFormatIdc, uint32_t width, uint32_t height) {
    uint32_t bitDepthLuma = 0, bitDepthChroma = 0, orderingInfo = 0, maxDecPicBufferingMinus1 = 0;
    if (!take(read_ue(reader), bitDepthLuma) || !take(read_ue(reader), bitDepthChroma) || !skip_ue(reader))
        return std::nullopt;
    if (!take(read_bits(reader, 1), orderingInfo)) return std::nullopt;
    for (uint32_t i = orderingInfo ? 0 : maxSubLayersMinus1; i <= maxSubLayersMinus1; ++i)
        if (!take(read_ue(reader), maxDecPicBufferingMinus1) || !skip_ue(reader, 2)) return std::nullopt;
    const uint32_t values[] = {265,          profileByte,    levelIdc, chromaFormatIdc,         bitDepthLuma,
                               bitDepthChroma, width,        height,   maxDecPicBufferingMinus1};
    return HevcTail{config_hash(values), bitDepthLuma + 8};
}

uint32_t config_hash(std::span<const uint32_t> values) {
    uint32_t hash = 2166136261u;
    for (const uint32_t value : values) {
        for (unsigned shift = 0; shift < 32; shift += 8) {
            hash ^= (value >> shift) & 0xFF;
            hash *= 16777619u;
        }
    }
    // Mapping 0 to 1 keeps any computed fingerprint apart from the default 0 in H264SpsInfo and
    // HevcTail.
    return hash == 0 ? 1 : hash;
}

// Two bits give the byte count less one, so the value is 1 to 4 big-endian bytes and fits 32 bits;
// e.g. bits 01 then 12 34 give 0x1234.
std::optional<uint32_t> latm_get_value(BitReader& reader) {
    const auto bytesForValue = read_bits(reader, 2);
    if (!bytesForValue) return std::nullopt;
    uint32_t value = 0;
    for (uint32_t i = 0; i <= *bytesForValue; ++i) {
        const auto byte = read_bits(reader, 8);
        if (!byte) return std::nullopt;
        value = value * 256 + *byte;
    }
    return value;
}

namespace {

// One 16-bit big-endian length and its unit; false when it runs past the end.
bool take_sized_unit(Bytes record, size_t& at, std::vector<Bytes>& units) {
    // Relies on at <= record.size(), which every caller keeps, because the bounds checks subtract
    // unsigned values; e.g. length bytes 00 1A take a 26-byte unit.
    if (record.size() - at < 2) return false;
    const size_t length = size_t(record[at]) << 8 | record[at + 1];
    if (record.size() - at - 2 < length) return false;
    units.push_back(record.subspan(at + 2, length));
    at += 2 + length;
    return true;
}

}  // namespace

// The low two bits of byte 4 give the length size less one, so 0xFF gives 4-byte lengths. The low
// five bits of byte 5 count SPS units, and one count byte for PPS units follows them. complete is
// set only when every listed unit fits, and an early return keeps the units read so far.
ConfigRecordInfo parse_avcc(Bytes record, uint64_t defaultLengthSize) {
    ConfigRecordInfo info;
    info.nalLengthSize = defaultLengthSize;
    if (record.size() < 5) return info;
    info.lengthSizePresent = true;
    info.nalLengthSize = (record[4] & 3) + 1;
    if (record.size() == 5) return info;
    size_t at = 6;
    const unsigned spsCount = record[5] & 0x1F;
    for (unsigned i = 0; i < spsCount; ++i)
        if (!take_sized_unit(record, at, info.units)) return info;
    if (at >= record.size()) return info;
    const unsigned ppsCount = record[at++];
    for (unsigned i = 0; i < ppsCount; ++i)
        if (!take_sized_unit(record, at, info.units)) return info;
    info.complete = true;
    return info;
}

// The length size sits in byte 21 and the array count in byte 22. Each array has a 3-byte header
// whose last two bytes count its units, and the units of all arrays go into one list without their
// type.
ConfigRecordInfo parse_hvcc(Bytes record, uint64_t defaultLengthSize) {
    ConfigRecordInfo info;
    info.nalLengthSize = defaultLengthSize;
    if (record.size() < 22) return info;
    info.lengthSizePresent = true;
    info.nalLengthSize = (record[21] & 3) + 1;
    if (record.size() == 22) return info;
    const unsigned arrays = record[22];
    size_t at = 23;
    for (unsigned a = 0; a < arrays; ++a) {
        if (record.size() - at < 3) return info;
        const unsigned count = unsigned(record[at + 1]) << 8 | record[at + 2];
        at += 3;
        for (unsigned i = 0; i < count; ++i)
            if (!take_sized_unit(record, at, info.units)) return info;
    }
    info.complete = true;
    return info;
}

}  // namespace es
