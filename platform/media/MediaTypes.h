// Plain media values shared by the decoders and renderers: ticks, byte blocks, errors.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ob::plat {

using Ticks = int64_t;  // 90 kHz
using Bytes = std::vector<uint8_t>;
using SharedBytes = std::shared_ptr<const Bytes>;

constexpr Ticks kTicksPerSecond = 90000;

// A failed media operation: a platform-style status number and a short text for logs.
struct MediaError {
    int32_t status = 0;
    std::string text;
};

// Empty when the operation succeeded.
using MediaStatus = std::optional<MediaError>;

}  // namespace ob::plat
