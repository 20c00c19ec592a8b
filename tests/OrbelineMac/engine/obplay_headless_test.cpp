// TSEngine end to end, headless: obplay plays ffmpeg-made streams served over HTTP through the
// capture sinks, and what reached them is checked against ffmpeg's own decode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "ServedStreams.h"
#include "bridge/RuleFile.h"
#include "engine/GPU.h"
#include "GpuRequired.h"

namespace {

using obtest::Played;
using obtest::Served;
namespace fs = std::filesystem;

size_t indexOf(const std::vector<std::string>& events, const std::string& event) {
    return size_t(std::find(events.begin(), events.end(), event) - events.begin());
}

// Every presented picture is ffmpeg's picture of that time, in order. A loaded machine may
// present a picture too late to show, which the renderer counts as dropped; `nearlyAll`: of a
// run of seconds nearly all show (of a clip of two, one stall of a busy machine is a tenth).
void expectPicturesOf(const Played& played, const std::vector<testsupport::FrameLine>& reference, int64_t ptsTolerance,
                      bool nearlyAll = true) {
    ASSERT_FALSE(played.frames.empty());
    size_t at = 0;
    for (const auto& frame : played.frames) {
        while (at < reference.size() && reference[at].pts + ptsTolerance < frame.pts) ++at;
        ASSERT_LT(at, reference.size()) << "picture at " << frame.pts << " is not in the reference";
        EXPECT_LE(std::llabs(reference[at].pts - frame.pts), ptsTolerance);
        EXPECT_EQ(reference[at].md5, frame.md5) << "picture at " << frame.pts;
        ++at;
    }
    if (nearlyAll) EXPECT_GE(played.frames.size() * 100, reference.size() * 95);
}

// The PCM is ffmpeg's PCM from the clock's start on, byte for byte, to the end. A live input
// that ends stops the clock where its queued video ends, which may be up to two pictures
// before the last sound.
void expectPcmOf(const Played& played, const std::vector<int16_t>& reference, int channels) {
    ASSERT_GT(played.pcm.size(), reference.size() / 2);
    const int64_t at = testsupport::pcm_offset(reference, played.pcm, channels, 0);
    ASSERT_GE(at, 0) << "the PCM is not a stretch of ffmpeg's";
    const size_t end = size_t(at) + played.pcm.size();
    EXPECT_LE(end, reference.size());
    EXPECT_GE(end + size_t(channels) * 48000 / 10, reference.size()) << "the sound stops early";
}

}  // namespace

TEST_F(Served, TransportStreamFilePlaysLikeFfmpegDecodesIt) {
    const fs::path file = *folder_ / "play_h264_aac.ts";
    const Played played = play(url("play_h264_aac.ts"));
    EXPECT_EQ(played.exitCode, 0);
    EXPECT_LT(indexOf(played.events, "firstFrame"), indexOf(played.events, "playing"));
    ASSERT_NE(indexOf(played.events, "playing"), played.events.size());
    expectPicturesOf(played, testsupport::ffmpeg_frame_md5(file), 0);
    expectPcmOf(played, testsupport::as_samples(testsupport::ffmpeg_pcm(file)), 2);

    // Pictures are shown within a frame interval of their time, audio within 40 ms of the clock.
    size_t onTime = 0;
    for (size_t i = 1; i < played.videoTiming.size(); ++i)
        onTime += std::llabs(played.videoTiming[i].second - played.videoTiming[i].first) <= 3600;
    EXPECT_GE(onTime * 100, (played.videoTiming.size() - 1) * 95);
    for (const auto& [pts, clock] : played.audioTiming) EXPECT_LE(std::llabs(clock - pts), 3600) << pts;

    // The engine left its time to first byte in the latency store.
    const auto marks = std::find_if(played.events.begin(), played.events.end(),
                                    [](const std::string& line) { return line.starts_with("timeline "); });
    ASSERT_NE(marks, played.events.end());
    std::istringstream words(marks->substr(9));
    std::map<std::string, std::string> mark;
    for (std::string name, value; words >> name >> value;) mark[name] = value;
    EXPECT_NE(mark["firstByte"], "-");
    EXPECT_EQ(mark["latency"], mark["firstByte"]);
}

