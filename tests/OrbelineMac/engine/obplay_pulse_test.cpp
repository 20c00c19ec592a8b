// Sound through a real PulseAudio daemon with a null sink: what its monitor records is the
// stream's PCM, and as long as the play time.
#include <algorithm>
#include <chrono>
#include <cstdlib>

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

// The stretches of sound between `from` and `to` (in samples, two to a frame), split where both
// channels stay at zero for 10 ms: the server plays silence where a starved machine let the
// stream's buffer run dry, and drops what was written after its time had passed. The chirps
// never rest at zero that long.
struct Piece {
    size_t first = 0, length = 0;
};
std::vector<Piece> soundPieces(const std::vector<int16_t>& recorded, size_t from, size_t to) {
    constexpr size_t kSilence = 480 * 2;
    std::vector<Piece> pieces;
    size_t at = from, quietSince = from;
    bool inPiece = false;
    for (; at + 1 < to; at += 2) {
        const bool quiet = recorded[at] == 0 && recorded[at + 1] == 0;
        if (!quiet) {
            if (!inPiece) pieces.push_back({at, 0});
            inPiece = true;
            quietSince = at + 2;
            pieces.back().length = at + 2 - pieces.back().first;
        } else if (inPiece && at + 2 - quietSince >= kSilence) {
            inPiece = false;
        }
    }
    return pieces;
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
    // From two seconds in (the first readings of the server's latency may correct the start,
    // which is heard up to a buffer's length later) every stretch of sound is the reference's
    // within one step of rounding, each from later in the stream than the last. A stretch under
    // 0.2 s is not placed: the first and last 5 ms of each are left out, as a dry buffer may
    // cut a sample at either end.
    const size_t from = first + 48000 * 2 * 2;
    size_t last = recorded.size();
    while (last > first && recorded[last - 1] == 0) --last;
    constexpr size_t kEdge = 240 * 2, kShortest = 9600 * 2;
    struct Placed {
        size_t first, length, at;  // `at` is the place in the reference of first + kEdge
    };
    std::vector<Placed> placed;
    size_t placedLength = 0, unplaced = 0;
    for (const Piece& piece : soundPieces(recorded, from, last)) {
        if (piece.length < kShortest) {
            unplaced += piece.length;
            continue;
        }
        const int64_t at = alignWithin1(reference, recorded, piece.first + kEdge, piece.length - 2 * kEdge);
        EXPECT_GE(at, 0) << "a stretch of " << piece.length / 2 << " frames at " << piece.first / 2
                         << " is not the stream's";
        if (at < 0) continue;
        if (!placed.empty())
            EXPECT_GE(size_t(at), placed.back().at + placed.back().length - 2 * kEdge)
                << "a stretch repeats sound already heard";
        placed.push_back({piece.first, piece.length, size_t(at)});
        placedLength += piece.length;
    }
    ASSERT_FALSE(placed.empty()) << "no sound from two seconds in";
    // Nearly all of the sound is placed, and at least two seconds of it.
    EXPECT_GE(placedLength, size_t(48000 * 2 * 2));
    EXPECT_LE(unplaced, placedLength / 20);
    // In step with the clock: within the 40 ms the renderer allows, each stretch lies as far from
    // its place in the stream as the longest. After a stall the renderer realigns once half a
    // second of its readings agree, so a stretch out of step may last up to 1.5 s.
    const Placed& longest = *std::max_element(placed.begin(), placed.end(),
                                              [](const Placed& a, const Placed& b) { return a.length < b.length; });
    auto shiftOf = [&](const Placed& p) {
        return int64_t(p.first) - int64_t(p.at) - (int64_t(longest.first) - int64_t(longest.at));
    };
    for (const Placed& p : placed)
        if (std::llabs(shiftOf(p)) > 1920 * 2)
            EXPECT_LE(p.length, size_t(48000 * 2 * 3 / 2))
                << "a stretch at " << p.first / 2 << " is out of step by " << shiftOf(p) / 2 << " frames";
    // The sound lasts as long as the stream's audio from the clock's start, within 1 %. A player
    // starved past the server's half-second buffer (sound blocks further apart than the one before
    // and the buffer, or pictures half a second apart) lets the clock run on without sound; where
    // that reaches the end the rest is rightly skipped, so a run that stalled is held to its
    // stretches alone.
    bool stalled = false;
    for (size_t i = 1; i < played.audioBlocks.size(); ++i) {
        const auto& before = played.audioBlocks[i - 1];
        stalled |= played.audioBlocks[i].hostMs - before.hostMs > before.frames * 1000 / 48000 + 500;
    }
    for (size_t i = 1; i < played.videoHostMs.size(); ++i)
        stalled |= played.videoHostMs[i] - played.videoHostMs[i - 1] > 500;
    const double heard = double(last - first) / 2 / 48000;
    const double expected = double(reference.size() - longest.at + (longest.first + kEdge - first)) / 2 / 48000;
    if (!stalled) EXPECT_NEAR(heard, expected, expected * 0.01);
    EXPECT_LE(heard, expected * 1.01);
    EXPECT_LT(heard, playSeconds);
}
