// The parameter sets of H.264 and HEVC streams: from the decoder configuration records that MP4
// and the parsers' caps carry (avcC, hvcC), or from access units in Annex B form, where a
// transport stream carries them.
#pragma once

#include <span>
#include <vector>

#include "platform/base/Bytes.h"
#include "platform/media/VideoFormat.h"

namespace ob::plat {

// Every parameter set of an avcC record (SPS then PPS), without lengths; none when it cannot
// be read.
std::vector<Bytes> parameterSetsOfAvcC(std::span<const uint8_t> avcC);
// The VPS, SPS and PPS of an hvcC record in its order, without lengths; none when it cannot be
// read.
std::vector<Bytes> parameterSetsOfHvcC(std::span<const uint8_t> hvcC);
// The parameter sets an Annex B access unit carries, each distinct one once, in the order
// VPS, SPS, PPS; none unless a whole set is there (SPS and PPS, for HEVC also a VPS), and
// none beyond what one format holds.
std::vector<Bytes> parameterSetsOfAnnexB(VideoCodec codec, std::span<const uint8_t> accessUnit);

}  // namespace ob::plat
