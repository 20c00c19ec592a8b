// CEA-608 closed captions carried as ATSC A/53 caption data in H.264/H.265 SEI: the byte pairs
// of field 1, channel 1, in presentation order, turned into timed text cues.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace video {
struct AccessUnitBuilder;
}

namespace cc608 {

using Bytes = std::span<const uint8_t>;

inline constexpr size_t kRows = 15;
inline constexpr size_t kColumns = 32;
inline constexpr size_t kMaxPendingPairs = 128;
inline constexpr size_t kMaxCues = 64;
// Pairs wait this long behind the newest one when the stream gives no decode time, so that
// pictures sent out of presentation order are put back in order.
inline constexpr int64_t kReorderDelay = 27000;
// A step back in time larger than this (10 s) is a new timeline: pending pairs are released.
inline constexpr int64_t kBackwardJump = 900000;

// A change of the shown captions: the visible rows, top to bottom, joined by "\n"; empty
// when the screen turned blank.
struct CaptionCue {
    int64_t pts = -1;  // 90 kHz
    std::string text;
};

struct CaptionPair {
    int64_t pts = 0;
    uint8_t first = 0;
    uint8_t second = 0;
};

enum class Mode : uint8_t { PopOn = 0, RollUp = 1, PaintOn = 2, Text = 3 };

using Row = std::array<char32_t, kColumns>;
using Screen = std::array<Row, kRows>;

Screen blank_screen();

struct Cea608Decoder {
    Screen displayed = blank_screen();
    Screen hidden = blank_screen();  // the non-displayed memory pop-on captions are built in
    std::vector<CaptionPair> pending;  // ascending pts
    std::deque<CaptionCue> cues;       // oldest first
    std::string lastCueText;
    std::optional<int64_t> newestPts;
    Mode mode = Mode::PopOn;
    uint8_t rollUpRows = 0;
    uint8_t cursorRow = 14;
    uint8_t cursorColumn = 0;
    uint8_t baseRow = 14;
    bool channelOneActive = true;
    bool repeatGuard = false;  // the last control pair may come again as its transmitted repeat
    uint8_t lastControlFirst = 0;
    uint8_t lastControlSecond = 0;
};

std::unique_ptr<Cea608Decoder> new_decoder();

// Inspects one SEI NAL unit for caption data (headerLength: 1 for H.264, 2 for H.265).
// decodeTime is the access unit's DTS, or all ones when there is none.
void feed_sei(video::AccessUnitBuilder& builder, Bytes sei, size_t headerLength, int64_t pts, uint64_t decodeTime);
// Runs the first `count` pending pairs (all when count is larger) through the decoder.
void decode_pairs(Cea608Decoder& decoder, size_t count);
// Blanks every displayed row outside the roll-up window of `rows` rows ending at the base row.
void clear_outside_rollup(Cea608Decoder& decoder, unsigned rows);
// Queues a cue of the displayed text when it differs from the last cue's.
void snapshot_cue(Cea608Decoder& decoder, int64_t pts);
// The displayed memory as cue text.
std::string screen_text(const Screen& screen);

}  // namespace cc608
