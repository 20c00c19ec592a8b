// The subtitle step of DASH sessions: the samples of the subtitle lane (TTML documents or
// WebVTT cue boxes) become text cues and placed pictures in the session's subtitle output.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "adaptive/dash.h"
#include "adaptive/ttml.h"

namespace subs {

// Empties the subtitle lane's sample queue into the session's subtitle output.
void parse_ttml(dash::Session& s);

// The cues of one WebVTT-in-MP4 sample starting at startMs and lasting durationMs.
std::vector<TtmlTextCue> wvtt_sample_cues(std::span<const uint8_t> sample, int64_t startMs, int64_t durationMs);

// A cue time in ms on the lane's 90 kHz media timeline (timescale above 0).
int64_t media_time_90k(int64_t ms, uint32_t timescale, int64_t originUnits);

// Where a picture of w x h pixels goes: its canvas and the picture's top-left corner on it.
struct Placement {
    double canvas_width = 0;
    double canvas_height = 0;
    double x = 0;
    double y = 0;
};
Placement place_picture(const TtmlImageCue& cue, uint32_t width, uint32_t height);

}  // namespace subs
