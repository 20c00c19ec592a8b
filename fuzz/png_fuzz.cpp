// PNG pictures from arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "demux/png.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (const auto image = png::decode(std::span(data, size))) {
        // A decoded image must have both sides from 1 to kMaxSide and exactly four bytes per
        // pixel.
        if (image->width == 0 || image->height == 0 || image->width > png::kMaxSide || image->height > png::kMaxSide ||
            image->pixels.size() != size_t(image->width) * image->height * 4)
            __builtin_trap();
        // No colour byte may exceed its pixel's alpha, so a fully transparent pixel must be all
        // zero.
        for (size_t i = 0; i < image->pixels.size(); i += 4) {
            const uint8_t a = image->pixels[i + 3];
            if (image->pixels[i] > a || image->pixels[i + 1] > a || image->pixels[i + 2] > a) __builtin_trap();
        }
    }
    return 0;
}