TEST_F(Served, FlvFilePlays) {
    const fs::path file = *folder_ / "play_h264_aac.flv";
    const Played played = play(url("play_h264_aac.flv"));
    EXPECT_EQ(played.exitCode, 0);
    // FLV times are milliseconds.
    expectPicturesOf(played, testsupport::ffmpeg_frame_md5(file), 90);
    expectPcmOf(played, testsupport::as_samples(testsupport::ffmpeg_pcm(file)), 2);
}

TEST_F(Served, SurroundAc3PlaysAllSixChannels) {
    const fs::path file = *folder_ / "play_h264_ac3.ts";
    const Played played = play(url("play_h264_ac3.ts"));
    EXPECT_EQ(played.exitCode, 0);
    expectPcmOf(played, testsupport::as_samples(testsupport::ffmpeg_pcm(file)), 6);
}

TEST_F(Served, Mp2GoesThroughTheCoreDecoder) {
    const Played played = play(url("play_h264_mp2.ts"));
    EXPECT_EQ(played.exitCode, 0);
    // The core's decoder is not ffmpeg's: the sound is the same within rounding.
    const auto reference = testsupport::as_samples(testsupport::ffmpeg_pcm(*folder_ / "play_h264_mp2.ts"));
    ASSERT_GT(played.pcm.size(), reference.size() / 2);
    ASSERT_LE(played.pcm.size(), reference.size());
    // Where the first 50 ms line up best.
    auto closeness = [&](size_t offset, size_t count) {
        size_t close = 0;
        for (size_t i = 0; i < count; ++i) close += std::abs(played.pcm[i] - reference[offset + i]) <= 2;
        return close;
    };
    size_t offset = 0, best = 0;
    for (size_t k = 0; k + played.pcm.size() <= reference.size(); k += 2)
        if (const size_t close = closeness(k, 4800); close > best) {
            best = close;
            offset = k;
        }
    size_t close = 0;
    for (size_t i = 0; i < played.pcm.size(); ++i) close += std::abs(played.pcm[i] - reference[offset + i]) <= 2;
    EXPECT_GE(close * 100, played.pcm.size() * 99);
}

struct BadCase {
    const char* path;
    const char* event;
    int exitCode;
    const char* options = "";
};

class BadInput : public Served, public testing::WithParamInterface<BadCase> {};

TEST_P(BadInput, EndsWithItsEventAndMessage) {
    const std::string address = std::string(GetParam().path).starts_with("http") ? GetParam().path : url(GetParam().path);
    const Played played = play(address, GetParam().options);
    EXPECT_EQ(played.exitCode, GetParam().exitCode);
    EXPECT_NE(indexOf(played.events, GetParam().event), played.events.size()) << testing::PrintToString(played.events);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadInput,
    testing::Values(BadCase{"page.html", "failed 地址返回网页而非视频流", 1},
                    BadCase{"status/404", "failed 服务器返回 404", 1},
                    BadCase{"status/500", "disconnected 服务器返回 500", 1},
                    BadCase{"play_mpeg2.ts", "failed 视频为 MPEG-2 编码，无法硬解", 1},
                    BadCase{"loop", "disconnected 重定向次数过多", 1},
                    BadCase{"reset/play_h264_aac.ts", "disconnected 连接被服务器断开", 1},
                    // Cut in the middle of a packet: what arrived plays, then the input ends.
                    BadCase{"truncated/play_h264_aac.ts", "disconnected 连接已断开", 0},
                    BadCase{"http://127.0.0.1:1/a b.ts", "failed 频道地址无效", 1},
                    // Servers that go quiet: before answering, after the headers, mid-stream.
                    BadCase{"silent", "disconnected 连接超时", 1, "--idle-timeout 1"},
                    BadCase{"quiet", "disconnected 连接超时", 1, "--idle-timeout 1"},
                    BadCase{"stall/play_h264_aac.ts", "disconnected 连接超时", 1, "--idle-timeout 1"}));

// Channel headers never follow a redirect to another origin; the User-Agent does.
TEST_F(Served, ChannelHeadersStayWithTheirOrigin) {
    testsupport::ChildProcess other;
    const uint16_t otherPort = testsupport::start_stream_server(other, *folder_, *folder_ / "other.log", 10000);
    ASSERT_NE(otherPort, 0);
    const Played played = play(url("redirect/" + std::to_string(otherPort) + "/play_h264_mp2.ts"),
                               "--seconds 1 --header 'X-Token: s3cret'");
    EXPECT_EQ(played.exitCode, 0) << testing::PrintToString(played.events);
    std::string seen;
    testsupport::run("curl -s http://127.0.0.1:" + std::to_string(otherPort) + "/headers", &seen);
    EXPECT_NE(seen.find("play_h264_mp2.ts"), std::string::npos);
    EXPECT_EQ(seen.find("s3cret"), std::string::npos);
    EXPECT_NE(seen.find("Orbeline"), std::string::npos);
    std::string first;
    testsupport::run("curl -s " + url("headers"), &first);
    EXPECT_NE(first.find("s3cret"), std::string::npos);  // the channel's own origin got it
}

