#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace ob::plat {

// Fills the buffer from the kernel's random source; a failure there aborts, since every caller
// relies on the bytes being unpredictable.
void secureRandom(std::span<uint8_t> out);

// 128 random bits as 32 lowercase hex digits, for file names nobody can guess.
std::string randomHexName();

}  // namespace ob::plat
