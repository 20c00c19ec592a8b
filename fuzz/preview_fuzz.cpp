// Downloaded bytes of a channel through the preview decoder: sniffing, TS or FLV demuxing and
// keyframe capture, fed in two pieces and ended as a cut-off download would be.
#include <cstdint>
#include <span>

#include "api/preview_decoder.h"
#include "demux/preview.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto decoder = preview_decoder::new_decoder(0);
    const size_t half = size / 2;
    preview_decoder::feed(*decoder, std::span(data, half));
    preview_decoder::feed(*decoder, std::span(data + half, size - half));
    preview_decoder::finish(*decoder);
    (void)preview_decoder::access_unit(*decoder);
    // Parsing a sample as a keyframe on its own, with and without an SPS in the group.
    EsFrame frame;
    frame.data.assign(data, data + size);
    frame.codec = size && (data[0] & 1) ? CodecKind::H265 : CodecKind::H264;
    video::ParamSetGroup group;
    (void)preview::usable_keyframe(frame, group);
    group.units.push_back(std::vector<uint8_t>(data, data + std::min<size_t>(size, 64)));
    (void)preview::usable_keyframe(frame, group);
    return 0;
}
