// Base64 text to bytes, for the readers that meet it in lists, SDP and subtitle documents.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace base64 {

struct Forms {
    bool url_safe = false;    // "-" and "_" also stand for "+" and "/"
    bool skip_space = false;  // tab, line feed, form feed, carriage return and space are skipped
};

// The bytes of the text, read up to the first "="; bits that do not complete a byte are
// dropped. None on any other character outside the alphabet. May be empty.
std::optional<std::vector<uint8_t>> decode(std::string_view text, Forms forms = {});

}  // namespace base64
