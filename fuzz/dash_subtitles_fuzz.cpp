// Subtitle samples of a DASH lane from arbitrary bytes: as a TTML document and as WebVTT cue
// boxes, through cue output, picture decoding and placement.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "adaptive/dash_subtitles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (uint8_t format : {uint8_t{0}, uint8_t{1}}) {
        dash::Session s;
        s.subtitles.emplace();
        s.subtitles->reader.text_format = format;
        s.subtitles->reader.timescale = size > 0 ? 1 + data[0] * 1000u : 1000;
        s.subtitles->text_samples.push_back({std::vector<uint8_t>(data, data + size), int64_t(size) * 37, 2000});
        s.subtitles->text_samples.push_back({std::vector<uint8_t>(data, data + size), int64_t(size) * 37 + 2000, 2000});
        subs::parse_ttml(s);
        if (!s.subtitles->text_samples.empty()) __builtin_trap();
        for (const subs::SessionTextCue& cue : s.subtitle_output.cues)
            if (cue.text.empty() || cue.start >= cue.end) __builtin_trap();
        for (const pgs::SubtitleImage& image : s.subtitle_output.images)
            if (image.pixels.size() != size_t(image.width) * image.height * 4) __builtin_trap();
    }
    return 0;
}
