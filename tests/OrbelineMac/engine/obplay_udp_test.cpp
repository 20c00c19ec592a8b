// TSEngine's UDP and RTP input end to end, headless, in a private network namespace: obplay
// plays what ffmpeg sends to a group or a port, and ends with the input's messages when the
// sender is missing, stops or the port is taken.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <arpa/inet.h>

#include "ServedStreams.h"
#include "net_namespace.h"
#include "peer_process.h"
#include "platform/net/Udp.h"

ORBELINE_PRIVATE_NETWORK_PROGRAM;

namespace {

using obtest::Played;
namespace fs = std::filesystem;

bool has(const Played& played, const std::string& event) {
    return std::find(played.events.begin(), played.events.end(), event) != played.events.end();
}

// A live join shows the source's pictures from some keyframe on, in order: each presented
// picture is one of ffmpeg's, later than the one before. A picture is skipped only when the
// renderer let it go as asked for too late: how many that is is the machine's (one stall of a
// loaded machine's display is a tenth of a second's run), but none is lost on the way. Answers
// the reference index of the first one.
void expectSourcePictures(const Played& played, const std::vector<testsupport::FrameLine>& reference,
                          size_t* firstIndex = nullptr) {
    ASSERT_GE(played.frames.size(), 15u);
    const auto counts = obtest::pictureCounts(played);
    ASSERT_TRUE(counts) << testing::PrintToString(played.events);
    size_t at = 0;
    bool first = true;
    size_t skipped = 0;
    for (size_t n = 0; n < played.frames.size(); ++n) {
        const auto& frame = played.frames[n];
        const auto found = std::find_if(reference.begin() + long(at), reference.end(),
                                        [&](const testsupport::FrameLine& line) { return line.md5 == frame.md5; });
        ASSERT_NE(found, reference.end()) << "picture " << frame.md5 << " is not the source's";
        const size_t index = size_t(found - reference.begin());
        if (first && firstIndex) *firstIndex = index;
        // The counts were read at the end while the display went on: skips until then.
        if (!first && n < counts->shown) skipped += index - at;
        first = false;
        at = index + 1;
    }
    EXPECT_LE(skipped, counts->dropped) << "pictures lost on the way";
}

// Whether a socket of this network namespace has joined the IPv4 group, as the kernel's table
// of memberships says (the group's address in host byte order, hexadecimal).
bool joined(const char* group) {
    in_addr address{};
    inet_pton(AF_INET, group, &address);
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08X", address.s_addr);
    return testsupport::read_proc_file("/proc/self/net/igmp").find(hex) != std::string::npos;
}

}  // namespace

class UdpPlayback : public obtest::Served {
protected:
    // No HTTP server: the streams come by UDP.
    static void SetUpTestSuite() {}
    static void TearDownTestSuite() {}

    void SetUp() override {
        ORBELINE_REQUIRE_PRIVATE_NETWORK();
        if (!testsupport::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
        file_ = testsupport::ts_h264_aac_10s();
        ASSERT_FALSE(file_.empty());
    }
    void send(const std::string& output, const std::string& format = "mpegts", const std::string& input = "") {
        const fs::path log = ob::test::scratch("ffmpeg") / "sender.log";
        ASSERT_TRUE(sender_.start("exec ffmpeg -nostdin -loglevel error -re " + input + " -i " + testsupport::shell_quote(file_) +
                                      " -c copy -f " + format + " " + testsupport::shell_quote(output),
                                  log.string()));
    }
    fs::path file_;
    testsupport::ChildProcess sender_;
};

TEST_F(UdpPlayback, MulticastGroupsPlayTheSourcesPictures) {
    struct Case { const char* channel; const char* output; const char* format; };
    const Case cases[] = {
        {"udp://@239.1.1.1:5000", "udp://239.1.1.1:5000?ttl=1&pkt_size=1316", "mpegts"},
        {"rtp://239.1.1.2:5002", "rtp://239.1.1.2:5002?ttl=1", "rtp_mpegts"},
        {"udp://127.0.0.1@232.1.1.1:5004", "udp://232.1.1.1:5004?ttl=1&pkt_size=1316&localaddr=127.0.0.1", "mpegts"},
    };
    const auto reference = testsupport::ffmpeg_frame_md5(file_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channel);
        send(c.output, c.format);
        const Played played = play(c.channel, "--seconds 1");
        sender_.stop();
        EXPECT_EQ(played.exitCode, 0) << testing::PrintToString(played.events);
        EXPECT_TRUE(has(played, "playing")) << testing::PrintToString(played.events);
        expectSourcePictures(played, reference);
    }
}

TEST_F(UdpPlayback, UnicastPortPlays) {
    send("udp://127.0.0.1:5010?pkt_size=1316");
    const Played played = play("udp://@:5010", "--seconds 1");
    EXPECT_EQ(played.exitCode, 0) << testing::PrintToString(played.events);
    expectSourcePictures(played, testsupport::ffmpeg_frame_md5(file_));
}

