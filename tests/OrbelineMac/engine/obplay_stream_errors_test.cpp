// What RTSP and RTMP channels report when the peer refuses, resets, stays silent, cannot be
// found, shows an unknown authority, redirects, asks for credentials or has no such stream:
// obplay against the GStreamer RTSP server, stunnel and small Python stubs.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "ServedStreams.h"
#include "test_hooks_required.h"
#include "bridge/RuleFile.h"
#include "stream_servers.h"

namespace {

using obtest::Played;
namespace fs = std::filesystem;

std::string eventsOf(const Played& played) {
    std::string text;
    for (const auto& line : played.events)
        if (!line.starts_with("menu ") && !line.starts_with("info ")) text += line + "\n";
    return text;
}

bool has(const Played& played, const std::string& line) {
    return std::find(played.events.begin(), played.events.end(), line) != played.events.end();
}

// A Python stub of rtsp_stubs.py on a port of its own.
struct Stub : streamservers::RtspStub {
    fs::path log;
    bool start(const std::string& mode, const std::string& arguments = "") {
        log = ob::test::scratch("stub-" + mode) / "stub.log";
        return RtspStub::start(mode, arguments, log);
    }
    std::string url(const std::string& path) const { return "rtsp://127.0.0.1:" + std::to_string(port) + path; }
};

class StreamErrors : public obtest::Served {
protected:
    static void SetUpTestSuite() {
        Served::SetUpTestSuite();
        ASSERT_TRUE(streamservers::make_rtsp_media());
        rtsp_ = new streamservers::RtspServer();
        ASSERT_TRUE(rtsp_->start("--auth digest", "obplay-errors-digest"));
        tls_ = new streamservers::TlsFront();
        ASSERT_TRUE(tls_->start("obplay-errors-tls", rtsp_->port)) << "stunnel did not start";
    }
    static void TearDownTestSuite() {
        delete tls_;
        delete rtsp_;
        Served::TearDownTestSuite();
    }
    static std::string rtsp(const std::string& userInfo, const std::string& path) {
        return "rtsp://" + userInfo + "127.0.0.1:" + std::to_string(rtsp_->port) + path;
    }

