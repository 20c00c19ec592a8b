// The PGS decoder over arbitrary PES payloads: no crash, images are whole, the queue and the
// object budget hold.
#include <cstddef>
#include <cstdint>
#include <span>

#include "demux/pgs.h"

// Input: PES payloads separated by the byte sequence FF FE FD.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> input(data, size);
    pgs::PgsDecoder decoder;
    int64_t pts = 900000;
    size_t start = 0;
    for (size_t i = 0; i <= input.size(); ++i) {
        const bool boundary = i + 3 <= input.size() && input[i] == 0xFF && input[i + 1] == 0xFE && input[i + 2] == 0xFD;
        if (!boundary && i != input.size()) continue;
        pgs::decode_payload(decoder, input.subspan(start, i - start), pts);
        pts += 3600;
        start = i + 3;
    }
    uint64_t held = 0;
    for (const pgs::PgsObject& object : decoder.objects) held += object.data.size();
    if (held != decoder.storedObjectBytes || held > pgs::kObjectBudgetBytes) __builtin_trap();
    if (decoder.objects.size() > pgs::kMaxObjects || decoder.images.size() > pgs::kMaxQueuedImages) __builtin_trap();
    for (const pgs::SubtitleImage& image : decoder.images) {
        if (image.pixels.size() != size_t(image.width) * image.height * 4) __builtin_trap();
        if (image.width > pgs::kMaxImageSide || image.height > pgs::kMaxImageSide) __builtin_trap();
    }
    return 0;
}
