#pragma once

#include <cstdint>
#include <vector>

namespace ob::plat {

using Bytes = std::vector<uint8_t>;

}  // namespace ob::plat
