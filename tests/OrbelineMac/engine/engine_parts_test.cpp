// The engine's small parts: the audio replay buffer, the capability cache and decoder
// messages and the splice of on-demand timestamps.
#include <gtest/gtest.h>

#include "engine/AudioReplayBuffer.h"
#include "engine/TSClockPolicy.h"
#include "engine/VideoDecode.h"

using namespace ob;

namespace {

plat::PcmChunk chunk(int64_t pts, int frames) {
    return plat::PcmChunk{pts, 48000, 2, std::vector<int16_t>(size_t(frames) * 2)};
}

}  // namespace

TEST(AudioReplayBuffer, TrimKeepsWhatEndsWithinATenthOfASecond) {
    AudioReplayBuffer buffer;
    buffer.append(chunk(0, 1024), 100000, 4096, 0);
    buffer.append(chunk(0, 1024), 100001, 4096, 0);
    buffer.trim(109000);  // the first ends exactly 9000 before: dropped; the second 8999: kept
    EXPECT_EQ(buffer.liveCount(), 1u);
}

TEST(AudioReplayBuffer, SizeLimitDropsTheOldestFirst) {
    AudioReplayBuffer buffer;
    const int64_t mib = 1 << 20;
    for (int i = 0; i < 40; ++i) buffer.append(chunk(i, 16), 1'000'000'000, mib, 0);
    EXPECT_LE(buffer.bytes(), AudioReplayBuffer::kMaxBytes);
    EXPECT_EQ(buffer.liveCount(), 32u);
}

TEST(AudioReplayBuffer, CompactsAtTheDeadPrefixLimit) {
    AudioReplayBuffer buffer;
    for (int i = 0; i < 300; ++i) buffer.append(chunk(i * 1920, 1024), i * 1920 + 1920, 4096, 0);
    buffer.trim(256 * 1920 + 9000);  // 256 ended: no compaction yet
    EXPECT_EQ(buffer.storageCount(), 300u);
    buffer.trim(257 * 1920 + 9000);  // 257 ended, fewer than 514 entries: compacted
    EXPECT_EQ(buffer.storageCount(), 300u - 257u);
}

TEST(AudioReplayBuffer, CopyOutCutsTheSampleThatStraddlesTheTime) {
    AudioReplayBuffer buffer;
    buffer.append(chunk(90000, 1024), 90000 + 1920, 4096, 0);
    buffer.append(chunk(80000, 1024), 80000 + 1920, 4096, 0);  // ended before: not replayed
    const auto samples = buffer.samples(90000 + 900);           // 10 ms in
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0].frames(), 1024 - 480);
}

TEST(VideoDecode, CacheKeepsAnswersButNotFailures) {
    VideoDecode::clearCacheForTesting();
    int probes = 0;
    plat::HardwareProbe answer{plat::HardwareProbe::failed, plat::decode::kMalfunction};
    VideoDecode::setProbeForTesting([&](const plat::VideoFormat&) {
        ++probes;
        return answer;
    });
    plat::VideoFormat format;
    format.parameterSets = {{0x67, 1, 2}};
    EXPECT_EQ(VideoDecode::probe(format, false).kind, VideoDecode::Capability::failed);
    EXPECT_EQ(VideoDecode::probe(format, false).kind, VideoDecode::Capability::failed);
    EXPECT_EQ(probes, 2);
    answer = {plat::HardwareProbe::unsupported, plat::decode::kNoDecoder};
    VideoDecode::probe(format, false);
    VideoDecode::probe(format, false);
    EXPECT_EQ(probes, 3);
    // Without a usable device software decoding stands in.
    EXPECT_EQ(std::get<VideoDecode::Path>(VideoDecode::check(format, 1, 0)), VideoDecode::Path::software);
    // A first malfunction followed by a working device is a failure worth a retry.
    VideoDecode::clearCacheForTesting();
    int call = 0;
    VideoDecode::setProbeForTesting([&](const plat::VideoFormat&) {
        return ++call == 1 ? plat::HardwareProbe{plat::HardwareProbe::failed, -5}
                           : plat::HardwareProbe{plat::HardwareProbe::hardware, 0};
    });
    const auto checked = VideoDecode::check(format, 1, 0);
    ASSERT_TRUE(std::holds_alternative<VideoDecode::Failure>(checked));
    EXPECT_EQ(std::get<VideoDecode::Failure>(checked).description(), "解码会话不可用（-5），稍后重试");
    EXPECT_EQ(std::get<VideoDecode::Path>(VideoDecode::check(format, 1, 0)), VideoDecode::Path::hardware);
    VideoDecode::setProbeForTesting(nullptr);
    VideoDecode::clearCacheForTesting();
}

