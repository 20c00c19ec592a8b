// Audio tracks, side streams, the track menus and their choices, on hand-made and ffmpeg-made streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "api/session.h"
#include "demux/ts.h"
#include "ffmpeg_fixtures.h"
#include "orbeline/ffi.h"
#include "test_support.h"
#include "ts_packets.h"

namespace {

using tspackets::Bytes;

constexpr uint16_t kPmtPid = 0x1000;
constexpr uint16_t kChiPid = 0x101;
constexpr uint16_t kEngPid = 0x102;
constexpr uint16_t kSubPid = 0x200;

// An ADTS frame (AAC LC, 48 kHz, stereo, 1024 samples = 1920 ticks) of `size` bytes.
Bytes adts(size_t size, uint8_t fill) {
    // Bytes 3 to 5 hold the 13-bit ADTS frame length. For size 200, byte 3 is 0x80 because 200 >>
    // 11 is 0, byte 4 is 25 (200 >> 3), and byte 5 is 0x1F because 200 & 7 is 0.
    Bytes f{0xFF, 0xF1, 0x4C, uint8_t(0x80 | (size >> 11)), uint8_t(size >> 3), uint8_t(((size & 7) << 5) | 0x1F), 0xFC};
    // Pads the 7-byte header out to the full frame with the fill byte. The tests' f.data[0] checks
    // expect this fill value, so the frames they receive begin after the header.
    f.resize(size, fill);
    return f;
}

// Copies the returned text before handing the pointer to ffi_free_string, so each JSON answer is
// released once. A null answer reads as "(null)".
std::string take_text(char* answer) {
    std::string text = answer ? answer : "(null)";
    ffi_free_string(answer);
    return text;
}

// Tag 0x59 followed by eight bytes per entry: three language letters, the type, then composition
// and ancillary page ids as big-endian 16-bit values. The length byte is patched last, giving 24
// for three entries.
Bytes subtitling_descriptor(std::initializer_list<std::tuple<const char*, uint8_t, uint16_t, uint16_t>> entries) {
    Bytes d{0x59, 0};
    for (const auto& [code, type, composition, ancillary] : entries) {
        d.insert(d.end(), code, code + 3);
        d.push_back(type);
        d.push_back(uint8_t(composition >> 8));
        d.push_back(uint8_t(composition));
        d.push_back(uint8_t(ancillary >> 8));
        d.push_back(uint8_t(ancillary));
    }
    d[1] = uint8_t(d.size() - 2);
    return d;
}

// Session whose PAT points at kPmtPid and whose PMT lists two audio PIDs (Chinese first, English
// second) and one subtitle PID carrying three descriptor entries.
class TwoTracks : public ::testing::Test {
protected:
    void SetUp() override {
        handle = ffi_ts_session_new();
        feed(w.pat(kPmtPid));
        // Both 0x10 entries are Chinese and differ only in composition page (1 and 2), and the
        // 0x20 entry uses page 3. The menu labels and the compositionPage checks below follow from
        // these values.
        feed(w.pmt(kPmtPid, 0,
                   {{0x0F, kChiPid, tspackets::language_descriptor("chi")},
                    {0x0F, kEngPid, tspackets::language_descriptor("eng")},
                    {0x06, kSubPid,
                     subtitling_descriptor({{"chi", 0x10, 1, 1}, {"chi", 0x10, 2, 2}, {"chi", 0x20, 3, 3}})}}));
    }
    void TearDown() override { ffi_session_free(handle); }

    void feed(const Bytes& bytes) { ffi_session_feed(handle, bytes.data(), bytes.size()); }
    // Gives tests direct access to the session's TS demuxer, so they can read its track lists,
    // side streams and frame queue.
    ts::TsDemuxer& demuxer() { return *handle->tsDemuxer; }

