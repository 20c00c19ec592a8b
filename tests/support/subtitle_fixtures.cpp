/*
 * Builds subtitle and caption test inputs byte by byte: PGS segments, CEA-608 byte pairs with
 * parity, A/53 caption SEI NAL units assembled through BitWriter, Annex B streams with such an SEI
 * spliced before each slice, and RGBA PNG files deflated by zlib. caption_text and caption_code
 * produce the pairs that caption_sei wraps, and with_caption_seis calls caption_sei once per
 * slice; the PGS and PNG builders stand alone.
 */
#include "subtitle_fixtures.h"

#include <zlib.h>

#include <bit>

#include "bit_writer.h"

namespace testsupport {

// Only the low 16 bits of value are written, high byte first.
void put_be16(std::vector<uint8_t>& out, uint32_t value) {
    out.push_back(uint8_t(value >> 8));
    out.push_back(uint8_t(value));
}

std::vector<uint8_t> pgs_segment(uint8_t type, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> out{type};
    put_be16(out, uint32_t(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

uint8_t odd_parity(uint8_t byte) {
    byte &= 0x7F;
    // The popcount of the low seven bits decides bit 7: an odd count leaves it clear and an even
    // one sets it, so the result always has an odd number of set bits; e.g. 'A' (0x41) has two set
    // bits and becomes 0xC1.
    return std::popcount(byte) % 2 ? byte : uint8_t(byte | 0x80);
}

CaptionPair caption_code(uint8_t first, uint8_t second) { return {odd_parity(first), odd_parity(second)}; }

std::vector<CaptionPair> caption_text(std::string_view text) {
    std::vector<CaptionPair> out;
    // An odd-length text leaves its last character paired with 0x80, which is odd_parity(0); so
    // "abc" gives two pairs, the second being 'c' with parity and 0x80.
    for (size_t i = 0; i < text.size(); i += 2)
        out.push_back({odd_parity(uint8_t(text[i])), i + 1 < text.size() ? odd_parity(uint8_t(text[i + 1])) : uint8_t(0x80)});
    return out;
}

std::vector<uint8_t> caption_sei(const std::vector<CaptionPair>& pairs, bool h265, uint8_t tripletFlags) {
    std::vector<uint8_t> body{0xB5, 0x00, 0x31, 'G', 'A', '9', '4', 0x03, uint8_t(0x40 | pairs.size()), 0xFF};
    for (auto [first, second] : pairs) body.insert(body.end(), {tripletFlags, first, second});
    body.push_back(0xFF);
    BitWriter rbsp;
    // The SEI message header is payload type 4, then the body length as a single byte, before the
    // body itself.
    rbsp.put(4, 8).put(body.size(), 8);
    for (uint8_t b : body) rbsp.put(b, 8);
    // 0x80 is the stop bit followed by alignment zeros; nal is given the NAL header bytes, two for
    // the H.265 prefix SEI type 39 and one for the H.264 type 6.
    rbsp.put(0x80, 8);
    return rbsp.nal(h265 ? std::vector<uint8_t>{39 << 1, 0x01} : std::vector<uint8_t>{0x06});
}

std::vector<uint8_t> with_caption_seis(const std::vector<uint8_t>& annexB, const std::vector<CaptionPair>& pairs, bool h265) {
    std::vector<size_t> starts;
    // A four-byte start code is matched at its last three bytes; each entry in starts is the
    // offset of a NAL header.
    for (size_t i = 0; i + 3 <= annexB.size(); ++i)
        if (annexB[i] == 0 && annexB[i + 1] == 0 && annexB[i + 2] == 1) starts.push_back(i + 3);
    std::vector<uint8_t> out;
    size_t picture = 0;
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : annexB.size();
        while (end > starts[k] && annexB[end - 1] == 0) --end;
        const uint8_t header = annexB[starts[k]];
        // H.265 NAL types below 32 are slices; for H.264 only types 1 and 5 count.
        const bool slice = h265 ? (header >> 1 & 0x3F) < 32 : ((header & 0x1F) == 1 || (header & 0x1F) == 5);
        if (slice) {
            const std::vector<uint8_t> sei =
                caption_sei({picture < pairs.size() ? pairs[picture] : CaptionPair{0x80, 0x80}}, h265);
            out.insert(out.end(), {0, 0, 0, 1});
            out.insert(out.end(), sei.begin(), sei.end());
            ++picture;
        }
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), annexB.begin() + ptrdiff_t(starts[k]), annexB.begin() + ptrdiff_t(end));
    }
    return out;
}

std::vector<uint8_t> rgba_png(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgba) {
    const auto put32 = [](std::vector<uint8_t>& out, uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
    };
    std::vector<uint8_t> file{137, 80, 78, 71, 13, 10, 26, 10};
    const auto chunk = [&](const char* type, const std::vector<uint8_t>& data) {
        put32(file, uint32_t(data.size()));
        std::vector<uint8_t> typed(type, type + 4);
        typed.insert(typed.end(), data.begin(), data.end());
        file.insert(file.end(), typed.begin(), typed.end());
        // Each chunk is its length, its four-byte type and its data, then a CRC-32 over type and
        // data from zlib's crc32.
        put32(file, uint32_t(crc32(0, typed.data(), uInt(typed.size()))));
    };
    std::vector<uint8_t> header;
    put32(header, width);
    put32(header, height);
    header.insert(header.end(), {8, 6, 0, 0, 0});
    chunk("IHDR", header);
    std::vector<uint8_t> rows;
    for (uint32_t y = 0; y < height; ++y) {
        // Every row is preceded by filter byte 0, and row y is read from offset y*width*4, so rgba
        // must hold width*height*4 bytes.
        rows.push_back(0);
        rows.insert(rows.end(), rgba.begin() + size_t(y) * width * 4, rgba.begin() + size_t(y + 1) * width * 4);
    }
    // compress2 writes at most compressBound bytes at level 6 and sets size to the real length,
    // which the resize then keeps.
    uLongf size = compressBound(uLong(rows.size()));
    std::vector<uint8_t> packed(size);
    compress2(packed.data(), &size, rows.data(), uLong(rows.size()), 6);
    packed.resize(size);
    chunk("IDAT", packed);
    chunk("IEND", {});
    return file;
}

}  // namespace testsupport
