// WebVTT subtitle segments: cues timed on the stream's 90 kHz time line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "demux/subs.h"

namespace webvtt {

struct TextCue {
    std::string text;      // cleaned payload lines joined with "\n"; never empty
    int64_t start = 0;     // 90 kHz, reduced to 33 bits
    int64_t duration = 0;  // 90 kHz, above 0
};

// Lines of one cue's payload, split at "\n".
using LineReader = subs::LineReader;

// The cues of one document in order; nothing when the text is not WebVTT.
std::optional<std::vector<TextCue>> parse(std::string_view text);
// A cue timestamp ([hours:]mm:ss.ttt) in milliseconds.
std::optional<int64_t> parse_timestamp(std::string_view text);
// The next payload line that is not empty once markup, references and extra white space are gone.
std::optional<std::string> next_payload_line(LineReader& reader);

}  // namespace webvtt
