// Hand-made subtitle and caption bytes for tests: PGS segments, A/53 caption SEI units and
// subtitle pictures.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

// A PGS segment: type, 16-bit length, data.
std::vector<uint8_t> pgs_segment(uint8_t type, const std::vector<uint8_t>& data);
void put_be16(std::vector<uint8_t>& out, uint32_t value);

// CEA-608 byte pairs with odd parity in bit 7.
using CaptionPair = std::pair<uint8_t, uint8_t>;
uint8_t odd_parity(uint8_t byte);
CaptionPair caption_code(uint8_t first, uint8_t second);
// Printable characters two to a pair (a lone last one is paired with filler).
std::vector<CaptionPair> caption_text(std::string_view text);

// An SEI NAL unit (H.264, or H.265 prefix SEI) with one registered-user-data message of ATSC
// A/53 caption data: country 0xB5, provider 0x0031, "GA94", type 3, flags 0x40 | cc_count,
// em_data 0xFF, the triplets (flags byte, then the pair), marker 0xFF; then the stop bit.
// Field-1 triplets have the flags byte 0xFC, field-2 ones 0xFD.
std::vector<uint8_t> caption_sei(const std::vector<CaptionPair>& pairs, bool h265 = false, uint8_t tripletFlags = 0xFC);
// The Annex B stream with such an SEI of one pair before every slice: pair i for picture i, then
// filler pairs. One slice per picture and no B-frames, so decode order is presentation order.
std::vector<uint8_t> with_caption_seis(const std::vector<uint8_t>& annexB, const std::vector<CaptionPair>& pairs,
                                       bool h265 = false);

// A PNG file of 8-bit RGBA pixels (rows top first, filter None), as image subtitles carry them.
std::vector<uint8_t> rgba_png(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgba);

}  // namespace testsupport
