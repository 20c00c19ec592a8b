// Sound through a real PulseAudio daemon with a null sink: what its monitor records is the
// stream's PCM, and as long as the play time.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>

#include "OutputPeers.h"
#include "ServedStreams.h"

namespace {

using obtest::Played;
using obtest::Served;
namespace fs = std::filesystem;

// Frames of two channels: where the recording's frame `f` is the reference's frame `g` within
// one step of rounding.
bool sameFrame(const std::vector<int16_t>& recorded, size_t f, const std::vector<int16_t>& reference, size_t g) {
    return std::abs(recorded[2 * f] - reference[2 * g]) <= 1 && std::abs(recorded[2 * f + 1] - reference[2 * g + 1]) <= 1;
}

// The reference's frame where `length` frames of the recording from `f` line up, or -1.
int64_t place(const std::vector<int16_t>& recorded, size_t f, const std::vector<int16_t>& reference, size_t length) {
    const size_t frames = reference.size() / 2;
    if (recorded.size() / 2 < f + length || frames < length) return -1;
    for (size_t g = 0; g + length <= frames; ++g) {
        size_t i = 0;
        while (i < length && sameFrame(recorded, f + i, reference, g + i)) ++i;
        if (i == length) return int64_t(g);
    }
    return -1;
}

// The recording followed frame by frame through the reference. Beside frames that match, it
// allows what the sound path does on purpose: the server's resampler repeats or skips a single
// frame while the renderer trims a drift by changing the stream's rate slightly; the server plays
// silence where a starved player let its buffer run dry; and the renderer drops or delays sound
// to realign it, after which the walk finds its place again (2 ms of the chirps place it).
struct Walk {
    size_t matched = 0, repeated = 0, skipped = 0, replaced = 0;
    size_t notStream = SIZE_MAX;  // the first frame that is not the stream's sound
    std::vector<int64_t> offsets;  // recording frame less reference frame, every 10 ms of sound
};
Walk walk(const std::vector<int16_t>& recorded, size_t from, size_t to, const std::vector<int16_t>& reference) {
    constexpr size_t kPlaceFrames = 96, kTries = 480;
    const size_t frames = reference.size() / 2;
    auto silent = [&](size_t f) { return recorded[2 * f] == 0 && recorded[2 * f + 1] == 0; };
    Walk result;
    size_t f = from, g = 0;
    bool placed = false;
    while (f < to) {
        if (placed && g < frames && sameFrame(recorded, f, reference, g)) {
            ++result.matched;
            if (result.matched % 480 == 0) result.offsets.push_back(int64_t(f) - int64_t(g));
            ++f, ++g;
        } else if (placed && g > 0 && sameFrame(recorded, f, reference, g - 1)) {
            ++result.repeated, ++f;
        } else if (placed && g + 1 < frames && sameFrame(recorded, f, reference, g + 1)) {
            ++result.skipped, ++f, g += 2;
        } else if (silent(f)) {
            placed = false;
            ++f;
        } else {
            // A new place: from this frame, or within the next 10 ms where a resampled frame
            // spoils the first tries.
            placed = false;
            for (size_t tries = 0; tries < kTries && f + kPlaceFrames <= to && !placed; ++tries, ++f) {
                const int64_t at = place(recorded, f, reference, kPlaceFrames);
                if (at >= 0) g = size_t(at), placed = true;
                else if (!silent(f)) ++result.replaced;
            }
            if (!placed) {
                if (f + kPlaceFrames <= to) result.notStream = f;
                break;
            }
        }
    }
    return result;
}

}  // namespace

TEST_F(Served, PulseAudioMonitorRecordsTheStream) {
    obtest::PulseDaemon daemon(ob::test::scratch("pulse"));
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
    // From two seconds in (the first readings of the server's latency may correct the start,
    // which is heard up to a buffer's length later) the recording is the stream's sound, with the
    // changes the sound path makes on purpose (see walk): a frame repeated or skipped at most once
    // in a hundred (the renderer trims a drift at 0.5 %), and nothing else put in its place.
    const size_t firstFrame = first / 2;
    size_t last = recorded.size();
    while (last > first && recorded[last - 1] == 0) --last;
    const Walk walked = walk(recorded, firstFrame + 48000 * 2, last / 2, reference);
    EXPECT_EQ(walked.notStream, SIZE_MAX) << "the sound at frame " << walked.notStream - firstFrame << " is not the stream's";
    EXPECT_GE(walked.matched, size_t(48000 * 2)) << "less than two seconds of the stream's sound";
    EXPECT_LE(walked.repeated + walked.skipped, walked.matched / 100);
    EXPECT_LE(walked.replaced, size_t(480)) << "frames were replaced by others";
    ASSERT_FALSE(walked.offsets.empty());
    // In step with the clock: within the 40 ms the renderer allows of where most of the sound is.
    // After a stall the renderer realigns once half a second of its readings agree, so the sound
    // may be out of step for up to 1.5 s at a time.
    std::vector<int64_t> sorted = walked.offsets;
    std::nth_element(sorted.begin(), sorted.begin() + long(sorted.size() / 2), sorted.end());
    const int64_t inStep = sorted[sorted.size() / 2];
    size_t outOfStep = 0, longestOutOfStep = 0;
    for (int64_t offset : walked.offsets) {
        outOfStep = std::llabs(offset - inStep) > 1920 ? outOfStep + 480 : 0;
        longestOutOfStep = std::max(longestOutOfStep, outOfStep);
    }
    EXPECT_LE(longestOutOfStep, size_t(48000 * 3 / 2)) << "the sound was out of step for " << longestOutOfStep << " frames";
    // The sound lasts as long as the stream's audio from the clock's start, within 1 %. A player
    // starved past the server's half-second buffer (sound blocks further apart than the one before
    // and the buffer, or pictures half a second apart) lets the clock run on without sound; where
    // that reaches the end the rest is rightly skipped, so a run that stalled is held to the
    // checks above alone.
    bool stalled = false;
    for (size_t i = 1; i < played.audioBlocks.size(); ++i) {
        const auto& before = played.audioBlocks[i - 1];
        stalled |= played.audioBlocks[i].hostMs - before.hostMs > before.frames * 1000 / 48000 + 500;
    }
    for (size_t i = 1; i < played.videoHostMs.size(); ++i)
        stalled |= played.videoHostMs[i] - played.videoHostMs[i - 1] > 500;
    const double heard = double(last - first) / 2 / 48000;
    const double expected = double(int64_t(reference.size() / 2) + inStep - int64_t(firstFrame)) / 48000;
    if (!stalled) EXPECT_NEAR(heard, expected, expected * 0.01);
    EXPECT_LE(heard, expected * 1.01);
    EXPECT_LT(heard, playSeconds);
}
