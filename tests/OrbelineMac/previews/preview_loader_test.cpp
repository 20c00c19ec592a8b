// Preview grabs end to end: channels made by the ffmpeg program, served from 127.0.0.1 by a
// peer that logs requests, grabbed by the real loader with the core's preview decoder.
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>

#include "bridge/I18n.h"
#include "ffmpeg_fixtures.h"
#include "frame_compare.h"
#include "bridge/RuleFile.h"
#include "platform/media/FrameImage.h"
#include "PreviewPeer.h"
#include "PreviewGrabs.h"
#include "previews/PreviewLoader.h"
#include "test_support.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

namespace ob {
namespace {

namespace fs = std::filesystem;

using test::Grabs;
using test::message;

// Software H.264 settings shared by the channel fixtures: the fastest x264 preset, a keyframe
// every 25 frames (once a second at the 25 fps used here) and 4:2:0 planar pixels.
constexpr const char* kX264 = "-c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p ";

// Each test runs against the shared HTTP peer with empty rewrite and header rules, a fresh loader
// and a Grabs collector attached to it; nextJob gives every grab its own job id.
class PreviewLoaderTest : public testing::Test {
protected:
    static void SetUpTestSuite() { I18n::install("zh-Hans", ""); }

    void SetUp() override {
        // A machine without ffmpeg skips the test, while a peer that did not come up fails it.
        if (!ffmpegfixtures::available()) GTEST_SKIP() << "ffmpeg is not installed";
        ASSERT_TRUE(peer().running());
        // Both rule files are emptied before each test so rules saved by one test cannot steer
        // another's requests.
        RuleFile::rewrite().save("");
        RuleFile::headers().save("");
        loader = PreviewLoader::make();
        grabs.attach(*loader);
    }
    void TearDown() override {
        if (loader) {
            // The finish callback is cleared before the loader is released, so results that end
            // after the test no longer reach this fixture's grabs.
            loader->setOnFinish(nullptr);
            loader.reset();
        }
    }

    static test::PreviewPeer& peer() { return test::PreviewPeer::shared(); }

    // Makes the file through the ffmpeg fixtures, serves it under the same name and returns its
    // /files/ URL; an empty path is reported but still passed to serve.
    static std::string channelFile(const std::string& name, const std::string& args) {
        const fs::path made = ffmpegfixtures::make(name, args);
        EXPECT_FALSE(made.empty()) << name;
        return peer().serve(made, name);
    }

    // Starts a job for a picture 384 pixels wide and blocks until that job's result arrives.
    PreviewResult grab(const std::string& url, const std::string& name = "Channel") {
        Channel channel;
        channel.name = name;
        channel.url = url;
        const uint64_t job = ++nextJob;
        loader->start(job, channel, 384);
        return grabs.wait(job);
    }

