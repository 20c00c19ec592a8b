// A live stream that pauses for 3 s: the clock stops, starts again once 2 s of media is
// queued, and the sound goes on without a gap and from the sample where it stopped.
#include <cmath>

#include "ServedStreams.h"

namespace {

using obtest::Played;
using obtest::Served;
namespace fs = std::filesystem;

}  // namespace

TEST_F(Served, PausedLiveStreamStopsAndResumesTheClock) {
    const fs::path file = *folder_ / "play_h264_aac.ts";
    const Played played = play(url("pause/play_h264_aac.ts"));
    EXPECT_EQ(played.exitCode, 0) << testing::PrintToString(played.events);
    // Started, then started again after the stall.
    EXPECT_GE(std::count(played.events.begin(), played.events.end(), "playing"), 2);
    // The pictures around the pause are all there and right.
    const auto reference = testsupport::ffmpeg_frame_md5(file);
    ASSERT_FALSE(played.frames.empty());
    size_t at = 0;
    for (const auto& frame : played.frames) {
        while (at < reference.size() && reference[at].pts < frame.pts) ++at;
        ASSERT_LT(at, reference.size());
        EXPECT_EQ(reference[at], frame);
    }
    EXPECT_GE(played.frames.size() * 100, reference.size() * 90);
    // No gap in the sound: the sink was corked while the clock stood, so no silence went in
    // (after the stall the clock may run at 0.92, time-stretched, so bytes differ from ffmpeg's).
    ASSERT_GT(played.pcm.size(), 48000u * 2 * 5);
    size_t zeros = 0, longest = 0;
    for (size_t i = 0; i + 1 < played.pcm.size(); i += 2) {
        zeros = played.pcm[i] == 0 && played.pcm[i + 1] == 0 ? zeros + 1 : 0;
        longest = std::max(longest, zeros);
    }
    EXPECT_LT(longest, 480u);  // 10 ms
    // The sound resumes with the sample after the last one before the pause: the clock stood
    // where the media ended, so nothing queued after the pause was behind it. Blocks written
    // at 0.92 (the slow phase after a stall) cover 0.92 of their length in media.
    size_t stalls = 0;
    for (size_t i = 1; i < played.audioBlocks.size(); ++i) {
        const auto& before = played.audioBlocks[i - 1];
        const auto& after = played.audioBlocks[i];
        if (after.hostMs - before.hostMs < 1000) continue;
        ++stalls;
        const auto end = before.pts + std::llround(double(before.frames) * before.rate * 90000 / 48000);
        EXPECT_NEAR(after.pts, end, 90) << "the sound stood still from " << before.hostMs << " ms to " << after.hostMs << " ms";
    }
    EXPECT_GE(stalls, 1u);
}
