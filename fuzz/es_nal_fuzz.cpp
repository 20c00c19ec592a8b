// The NAL and parameter-set readers must never read past their input, whatever it holds.
#include <cstdint>
#include <span>

#include "base/bits.h"
#include "demux/es_nal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    // An offset equal to size passes, so an end mark at the very end of the input is allowed.
    const es::NalRangeList split = es::split_start_codes(bytes);
    for (size_t i = 0; i < split.offsets.size(); ++i)
        if (split.offsets[i] > size) __builtin_trap();

    const es::H264SpsInfo sps = es::parse_h264_sps(bytes);
    es::h264_slice_type(bytes);
    es::h264_slice_info(bytes, sps);
    // This copy of the parsed SPS has interlacing forced on, a plane flag taken from the size's
    // low bit and a log2 frame-number value of 4 to 16. The interlaced slice-header paths run
    // whatever the parsed SPS says.
    es::H264SpsInfo interlaced = sps;
    interlaced.interlaced = 1;
    interlaced.separateColourPlane = size & 1;
    interlaced.log2MaxFrameNum = 4 + (size % 13);
    es::h264_slice_info(bytes, interlaced);
    // The two slices are the whole input and its second half, read once with the SPS copy and once
    // with none.
    const es::Bytes slices[] = {bytes, bytes.subspan(size / 2)};
    es::h264_access_unit_info(slices, &interlaced);
    es::h264_access_unit_info(slices, nullptr);
    es::has_recovery_point_sei(bytes);

    // The two-byte HEVC NAL header is skipped before unescaping. Inputs shorter than two bytes
    // give an empty span.
    const std::vector<uint8_t> rbsp = bits::unescape_nal(bytes.subspan(size < 2 ? size : 2));
    if (auto vui = es::parse_hevc_sps(rbsp)) es::vui_aspect_ratio(*vui);
    bits::BitReader tail(rbsp);
    es::hevc_sps_tail(tail, size % 8, 1, 2, 1, 3, 4);
    bits::BitReader latm(bytes);
    es::latm_get_value(latm);
    bits::extract_bits(bytes, size % 7, size * 8 / 3);

    es::parse_avcc(bytes, 4);
    es::parse_hvcc(bytes, 4);
    return 0;
}
