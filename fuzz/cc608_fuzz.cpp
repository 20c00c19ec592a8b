// The CEA-608 caption decoder over arbitrary SEI units: no crash, the pending pairs, the cue
// queue and the cursor keep their bounds, and cue texts are valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/utf8.h"
#include "demux/cc608.h"
#include "demux/video.h"

// Input: a control byte (bit 0: H.265 headers; bit 1: no decoder; bit 2: decode times), then SEI
// units separated by the byte sequence FF FE FD. Times step forward and now and then back.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t control = data[0];
    const std::span<const uint8_t> input(data + 1, size - 1);
    video::AccessUnitBuilder builder;
    if (!(control & 2)) builder.captionDecoder = cc608::new_decoder();
    int64_t pts = 900000;
    size_t start = 0;
    for (size_t i = 0; i <= input.size(); ++i) {
        const bool boundary = i + 3 <= input.size() && input[i] == 0xFF && input[i + 1] == 0xFE && input[i + 2] == 0xFD;
        if (!boundary && i != input.size()) continue;
        const uint64_t decodeTime = (control & 4) ? uint64_t(pts - 3003) : ~uint64_t(0);
        cc608::feed_sei(builder, input.subspan(start, i - start), (control & 1) ? 2 : 1, pts, decodeTime);
        pts = (i % 11 == 5) ? pts - 1000000 : pts + 3003 * int64_t(i % 4);
        start = i + 3;
    }
    if (const cc608::Cea608Decoder* d = builder.captionDecoder.get()) {
        if (d->pending.size() > cc608::kMaxPendingPairs || d->cues.size() > cc608::kMaxCues) __builtin_trap();
        if (d->cursorRow >= cc608::kRows || d->cursorColumn > cc608::kColumns || d->baseRow >= cc608::kRows)
            __builtin_trap();
        for (const cc608::CaptionCue& cue : d->cues)
            if (!utf8::is_valid(cue.text)) __builtin_trap();
    }
    return 0;
}