TEST_F(UdpPlayback, SilenceEndsWithTheNoDataMessages) {
    // The idle limit is shortened from the engine's 10 s; the messages stay.
    const Played group = play("udp://@239.1.1.7:5000", "--udp-idle 1");
    EXPECT_EQ(group.exitCode, 1);
    EXPECT_TRUE(has(group, "failed 10 秒未收到组播数据")) << testing::PrintToString(group.events);
    const Played port = play("udp://@:5011", "--udp-idle 1");
    EXPECT_EQ(port.exitCode, 1);
    EXPECT_TRUE(has(port, "failed 10 秒未收到数据")) << testing::PrintToString(port.events);
}

TEST_F(UdpPlayback, AFeedThatStopsIsAMulticastBreak) {
    // The feed runs on for three seconds after the player joined the group, then stops. Counted
    // from the join, not from the feed's start: a player that starts slowly on a loaded machine
    // would otherwise join a feed that is already over.
    send("udp://239.1.1.8:5000?ttl=1&pkt_size=1316", "mpegts", "-stream_loop -1");
    std::jthread stopper([this](std::stop_token stop) {
        while (!stop.stop_requested() && !joined("239.1.1.8")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (!stop.stop_requested() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        sender_.stop();
    });
    const Played played = play("udp://@239.1.1.8:5000", "--udp-idle 1");
    stopper.request_stop();
    stopper.join();
    EXPECT_EQ(played.exitCode, 0);
    EXPECT_TRUE(has(played, "playing"));
    EXPECT_TRUE(has(played, "disconnected 组播中断")) << testing::PrintToString(played.events);
}

TEST_F(UdpPlayback, ABusyPortAndABadAddressFail) {
    in_addr any{};
    auto taken = ob::plat::udp::openUnicast(any, 5012);
    ASSERT_TRUE(taken);
    const Played busy = play("udp://@:5012");
    EXPECT_EQ(busy.exitCode, 1);
    EXPECT_TRUE(has(busy, "failed 无法打开 UDP 端口 5012（Address already in use）")) << testing::PrintToString(busy.events);
    const Played bad = play("udp://[ff02::1]:5000");
    EXPECT_EQ(bad.exitCode, 1);
    EXPECT_TRUE(has(bad, "failed 暂不支持 IPv6 组播")) << testing::PrintToString(bad.events);
}

// A fast channel change through the engine: the fake server feeds the group with a 2 s GOP
// stream at its muxing rate and bursts from the group's last keyframe, in both dialects. The group
// stands 3.5 s into the stream until the player asks (its start-up on a loaded machine takes
// seconds, which a group running from the server's start spent: it ended before the burst caught
// up), so the burst always starts 1.5 s back, at the keyframe of 2 s.
TEST_F(UdpPlayback, FastChannelChangeStartsAtTheBurstsKeyframeAndRunsUnbroken) {
    const fs::path stream = ffmpegfixtures::make(
        "udp-fcc-gop2.ts", "-f lavfi -i testsrc2=s=640x360:r=25 -t 12 -c:v libx264 -preset ultrafast -g 50 "
                           "-b:v 600k -maxrate 600k -bufsize 300k -pix_fmt yuv420p -muxrate 1000k -f mpegts");
    ASSERT_FALSE(stream.empty());
    const auto reference = testsupport::ffmpeg_frame_md5(stream);
    const double rate = 1000000.0 / 8 / 1316;  // datagrams a second at the muxing rate
    struct Case { const char* dialect; uint16_t control; const char* group; };
    for (const Case& c : {Case{"telecom", 7201, "239.4.4.1"}, Case{"huawei", 7202, "239.4.4.2"}}) {
        SCOPED_TRACE(c.dialect);
        const fs::path log = ob::test::scratch(std::string("fcc-") + c.dialect) / "server.log";
        testsupport::ChildProcess server;
        ASSERT_TRUE(server.start("exec python3 " + testsupport::shell_quote(ORBELINE_SOURCE_DIR "/tests/OrbelineMac/engine/fcc_server.py") +
                                     " --dialect " + c.dialect + " --control-port " +
                                     std::to_string(c.control) + " --group " + c.group + " --group-port 6000 --file " +
                                     testsupport::shell_quote(stream) + " --rate " + std::to_string(rate) + " --hold --warmup " +
                                     std::to_string(int(rate * 3.5)),
                                 log.string()));
        for (int i = 0; i < 1000 && testsupport::read_proc_file(log.string()).find("ready") == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_NE(testsupport::read_proc_file(log.string()).find("ready"), std::string::npos);
        const std::string channel = std::string("rtp://") + c.group + ":6000?fcc=127.0.0.1:" + std::to_string(c.control) +
                                    (std::string(c.dialect) == "huawei" ? "&fcc-type=huawei" : "");
        // The burst catches up with the group at twice its pace from 1.5 s back, and only then
        // does the server signal the join the client answers with its stop: 4 s of playing leave
        // that 1.5 s on a loaded machine, where the server is slow too, and the 8.5 s the group
        // carries after the request leave room for a player slow to start its clock.
        const Played played = play(channel, "--seconds 4", "sleep 5; ");
        server.stop();
        EXPECT_EQ(played.exitCode, 0) << testing::PrintToString(played.events);
        const std::string served = testsupport::read_proc_file(log.string());
        EXPECT_NE(served.find("burst "), std::string::npos) << served;
        EXPECT_NE(served.find("stop"), std::string::npos) << served;
        size_t first = 0;
        expectSourcePictures(played, reference, &first);
        EXPECT_EQ(first, 50u) << "the first picture is not the burst's keyframe";
    }
}