    static inline streamservers::RtspServer* rtsp_ = nullptr;
    static inline streamservers::TlsFront* tls_ = nullptr;
};

TEST_F(StreamErrors, ConnectionFailuresNameTheirCause) {
    Stub reset, silent;
    ASSERT_TRUE(reset.start("reset"));
    ASSERT_TRUE(silent.start("silent"));
    const uint16_t closed = testsupport::free_tcp_port();
    const std::string tlsUrl = "rtsps://localhost:" + std::to_string(tls_->port) + "/h264aac";
    const struct {
        std::string url, expected, env;
    } cases[] = {
        {"rtsp://127.0.0.1:" + std::to_string(closed) + "/x", "disconnected 服务器拒绝连接", ""},
        {"rtmp://127.0.0.1:" + std::to_string(closed) + "/live/x", "disconnected 服务器拒绝连接", ""},
        {reset.url("/x"), "disconnected 连接被服务器断开", ""},
        {"rtsp://no-such-host.invalid/x", "disconnected 域名解析失败", ""},
        // The test authority is not trusted without OB_TEST_CA.
        {tlsUrl, "disconnected 加密连接失败", ""},
        {silent.url("/x"), "disconnected 服务器长时间无数据", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const Played played = play(c.url, "", "env -u OB_TEST_CA ");
        EXPECT_EQ(played.exitCode, 1) << eventsOf(played);
        EXPECT_TRUE(has(played, c.expected)) << eventsOf(played);
    }
}

// RTSP media over UDP that stops after it played (the clip ends: no more RTP while the
// connection stays up) is a server gone quiet, as the silent peers above are.
TEST_F(StreamErrors, UdpMediaThatStopsAfterDataIsAQuietServer) {
    // "rtspUdp" is stored by the player and read by the engine: settings of this run's own.
    const std::string settings = "XDG_CONFIG_HOME=" + testsupport::shell_quote(ob::test::scratch("config-udp-quiet").string()) + " ";
    const Played played = play(rtsp("user:pa%3Ass@", "/h264aac"), "--rtsp-udp", settings);
    EXPECT_EQ(played.exitCode, 1) << eventsOf(played);
    EXPECT_TRUE(has(played, "info engine NativeMedia · RTSP（RTP over UDP）")) << eventsOf(played);
    EXPECT_TRUE(has(played, "disconnected 服务器长时间无数据")) << eventsOf(played);
    EXPECT_FALSE(played.frames.empty());
}

TEST_F(StreamErrors, DigestCredentialsAndMissingStreams) {
    const struct {
        std::string url, expected;
    } failures[] = {
        {rtsp("", "/h264aac"), "failed RTSP 需要用户名密码"},
        {rtsp("user:wrong@", "/h264aac"), "failed RTSP 用户名或密码错误"},
        {rtsp("user:pa%3Ass@", "/nothing"), "failed RTSP 流不存在"},
    };
    for (const auto& c : failures) {
        SCOPED_TRACE(c.url);
        const Played played = play(c.url);
        EXPECT_EQ(played.exitCode, 1) << eventsOf(played);
        EXPECT_TRUE(has(played, c.expected)) << eventsOf(played);
    }
    const Played played = play(rtsp("user:pa%3Ass@", "/h264aac"), "--seconds 0.6");
    EXPECT_EQ(played.exitCode, 0) << eventsOf(played);
    EXPECT_FALSE(played.frames.empty());
}

TEST_F(StreamErrors, BadAnswersEndWithTheirMessage) {
    Stub oversized, bare, garbage;
    ASSERT_TRUE(oversized.start("oversized"));
    ASSERT_TRUE(bare.start("bare302"));
    ASSERT_TRUE(garbage.start("garbage"));
    const struct {
        std::string url, expected;
    } cases[] = {
        {oversized.url("/x"), "failed RTSP 响应过大"},
        {bare.url("/x"), "failed RTSP 重定向缺少地址"},
        {"rtmp://127.0.0.1:" + std::to_string(garbage.port) + "/live/x", "failed 非 RTMP 服务器"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const Played played = play(c.url);
        EXPECT_EQ(played.exitCode, 1) << eventsOf(played);
        EXPECT_TRUE(has(played, c.expected)) << eventsOf(played);
    }
}

TEST_F(StreamErrors, RtspsPlaysWithTheTrustedAuthority) {
    ORBELINE_REQUIRE_TEST_HOOKS(testsupport::kTestAuthorityUnread);
    const std::string url = "rtsps://user:pa%3Ass@localhost:" + std::to_string(tls_->port) + "/h264aac";
    const Played played = play(url, "--seconds 0.6", "OB_TEST_CA=" + testsupport::shell_quote(tls_->caPem) + " ");
    EXPECT_EQ(played.exitCode, 0) << eventsOf(played);
    EXPECT_FALSE(played.frames.empty());
}

TEST_F(StreamErrors, FiveRedirectsAreFollowedAndTheSixthFails) {
    const std::string target = rtsp("user:pa%3Ass@", "/h264aac");
    Stub five, six;
    ASSERT_TRUE(five.start("redirect", "5 " + testsupport::shell_quote(target)));
    ASSERT_TRUE(six.start("redirect", "6 " + testsupport::shell_quote(target)));
    const Played followed = play(five.url("/r0"), "--seconds 0.6");
    EXPECT_EQ(followed.exitCode, 0) << eventsOf(followed);
    EXPECT_FALSE(followed.frames.empty());
    const Played refused = play(six.url("/r0"));
    EXPECT_EQ(refused.exitCode, 1) << eventsOf(refused);
    EXPECT_TRUE(has(refused, "failed 重定向次数过多")) << eventsOf(refused);
}

}  // namespace

TEST_F(StreamErrors, RedirectMappedBackByARewriteRuleIsALoop) {
    Stub stub;
    ASSERT_TRUE(stub.start("redirect", "1 'rtsp://a.test/r0'"));
    ASSERT_EQ(ob::RuleFile::rewrite().save("a.test 127.0.0.1:" + std::to_string(stub.port) + "\n")["rules"], 1);
    const Played played = play("rtsp://a.test/r0");
    ob::RuleFile::rewrite().save("");
    EXPECT_EQ(played.exitCode, 1) << eventsOf(played);
    const bool loop = std::any_of(played.events.begin(), played.events.end(),
                                  [](const std::string& line) { return line.starts_with("failed 跳转出现循环"); });
    EXPECT_TRUE(loop) << eventsOf(played);
}

// In a network namespace of its own, peers on the default ports close every connection at once:
// which port was reached shows in their log, and whether TLS was tried in the message (a TLS
// handshake that meets a closed connection fails; plain TCP sees the end of the stream).
TEST_F(StreamErrors, EachSchemeReachesItsDefaultPortWithTlsAsItsNameSays) {
    std::string out;
    if (testsupport::run("unshare -n true 2>/dev/null || unshare -rn true 2>/dev/null", &out) != 0)
        GTEST_SKIP() << "no network namespace can be made here";
    const std::string script = std::string(ORBELINE_SOURCE_DIR) + "/tests/OrbelineMac/engine/rtsp_stubs.py";
    const struct {
        std::string url;
        bool tls;
        int port;
    } cases[] = {
        {"rtsp://127.0.0.1/x", false, 554},      {"rtsps://127.0.0.1/x", true, 322},
        {"rtmp://127.0.0.1/live/x", false, 1935}, {"rtmps://127.0.0.1/live/x", true, 443},
        {"rtsp://127.0.0.1:1935/x", false, 1935},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const fs::path log = ob::test::scratch("closer") / "closer.log";
        fs::remove(log);
        // Inside: loopback up, the closers listening (read from the socket table), then obplay.
        const std::string inside =
            "ip link set lo up && { /usr/bin/python3 " + testsupport::shell_quote(script) + " closer 554,322,1935,443 >" + testsupport::shell_quote(log) +
            " 2>&1 & } && for i in $(seq 500); do grep -q ':01BB 00000000:0000 0A' /proc/net/tcp && "
            "grep -q ':022A 00000000:0000 0A' /proc/net/tcp && grep -q ':0142 00000000:0000 0A' /proc/net/tcp && "
            "grep -q ':078F 00000000:0000 0A' /proc/net/tcp && break; sleep 0.01; done; exec \"$@\"";
        const std::string prefix = "{ unshare -n true 2>/dev/null && ns='unshare -n' || ns='unshare -rn'; } ; $ns sh -c '" +
                                   std::regex_replace(inside, std::regex("'"), "'\\''") + "' sh ";
        const Played played = play(c.url, "", prefix);
        // A plain connection closed under a request may also read as reset.
        if (c.tls) EXPECT_TRUE(has(played, "disconnected 加密连接失败")) << eventsOf(played);
        else EXPECT_TRUE(has(played, "disconnected 连接已断开") || has(played, "disconnected 连接被服务器断开")) << eventsOf(played);
        const auto bytes = testsupport::read_file(log);
        const std::string text(bytes.begin(), bytes.end());
        EXPECT_NE(text.find("port " + std::to_string(c.port)), std::string::npos) << text;
    }
}

// Inside a network namespace with only loopback, an outside address has no route.
TEST_F(StreamErrors, UnroutableAddressReadsAsNoNetwork) {
    if (testsupport::run("unshare -n true 2>/dev/null || unshare -rn true 2>/dev/null") != 0)
        GTEST_SKIP() << "no network namespace can be made here";
    const std::string prefix = "{ unshare -n true 2>/dev/null && ns='unshare -n' || ns='unshare -rn'; } ; "
                               "$ns sh -c 'ip link set lo up && exec \"$@\"' sh ";
    const Played played = play("rtmp://10.255.1.1/live/x", "", prefix);
    EXPECT_EQ(played.exitCode, 1) << eventsOf(played);
    EXPECT_TRUE(has(played, "disconnected 网络不通")) << eventsOf(played);
}
