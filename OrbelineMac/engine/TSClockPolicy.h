// The clock policy's state and the splice state of on-demand timestamps.
#pragma once

#include <array>
#include <cstdint>

namespace ob {

struct TSClockPolicy {
    enum class State { waiting, playing, buffering, interrupted };
    static constexpr int64_t kLiveMaxAhead = 450000;
    static constexpr int64_t kUnlimited = 4611686018427387903;

    State state = State::waiting;
    bool slow = false;
    int64_t resumeAt = -1;
    int64_t maxAhead = kLiveMaxAhead;
    bool holdsReads = false;
    bool snap = false;
    int64_t owed = 0;
    int64_t slowFrom = -1;
    bool starved = false;
    bool restart = false;
};

// Where the clock runs out of media: the queue end, lowered to the last audio sample when the
// audio counts (video with playable audio) and is behind (ticks; -1 for none).
int64_t playableEnd(int64_t queueEnd, int64_t lastAudioPts, bool audioCounts);

// The milliseconds of media the clock can play from the playhead before a renderer runs dry
// (0 before the anchor or without media). Adaptive sessions fill their buffer to a target on
// this time: measured to the video's end instead, a stall whose clock stands where the audio ran
// dry counts as full while the lead that resumes the clock is still short, and the session
// waits for the clock as the clock waits for the session.
int64_t playableAheadMs(int64_t playableEnd, int64_t playhead, int64_t anchor);

// Stream 0 is video, 1 every other frame.
struct TSSplice {
    std::array<int64_t, 2> last{-1, -1};
    std::array<int, 2> era{0, 0};
    std::array<int64_t, 2> shift{0, 0};
    std::array<int64_t, 2> floor{-1, -1};
    int newest = 0;
    int64_t newestRaw = -1;
    int64_t newestShift = 0;

    // Records the raw time; answers whether it jumped by more than 3 s.
    bool observe(int64_t raw, int stream);
    // The shifted time, or -1 when the frame falls below the stream's floor.
    int64_t map(int64_t raw, int stream, bool isKey);
};

}  // namespace ob
