// MD5 as lower-case hex, as RTSP Digest authentication writes it; the digest itself is the
// shared primitive.
#include <cstdint>
#include <span>

#include "base/crypto.h"
#include "pull/rtsp.h"

namespace rtsp {

std::string md5_hex(std::string_view text) {
    const auto digest = crypto::md5(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(32);
    for (uint8_t byte : digest) {
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 15]);
    }
    return out;
}

}  // namespace rtsp