    // One second of audio on both tracks: PES of 5 frames each, fill bytes telling tracks apart.
    void feed_seconds(int from, int count) {
        // Each call unit covers ten PES, numbered from from*10. A PES holds 5 frames, so its PTS
        // steps by 5·1920 = 9600 ticks; PES 10 starts at 90000 + 96000 = 186000.
        for (int pes = from * 10; pes < (from + count) * 10; ++pes) {
            const int64_t pts = 90000 + int64_t(pes) * 5 * 1920;
            // Both PIDs get a PES with the same PTS. Only the fill byte (0xC1 for Chinese, 0xE1
            // for English) shows which track a frame came from.
            for (uint16_t pid : {kChiPid, kEngPid}) {
                Bytes payload;
                for (int i = 0; i < 5; ++i) {
                    const Bytes f = adts(200, pid == kChiPid ? 0xC1 : 0xE1);
                    payload.insert(payload.end(), f.begin(), f.end());
                }
                feed(w.pes(pid, 0xC0, pts, -1, payload));
            }
        }
    }

    // Copies out the demuxer's frame queue and empties it, so each check sees only frames produced
    // since the previous call.
    std::vector<EsFrame> take_frames() {
        std::vector<EsFrame> out(demuxer().frames.begin(), demuxer().frames.end());
        demuxer().frames.clear();
        return out;
    }

    tspackets::Writer w;
    SessionHandle* handle = nullptr;
};

TEST_F(TwoTracks, MenusAndProbing) {
    feed_seconds(0, 1);
    // Both audio PIDs are buffered as side streams. The English track, although not output,
    // already has its channel count read from its headers.
    EXPECT_EQ(demuxer().sideStreams.size(), 2u);
    EXPECT_EQ(demuxer().audioTracks[1].channels, 2u);
    // Track 0 is selected by default, and subtitles start unselected (-1). The three subtitle
    // labels follow the descriptor entries in order.
    EXPECT_EQ(take_text(ffi_audio_tracks_json(handle)),
              "{\"selected\":0,\"tracks\":[{\"label\":\"中文 · 立体声\",\"codec\":10},"
              "{\"label\":\"英语 · 立体声\",\"codec\":10}]}");
    EXPECT_EQ(take_text(ffi_ts_subtitle_tracks_json(handle)),
              "{\"selected\":-1,\"tracks\":[{\"label\":\"中文 1\"},{\"label\":\"中文 2\"},{\"label\":\"中文（听障）\"}]}");
    // A null handle answers with an error object instead of a menu.
    EXPECT_EQ(take_text(ffi_audio_tracks_json(nullptr)), "{\"error\":\"没有句柄\"}");
    EXPECT_EQ(take_text(ffi_ts_subtitle_tracks_json(nullptr)), "{\"error\":\"没有句柄\"}");
    // Only the selected Chinese track reaches the queue: 10 PES of 5 frames gives 50 frames, all
    // with fill 0xC1.
    const auto frames = take_frames();
    ASSERT_EQ(frames.size(), 50u);
    for (const auto& f : frames) EXPECT_EQ(f.data[0], 0xC1);
}

TEST_F(TwoTracks, SubtitleChoice) {
    // Returns 1 when the choice changes and 0 when it repeats the current one.
    EXPECT_EQ(ffi_session_select_subtitle(handle, 1), 1);
    EXPECT_EQ(ffi_session_select_subtitle(handle, 1), 0);
    EXPECT_EQ(take_text(ffi_ts_subtitle_tracks_json(handle)).substr(0, 14), "{\"selected\":1,");
    ASSERT_TRUE(demuxer().subtitleDecoder);
    // Index 1 is the second descriptor entry, whose composition page is 2.
    EXPECT_EQ(demuxer().subtitleDecoder->compositionPage, 2);
    EXPECT_EQ(ffi_session_select_subtitle(handle, 3), 1);  // captions not seen: nothing selected
    EXPECT_FALSE(demuxer().subtitleDecoder);
    // A negative index changes nothing and returns 0.
    EXPECT_EQ(ffi_session_select_subtitle(handle, -4), 0);
    // Choosing by label finds the third entry (page 3), which shows in the menu as index 2.
    ffi_session_set_subtitle_language(handle, "中文（听障）");
    ASSERT_TRUE(demuxer().subtitleDecoder);
    EXPECT_EQ(demuxer().subtitleDecoder->compositionPage, 3);
    EXPECT_EQ(take_text(ffi_ts_subtitle_tracks_json(handle)).substr(0, 14), "{\"selected\":2,");
    // A null handle is ignored here, and select_subtitle returns 0 for it.
    ffi_session_set_subtitle_language(nullptr, "中文");
    EXPECT_EQ(ffi_session_select_subtitle(nullptr, 0), 0);
}

TEST_F(TwoTracks, ChooseSwitchesAndSurvivesNewPmt) {
    feed_seconds(0, 1);
    take_frames();
    // Uses the same rule of 1 on a change and 0 on a repeat, and moves output to the English PID.
    EXPECT_EQ(ffi_session_choose_audio(handle, 1), 1);
    EXPECT_EQ(ffi_session_choose_audio(handle, 1), 0);
    EXPECT_EQ(demuxer().summary.audioPid, kEngPid);
    feed_seconds(1, 1);
    auto frames = take_frames();
    ASSERT_EQ(frames.size(), 50u);
    // The next ten PES, 50 frames, come only from the English track.
    for (const auto& f : frames) EXPECT_EQ(f.data[0], 0xE1);
    EXPECT_EQ(take_text(ffi_audio_tracks_json(handle)).substr(0, 14), "{\"selected\":1,");
    // A later programme table keeps the user's choice.
    feed(w.pmt(kPmtPid, 1, {{0x0F, kChiPid, tspackets::language_descriptor("chi")},
                            {0x0F, kEngPid, tspackets::language_descriptor("eng")}}));
    EXPECT_EQ(demuxer().summary.audioPid, kEngPid);
    // A position beyond the tracks is remembered but changes nothing now.
    EXPECT_EQ(ffi_session_choose_audio(handle, 5), 0);
    EXPECT_EQ(ffi_session_choose_audio(handle, -1), 1);  // negative counts as 0
    EXPECT_EQ(demuxer().summary.audioPid, kChiPid);
    EXPECT_EQ(ffi_session_set_decodable_codecs(handle, 0x6000), 0);  // the user's choice stands
    EXPECT_EQ(ffi_session_choose_audio(nullptr, 0), 0);
}

TEST_F(TwoTracks, SelectReplaysFromPlayPosition) {
    feed_seconds(0, 3);
    take_frames();
    // Play position inside the buffered English audio: frames that end by then are skipped.
    const int64_t position = 90000 + 2 * 90000 + 1000;
    // position = 271000 falls inside the English frame at index 94, since 90000 + 94·1920 = 270480
    // ≤ 271000 < 272400. Replay runs from there to the last buffered frame, index 149 at 376080.
    EXPECT_EQ(ffi_session_select_audio(handle, 1, position), 1);
    const auto frames = take_frames();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.front().data[0], 0xE1);
    EXPECT_LE(frames.front().pts, position);
    EXPECT_GT(frames.front().pts + 1920, position);
    EXPECT_EQ(frames.back().pts, 90000 + (3 * 10 * 5 - 1) * 1920);
    // The buffer stays for the next switch.
    const auto* side = &demuxer().sideStreams[1];
    // 30 is every PES fed by feed_seconds(0, 3), so the replay leaves the queue full.
    EXPECT_EQ(side->queue.size(), 30u);
    // Without a play position nothing is replayed.
    EXPECT_EQ(ffi_session_select_audio(handle, 0, -1), 1);
    EXPECT_TRUE(take_frames().empty());
}

