/*
 * Builds one gzip member: a fixed ten-byte header, then raw deflate output, then the CRC-32 and
 * length trailer. The input goes to zlib in slices, and the output vector grows as zlib fills it.
 */
#include "platform/crypto/GzipMember.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace ob::plat {

namespace {

void putLittle32(Bytes& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(value >> (8 * i)));
}

}  // namespace

Bytes gzipMember(std::span<const uint8_t> input) {
    // zlib's own gzip wrapper writes OS byte 3; the member is framed by hand to carry 255.
    Bytes out{0x1f, 0x8b, 0x08, 0x00, 0, 0, 0, 0, 0x00, 0xff};
    z_stream stream{};
    // Window bits -15 give raw deflate with no zlib header or trailer, because the header and
    // trailer are written here. If zlib cannot start, the process aborts.
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        std::fprintf(stderr, "gzipMember: zlib could not start\n");
        std::abort();
    }
    // zlib counts in 32 bits, so large inputs go in slices.
    constexpr size_t kSlice = size_t(1) << 30;
    size_t offset = 0;
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        // Empty input gives a single slice of zero bytes with last set, so Z_FINISH still ends the
        // stream.
        const size_t slice = std::min(kSlice, input.size() - offset);
        const bool last = offset + slice == input.size();
        stream.next_in = const_cast<Bytef*>(input.data() + offset);
        stream.avail_in = uInt(slice);
        do {
            const size_t used = out.size();
            // Each pass adds room for at least 64 KiB, and the resize after deflate trims what
            // zlib left unused.
            out.resize(used + std::max<size_t>(deflateBound(&stream, uLong(slice)), 1 << 16));
            stream.next_out = out.data() + used;
            stream.avail_out = uInt(out.size() - used);
            status = deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
            out.resize(out.size() - stream.avail_out);
        } while (stream.avail_out == 0 || (last && status != Z_STREAM_END && status >= 0));
        // Z_BUF_ERROR only means no progress could be made and is not fatal; any other negative
        // status aborts.
        if (status < 0 && status != Z_BUF_ERROR) std::abort();
        offset += slice;
    }
    deflateEnd(&stream);
    putLittle32(out, uint32_t(crc32_z(0, input.data(), input.size())));
    // The cast keeps the length modulo 2^32, as the gzip trailer requires.
    putLittle32(out, uint32_t(input.size()));
    return out;
}

}  // namespace ob::plat
