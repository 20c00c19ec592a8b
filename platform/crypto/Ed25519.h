#pragma once

#include <cstdint>
#include <span>

namespace ob::plat {

// Verifies a detached Ed25519 signature (RFC 8032) of msg under a raw 32-byte public key.
// A signature of any length other than 64 bytes is false.
bool ed25519Verify(std::span<const uint8_t, 32> key, std::span<const uint8_t> msg, std::span<const uint8_t> sig);

}  // namespace ob::plat