TEST_F(TwoTracks, SwitchAndBackKeepsPartialPesAndContinuity) {
    feed_seconds(0, 1);
    take_frames();
    Bytes payload;
    for (int i = 0; i < 3; ++i) {
        const Bytes f = adts(200, 0xC2);
        payload.insert(payload.end(), f.begin(), f.end());
    }
    const Bytes pes = w.pes(kChiPid, 0xC0, 500000, -1, payload, 0);  // completes at the next unit start
    ASSERT_GT(pes.size(), 2 * 188u);
    // Only the first 188-byte TS packet goes in before the switch, so the Chinese PES is half
    // assembled when its track stops being output.
    feed(Bytes(pes.begin(), pes.begin() + 188));
    EXPECT_EQ(ffi_session_choose_audio(handle, 1), 1);
    // The rest of the Chinese PES arrives while English is selected.
    feed(Bytes(pes.begin() + 188, pes.end()));
    EXPECT_EQ(ffi_session_choose_audio(handle, 0), 1);
    // A new unit start on the Chinese PID completes the open PES. Its PTS follows the three frames
    // at 1920 ticks each.
    feed(w.pes(kChiPid, 0xC0, 500000 + 3 * 1920, -1, adts(200, 0xC3)));
    const auto frames = take_frames();
    // Expects three 0xC2 frames starting at PTS 500000, then one 0xC3 frame, with no continuity
    // gap counted across either switch.
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0].pts, 500000);
    EXPECT_EQ(frames[0].data[0], 0xC2);
    EXPECT_EQ(frames[3].data[0], 0xC3);
    EXPECT_EQ(demuxer().continuityGapCount, 0u);
}

