// A live stream that pauses for 3 s: the clock stops, starts again once 2 s of media is
// queued, and the sound goes on without a gap.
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
}
