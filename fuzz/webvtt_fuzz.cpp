// WebVTT documents from arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "demux/webvtt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto cues = webvtt::parse(text)) {
        for (const webvtt::TextCue& cue : *cues) {
            if (cue.text.empty() || cue.duration <= 0 || cue.start < 0 || cue.start >= (int64_t{1} << 33)) {
                __builtin_trap();
            }
        }
    }
    webvtt::parse_timestamp(text);
    return 0;
}
