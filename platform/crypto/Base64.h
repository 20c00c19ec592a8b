// Standard Base64 (RFC 4648 alphabet with padding). Decoding is strict: only the alphabet and
// correct padding are accepted, no white space, no missing padding, no stray bits.
#pragma once

#include "platform/base/Bytes.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ob::plat {

std::string base64Encode(std::span<const uint8_t> bytes);
std::optional<Bytes> base64DecodeStrict(std::string_view text);

}  // namespace ob::plat
