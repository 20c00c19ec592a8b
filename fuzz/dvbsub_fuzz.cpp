// The DVB subtitle decoder over arbitrary PES payloads: no crash, images are whole and inside
// the display, the queues and tables hold their bounds.
#include <cstddef>
#include <cstdint>
#include <span>

#include "demux/dvbsub.h"

// Input: composition page (2 bytes), ancillary page (2 bytes), then PES payloads separated by
// the byte sequence FF FE FD.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    dvbsub::DvbDecoder decoder =
        dvbsub::new_decoder(uint16_t(data[0] << 8 | data[1]), uint16_t(data[2] << 8 | data[3]));
    const std::span<const uint8_t> input(data + 4, size - 4);
    int64_t pts = 900000;
    size_t start = 0;
    for (size_t i = 0; i <= input.size(); ++i) {
        const bool boundary = i + 3 <= input.size() && input[i] == 0xFF && input[i + 1] == 0xFE && input[i + 2] == 0xFD;
        if (!boundary && i != input.size()) continue;
        dvbsub::decode_payload(decoder, input.subspan(start, i - start), pts);
        pts += 3600;
        start = i + 3;
    }
    dvbsub::render_page(decoder);
    if (decoder.images.size() > dvbsub::kMaxQueuedImages || decoder.regions.size() > dvbsub::kMaxRegions ||
        decoder.cluts.size() > dvbsub::kMaxCluts)
        __builtin_trap();
    uint64_t area = 0;
    for (const dvbsub::DvbRegion& region : decoder.regions) {
        if (region.pixels.size() != size_t(region.width) * region.height) __builtin_trap();
        area += region.pixels.size();
    }
    if (area > dvbsub::kMaxArea) __builtin_trap();
    for (const dvbsub::SubtitleImage& image : decoder.images) {
        if (image.pixels.size() != size_t(image.width) * image.height * 4) __builtin_trap();
        if (uint64_t(image.x) + image.width > image.displayWidth || uint64_t(image.y) + image.height > image.displayHeight)
            __builtin_trap();
    }
    return 0;
}
