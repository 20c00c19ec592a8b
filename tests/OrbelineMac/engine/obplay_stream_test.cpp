// RTMP and RTSP channels end to end, headless: obplay plays from nginx's RTMP module and the
// GStreamer RTSP server (in the clear and behind stunnel), and every presented picture must be
// one of ffmpeg's pictures of the source, in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <thread>

#include "ServedStreams.h"
#include "test_hooks_required.h"
#include "stream_servers.h"

namespace {

using obtest::Played;
namespace fs = std::filesystem;

bool has(const Played& played, const std::string& line) {
    return std::find(played.events.begin(), played.events.end(), line) != played.events.end();
}

std::string eventsOf(const Played& played) {
    std::string text;
    for (const auto& line : played.events)
        if (!line.starts_with("menu ")) text += line + "\n";
    return text;
}

// The presented pictures are ffmpeg's pictures of the source in order (the transport retimes
// them, so they are matched by content); a live join starts at a keyframe of the source. Of
// the source's pictures from the first shown to the last, `share` arrive: a picture the
// renderer let go as asked for too late (a loaded machine's, and it counts them) arrived.
void expectPicturesOf(const Played& played, const std::vector<testsupport::FrameLine>& reference, size_t gop,
                      double share) {
    ASSERT_FALSE(played.frames.empty()) << eventsOf(played);
    std::map<std::string, size_t> index;
    for (size_t i = 0; i < reference.size(); ++i) index.emplace(reference[i].md5, i);
    std::optional<size_t> last;
    for (const auto& frame : played.frames) {
        const auto found = index.find(frame.md5);
        ASSERT_NE(found, index.end()) << "picture at " << frame.pts << " is none of the source's";
        if (!last) EXPECT_EQ(found->second % gop, 0u) << "the first picture is no keyframe of the source";
        else EXPECT_GT(found->second, *last) << "pictures out of order";
        last = found->second;
    }
    const size_t first = index[played.frames.front().md5];
    const auto counts = obtest::pictureCounts(played);
    const size_t dropped = counts ? counts->dropped : 0;
    EXPECT_GE(double(played.frames.size() + dropped), share * double(*last - first + 1))
        << "too many pictures missing (" << dropped << " let go as late)";
}

// The sound is ffmpeg's sound of the source, sample for sample, once the AAC encoder's priming
// (which the MP4 file's edit list trims and the live transports carry) is past: what was played
// unaltered (see unalteredSound), at least half a second of it. Answers where in the source the
// last sound written ends, or -1.
int64_t expectSoundOf(const Played& played, const fs::path& file) {
    const auto reference = testsupport::as_samples(testsupport::ffmpeg_pcm(file));
    constexpr size_t kPastPriming = 2048;
    const auto stretch = obtest::unalteredSound(played, kPastPriming, played.pcm.size());
    if (stretch.length < 24000) {
        ADD_FAILURE() << "less than half a second of sound played unchanged (" << played.pcm.size() << " samples in all)";
        return -1;
    }
    const std::vector<int16_t> got(played.pcm.begin() + ptrdiff_t(stretch.first),
                                   played.pcm.begin() + ptrdiff_t(stretch.first + stretch.length));
    const int64_t at = testsupport::pcm_offset(reference, got, 1, int64_t(stretch.first) - 1024);
    EXPECT_GE(at, 0) << "the sound is not the source's";
    if (at < 0 || played.audioBlocks.empty()) return -1;
    const auto& last = played.audioBlocks.back();
    return at + (last.pts + last.frames * 90000 / 48000 - stretch.pts) * 48000 / 90000;
}

class Streams : public obtest::Served {
protected:
    static void SetUpTestSuite() {
        Served::SetUpTestSuite();
        ASSERT_TRUE(streamservers::make_rtsp_media());
        nginx_ = new streamservers::NginxRtmp();
        ASSERT_TRUE(nginx_->start("obplay-stream-nginx")) << "nginx with its RTMP module did not start";
        rtsp_ = new streamservers::RtspServer();
        ASSERT_TRUE(rtsp_->start("", "obplay-stream-plain"));
        const fs::path mp4 = streamservers::rtsp_media_dir() / "h264aac.mp4";
        fs::copy_file(mp4, nginx_->dir / "vod" / "clip.mp4", fs::copy_options::overwrite_existing);
    }
    static void TearDownTestSuite() {
        delete rtsp_;
        delete nginx_;
        Served::TearDownTestSuite();
    }

    static fs::path media(const std::string& name) { return streamservers::rtsp_media_dir() / name; }
    static std::string rtmp(const std::string& path) { return "rtmp://127.0.0.1:" + std::to_string(nginx_->port) + path; }
    static std::string rtsp(const std::string& path) { return "rtsp://127.0.0.1:" + std::to_string(rtsp_->port) + path; }

    // Publishes a file to nginx's live application in real time; answers once nginx took it.
    // Plays a live stream whose publisher starts once the player asked for it: the short clip is
    // seen from its first picture however long the player took to start on a loaded machine.
    static Played playWhilePublished(testsupport::ChildProcess& publisher, const fs::path& file, const std::string& name,
                                     const std::string& url, const std::string& prefix = "") {
        std::atomic<bool> played{false}, published{false};
        std::thread publishing([&] {
            published = nginx_->publish_when_played(publisher, file, name, [&] { return played.load(); }, 120000);
        });
        Played run = play(url, "", prefix);
        played = true;
        publishing.join();
        EXPECT_TRUE(published) << "the player never asked for " << name << ", or the publisher did not start";
        return run;
    }

