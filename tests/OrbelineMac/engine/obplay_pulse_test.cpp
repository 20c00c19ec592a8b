// Sound through a real PulseAudio daemon with a null sink: what its monitor records is the
// stream's PCM, and as long as the play time.
#include <chrono>

#include "OutputPeers.h"
#include "ServedStreams.h"

namespace {

using obtest::Played;
using obtest::Served;
namespace fs = std::filesystem;

// Where the recording lines up with the reference within one step of rounding, or -1.
int64_t alignWithin1(const std::vector<int16_t>& reference, const std::vector<int16_t>& recorded, size_t from,
                     size_t length) {
    if (recorded.size() < from + length || reference.size() < length) return -1;
    for (size_t k = 0; k + length <= reference.size(); k += 2) {
        size_t i = 0;
        while (i < length && std::abs(reference[k + i] - recorded[from + i]) <= 1) ++i;
        if (i == length) return int64_t(k);
    }
    return -1;
}

}  // namespace

TEST_F(Served, PulseAudioMonitorRecordsTheStream) {
    obtest::PulseDaemon daemon(ob::test::scratch("pulse-runtime"));
    ASSERT_TRUE(daemon.start()) << "the PulseAudio daemon did not start";
    obtest::MonitorRecorder recorder;
    ASSERT_TRUE(recorder.start(daemon)) << "parec recorded nothing";
    const auto started = std::chrono::steady_clock::now();
    const Played played = play(url("play_h264_aac.ts"), "--pulse", daemon.env());
    const double playSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const auto recorded = testsupport::as_samples(recorder.stop());
    ASSERT_EQ(played.exitCode, 0) << testing::PrintToString(played.events);

    const auto reference = testsupport::as_samples(testsupport::ffmpeg_pcm(*folder_ / "play_h264_aac.ts"));
    // The sound starts where the recording stops being silent.
    size_t first = 0;
    while (first < recorded.size() && recorded[first] == 0) ++first;
    first -= first % 2;
    ASSERT_LT(first, recorded.size()) << testing::PrintToString(played.events);
    // Five seconds from two seconds in match the reference within one step of rounding: the
    // first readings of the server's latency may correct the start, which is heard up to a
    // buffer's length later.
    const size_t from = first + 48000 * 2 * 2;
    const int64_t at = alignWithin1(reference, recorded, from, 48000 * 2 * 5);
    EXPECT_GE(at, 0);
    // The sound lasts as long as the stream's audio from the clock's start, within 1 %.
    size_t last = recorded.size();
    while (last > first && recorded[last - 1] == 0) --last;
    const double heard = double(last - first) / 2 / 48000;
    if (at >= 0) {
        const double expected = double(reference.size() - size_t(at) + (from - first)) / 2 / 48000;
        EXPECT_NEAR(heard, expected, expected * 0.01);
    }
    EXPECT_LT(heard, playSeconds);
}
