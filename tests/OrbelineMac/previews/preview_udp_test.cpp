// Preview grabs of udp and rtp channels in a private network namespace: ffmpeg feeds the groups,
// the real loader grabs one keyframe through the UDP receiver, one grab at a time.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "AppTestSupport.h"
#include "bridge/I18n.h"
#include "ffmpeg_fixtures.h"
#include "net_namespace.h"
#include "peer_process.h"
#include "PreviewGrabs.h"
#include "previews/PreviewLoader.h"
#include "test_support.h"

extern "C" {
#include <libavutil/frame.h>
}

ORBELINE_PRIVATE_NETWORK_PROGRAM;

namespace ob {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using test::Grabs;
using test::message;

class PreviewUdpTest : public testing::Test {
protected:
    // Messages are compared as the zh-Hans strings, so that language is installed once for the
    // suite.
    static void SetUpTestSuite() { I18n::install("zh-Hans", ""); }

    void SetUp() override {
        ORBELINE_REQUIRE_PRIVATE_NETWORK();
        if (!ffmpegfixtures::available()) GTEST_SKIP() << "ffmpeg is not installed";
        // Four seconds of 1280x720 H.264 in a transport stream, with a keyframe every 25 frames,
        // which is one a second at 25 fps.
        file_ = ffmpegfixtures::make("pv-udp.ts", "-f lavfi -i testsrc2=size=1280x720:rate=25 -t 4 -c:v libx264 "
                                                  "-preset ultrafast -g 25 -pix_fmt yuv420p -f mpegts");
        ASSERT_FALSE(file_.empty());
        loader_ = PreviewLoader::make();
        grabs_.attach(*loader_);
    }
    // The finish callback is cleared before the loader is released, so no late result reaches
    // grabs_ while the fixture is torn down.
    void TearDown() override {
        if (loader_) {
            loader_->setOnFinish(nullptr);
            loader_.reset();
        }
    }
    void send(const std::string& output, const std::string& format = "mpegts") {
        // Sends the file in a loop at its real rate (-re) without re-encoding; ffmpeg's errors go
        // to a log in the scratch folder.
        ASSERT_TRUE(sender_.start("exec ffmpeg -nostdin -loglevel error -re -stream_loop -1 -i " + testsupport::shell_quote(file_) +
                                      " -c copy -f " + format + " " + testsupport::shell_quote(output),
                                  (test::scratch("ffmpeg") / "sender.log").string()));
    }
    uint64_t start(const std::string& url) {
        Channel channel;
        channel.name = "Channel";
        channel.url = url;
        // Job ids count up from 1, and each grab asks for a 384-wide picture.
        const uint64_t job = ++nextJob_;
        loader_->start(job, channel, 384);
        return job;
    }

    fs::path file_;
    testsupport::ChildProcess sender_;
    std::shared_ptr<PreviewLoader> loader_;
    Grabs grabs_;
    uint64_t nextJob_ = 0;
};

TEST_F(PreviewUdpTest, MulticastChannelsGiveAPicture) {
    struct Case { const char* channel; const char* output; const char* format; };
    const Case cases[] = {
        {"udp://@239.1.1.1:5000", "udp://239.1.1.1:5000?ttl=1&pkt_size=1316", "mpegts"},
        {"rtp://239.1.1.2:5002", "rtp://239.1.1.2:5002?ttl=1", "rtp_mpegts"},
    };
    for (const Case& c : cases) {
        send(c.output, c.format);
        // The wait blocks until the loader reports this job, and the sender is stopped before the
        // next case starts its own.
        const PreviewResult result = grabs_.wait(start(c.channel));
        sender_.stop();
        ASSERT_TRUE(result.image) << c.channel << ": " << result.summary;
        // 1280x720 scaled to 384 wide gives 216 high.
        EXPECT_EQ(result.image->frame->width, 384);
        EXPECT_EQ(result.image->frame->height, 216);
        EXPECT_FALSE(result.unsupported);
        ASSERT_TRUE(result.ttfb);
        EXPECT_GT(result.bytes, 0);
        EXPECT_EQ(result.summary.rfind("截到 ", 0), 0u) << result.summary;
    }
}

TEST_F(PreviewUdpTest, SilenceAndBadAddressesEndWithTheirMessages) {
    // A sender of bytes that only start like a transport stream.
    testsupport::ChildProcess noise;
    // Each datagram begins with 0x47, the transport stream sync byte, but the bytes after it do
    // not follow the format.
    ASSERT_TRUE(noise.start("exec python3 -c \"import socket,time\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                            "while True:\n s.sendto(bytes([0x47])+bytes(range(1,250))*5,('239.1.1.5',5000)); time.sleep(0.01)\"",
                            (test::scratch("noise") / "noise.log").string()));
    struct Case { const char* url; const char* message; bool unsupported; };
    const Case cases[] = {
        {"udp://@239.1.1.4:5000", "3 秒无数据", false},
        {"udp://@239.1.1.5:5000", "非 TS（格式 0）", true},
        {"udp://[ff02::1]:5000", "暂不支持 IPv6 组播", true},
        {"rtp://239.1.1.1:0", "端口无效", true},
    };
    for (const Case& c : cases) {
        const PreviewResult result = grabs_.wait(start(c.url));
        EXPECT_FALSE(result.image) << c.url;
        EXPECT_EQ(message(result), c.message) << c.url;
        EXPECT_EQ(result.unsupported, c.unsupported) << c.url;
    }
}

TEST_F(PreviewUdpTest, UdpGrabsTakeTurnsAndACancelledWaiterNeverStarts) {
    send("udp://239.1.1.1:5000?ttl=1&pkt_size=1316");
    const auto began = Clock::now();
    // The silent group takes the only slot, so the two grabs after it must wait.
    const uint64_t silent = start("udp://@239.1.1.6:5000");
    const uint64_t cancelled = start("udp://@239.1.1.1:5000");
    const uint64_t waiting = start("udp://@239.1.1.1:5000");
    loader_->cancel(cancelled);
    EXPECT_EQ(message(grabs_.wait(cancelled)), "已取消");
    // Cancelled while it waited, it ends at once rather than after the silent grab's wait.
    EXPECT_LT(grabs_.finishedAt(cancelled) - began, std::chrono::seconds(2));

    EXPECT_EQ(message(grabs_.wait(silent)), "3 秒无数据");
    const PreviewResult result = grabs_.wait(waiting);
    ASSERT_TRUE(result.image) << result.summary;
    // It waited for the slot: it ended after the silent grab did.
    EXPECT_GE(grabs_.finishedAt(waiting), grabs_.finishedAt(silent));
    // A cancelled waiter is reported once and never again later.
    EXPECT_EQ(grabs_.count(cancelled), 1u);
    EXPECT_EQ(loader_->runningJobs(), 0u);
}

}  // namespace
}  // namespace ob