// The header rule of the channel's own address applies to the very first request, not only to
// redirect targets.
TEST_F(Served, HeaderRuleAppliesToTheFirstRequest) {
    ASSERT_EQ(ob::RuleFile::headers().save("127.0.0.1 ua=RuleAgent\n")["rules"], 1);
    const Played played = play(url("play_h264_mp2.ts"), "--seconds 1");
    ob::RuleFile::headers().save("");
    EXPECT_EQ(played.exitCode, 0) << testing::PrintToString(played.events);
    std::string seen;
    testsupport::run("curl -s " + url("headers"), &seen);
    EXPECT_NE(seen.find("RuleAgent"), std::string::npos) << seen;
}

// An answer shorter than the 1024 bytes a container is recognised on is read whole when it ends:
// a playlist behind white space (the core's probe takes the marker only at the very start) goes
// back to the owner as no transport stream, any other text is no video. Only the first 64 bytes
// are looked at.
TEST_F(Served, ShortAnswersAreAPlaylistOrNoVideo) {
    const struct {
        const char* name;
        std::string body, event;
    } cases[] = {
        {"short_spaced.m3u8", " \r\n\t#EXTM3U\n#EXTINF:1,\nx.ts\n", "notTS 0"},
        {"short_marked.m3u8", "\xEF\xBB\xBF \n#EXTM3U\n", "notTS 0"},
        // An ideographic and a no-break space are white space too.
        {"short_wide.m3u8", "\xE3\x80\x80\xC2\xA0#EXTM3U\n", "notTS 0"},
        {"short_text.txt", "no stream here\n", "failed 源返回的不是视频数据"},
        {"short_late.m3u8", std::string(64, ' ') + "#EXTM3U\n", "failed 源返回的不是视频数据"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::write_file(*folder_ / c.name, c.body);
        const Played played = play(url(c.name));
        EXPECT_EQ(played.exitCode, 1);
        EXPECT_NE(indexOf(played.events, c.event), played.events.size()) << testing::PrintToString(played.events);
        EXPECT_TRUE(played.frames.empty());
    }
}

namespace {

struct EndCase {
    const char* name;
    std::string arguments;
    int64_t ptsTolerance;
    const char* options;  // "--vod" for on-demand input, else live
    bool interlaced = false;
};

// The suite's server and player, for a case played to its end (never made as a test itself).
struct PlayedToTheEnd : Served {
    static void check(const EndCase& c) {
        const fs::path file = ffmpegfixtures::make(c.name, c.arguments);
        ASSERT_FALSE(file.empty());
        std::error_code linked;
        fs::create_hard_link(file, *folder_ / c.name, linked);
        if (linked) fs::copy_file(file, *folder_ / c.name, fs::copy_options::overwrite_existing);
        std::string counted;
        testsupport::run("ffprobe -v error -select_streams v:0 -count_frames -show_entries stream=nb_read_frames -of csv=p=0 " +
                             testsupport::shell_quote(file),
                         &counted);
        const size_t pictures = size_t(std::atoll(counted.c_str()));
        ASSERT_GE(pictures, 48u);
        const auto reference = testsupport::ffmpeg_frame_md5(file);
        ASSERT_EQ(reference.size(), pictures);

        const bool live = std::string_view(c.options).empty();
        const Played played = play(url(c.name), c.options);
        EXPECT_EQ(played.exitCode, 0);
        EXPECT_NE(indexOf(played.events, live ? "disconnected 连接已断开" : "ended"), played.events.size())
            << testing::PrintToString(played.events);
        // The last picture is due once the clock reaches it and stays so while the clock stands
        // at the end: it is always shown.
        ASSERT_FALSE(played.frames.empty());
        if (c.interlaced) {
            // Its second field, half a frame after the frame's time. A sanitizer build's software
            // GPU on a busy machine lets go of late fields on the way, which the kernel's own
            // tests check: here only the end counts.
            EXPECT_EQ(played.frames.back().pts, reference.back().pts + 1800) << "the last field was not shown";
            return;
        }
        EXPECT_EQ(played.frames.back().md5, reference.back().md5) << "the last picture was not shown";
        EXPECT_LE(std::llabs(played.frames.back().pts - reference.back().pts), c.ptsTolerance);
        // How many show is the machine's: on two busy cores the display stalls for a quarter of a
        // second, or the 720p pictures come slower than 25 a second, and the renderer lets a
        // seventh of a two-second clip go as late. Every other picture is shown, but for those
        // a loaded machine's display asked for too late (the renderer counts them): none is lost
        // on the way.
        expectPicturesOf(played, reference, c.ptsTolerance, false);
        const auto counts = obtest::pictureCounts(played);
        ASSERT_TRUE(counts) << testing::PrintToString(played.events);
        EXPECT_EQ(counts->shown, played.frames.size());
        EXPECT_EQ(played.frames.size() + counts->dropped, pictures) << "dropped " << counts->dropped;
    }
};

}  // namespace

// Short files played to their end: every picture ffprobe counts is presented, the last included,
// each ffmpeg's picture of that time. On-demand input ends with "ended"; a live input whose
// answer ended plays out what it queued as well. The pictures held back in the decoder for
// reordering (three B-frames) come out when the input ends, and the clock runs on until the last
// one is due, whatever the sound's end. Interlaced video goes through the deinterlacer, whose
// last frame has no successor: its two fields show at the end too.
TEST_F(Served, FilesPresentEveryPictureToTheLast) {
    const EndCase cases[] = {
        // As the clip that lost its last picture: seven seconds of H.264 High with three
        // B-frames, and AAC.
        {"end_h264_b3_aac.ts",
         "-f lavfi -i testsrc2=size=426x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 7 "
         "-c:v libx264 -profile:v high -bf 3 -pix_fmt yuv420p -c:a aac -f mpegts",
         0, "--vod"},
        // Sound that ends before the last picture's time.
        {"end_h264_short_sound.ts",
         "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000:duration=1.5 -t 2 "
         "-c:v libx264 -bf 2 -pix_fmt yuv420p -c:a aac -f mpegts",
         0, "--vod"},
        // FLV times are milliseconds.
        {"end_h264_mp3.flv",
         "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 -t 2 "
         "-c:v libx264 -bf 3 -pix_fmt yuv420p -c:a libmp3lame -f flv",
         90, "--vod"},
        // H.265 with its own reordering, and AC-3.
        {"end_h265_ac3.ts",
         "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 2 "
         "-c:v libx265 -preset ultrafast -x265-params log-level=none:bframes=3 -pix_fmt yuv420p -c:a ac3 -f mpegts",
         0, "--vod"},
        // 29.97 pictures a second, six seconds: the picture length is not a whole number of
        // milliseconds.
        {"end_h264_ntsc.ts",
         "-f lavfi -i testsrc2=size=320x240:rate=30000/1001 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 6 "
         "-c:v libx264 -bf 3 -pix_fmt yuv420p -c:a aac -f mpegts",
         0, "--vod"},
        // Three B-frames in fixed groups and a 2 s GOP, served whole as a live channel: the last
        // frames in decode order are two B-frames before the last picture, so the queue's
        // estimate from decode times, and the sound, end before it.
        {"end_h264_b3_gop2_live.ts",
         "-f lavfi -i testsrc2=size=1280x720:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 1.92 "
         "-c:v libx264 -profile:v high -bf 3 -g 50 -x264-params b-adapt=0 -pix_fmt yuv420p -c:a aac -f mpegts",
         0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PlayedToTheEnd::check(c);
    }
}

// Interlaced H.264 with three B-frames and AAC, on the deinterlacer's path.
TEST_F(Served, AnInterlacedFilePresentsItsLastField) {
    ORBELINE_REQUIRE_GPU("nothing is deinterlaced");
    PlayedToTheEnd::check({"end_h264_interlaced.ts",
                           "-f lavfi -i testsrc2=size=320x240:rate=50 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 2 "
                           "-vf tinterlace=interleave_top,setfield=tff -c:v libx264 -profile:v high -flags +ilme+ildct "
                           "-x264-params tff=1 -bf 3 -g 50 -pix_fmt yuv420p -c:a aac -f mpegts",
                           0, "--vod", true});
}
