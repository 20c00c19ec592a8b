#include "base/inflate.h"

#include <zlib.h>

#include <climits>

namespace zlib {

std::optional<std::vector<uint8_t>> inflate_stream(std::span<const uint8_t> compressed, size_t maxBytes) {
    // One byte of room past the bound tells "more than maxBytes" from "exactly maxBytes".
    if (maxBytes >= UINT_MAX || compressed.size() >= UINT_MAX) return std::nullopt;
    std::vector<uint8_t> out(maxBytes + 1);
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) return std::nullopt;
    stream.next_in = const_cast<Bytef*>(compressed.data());
    stream.avail_in = uInt(compressed.size());
    stream.next_out = out.data();
    stream.avail_out = uInt(out.size());
    const int status = ::inflate(&stream, Z_FINISH);
    const size_t produced = stream.total_out;
    inflateEnd(&stream);
    if (status != Z_STREAM_END || produced > maxBytes) return std::nullopt;
    out.resize(produced);
    return out;
}

}  // namespace zlib
