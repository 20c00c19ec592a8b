// The engine's subtitle cues: the list kept sorted by start, the rules by which a new open cue
// closes older ones, the caps on count and bitmap bytes, and which cue shows at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orbeline/ffi.h"
#include "enginecontract/CaptionImage.h"

namespace ob {

struct TSCue {
    int64_t start = 0;  // first tick (90 kHz) at which the cue shows
    int64_t end = 0;    // first tick at which it no longer shows
    std::string text;   // for a bitmap "￼" and its sequence number
    std::optional<bool> open;  // lasts until the next open cue replaces it
    std::optional<CaptionImage> image;

    int64_t imageBytes() const { return image ? int64_t(image->image.bytesPerLine()) * image->image.height() : 0; }
};

// A JSON array of {"start","end","text"[,"open"]} cues; one element that does not read gives
// no cues at all.
std::vector<TSCue> decodeCues(std::string_view json);

// The closed-caption cues of ffi_session_captions_json: each one is what the caption screen shows
// until its next change (the empty one a cleared screen), so every cue is open and ends the one
// before; their 16-second end only limits a caption that is never cleared.
std::vector<TSCue> decodeCaptionCues(std::string_view json);

// A bitmap record as a cue starting at shift + its time and open for a minute. A record whose
// sizes do not hold together gives a cue with no text and no image, which only ends the bitmap
// shown before. `sequence` counts the bitmaps made, so equal pictures in a row still differ.
TSCue imageCue(const SubtitleImageRecord& record, int64_t shift, int& sequence);

class TSCueList {
public:
    static constexpr size_t kMaxCues = 512;
    static constexpr int64_t kMaxImageBytes = 33554432;

    // Takes new cues in order: an open cue shortens the open cues it interrupts; a cue without
    // text only does that. Then sorts by start and applies the caps.
    void add(std::vector<TSCue> cues);
    // Forgets the cues that ended by `now` and answers the first one showing at it.
    const TSCue* showing(int64_t now);
    // The earliest of the showing cue's end and the next start after `now`.
    std::optional<int64_t> nextBoundary(int64_t now) const;
    void clear() { cues_.clear(); }
    bool empty() const { return cues_.empty(); }
    const std::vector<TSCue>& cues() const { return cues_; }

private:
    void cap();
    std::vector<TSCue> cues_;
};

}  // namespace ob
