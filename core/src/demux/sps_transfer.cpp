/*
 * Rewrites an H.265 SPS that declares the HLG transfer so it declares BT.2020 10-bit instead, and
 * changes only that 8-bit field. It unescapes the payload after the 2-byte header and lets
 * es::parse_hevc_sps return a reader. From there it walks the VUI fields up to
 * transfer_characteristics, then overwrites those bits in the unescaped buffer. Last, it escapes
 * the payload again behind the original header. Any field that cannot be read, or is absent,
 * yields none.
 */
#include "demux/sps_transfer.h"

#include "base/bits.h"
#include "demux/es_nal.h"

namespace sps_transfer {
namespace {

constexpr uint32_t kTransferHlg = 18;
constexpr uint32_t kTransferBt2020TenBit = 14;

// Reads a one-bit flag and, when it is set, skips `bits` more bits. It gives none only when a read
// fails, so a cleared flag still returns the value 0.
std::optional<uint32_t> read_flag_then(bits::BitReader& reader, unsigned bits) {
    const auto flag = bits::read_bits(reader, 1);
    if (!flag) return std::nullopt;
    if (*flag && !bits::skip_bits(reader, bits)) return std::nullopt;
    return *flag;
}

// Emulation prevention: a 0x03 before every byte below 4 that follows two zero bytes.
void append_escaped(std::vector<uint8_t>& out, std::span<const uint8_t> rbsp) {
    // zeros counts the current run of zero bytes. The inserted 0x03 ends the run, so for example
    // 00 00 01 becomes 00 00 03 01.
    unsigned zeros = 0;
    for (uint8_t byte : rbsp) {
        if (zeros >= 2 && byte < 4) {
            out.push_back(0x03);
            zeros = 0;
        }
        out.push_back(byte);
        zeros = byte == 0 ? zeros + 1 : 0;
    }
}

}  // namespace

std::optional<std::vector<uint8_t>> rewrite_hlg(std::span<const uint8_t> sps) {
    if (sps.size() < 2) return std::nullopt;
    std::vector<uint8_t> rbsp = bits::unescape_nal(sps.subspan(2));
    // The reads that follow treat the returned reader as standing at
    // aspect_ratio_info_present_flag, the VUI's first field.
    auto vui = es::parse_hevc_sps(rbsp);
    if (!vui) return std::nullopt;
    bits::BitReader& reader = *vui;
    const auto aspectPresent = bits::read_bits(reader, 1);
    if (!aspectPresent) return std::nullopt;
    if (*aspectPresent) {
        const auto idc = bits::read_bits(reader, 8);
        // An idc of 255 means an explicit ratio, given as a 16-bit width and a 16-bit height,
        // hence the 32 skipped bits.
        if (!idc || (*idc == 255 && !bits::skip_bits(reader, 32))) return std::nullopt;
    }
    // The ! tests only whether the read worked; a cleared overscan flag still continues.
    if (!read_flag_then(reader, 1)) return std::nullopt;  // overscan
    const auto signalType = bits::read_bits(reader, 1);
    if (!signalType || !*signalType) return std::nullopt;
    if (!bits::skip_bits(reader, 3 + 1)) return std::nullopt;  // video_format, video_full_range_flag
    const auto colourDescription = bits::read_bits(reader, 1);
    if (!colourDescription || !*colourDescription) return std::nullopt;
    if (!bits::skip_bits(reader, 8)) return std::nullopt;  // colour_primaries
    // The bit offset of transfer_characteristics within rbsp, kept for the overwrite below.
    const uint64_t at = reader.position;
    const auto transfer = bits::read_bits(reader, 8);
    if (!transfer || *transfer != kTransferHlg) return std::nullopt;
    // The field is written bit by bit, most significant first, because it can straddle two bytes.
    // For example, at = 13 covers bits 5 to 7 of byte 1 and bits 0 to 4 of byte 2.
    for (unsigned i = 0; i < 8; ++i) {
        const uint64_t bit = at + i;
        const uint8_t mask = static_cast<uint8_t>(0x80 >> (bit & 7));
        if ((kTransferBt2020TenBit >> (7 - i)) & 1)
            rbsp[bit >> 3] |= mask;
        else
            rbsp[bit >> 3] &= static_cast<uint8_t>(~mask);
    }
    // The two header bytes are copied unchanged; only the payload is escaped again.
    std::vector<uint8_t> out(sps.begin(), sps.begin() + 2);
    append_escaped(out, rbsp);
    return out;
}

}  // namespace sps_transfer
