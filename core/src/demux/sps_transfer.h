// Rewriting the transfer characteristics of an H.265 SPS, for decoders without HLG support.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sps_transfer {

// The SPS (2-byte NAL header included) with an HLG transfer (18) declared as BT.2020 10-bit (14);
// none when the SPS cannot be read, has no colour description, or declares another transfer.
std::optional<std::vector<uint8_t>> rewrite_hlg(std::span<const uint8_t> sps);

}  // namespace sps_transfer