    static inline streamservers::NginxRtmp* nginx_ = nullptr;
    static inline streamservers::RtspServer* rtsp_ = nullptr;
};

TEST_F(Streams, RtmpLiveShowsTheSourceAndEndsWithTheStream) {
    const fs::path source = ffmpegfixtures::make(
        "rtmp_live_4s.flv", "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 "
                            "-t 4 -c:v libx264 -g 25 -keyint_min 25 -sc_threshold 0 -bf 0 -pix_fmt yuv420p -c:a aac -f flv");
    ASSERT_FALSE(source.empty());
    testsupport::ChildProcess publisher;
    const Played played = playWhilePublished(publisher, source, "live4", rtmp("/live/live4"));
    EXPECT_EQ(played.exitCode, 0) << eventsOf(played);
    EXPECT_TRUE(has(played, "disconnected 直播已结束")) << eventsOf(played);
    EXPECT_TRUE(has(played, "info engine NativeMedia · RTMP")) << eventsOf(played);
    expectPicturesOf(played, testsupport::ffmpeg_frame_md5(source), 25, 0.9);
}

TEST_F(Streams, RtmpsLiveThroughTlsWithTheTrustedAuthority) {
    ORBELINE_REQUIRE_TEST_HOOKS(testsupport::kTestAuthorityUnread);
    streamservers::TlsFront tls;
    ASSERT_TRUE(tls.start("obplay-stream-rtmps", nginx_->port)) << "stunnel did not start";
    testsupport::ChildProcess publisher;
    const std::string url = "rtmps://localhost:" + std::to_string(tls.port) + "/live/secure";
    const Played played =
        playWhilePublished(publisher, media("h264aac.mp4"), "secure", url, "OB_TEST_CA=" + testsupport::shell_quote(tls.caPem) + " ");
    EXPECT_EQ(played.exitCode, 0) << eventsOf(played);
    EXPECT_TRUE(has(played, "disconnected 直播已结束")) << eventsOf(played);
    expectPicturesOf(played, testsupport::ffmpeg_frame_md5(media("h264aac.mp4")), 25, 0.9);
}

TEST_F(Streams, RtmpOnDemandPlaysTheWholeFile) {
    const Played played = play(rtmp("/vod/clip.mp4"), "--vod");
    EXPECT_EQ(played.exitCode, 0) << eventsOf(played);
    EXPECT_TRUE(has(played, "ended")) << eventsOf(played);
    const auto reference = testsupport::ffmpeg_frame_md5(media("h264aac.mp4"));
    expectPicturesOf(played, reference, 25, 0.95);
    EXPECT_EQ(played.frames.front().md5, reference.front().md5);
    // The sound byte for byte, to the end.
    const int64_t end = expectSoundOf(played, media("h264aac.mp4"));
    const auto pcmBytes = testsupport::ffmpeg_pcm(media("h264aac.mp4"));
    EXPECT_GE(end + 48000 / 10, int64_t(pcmBytes.size() / 2)) << "the sound stops early";
}

// nginx sends a file ahead of real time; the engine reads only while little is queued, and a
// pause in reading is not the server's silence.
TEST_F(Streams, LongOnDemandIsReadAheadOfTheClockOnly) {
    const fs::path file = testsupport::flv_h264_aac();
    ASSERT_FALSE(file.empty());
    fs::copy_file(file, nginx_->dir / "vod" / "long.flv", fs::copy_options::overwrite_existing);
    const Played played = play(rtmp("/vod/long.flv"), "--vod");
    EXPECT_EQ(played.exitCode, 0) << eventsOf(played);
    EXPECT_TRUE(has(played, "ended")) << eventsOf(played);
    expectPicturesOf(played, testsupport::ffmpeg_frame_md5(file), 25, 0.95);
}

TEST_F(Streams, RtspOverTcpShowsTheSourceWithItsSound) {
    // The server sends the transport stream of /ts in bursts, and the 2 s clip ends before the
    // live clock's refill after a starved burst; a short run stays within the first burst.
    const struct {
        const char* path;
        const char* file;
        const char* seconds;
    } cases[] = {{"/h264aac", "h264aac.mp4", "1.2"}, {"/ts", "clip.ts", "0.3"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const Played played = play(rtsp(c.path), std::string("--seconds ") + c.seconds);
        EXPECT_EQ(played.exitCode, 0) << eventsOf(played);
        EXPECT_TRUE(has(played, "info engine NativeMedia · RTSP（RTP over TCP）")) << eventsOf(played);
        expectPicturesOf(played, testsupport::ffmpeg_frame_md5(media(c.file)), 25, 0.9);
        // A live start may run the clock slower for a moment, which stretches the sound, so
        // here it is only heard, not compared sample for sample.
        size_t loud = 0;
        for (const int16_t sample : played.pcm) loud += std::abs(sample) > 1000;
        EXPECT_GT(loud, 48000u * 2 / 10) << "hardly any sound";
    }
}

}  // namespace