TEST(VideoDecode, FindsTheAlternativeTransferSeiBehindALongMessage) {
    std::vector<uint8_t> payload{5, 0xFF, 0x2D};  // user data of 255 + 45 = 300 bytes
    payload.insert(payload.end(), 300, 0x11);
    payload.insert(payload.end(), {147, 1, 0x12, 0x80});
    EXPECT_TRUE(VideoDecode::seiHasAltTransfer(payload));
    EXPECT_FALSE(VideoDecode::seiHasAltTransfer(std::vector<uint8_t>{5, 1, 0, 0x80}));
}

TEST(TSClockPolicy, PlayableEndStopsAtTheAudioWhenItIsBehind) {
    struct Case {
        int64_t queueEnd, lastAudio;
        bool audioCounts;
        int64_t end;
    } cases[] = {
        {273600, 266880, true, 266880},   // the audio is behind the video
        {273600, 280000, true, 273600},   // the audio is ahead
        {273600, -1, true, 273600},       // no audio yet
        {273600, 266880, false, 273600},  // audio only, or audio that cannot play
    };
    for (const Case& c : cases) EXPECT_EQ(playableEnd(c.queueEnd, c.lastAudio, c.audioCounts), c.end) << c.queueEnd << " " << c.lastAudio;
}

// A live DASH stall seen in play: the clock stood where the audio ran dry (88320), the video
// reached 273600 and the audio 266880. The video alone counts 2058 ms, past a session's 2000 ms
// target, so it stopped fetching; the clock resumes on 2 s of lead to the audio, which never came.
TEST(TSClockPolicy, PlayableAheadIsTheLeadThatResumesTheClock) {
    const int64_t standsAt = 88320;
    const int64_t ahead = playableAheadMs(playableEnd(273600, 266880, true), standsAt, 0);
    EXPECT_EQ(ahead, 1984);
    EXPECT_LT(ahead, 2000) << "a session asked with this time fetches on until the clock can resume";
    // Told at least 2000 ms, the clock's lead reaches the 180000 ticks that resume it.
    EXPECT_GE(playableEnd(273600, 268320, true) - standsAt, 180000);
    EXPECT_EQ(playableAheadMs(playableEnd(273600, 268320, true), standsAt, 0), 2000);
    EXPECT_EQ(playableAheadMs(-1, 0, 0), 0);
    EXPECT_EQ(playableAheadMs(273600, 0, -1), 0);
    EXPECT_EQ(playableAheadMs(273600, 300000, 0), 0);
}

TEST(TSSplice, JumpsAreMoreThanThreeSecondsAndFloorsDropOverlap) {
    TSSplice splice;
    EXPECT_FALSE(splice.observe(100000, 0));
    EXPECT_FALSE(splice.observe(100000 + 270000, 0));
    EXPECT_TRUE(splice.observe(100000 + 270000 + 270001, 0));
    splice.floor[1] = 500000;
    EXPECT_EQ(splice.map(499999, 1, false), -1);
    EXPECT_EQ(splice.map(500000, 1, false), 500000);
    EXPECT_EQ(splice.floor[1], -1);
    splice.floor[0] = 500000;
    EXPECT_EQ(splice.map(600000, 0, false), -1);  // video resumes only at a keyframe beyond it
    EXPECT_EQ(splice.map(600000, 0, true), 600000);
}
