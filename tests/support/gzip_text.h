// Text gzipped as servers and guide files hold it: at a given level, and optionally naming the
// original file in the gzip header.
#pragma once

#include <zlib.h>

#include <cstring>
#include <string>
#include <string_view>

namespace testsupport {

inline std::string gzip_text(std::string_view plain, int level = 6, const char* name = nullptr) {
    z_stream stream{};
    deflateInit2(&stream, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    gz_header header{};
    if (name) {
        header.name = reinterpret_cast<Bytef*>(const_cast<char*>(name));
        deflateSetHeader(&stream, &header);
    }
    std::string out(deflateBound(&stream, plain.size()) + 64 + (name ? std::strlen(name) : 0), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    stream.avail_in = static_cast<uInt>(plain.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

}  // namespace testsupport
