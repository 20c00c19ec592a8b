// HLS streams made by ffmpeg's HLS muxer, played through the HLS session by a driver that carries out
// each fetch list from files, with the segments fed to a transport-stream session.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "api/session.h"
#include "ffmpeg_fixtures.h"
#include "fetch_list.h"
#include "orbeline/ffi.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// body strips this prefix by length alone, so every URL the session asks for must start with it.
const std::string kHost = "http://test/";

using Request = testsupport::FetchRequest;
using testsupport::number_after;
using testsupport::parse_requests;
using testsupport::take;

// Plays a stream: serves files under root for addresses under kHost; texts may be replaced by a
// function of the simulated clock (live snapshots).
struct Player {
    // The Player owns both FFI handles and frees them in its destructor, which is why copying is
    // deleted.
    explicit Player(fs::path folder) : root(std::move(folder)) {}
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    fs::path root;
    // When set, this is asked first for each path at the simulated time; returning nullopt falls
    // back to the file under root.
    std::function<std::optional<std::string>(const std::string& path, int64_t now)> override;
    HlsSession* hls = nullptr;
    // The transport-stream session exists from construction, while hls is opened only in play.
    SessionHandle* ts = ffi_ts_session_new();
    // Each segment URL in fetch order, with "@offset" added for byte-range requests.
    std::vector<std::string> segmentsFetched;
    std::vector<EsFrame> video, audio;
    std::string lastAnswer;
    // Accumulates every cue JSON text handed out during play, so repeats across polls would show
    // up twice.
    std::string cues;

    ~Player() {
        ffi_hls_free(hls);
        ffi_session_free(ts);
    }

    std::string body(const std::string& url, int64_t now) {
        const std::string path = url.substr(kHost.size());
        if (override) {
            if (auto text = override(path, now)) return *text;
        }
        const auto bytes = testsupport::read_file(root / path);
        return std::string(bytes.begin(), bytes.end());
    }

    // Each poll asks the HLS session for its request list at the clock value now. Playlist bodies
    // go back through ffi_hls_session_step, while segment bodies are fed to the transport-stream
    // session and drained into video and audio. Every request is then answered with status 200.
    // Polling stops on "ended", "error" or "system", or after maxPolls.
    void play(const std::string& playlist, bool onDemand, int maxPolls = 2000, const std::string& videoKey = "") {
        hls = ffi_hls_session_open((kHost + playlist).c_str(), 0, onDemand ? 1 : 0, 0);
        ffi_hls_set_video_key(hls, videoKey.c_str());
        int64_t now = 0;
        for (int poll = 0; poll < maxPolls; ++poll) {
            lastAnswer = take(ffi_hls_requests_json(hls, now, 0));
            if (lastAnswer.find("\"ended\":true") != std::string::npos ||
                lastAnswer.find("\"error\"") != std::string::npos || lastAnswer.find("\"system\"") != std::string::npos) {
                break;
            }
            const std::vector<Request> requests = parse_requests(lastAnswer);
            for (const Request& r : requests) {
                std::string bytes = body(r.url, now);
                // A positive length marks a byte range, served by cutting the file at offset.
                if (r.length > 0) bytes = bytes.substr(size_t(r.offset), size_t(r.length));
                if (r.playlist) {
                    ffi_hls_session_step(hls, r.id, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                         r.url.c_str(), now);
                } else {
                    segmentsFetched.push_back(r.url + (r.length ? "@" + std::to_string(r.offset) : ""));
                    // 0 is passed when the request is marked as a discontinuity and 1 otherwise.
                    ffi_ts_reset(ts, r.discontinuity ? 0 : 1);
                    ffi_session_feed(ts, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
                    drain();
                }
                ffi_hls_on_response(hls, r.id, 200, now);
            }
            // Asked on every poll because the subtitle renditions are known only after the master
            // playlist has been read.
            ffi_hls_select_subtitle(hls, 0);  // the first subtitle rendition, once one is known
            if (char* c = ffi_hls_cues_json(hls, -1)) cues += take(c);
            const size_t w = lastAnswer.find("\"wake\":");
            const int64_t wakeMs = std::stoll(lastAnswer.substr(w + 7));
            // The clock moves only on polls that returned no requests: by the session's wake value
            // when positive, otherwise by 100 ms.
            if (requests.empty()) now += wakeMs > 0 ? wakeMs : 100;
        }
        // Finishing the input and draining once more collects the frames still held back after the
        // last segment.
        ffi_session_finish_input(ts);
        drain();
    }

    void drain() {
        ts::TsDemuxer& d = *ts->tsDemuxer;
        // Kind 1 goes to video and every other kind to audio. Clearing the demuxer's list after
        // moving stops frames from being collected twice.
        for (EsFrame& f : d.frames) (f.kind == 1 ? video : audio).push_back(std::move(f));
        d.frames.clear();
    }
};

class HlsFromFfmpeg : public ::testing::Test {
protected:
    void SetUp() override {
        // Every test here runs ffmpeg, and some also run ffprobe, so without them the whole
        // fixture is skipped.
        if (!ffmpegfixtures::available()) GTEST_SKIP() << "ffmpeg and ffprobe are needed for these tests";
    }

