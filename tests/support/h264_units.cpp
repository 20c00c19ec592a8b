/*
 * Builds tiny H.264 NAL units bit by bit with BitWriter for demuxer tests. sps and slice write
 * header fields as Exp-Golomb and fixed-width values, then add emulation prevention behind a
 * header byte. access_unit chains an SPS, a fixed PPS and the start of an IDR slice, then pads it
 * to size. as_sample turns Annex B data into length-prefixed samples.
 */
#include "h264_units.h"

#include "bit_writer.h"
#include "demux/es_nal.h"

namespace h264units {

std::vector<uint8_t> sps(bool interlaced) {
    testsupport::BitWriter w;
    // Profile 66 (Baseline), level 30, then SPS id 0, a 4-bit frame number, POC type 0 and one
    // reference frame. Width 19+1 = 20 macroblocks is 320. Height 14+1 = 15 rows is 240; for
    // interlaced, 7+1 = 8 field map units are 16 rows, or 256.
    w.put(66, 8).put(0, 8).put(30, 8).ue(0).ue(0).ue(0).ue(2).ue(1).put(0, 1).ue(19).ue(interlaced ? 7 : 14);
    // frame_mbs_only_flag is set only for progressive pictures.
    w.put(!interlaced, 1);
    if (interlaced) w.put(0, 1);  // no MBAFF
    // direct_8x8_inference set, no cropping, no VUI.
    w.put(1, 1).put(0, 1).put(0, 1).trailing();
    return w.nal({0x67});
}

std::vector<uint8_t> slice(uint8_t header, uint32_t sliceType, uint32_t frameNum, int parity) {
    testsupport::BitWriter w;
    // First macroblock 0, the slice type, PPS id 0, and a frame number in 4 bits to match the SPS.
    w.ue(0).ue(sliceType).ue(0).put(frameNum, 4);
    // field_pic_flag, then bottom_field_flag only for a field picture.
    if (parity != 2) w.put(1, 1).put(parity, 1);
    else w.put(0, 1);
    w.put(0xFF, 8).trailing();
    return w.nal({header});
}

std::vector<uint8_t> access_unit(size_t size, uint8_t seed) {
    std::vector<uint8_t> out{0, 0, 0, 1};
    const std::vector<uint8_t> spsUnit = sps(false);
    out.insert(out.end(), spsUnit.begin(), spsUnit.end());
    out.insert(out.end(), {0, 0, 0, 1, 0x68, 0xCE, 0x38, 0x80});
    out.insert(out.end(), {0, 0, 0, 1, 0x65, 0x88, 0x84});
    for (size_t i = 0; out.size() < size; ++i) {
        const uint8_t b = uint8_t(seed + i * 7);
        // Bytes 0 and 1 become 2, so the filler holds no zero byte and cannot form a start code.
        out.push_back(b < 2 ? 2 : b);
    }
    return out;
}

std::vector<uint8_t> as_sample(const std::vector<uint8_t>& annexb) {
    const es::NalRangeList split = es::split_start_codes(annexb);
    std::vector<uint8_t> out;
    for (size_t i = 0; i < split.offsets.size(); ++i) {
        size_t begin = split.offsets[i];
        // Each unit ends three bytes before the next offset, which drops the 00 00 01 prefix; the
        // zero of a four-byte start code is trimmed below.
        size_t end = i + 1 < split.offsets.size() ? split.offsets[i + 1] - 3 : annexb.size();
        while (end > begin && annexb[end - 1] == 0) --end;
        if (end == begin) continue;
        const unsigned type = annexb[begin] & 0x1F;
        // Types 7 to 12 are SPS, PPS, delimiter, end of sequence, end of stream and filler, all of
        // which are left out.
        if (type >= 7 && type <= 12) continue;
        const size_t length = end - begin;
        // Big-endian length, so 300 bytes become 00 00 01 2C.
        out.insert(out.end(), {uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length)});
        out.insert(out.end(), annexb.begin() + begin, annexb.begin() + end);
    }
    return out;
}

}  // namespace h264units