TEST(SideQueue, JumpsAndLimits) {
    ts::SideStream side;
    const Bytes small(800, 1);
    // Ten 800-byte entries, 9000 ticks apart.
    for (int i = 0; i < 10; ++i) ts::queue_side_pes(side, true, 100000 + i * 9000, small);
    EXPECT_EQ(side.queue.size(), 10u);
    ts::queue_side_pes(side, true, 100000 + 9 * 9000 - 90000, small);  // back by 1 s
    // A PTS that moves backwards drops the older entries, leaving just the new one and 800 bytes.
    EXPECT_EQ(side.queue.size(), 1u);
    EXPECT_EQ(side.queuedBytes, 800u);

    // 64 kbit/s: about 30 s are kept.
    ts::SideStream slow;
    // 800 bytes per 9000 ticks (0.1 s) is 8000 bytes/s. The 301 entries kept span 2700000 ticks,
    // which is 30 s.
    for (int i = 0; i < 600; ++i) ts::queue_side_pes(slow, true, int64_t(i) * 9000, small);
    EXPECT_EQ(slow.newestPts - slow.queue.front().pts, 2700000);
    EXPECT_EQ(slow.queue.size(), 301u);
    // 1.5 Mbit/s: cut to 3 MiB first.
    ts::SideStream fast;
    const Bytes big(18750, 2);
    // 18750 bytes per 0.1 s reaches the 0x300000-byte (3145728) cap before 30 s. The total
    // therefore sits within one entry of the cap and the span stays under 2700000.
    for (int i = 0; i < 600; ++i) ts::queue_side_pes(fast, true, int64_t(i) * 9000, big);
    EXPECT_LE(fast.queuedBytes, 0x300000u);
    EXPECT_GT(fast.queuedBytes, 0x300000u - big.size());
    EXPECT_LT(fast.newestPts - fast.queue.front().pts, 2700000);
    // An entry without PTS at the front goes unless it is the only one.
    ts::SideStream bare;
    ts::queue_side_pes(bare, false, -1, small);
    EXPECT_EQ(bare.queue.size(), 1u);
    ts::queue_side_pes(bare, true, 5000, small);
    EXPECT_EQ(bare.queue.size(), 1u);
    EXPECT_TRUE(bare.queue.front().hasPts);
}

// ffmpeg-made programmes with several audio codecs and languages, checked per track.
struct TrackCase {
    // name only labels failure messages, and track is the position given to choose_audio. The
    // remaining fields are what every frame of that track must report.
    const char* name;
    int track;
    CodecKind codec;
    uint32_t rate, channels, samples;
};

class FfmpegTracks : public ::testing::Test {
protected:
    void SetUp() override {
        // Skips the whole fixture without the ffmpeg tools, because every case here generates its
        // input with them.
        if (!ffmpegfixtures::available()) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    }
};

// Five audio streams from two sine sources, each tagged with a language. They are AAC stereo, AC-3
// and E-AC-3 forced to 5.1, MP2 stereo at 44.1 kHz, and MP3 mono resampled to 24 kHz.
std::filesystem::path five_audio_ts() {
    return ffmpegfixtures::make(
        "five_audio.ts",
        "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=3 "
        "-f lavfi -i sine=frequency=550:sample_rate=44100:duration=3 "
        "-map 0:a -map 0:a -map 0:a -map 1:a -map 0:a "
        "-c:a:0 aac -ac:a:0 2 -c:a:1 ac3 -c:a:2 eac3 -c:a:3 mp2 -ac:a:3 2 -c:a:4 libmp3lame -ar:a:4 24000 -ac:a:4 1 "
        "-filter:a:1 aformat=channel_layouts=5.1 -filter:a:2 aformat=channel_layouts=5.1 "
        "-metadata:s:a:0 language=eng -metadata:s:a:1 language=chi -metadata:s:a:2 language=fra "
        "-metadata:s:a:3 language=jpn -metadata:s:a:4 language=xyz -bitexact -f mpegts");
}