    std::shared_ptr<PreviewLoader> loader;
    Grabs grabs;
    uint64_t nextJob = 0;
};

TEST_F(PreviewLoaderTest, A1080pChannelGivesThePictureFfmpegGives) {
    const std::string args = std::string("-f lavfi -i testsrc2=size=1920x1080:rate=25 -t 2 ") + kX264 + "-f mpegts";
    const std::string url = channelFile("pv-1080.ts", args);
    // The reference is ffmpeg's own first frame of the served file, scaled with area averaging to
    // 384 wide and stored as raw NV12, so the loader's picture can be compared plane by plane.
    const fs::path reference = ffmpegfixtures::make(
        "pv-1080-ref.nv12", "-i " + testsupport::shell_quote(peer().www() / "pv-1080.ts") +
                                " -frames:v 1 -vf scale=384:-2:flags=area -pix_fmt nv12 -f rawvideo");
    ASSERT_FALSE(reference.empty());

    const PreviewResult result = grab(url, "Big");
    ASSERT_TRUE(result.image) << result.summary;
    EXPECT_EQ(result.image->frame->width, 384);
    // 1080 × 384 / 1920 = 216, the height kept in proportion.
    EXPECT_EQ(result.image->frame->height, 216);
    // The loader's packed planes must reach at least 38 dB PSNR against ffmpeg's frame.
    EXPECT_GE(testsupport::psnr(testsupport::packed_planes(*result.image), testsupport::read_file(reference)), 38.0);
    EXPECT_FALSE(result.unsupported);
    EXPECT_EQ(result.name, "Big");
    EXPECT_EQ(result.url, url);
    ASSERT_TRUE(result.ttfb);
    EXPECT_GT(result.bytes, 0);
    // "截到 n KB，逐行，<path> d ms，e ms"
    EXPECT_EQ(result.summary.rfind("截到 " + std::to_string(result.bytes / 1000) + " KB，逐行，", 0), 0u) << result.summary;
    EXPECT_EQ(result.path, VideoDecode::Path::software);  // CI has no VAAPI device
    EXPECT_NE(result.summary.find(PreviewLoader::softwarePathText()), std::string::npos);
    // The channel has no user agent of its own, so the request carries the default one.
    EXPECT_EQ(peer().seen("/files/pv-1080.ts")["headers"]["User-Agent"], "Orbeline");
}

TEST_F(PreviewLoaderTest, TwoSameSizedGrabsShareADecoderAndAnotherSizeReplacesIt) {
    const std::string url = channelFile(
        "pv-1080.ts", std::string("-f lavfi -i testsrc2=size=1920x1080:rate=25 -t 2 ") + kX264 + "-f mpegts");
    const std::string small = channelFile(
        "pv-720.ts", std::string("-f lavfi -i testsrc2=size=1280x720:rate=25 -t 2 ") + kX264 + "-f mpegts");
    // A job kept open holds the decoder between grabs. Its bytes keep coming, so that however
    // long a busy machine takes over the grabs it never ends as idle before it is cancelled.
    Channel held;
    held.url = peer().url("/trickle");
    // Job 1000 is started without waiting; its result is only collected after the cancel below.
    loader->start(1000, held, 384);
    ASSERT_TRUE(grab(url).image);
    // The key records the source size and the output width; a second grab of the same URL leaves
    // it unchanged, so the decoder was reused.
    EXPECT_EQ(loader->decoderKey(), "1/0/1920x1080/384");
    ASSERT_TRUE(grab(url).image);
    EXPECT_EQ(loader->decoderKey(), "1/0/1920x1080/384");
    const PreviewResult other = grab(small);
    ASSERT_TRUE(other.image);
    EXPECT_EQ(other.image->frame->height, 216);
    // 1280 × 720 also scales to 216 high, yet the key follows the source size, so the decoder was
    // replaced.
    EXPECT_EQ(loader->decoderKey(), "1/0/1280x720/384");
    loader->cancel(1000);
    EXPECT_EQ(message(grabs.wait(1000)), "已取消");
    // With no job left the decoder is released.
    loader->runningJobs();
    EXPECT_EQ(loader->decoderKey(), "");
}

TEST_F(PreviewLoaderTest, InterlacedFlvAndOtherContainers) {
    const std::string interlaced = channelFile(
        "pv-576i.ts", std::string("-f lavfi -i testsrc2=size=720x576:rate=25 -t 1 ") + kX264 + "-flags +ildct+ilme -f mpegts");
    const PreviewResult fields = grab(interlaced);
    ASSERT_TRUE(fields.image) << fields.summary;
    // 576 × 384 / 720 is 307.2; the test expects 306.
    EXPECT_EQ(fields.image->frame->height, 306);
    EXPECT_NE(fields.summary.find("，隔行，" + PreviewLoader::softwarePathText()), std::string::npos) << fields.summary;

    const std::string flv = channelFile("pv.flv", std::string("-f lavfi -i testsrc2=size=640x360:rate=25 -t 1 ") + kX264 + "-f flv");
    const PreviewResult fromFlv = grab(flv);
    ASSERT_TRUE(fromFlv.image) << fromFlv.summary;
    // 640 × 360 likewise scales to 216 high.
    EXPECT_EQ(fromFlv.image->frame->height, 216);

    struct Case {
        const char* name;
        std::string args;
        std::string message;
        bool unsupported;
    };
    // Each file must yield no picture, its own message and the unsupported flag.
    const Case cases[] = {
        {"pv-mpeg2.ts", "-f lavfi -i testsrc2=size=320x240:rate=25 -t 1 -c:v mpeg2video -f mpegts", "视频为 MPEG-2 编码，无法硬解",
         true},
        {"pv.mp4", std::string("-f lavfi -i testsrc2=size=320x240:rate=25 -t 1 ") + kX264 + "-movflags +faststart -f mp4",
         "非 TS / HLS（格式 4）", true},
        // Three pictures of noise, 1.7 MB each, none a keyframe: the budget runs out in the second.
        {"pv-nokey.ts",
         std::string("-f lavfi -i testsrc2=size=1280x720:rate=25 -frames:v 4 -vf noise=alls=60:allf=t ") +
             "-c:v libx264 -preset ultrafast -qp 4 -g 1000 -bsf:v filter_units=remove_types=5 -f mpegts",
         "已收 1572 KB 仍无关键帧", true},
    };
    for (const Case& c : cases) {
        const PreviewResult result = grab(channelFile(c.name, c.args));
        EXPECT_FALSE(result.image) << c.name;
        EXPECT_EQ(message(result), c.message) << c.name;
        EXPECT_EQ(result.unsupported, c.unsupported) << c.name;
    }
}

TEST_F(PreviewLoaderTest, FailuresEndWithTheirMessages) {
    const std::string good = channelFile(
        "pv-small.ts", std::string("-f lavfi -i testsrc2=size=320x240:rate=25 -t 1 ") + kX264 + "-f mpegts");
    const auto bytes = testsupport::read_file(peer().www() / "pv-small.ts");
    // The first 3000 bytes of a valid channel, so the stream ends early.
    test::writeFile(peer().www() / "pv-truncated.ts", std::string(bytes.begin(), bytes.begin() + 3000));
    std::string garbage(200000, '\0');
    // A fixed arithmetic pattern makes the garbage identical on every run.
    for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = char((i * 7919) % 251);
    test::writeFile(peer().www() / "pv-garbage.bin", garbage);

    struct Case {
        std::string url;
        std::string message;
        bool unsupported;
    };
    // Scheme and address errors and the unrecognised format are flagged unsupported; the 404, the
    // stall and the truncated file are not.
    const Case cases[] = {
        {"ftp://127.0.0.1/x.ts", "不支持 ftp 地址", true},
        {"no scheme at all", "地址无效", true},
        {peer().url("/status/404"), "HTTP 404", false},
        {peer().url("/stall"), "3 秒无数据", false},
        {peer().url("/files/pv-truncated.ts"), "数据结束仍无关键帧", false},
        {peer().url("/files/pv-garbage.bin"), "非 TS / HLS（格式 0）", true},
    };
    for (const Case& c : cases) {
        const PreviewResult result = grab(c.url);
        EXPECT_FALSE(result.image) << c.url;
        EXPECT_EQ(message(result), c.message) << c.url;
        EXPECT_EQ(result.unsupported, c.unsupported) << c.url;
        // Every failure summary still carries its timing in ms.
        EXPECT_NE(result.summary.find(" ms"), std::string::npos);
    }
}

TEST_F(PreviewLoaderTest, ACancelledGrabReportsOnce) {
    Channel channel;
    channel.url = peer().url("/stall");
    loader->start(7, channel, 384);
    // Cancelled right after starting, so the result must be the cancelled one.
    loader->cancel(7);
    const PreviewResult result = grabs.wait(7);
    EXPECT_TRUE(result.cancelled);
    EXPECT_EQ(message(result), "已取消");
    // A second cancel of the finished job and a pass through runningJobs must not add another
    // result: the count stays 1.
    loader->cancel(7);
    loader->runningJobs();
    EXPECT_EQ(grabs.count(7), 1u);
}

TEST_F(PreviewLoaderTest, HlsLeadsThroughTheVariantToOneSegmentWithARange) {
    const fs::path dir = peer().www() / "hls";
    fs::create_directories(dir);
    std::string log;
    // One shell run builds three HLS sets. The first is a master playlist with a 320×240 variant
    // at 400k and a 160×120 one at 100k. The others are a playlist of fMP4 segments and one
    // encrypted with a random key. Output goes to log for the failure message.
    const int made = testsupport::run(
        "cd " + testsupport::shell_quote(dir) + " && mkdir -p v0 v1 fm aes && ffmpeg -nostdin -loglevel error -y "
        "-f lavfi -i testsrc2=size=320x240:rate=25 -t 2 -map 0:v -map 0:v " + kX264 +
        "-b:v:0 400k -b:v:1 100k -s:v:1 160x120 -var_stream_map 'v:0 v:1' -master_pl_name master.m3u8 "
        "-f hls -hls_time 1 -hls_playlist_type vod -hls_segment_filename 'v%v/seg%d.ts' 'v%v/index.m3u8' 2>&1 && "
        "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=320x240:rate=25 -t 2 " + kX264 +
        "-f hls -hls_time 1 -hls_playlist_type vod -hls_segment_type fmp4 fm/index.m3u8 2>&1 && "
        "head -c 16 /dev/urandom > aes/key && printf 'key\\naes/key\\n' > aes/info && "
        "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=320x240:rate=25 -t 2 " + kX264 +
        "-f hls -hls_time 1 -hls_playlist_type vod -hls_key_info_file aes/info aes/index.m3u8 2>&1", &log);
    ASSERT_EQ(made, 0) << log;

    const PreviewResult result = grab(peer().url("/files/hls/master.m3u8"));
    ASSERT_TRUE(result.image) << result.summary;
    // 120 × 384 / 160 = 288, so the 160×120 variant is the one decoded.
    EXPECT_EQ(result.image->frame->height, 288);  // the 160x120 variant, scaled to 384 wide
    EXPECT_EQ(peer().seen("/files/hls/v1/index.m3u8")["count"], 1);
    // The 400k variant's playlist is never fetched; only the chosen one is.
    EXPECT_EQ(peer().seen("/files/hls/v0/index.m3u8")["count"], 0);
    auto segment = peer().seen("/files/hls/v1/seg0.ts");
    EXPECT_EQ(segment["count"], 1);
    // Only the first 2 MiB of the segment, bytes 0 to 2,097,151, is asked for.
    EXPECT_EQ(segment["headers"]["Range"], "bytes=0-2097151");

    // The fMP4 and the encrypted playlists are both refused with an HLS-prefixed summary and
    // flagged unsupported.
    for (const char* refused : {"/files/hls/fm/index.m3u8", "/files/hls/aes/index.m3u8"}) {
        const PreviewResult failed = grab(peer().url(refused));
        EXPECT_FALSE(failed.image) << refused;
        EXPECT_EQ(failed.summary.rfind("HLS：", 0), 0u) << failed.summary;
        EXPECT_TRUE(failed.unsupported) << refused;
    }

    // A playlist naming another scheme is not followed; one naming itself nests too deep; one
    // over 256 KiB is refused.
    test::writeFile(dir / "udp.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1000\nudp://239.1.1.1:5000\n");
    test::writeFile(dir / "self.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1000\nself.m3u8\n");
    std::string big = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n";
    while (big.size() <= PreviewLoader::kMaxPlaylist) big += "#EXTINF:1,\nsegment-with-a-long-name.ts\n";
    test::writeFile(dir / "big.m3u8", big);
    struct Case {
        const char* path;
        const char* message;
        bool unsupported;
    } cases[] = {{"/files/hls/udp.m3u8", "不支持 udp 地址", true},
                 {"/files/hls/self.m3u8", "HLS 清单嵌套过深", false},
                 {"/files/hls/big.m3u8", "HLS 清单超过 256 KB", false}};
    for (const Case& c : cases) {
        const PreviewResult failed = grab(peer().url(c.path));
        EXPECT_EQ(message(failed), c.message) << c.path;
        EXPECT_EQ(failed.unsupported, c.unsupported) << c.path;
    }
    // The first answer and three playlist steps: the fourth step is one too deep.
    EXPECT_EQ(peer().seen("/files/hls/self.m3u8")["count"], 4);
}

TEST_F(PreviewLoaderTest, HostRulesReachTheServerAndARewriteLoopStops) {
    const std::string url = channelFile(
        "pv-small.ts", std::string("-f lavfi -i testsrc2=size=320x240:rate=25 -t 1 ") + kX264 + "-f mpegts");
    const std::string hostPort = url.substr(7, url.find('/', 7) - 7);
    // The rewrite rule sends a.test to the peer and the header rule adds X-Rule to requests for
    // a.test; save reports one rewrite rule accepted.
    ASSERT_EQ(RuleFile::rewrite().save("a.test " + hostPort + "\n")["rules"], 1);
    RuleFile::headers().save("a.test X-Rule: yes\n");

    Channel channel;
    // The path goes through /redirect, yet the headers are read from the peer's record for
    // /files/pv-small.ts, where the grab ends up.
    channel.url = "http://a.test/redirect/files/pv-small.ts";
    channel.userAgent = "Box/1.0";
    loader->start(50, channel, 384);
    const PreviewResult result = grabs.wait(50);
    EXPECT_TRUE(result.image) << result.summary;
    // Not const: a header the request lacked reads as null, where a const lookup is undefined.
    auto seen = peer().seen("/files/pv-small.ts");
    EXPECT_EQ(seen["headers"]["X-Rule"], "yes");
    // The channel's own user agent replaces the default seen in the 1080p test.
    EXPECT_EQ(seen["headers"]["User-Agent"], "Box/1.0");

    // A grab of /loop/a on a.test must end with the loop message and is not flagged unsupported.
    const PreviewResult loop = grab("http://a.test/loop/a");
    EXPECT_EQ(loop.summary.rfind("跳转出现循环：", 0), 0u) << loop.summary;
    EXPECT_FALSE(loop.unsupported);
    RuleFile::rewrite().save("");
    RuleFile::headers().save("");
}

}  // namespace
}  // namespace ob
