// RTSP media as RTP over UDP end to end: obplay asks for UDP first ("rtspUdp") or falls back to
// it when the server refuses interleaved TCP, and goes back to TCP once when UDP stays silent.
// Peers: the GStreamer RTSP server, and a relay that points the client ports at a dead one.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "ServedStreams.h"
#include "stream_servers.h"

namespace {

using obtest::Played;
namespace fs = std::filesystem;

std::string eventsOf(const Played& played) {
    std::string text;
    for (const auto& line : played.events)
        if (!line.starts_with("menu ")) text += line + "\n";
    return text;
}

bool has(const Played& played, const std::string& line) {
    return std::find(played.events.begin(), played.events.end(), line) != played.events.end();
}

std::vector<std::string> logLines(const fs::path& log) {
    const auto bytes = testsupport::read_file(log);
    std::istringstream text(std::string(bytes.begin(), bytes.end()));
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
}

bool waitFor(const std::function<bool()>& condition) {
    for (int i = 0; i < 1000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

// The relay of rtsp_stubs.py in front of a server port.
struct Relay : streamservers::RtspStub {
    bool start(uint16_t upstream, const std::string& mode = "relay") {
        return RtspStub::start(mode, std::to_string(upstream),
                               ob::test::scratch(mode + "-" + std::to_string(upstream)) / "relay.log");
    }
};

class RtspUdp : public obtest::Served {
protected:
    static void SetUpTestSuite() {
        Served::SetUpTestSuite();
        ASSERT_TRUE(streamservers::make_rtsp_media());
        plain_ = new streamservers::RtspServer();
        ASSERT_TRUE(plain_->start("--timeout 4", "obplay-udp-plain"));
        udpOnly_ = new streamservers::RtspServer();
        ASSERT_TRUE(udpOnly_->start("--udp-only", "obplay-udp-only"));
    }
    static void TearDownTestSuite() {
        delete udpOnly_;
        delete plain_;
        Served::TearDownTestSuite();
    }
    static std::string url(uint16_t port, const std::string& path) { return "rtsp://127.0.0.1:" + std::to_string(port) + path; }
    // Each run gets settings of its own: "rtspUdp" is stored by the player and read by the engine.
    static std::string ownSettings() {
        static int run = 0;
        return "XDG_CONFIG_HOME=" + testsupport::shell_quote(ob::test::scratch("config-" + std::to_string(++run)).string()) + " ";
    }

    static inline streamservers::RtspServer* plain_ = nullptr;
    static inline streamservers::RtspServer* udpOnly_ = nullptr;
};

TEST_F(RtspUdp, AskedForFirstPlaysOverUdpAndTearsDownBeforeClosing) {
    const fs::path log = plain_->log;
    const size_t before = logLines(log).size();
    const Played played = play(url(plain_->port, "/h264aac"), "--rtsp-udp --seconds 0.8", ownSettings());
    EXPECT_EQ(played.exitCode, 0) << eventsOf(played);
    EXPECT_TRUE(has(played, "info engine NativeMedia · RTSP（RTP over UDP）")) << eventsOf(played);
    EXPECT_FALSE(played.frames.empty());
    // The session ends with TEARDOWN, and only then does the connection close.
    ASSERT_TRUE(waitFor([&] {
        const auto lines = logLines(log);
        return std::find(lines.begin() + long(before), lines.end(), "closed") != lines.end();
    }));
    const auto lines = logLines(log);
    const auto teardown = std::find(lines.begin() + long(before), lines.end(), "request TEARDOWN");
    const auto closed = std::find(lines.begin() + long(before), lines.end(), "closed");
    EXPECT_LT(teardown, closed) << "no TEARDOWN before the connection closed";
}

TEST_F(RtspUdp, ServerThatRefusesTcpIsPlayedOverUdp) {
    const Played played = play(url(udpOnly_->port, "/h264aac"), "--seconds 0.8", ownSettings());
    EXPECT_EQ(played.exitCode, 0) << eventsOf(played);
    EXPECT_TRUE(has(played, "info engine NativeMedia · RTSP（RTP over UDP）")) << eventsOf(played);
    EXPECT_FALSE(played.frames.empty());
}

TEST_F(RtspUdp, KeepAlivesHoldAShortSessionOpen) {
    const fs::path log = plain_->log;
    const size_t before = logLines(log).size();
    // The session times out after 4 s; the engine asks once half of that passed since its last
    // request (on its 1 s watchdog), so the session lives on past the time-out.
    // Eleven seconds: a loaded machine may take a few of them before the session is set up.
    const Played played = play(url(plain_->port, "/h264aac"), "--quit-after 11", ownSettings());
    EXPECT_EQ(played.exitCode, 0) << eventsOf(played);
    const auto lines = logLines(log);
    const auto keepAlives = std::count(lines.begin() + long(before), lines.end(), "request GET_PARAMETER");
    EXPECT_GE(keepAlives, 2) << "no keep-alive every 2 s";
    EXPECT_LE(keepAlives, 6);
    for (const auto& event : played.events) EXPECT_FALSE(event.starts_with("disconnected")) << "the session ended early";
}

// Ten seconds without a datagram, each: once with UDP asked for first (a quiet retry over TCP
// that plays), once where UDP was the server's demand (the failure says why).
TEST_F(RtspUdp, SilentUdpFallsBackToTcpOnceOrFails) {
    Relay toPlain, toUdpOnly;
    ASSERT_TRUE(toPlain.start(plain_->port));
    ASSERT_TRUE(toUdpOnly.start(udpOnly_->port));
    const Played retried = play(url(toPlain.port, "/h264aac"), "--rtsp-udp --seconds 0.6", ownSettings());
    EXPECT_EQ(retried.exitCode, 0) << eventsOf(retried);
    EXPECT_TRUE(has(retried, "info engine NativeMedia · RTSP（RTP over TCP）")) << eventsOf(retried);
    EXPECT_FALSE(retried.frames.empty());

    const Played failed = play(url(toUdpOnly.port, "/h264aac"), "", ownSettings());
    EXPECT_EQ(failed.exitCode, 1) << eventsOf(failed);
    EXPECT_TRUE(has(failed, "failed 10 秒未收到 UDP 数据")) << eventsOf(failed);
    EXPECT_TRUE(has(failed, "可能被路由器或防火墙拦截")) << eventsOf(failed);
}

}  // namespace

// Another sender on the server's host floods the ports: random bytes, RTP headers that promise
// more than they carry, empty ones. Only the server's datagrams count; its pictures play on.
TEST_F(RtspUdp, FloodOfBadDatagramsLeavesThePicturesAlone) {
    Relay flood;
    ASSERT_TRUE(flood.start(plain_->port, "flood"));
    const Played played = play(url(flood.port, "/h264aac"), "--rtsp-udp --seconds 0.5", ownSettings());
    EXPECT_EQ(played.exitCode, 0) << eventsOf(played);
    EXPECT_TRUE(has(played, "info engine NativeMedia · RTSP（RTP over UDP）")) << eventsOf(played);
    const auto reference = testsupport::ffmpeg_frame_md5(streamservers::rtsp_media_dir() / "h264aac.mp4");
    std::set<std::string> known;
    for (const auto& line : reference) known.insert(line.md5);
    ASSERT_FALSE(played.frames.empty());
    for (const auto& frame : played.frames) EXPECT_TRUE(known.count(frame.md5)) << "picture at " << frame.pts;
}