// Chooses the track before any input, then feeds 7·188 = 1316-byte chunks and collects frames
// after each chunk. It collects once more after finish_input flushes what is still buffered. When
// keep is given, the caller gets the session and must free it.
std::vector<EsFrame> frames_of_track(const std::vector<uint8_t>& bytes, int track, SessionHandle** keep = nullptr) {
    SessionHandle* h = ffi_ts_session_new();
    ffi_session_choose_audio(h, track);
    std::vector<EsFrame> out;
    for (size_t at = 0; at < bytes.size(); at += 7 * 188) {
        ffi_session_feed(h, bytes.data() + at, std::min<size_t>(7 * 188, bytes.size() - at));
        for (auto& f : h->tsDemuxer->frames) out.push_back(std::move(f));
        h->tsDemuxer->frames.clear();
    }
    ffi_session_finish_input(h);
    for (auto& f : h->tsDemuxer->frames) out.push_back(std::move(f));
    h->tsDemuxer->frames.clear();
    if (keep) *keep = h; else ffi_session_free(h);
    return out;
}

TEST_F(FfmpegTracks, EveryTrackMatchesProbe) {
    const auto file = five_audio_ts();
    ASSERT_FALSE(file.empty());
    const auto probe = ffmpegfixtures::probe(file);
    const auto bytes = testsupport::read_file(file);
    const TrackCase cases[] = {
        {"aac", 0, CodecKind::Aac, 48000, 2, 1024},   {"ac3", 1, CodecKind::Ac3, 48000, 6, 1536},
        {"eac3", 2, CodecKind::Eac3, 48000, 6, 1536}, {"mp2", 3, CodecKind::Mp2, 44100, 2, 1152},
        {"mp3", 4, CodecKind::Mp3, 24000, 1, 576},
    };
    std::vector<int> pids;
    // Probe may list a PID more than once. The unique audio PIDs are sorted, so track n is checked
    // against the n-th PID in ascending order.
    for (const auto& s : probe.streams)
        if (s.codecType == "audio" && std::find(pids.begin(), pids.end(), s.pid) == pids.end()) pids.push_back(s.pid);
    std::sort(pids.begin(), pids.end());
    ASSERT_EQ(pids.size(), 5u);
    for (const auto& c : cases) {
        SessionHandle* h = nullptr;
        const auto frames = frames_of_track(bytes, c.track, &h);
        const auto packets = probe.packets_of_pid(pids[c.track]);
        ASSERT_EQ(frames.size(), packets.size()) << c.name;
        for (size_t i = 0; i < frames.size(); ++i) {
            ASSERT_EQ(frames[i].codec, c.codec) << c.name;
            ASSERT_EQ(frames[i].sample_rate, c.rate) << c.name;
            ASSERT_EQ(frames[i].channels, c.channels) << c.name;
            ASSERT_EQ(frames[i].samples, c.samples) << c.name;
            // PTS must agree with ffprobe to within one tick.
            ASSERT_NEAR(double(frames[i].pts), double(packets[i].pts), 1.0) << c.name << " frame " << i;
            // AAC frames come out without their 7-byte ADTS header, which ffprobe counts in the
            // packet size. Frames of the other codecs match the packet size exactly.
            const size_t header = c.codec == CodecKind::Aac ? 7 : 0;
            ASSERT_EQ(frames[i].data.size() + header, packets[i].size) << c.name << " frame " << i;
        }
        // The menu lists all five tracks whichever one was chosen; only the selected index
        // changes.
        EXPECT_EQ(take_text(ffi_audio_tracks_json(h)),
                  "{\"selected\":" + std::to_string(c.track) +
                      ",\"tracks\":[{\"label\":\"英语 · 立体声\",\"codec\":10},{\"label\":\"中文 · 杜比 5.1\",\"codec\":13},"
                      "{\"label\":\"法语 · 杜比 5.1\",\"codec\":14},{\"label\":\"日语 · 立体声\",\"codec\":11},"
                      "{\"label\":\"XYZ · 单声道\",\"codec\":11}]}")
            << c.name;
        ffi_session_free(h);
    }
}

