// TTML documents from arbitrary bytes, and the cue text and time readers on the same bytes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "adaptive/ttml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (const auto ctx = subs::ttml_document(std::span(data, size))) {
        if (ctx->image_cues.size() > subs::kMaxImageCues) __builtin_trap();
        for (const subs::TtmlTextCue& cue : ctx->text_cues)
            if (cue.text.empty() || cue.begin >= cue.end) __builtin_trap();
        for (const subs::TtmlImageCue& cue : ctx->image_cues)
            if (cue.png.empty() || cue.begin >= cue.end) __builtin_trap();
    }
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    subs::join_cue_lines(text);
    subs::ttml_parse_time(text, 30, 1, 10000);
    subs::ttml_parse_length_pair(text);
    return 0;
}