    // Runs ffmpeg once per folder; answers the folder.
    static fs::path make(const std::string& name, const std::string& arguments) {
        // The "done" marker lets later runs reuse the folder instead of running ffmpeg again.
        // ffmpeg runs inside dir, so relative names in the arguments refer to it.
        const fs::path dir = testsupport::work_dir("hls-ffmpeg") / name;
        if (fs::exists(dir / "done")) return dir;
        fs::create_directories(dir);
        const std::string command = "cd " + testsupport::shell_quote(dir) + " && ffmpeg -nostdin -hide_banner -loglevel error -y " +
                                    arguments + " 2>&1";
        std::string log;
        EXPECT_EQ(testsupport::run(command, &log), 0) << log;
        testsupport::write_file(dir / "done", "");
        return dir;
    }

    static std::string lavfi(int seconds) {
        return "-f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine=sample_rate=48000 -t " +
               std::to_string(seconds) + " ";
    }

    // -bf 2 allows B-frames, so pts and dts can differ and expect_times checks both. -g 25 puts a
    // keyframe every second at 25 fps, which lets 1- and 2-second segments cut on keyframes.
    static constexpr const char* kCodecs = "-c:v libx264 -preset veryfast -bf 2 -g 25 -c:a aac -bitexact ";

    // ffprobe's packets of the concatenated files, split by codec type.
    static std::pair<std::vector<ffmpegfixtures::ProbePacket>, std::vector<ffmpegfixtures::ProbePacket>>
    probe_concat(const fs::path& dir, const std::vector<std::string>& files) {
        // The files are joined into concat.ts so that ffprobe sees one continuous stream in the
        // order the player fetched them.
        std::string all;
        for (const std::string& f : files) {
            const auto bytes = testsupport::read_file(dir / f);
            all.append(bytes.begin(), bytes.end());
        }
        testsupport::write_file(dir / "concat.ts", all);
        const auto probe = ffmpegfixtures::probe(dir / "concat.ts");
        std::pair<std::vector<ffmpegfixtures::ProbePacket>, std::vector<ffmpegfixtures::ProbePacket>> out;
        // Video packets go to first and any other stream to second; a later non-video stream
        // replaces an earlier one.
        for (const auto& s : probe.streams) {
            auto packets = probe.packets_of_pid(s.pid);
            (s.codecType == "video" ? out.first : out.second) = std::move(packets);
        }
        return out;
    }
};

void expect_times(const std::vector<EsFrame>& ours, const std::vector<ffmpegfixtures::ProbePacket>& theirs,
                  const char* what) {
    // Frames must match ffprobe's packets one for one in order, with equal pts and dts, so a
    // missing, extra or reordered frame fails.
    ASSERT_EQ(ours.size(), theirs.size()) << what;
    for (size_t i = 0; i < ours.size(); ++i) {
        ASSERT_EQ(ours[i].pts, theirs[i].pts) << what << " " << i;
        ASSERT_EQ(ours[i].dts, theirs[i].dts) << what << " " << i;
    }
}

TEST_F(HlsFromFfmpeg, OnDemandPlaysEverySegment) {
    const fs::path dir = make("vod", lavfi(6) + kCodecs +
                                         "-f hls -hls_time 2 -hls_playlist_type vod -hls_segment_filename 'v%d.ts' vod.m3u8");
    Player player(dir);
    player.play("vod.m3u8", true);
    EXPECT_NE(player.lastAnswer.find("\"ended\":true"), std::string::npos) << player.lastAnswer;
    // 6 seconds cut at hls_time 2 gives three segments and a reported duration of 6000 ms starting
    // at 0.
    EXPECT_NE(player.lastAnswer.find("\"duration_ms\":6000,\"start_ms\":0"), std::string::npos) << player.lastAnswer;
    ASSERT_EQ(player.segmentsFetched.size(), 3u);
    const auto [video, audio] = probe_concat(dir, {"v0.ts", "v1.ts", "v2.ts"});
    expect_times(player.video, video, "video");
    expect_times(player.audio, audio, "audio");
}

TEST_F(HlsFromFfmpeg, ByteRangeSegments) {
    const fs::path dir = make("single", lavfi(6) + kCodecs +
                                            "-f hls -hls_time 2 -hls_playlist_type vod -hls_flags single_file single.m3u8");
    Player player(dir);
    player.play("single.m3u8", true);
    EXPECT_NE(player.lastAnswer.find("\"ended\":true"), std::string::npos) << player.lastAnswer;
    ASSERT_GE(player.segmentsFetched.size(), 3u);
    // single_file puts every segment in single.ts, so the entries are byte ranges and carry
    // "@offset".
    EXPECT_NE(player.segmentsFetched[1].find("single.ts@"), std::string::npos);
    const auto [video, audio] = probe_concat(dir, {"single.ts"});
    expect_times(player.video, video, "video");
    expect_times(player.audio, audio, "audio");
}

TEST_F(HlsFromFfmpeg, LiveWindowSlidesToTheEnd) {
    const fs::path dir = make("live", lavfi(12) + kCodecs +
                                          "-f hls -hls_time 1 -hls_playlist_type vod -hls_segment_filename 'l%d.ts' all.m3u8");
    // Reveal one more 1-second segment every second, in a window of four, ended after the last.
    const int total = 12;
    Player player(dir);
    // At now = 0 the window holds l0 to l3, and each further second reveals one more segment, up
    // to l11 at 8 s. The end tag appears only once l11 is present and now is past 20 s. The
    // generated all.m3u8 is never requested; live.m3u8 exists only through this override.
    player.override = [&](const std::string& path, int64_t now) -> std::optional<std::string> {
        if (path != "live.m3u8") return std::nullopt;
        const int newest = std::min<int>(total - 1, 3 + int(now / 1000));
        const int first = std::max(0, newest - 3);
        std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(first) + "\n";
        for (int i = first; i <= newest; ++i) text += "#EXTINF:1.000000,\nl" + std::to_string(i) + ".ts\n";
        if (newest == total - 1 && now > 20000) text += "#EXT-X-ENDLIST\n";
        return text;
    };
    player.play("live.m3u8", false);
    EXPECT_NE(player.lastAnswer.find("\"ended\":true"), std::string::npos) << player.lastAnswer;
    ASSERT_FALSE(player.segmentsFetched.empty());
    // Playback starts at the live start index of the first window (the second of four) and never skips.
    EXPECT_EQ(player.segmentsFetched.front(), kHost + "l1.ts");
    std::vector<std::string> files;
    for (size_t i = 0; i < player.segmentsFetched.size(); ++i) {
        // Fetches must run l1, l2, ... with no gap, ending at l11, which gives total - 1 = 11
        // segments.
        EXPECT_EQ(player.segmentsFetched[i], kHost + "l" + std::to_string(i + 1) + ".ts");
        files.push_back("l" + std::to_string(i + 1) + ".ts");
    }
    EXPECT_EQ(player.segmentsFetched.size(), size_t(total - 1));
    const auto [video, audio] = probe_concat(dir, files);
    // Only video times are compared for the live stream.
    expect_times(player.video, video, "video");
}

TEST_F(HlsFromFfmpeg, MasterWithVariants) {
    const fs::path dir = make(
        "variants",
        "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=sample_rate=48000 -t 4 "
        "-map 0:v -map 0:v -map 1:a -map 1:a -c:v libx264 -preset veryfast -g 25 -b:v:0 600k -b:v:1 200k "
        "-s:v:1 160x120 -c:a aac -bitexact -f hls -hls_time 2 -hls_playlist_type vod "
        "-master_pl_name master.m3u8 -var_stream_map 'v:0,a:0 v:1,a:1' -hls_segment_filename 'm%v_%d.ts' var_%v.m3u8");
    Player player(dir);
    player.play("master.m3u8", true);
    EXPECT_NE(player.lastAnswer.find("\"ended\":true"), std::string::npos) << player.lastAnswer;
    // Variant 0 is 320 x 240 at 600k and variant 1 is 160 x 120 at 200k. Track keys begin with the
    // picture height, as in "240:" and "120:".
    EXPECT_EQ(player.segmentsFetched.front(), kHost + "m0_0.ts");  // the higher bandwidth
    const std::string tracks = take(ffi_hls_video_tracks_json(player.hls));
    EXPECT_EQ(tracks.find("{\"tracks\":[{\"key\":\"240:"), 0u) << tracks;
    EXPECT_NE(tracks.find("},{\"key\":\"120:"), std::string::npos) << tracks;
    EXPECT_NE(tracks.find("\"selected\":0}"), std::string::npos) << tracks;
    const auto [video, audio] = probe_concat(dir, {"m0_0.ts", "m0_1.ts"});
    expect_times(player.video, video, "video");

    // The user's choice of the other track takes the other variant.
    Player chosen(dir);
    // The +7 skips the seven characters "key":" so that wanted is the key text up to its closing
    // quote.
    const std::string key = tracks.substr(tracks.find("\"key\":\"120:") + 7);
    const std::string wanted = key.substr(0, key.find('"'));
    chosen.play("master.m3u8", true, 2000, wanted);
    EXPECT_EQ(chosen.segmentsFetched.front(), kHost + "m1_0.ts");
}

TEST_F(HlsFromFfmpeg, WebVttSubtitles) {
    // s.srt sits one folder above dir, which is why the ffmpeg arguments, run inside dir, name it
    // ../s.srt.
    testsupport::write_file(testsupport::work_dir("hls-ffmpeg") / "s.srt",
                            "1\n00:00:00,500 --> 00:00:02,000\nHello\n\n2\n00:00:03,000 --> 00:00:05,000\nWorld\n");
    const fs::path dir = make(
        "subtitles",
        "-f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine=sample_rate=48000 -i ../s.srt -t 6 "
        "-map 0:v -map 1:a -map 2:s -c:v libx264 -preset veryfast -g 25 -c:a aac -c:s webvtt -bitexact "
        "-f hls -hls_time 2 -hls_playlist_type vod -master_pl_name master.m3u8 "
        "-var_stream_map 'v:0,a:0,s:0,sgroup:subs' -hls_segment_filename 's%v_%d.ts' sub_%v.m3u8");
    Player player(dir);
    player.play("master.m3u8", true);
    EXPECT_NE(player.lastAnswer.find("\"ended\":true"), std::string::npos) << player.lastAnswer;
    const std::string tracks = take(ffi_hls_subtitle_tracks_json(player.hls));
    EXPECT_EQ(tracks.find("{\"selected\":0,\"tracks\":[{\"label\":"), 0u) << tracks;
    const size_t hello = player.cues.find("\"text\":\"Hello\"");
    const size_t world = player.cues.find("\"text\":\"World\"");
    EXPECT_NE(hello, std::string::npos) << player.cues;
    EXPECT_NE(world, std::string::npos) << player.cues;
    EXPECT_LT(hello, world);
    // Looking for "Hello" again past the first match checks that the cue was collected only once
    // across all polls.
    EXPECT_EQ(player.cues.find("Hello", hello + 10), std::string::npos) << "each cue once: " << player.cues;
}

TEST_F(HlsFromFfmpeg, EncryptedAndFragmentedStreamsAreHandedOver) {
    const fs::path keys = testsupport::work_dir("hls-ffmpeg") / "keys";
    fs::create_directories(keys);
    // A 16-byte AES key. The key info file gives the key's URI on its first line and its local
    // path on its second.
    testsupport::write_file(keys / "k.bin", std::string("0123456789abcdef"));
    testsupport::write_file(keys / "k.info", "http://test/k.bin\n" + (keys / "k.bin").string() + "\n");
    const fs::path aes = make("aes", lavfi(2) + kCodecs + "-f hls -hls_time 1 -hls_playlist_type vod -hls_key_info_file " +
                                         testsupport::shell_quote(keys / "k.info") + " aes.m3u8");
    Player encrypted(aes);
    encrypted.play("aes.m3u8", true);
    // Encrypted HLS stops the session with this system value and no "lanes" field.
    EXPECT_NE(encrypted.lastAnswer.find("\"system\":\"加密的 HLS\""), std::string::npos) << encrypted.lastAnswer;
    EXPECT_EQ(encrypted.lastAnswer.find("lanes"), std::string::npos);

    const fs::path fmp4 = make("fmp4", lavfi(2) + kCodecs + "-f hls -hls_time 1 -hls_playlist_type vod -hls_segment_type fmp4 f.m3u8");
    Player fragmented(fmp4);
    fragmented.play("f.m3u8", true);
    // fMP4 segments stop it with "lanes" true and their own system value.
    EXPECT_NE(fragmented.lastAnswer.find("\"lanes\":true,\"system\":\"fMP4 分片\""), std::string::npos)
        << fragmented.lastAnswer;
}

}  // namespace