TEST_F(FfmpegTracks, LatmTrack) {
    const auto file = ffmpegfixtures::make(
        "latm_audio.ts", "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=3 -c:a aac -ac 2 "
                         "-mpegts_flags latm -metadata:s:a:0 language=cmn -bitexact -f mpegts");
    ASSERT_FALSE(file.empty());
    const auto probe = ffmpegfixtures::probe(file);
    const auto bytes = testsupport::read_file(file);
    SessionHandle* h = nullptr;
    // Track 0 is the only audio track, and its LATM-carried frames come out as AAC.
    const auto frames = frames_of_track(bytes, 0, &h);
    ASSERT_FALSE(probe.streams.empty());
    const auto packets = probe.packets_of_pid(probe.streams[0].pid);
    ASSERT_EQ(frames.size(), packets.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        ASSERT_EQ(frames[i].codec, CodecKind::Aac);
        ASSERT_EQ(frames[i].sample_rate, 48000u);
        ASSERT_EQ(frames[i].channels, 2u);
        // Every frame carries the same two extra bytes.
        ASSERT_EQ(frames[i].extra, (Bytes{0x11, 0x90}));
        ASSERT_NEAR(double(frames[i].pts), double(packets[i].pts), 1.0) << i;
    }
    // LATM headers carry no channel count: the label has the language alone.
    EXPECT_EQ(take_text(ffi_audio_tracks_json(h)), "{\"selected\":0,\"tracks\":[{\"label\":\"国语\",\"codec\":15}]}");
    ffi_session_free(h);
}

}  // namespace

namespace {

TEST_F(TwoTracks, ClosedCaptionEntry) {
    // Captions not seen: no entry, and asking for it selects nothing.
    EXPECT_EQ(take_text(ffi_ts_subtitle_tracks_json(handle)).find("闭路字幕"), std::string::npos);
    // Asking for captions by name sets captionsSelected even though none have been found.
    ffi_session_set_subtitle_language(handle, "闭路字幕");
    EXPECT_TRUE(demuxer().videoBuilder.captionsSelected);
    EXPECT_EQ(ffi_session_select_subtitle(handle, 3), 1);  // seen nowhere: captions go off
    EXPECT_FALSE(demuxer().videoBuilder.captionsSelected);

    // Once captions are marked found, a fourth entry appears after the three bitmap tracks.
    demuxer().videoBuilder.captionsFound = true;
    EXPECT_EQ(take_text(ffi_ts_subtitle_tracks_json(handle)),
              "{\"selected\":-1,\"tracks\":[{\"label\":\"中文 1\"},{\"label\":\"中文 2\"},{\"label\":\"中文（听障）\"},"
              "{\"label\":\"闭路字幕\"}]}");
    // Selects a bitmap track first, so that switching to index 3 has a decoder to turn off.
    ASSERT_EQ(ffi_session_select_subtitle(handle, 0), 1);
    EXPECT_EQ(ffi_session_select_subtitle(handle, 3), 1);  // bitmap track off, captions on
    EXPECT_FALSE(demuxer().subtitleDecoder);
    EXPECT_TRUE(demuxer().videoBuilder.captionsSelected);
    // Repeating the caption choice returns 0.
    EXPECT_EQ(ffi_session_select_subtitle(handle, 3), 0);
    EXPECT_EQ(take_text(ffi_ts_subtitle_tracks_json(handle)).substr(0, 14), "{\"selected\":3,");
    EXPECT_EQ(ffi_session_select_subtitle(handle, 1), 1);  // a bitmap track turns captions off
    EXPECT_FALSE(demuxer().videoBuilder.captionsSelected);
    EXPECT_EQ(take_text(ffi_ts_subtitle_tracks_json(handle)).substr(0, 14), "{\"selected\":1,");
}

}  // namespace
