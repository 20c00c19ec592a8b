// Preview grabs of rtmp(s) and rtsp channels: nginx's RTMP module fed by ffmpeg (and behind
// stunnel), the GStreamer RTSP server, and RTSP stubs that redirect or refuse.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "AppTestSupport.h"
#include "test_hooks_required.h"
#include "bridge/I18n.h"
#include "ffmpeg_fixtures.h"
#include "net_namespace.h"
#include "peer_process.h"
#include "PreviewGrabs.h"
#include "previews/PreviewLoader.h"
#include "stream_servers.h"
#include "test_support.h"

extern "C" {
#include <libavutil/frame.h>
}

// The default ports need a network of the test's own (and root inside it).
ORBELINE_PRIVATE_NETWORK_PROGRAM;

namespace ob {
namespace {

namespace fs = std::filesystem;

using test::Grabs;
using test::message;

// The RTSP stubs of the engine's connection tests.
struct Stub : streamservers::RtspStub {
    // Starts the stub in the given mode, with its log in a scratch folder for that mode.
    bool start(const std::string& mode, const std::string& arguments) {
        return RtspStub::start(mode, arguments, test::scratch("pull-stub-" + mode) / "stub.log");
    }
};

class PreviewPullTest : public testing::Test {
protected:
    // The peers are started once for the whole suite. missing_ keeps the first non-empty reason a
    // tool is absent. nginx and the RTSP server start only when nothing is missing and the media
    // could be made.
    static void SetUpTestSuite() {
        I18n::install("zh-Hans", "");
        // Only what this machine lacks makes the cases skip; a peer that is there and does not
        // start fails them.
        for (const std::string& missing : {streamservers::rtsp_media_missing(), streamservers::NginxRtmp::missing(),
                                           streamservers::RtspServer::missing()})
            if (missing_.empty()) missing_ = missing;
        // If the media cannot be made, both pointers stay null and every test fails in SetUp
        // instead of skipping.
        if (!missing_.empty()) return;
        if (!streamservers::make_rtsp_media()) return;
        nginx_ = new streamservers::NginxRtmp();
        // A peer that fails to start is deleted and left null for SetUp's assertion to report.
        if (!nginx_->start("preview-pull-nginx")) {
            delete nginx_;
            nginx_ = nullptr;
        }
        rtsp_ = new streamservers::RtspServer();
        if (!rtsp_->start("", "preview-pull-plain")) {
            delete rtsp_;
            rtsp_ = nullptr;
        }
    }
    static void TearDownTestSuite() {
        // Deleting a null pointer does nothing, so this holds however far SetUpTestSuite got.
        delete rtsp_;
        delete nginx_;
        rtsp_ = nullptr;
        nginx_ = nullptr;
    }
    void SetUp() override {
        // A missing tool skips; a tool that is there but whose peer did not start fails.
        if (!missing_.empty()) GTEST_SKIP() << missing_;
        ASSERT_TRUE(nginx_ && rtsp_) << "the test media, nginx with its RTMP module or the GStreamer RTSP server did not "
                                        "come up (logs below the tree's work folder)";
        loader_ = PreviewLoader::make();
        grabs_.attach(*loader_);
    }
    void TearDown() override {
        if (loader_) {
            loader_->setOnFinish(nullptr);
            loader_.reset();
        }
    }
    // Same grab as the loader tests: a fresh job id, 384 wide, blocking until its result.
    PreviewResult grab(const std::string& url) {
        Channel channel;
        channel.name = "Channel";
        channel.url = url;
        const uint64_t job = ++nextJob_;
        loader_->start(job, channel, 384);
        return grabs_.wait(job);
    }
    // Both URLs carry the port each server was started on.
    static std::string rtmp(const std::string& path) { return "rtmp://127.0.0.1:" + std::to_string(nginx_->port) + path; }
    static std::string rtsp(const std::string& path) { return "rtsp://127.0.0.1:" + std::to_string(rtsp_->port) + path; }

    // Publishes the RTSP server's clip to nginx's live application; answers once nginx took it.
    static bool publish(testsupport::ChildProcess& publisher, const std::string& name) {
        // Looped so the live stream keeps going while the grab pulls it.
        return nginx_->publish(publisher, streamservers::rtsp_media_dir() / "h264aac.mp4", name, /*looped=*/true);
    }

    // A successful pull must give a 384-wide picture of positive height, no unsupported flag and a
    // first-byte time. Its summary must open with the success prefix.
    static void expectPicture(const PreviewResult& result) {
        ASSERT_TRUE(result.image) << result.summary;
        EXPECT_EQ(result.image->frame->width, 384);
        EXPECT_GT(result.image->frame->height, 0);
        EXPECT_FALSE(result.unsupported);
        EXPECT_TRUE(result.ttfb);
        EXPECT_EQ(result.summary.rfind("截到 ", 0), 0u) << result.summary;
    }

    static inline std::string missing_;
    static inline streamservers::NginxRtmp* nginx_ = nullptr;
    static inline streamservers::RtspServer* rtsp_ = nullptr;
    std::shared_ptr<PreviewLoader> loader_;
    Grabs grabs_;
    uint64_t nextJob_ = 0;
};

TEST_F(PreviewPullTest, RtmpAndRtmpsLiveGiveAPicture) {
    ORBELINE_REQUIRE_TEST_HOOKS(testsupport::kTestAuthorityUnread);
    testsupport::ChildProcess publisher;
    ASSERT_TRUE(publish(publisher, "pv"));
    expectPicture(grab(rtmp("/live/pv")));

    streamservers::TlsFront tls;
    ASSERT_TRUE(tls.start("preview-pull-rtmps", nginx_->port)) << "stunnel did not start";
    // The loader gets the stunnel front's CA through OB_TEST_CA for this grab only; it is removed
    // right after.
    setenv("OB_TEST_CA", tls.caPem.c_str(), 1);
    expectPicture(grab("rtmps://localhost:" + std::to_string(tls.port) + "/live/pv"));
    unsetenv("OB_TEST_CA");
}

TEST_F(PreviewPullTest, RtspGivesAPictureThroughUpToThreeRedirects) {
    // Both server mounts, the MP4 clip and the TS one, must give a picture.
    expectPicture(grab(rtsp("/h264aac")));
    expectPicture(grab(rtsp("/ts")));

    Stub three, four, toHttp;
    // The three stubs differ only in their arguments. The first ends at the real server and gives
    // a picture. The four-count stub and the one redirecting to an http URL both end with the
    // too-many-redirects message, without the unsupported flag.
    ASSERT_TRUE(three.start("redirect", "3 '" + rtsp("/h264aac") + "'"));
    ASSERT_TRUE(four.start("redirect", "4 '" + rtsp("/h264aac") + "'"));
    ASSERT_TRUE(toHttp.start("redirect", "1 'http://127.0.0.1:1/x.ts'"));
    expectPicture(grab("rtsp://127.0.0.1:" + std::to_string(three.port) + "/r0"));
    for (const Stub* stub : {&four, &toHttp}) {
        const PreviewResult result = grab("rtsp://127.0.0.1:" + std::to_string(stub->port) + "/r0");
        EXPECT_FALSE(result.image);
        EXPECT_EQ(message(result), "重定向次数过多");
        EXPECT_FALSE(result.unsupported);
    }
}

TEST_F(PreviewPullTest, RefusedAndRejectedPullsEndWithTheirMessages) {
    // A free port with nothing listening, so the connect is refused; 111 is ECONNREFUSED on Linux.
    const uint16_t closed = testsupport::free_tcp_port();
    struct Case { std::string url; std::string message; bool unsupported; };
    // Only the address with an empty host is flagged unsupported; refusals by a live server are
    // not.
    const Case cases[] = {
        {"rtsp://127.0.0.1:" + std::to_string(closed) + "/x", "连接失败（111）", false},
        {rtmp("/strict/nobody"), "服务器拒绝或流已结束", false},
        {rtsp("/missing"), "服务器拒绝或流已结束", false},
        {"rtsp:///nohost", "地址无效", true},
    };
    for (const Case& c : cases) {
        const PreviewResult result = grab(c.url);
        EXPECT_FALSE(result.image) << c.url;
        EXPECT_EQ(message(result), c.message) << c.url << ": " << result.summary;
        EXPECT_EQ(result.unsupported, c.unsupported) << c.url;
    }
}

// The first bytes a loopback listener on the port receives. A TLS connection reads the trust store
// before it connects, which took seconds in a sanitizer build on two loaded cores: the waits bound
// a connection that never comes, not how soon it comes.
std::vector<uint8_t> firstBytesOn(uint16_t port, const std::function<void()>& connectToIt) {
    // The listener is bound and listening before connectToIt runs, so the loader's first connect
    // finds it. SO_REUSEADDR lets a fixed port be bound again while an earlier connection on it
    // lingers.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<uint8_t> bytes;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(listener, 4) == 0) {
        connectToIt();
        pollfd wait{listener, POLLIN, 0};
        // Up to 30 s to accept and 30 s more for data; if either expires, or bind or listen
        // failed, the result is empty.
        if (::poll(&wait, 1, 30000) == 1) {
            const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            pollfd readable{peer, POLLIN, 0};
            if (peer >= 0 && ::poll(&readable, 1, 30000) == 1) {
                bytes.resize(16);
                // A single recv of at most 16 bytes. Fewer may arrive, and a closed or failed read
                // leaves the vector empty.
                const ssize_t got = ::recv(peer, bytes.data(), bytes.size(), 0);
                bytes.resize(got > 0 ? size_t(got) : 0);
            }
            if (peer >= 0) ::close(peer);
        }
    }
    ::close(listener);
    return bytes;
}

TEST_F(PreviewPullTest, AddressesWithoutAPortUseTheSchemesPortAndTls) {
    // The cases bind fixed default ports: 1935, 443, 554 and 322.
    ORBELINE_REQUIRE_PRIVATE_NETWORK();
    struct Case { const char* url; uint16_t port; bool tls; };
    const Case cases[] = {
        {"rtmp://127.0.0.1/live/x", 1935, false},
        {"rtmps://127.0.0.1/live/x", 443, true},
        {"rtsp://127.0.0.1/x", 554, false},
        {"rtsps://127.0.0.1/x", 322, true},
    };
    for (const Case& c : cases) {
        uint64_t job = 0;
        const auto bytes = firstBytesOn(c.port, [&] {
            Channel channel;
            channel.url = c.url;
            // job is set inside the callback so the wait below matches the grab just started.
            job = ++nextJob_;
            loader_->start(job, channel, 384);
        });
        // At least two bytes are needed, since the RTSP check reads the first two as the start of
        // a method name.
        ASSERT_GE(bytes.size(), 2u) << c.url << " never reached port " << c.port;
        if (c.tls) {
            EXPECT_EQ(bytes[0], 0x16) << c.url << ": no TLS handshake";  // a TLS record of the handshake
        } else if (std::string(c.url).starts_with("rtmp")) {
            EXPECT_EQ(bytes[0], 0x03) << c.url;  // the RTMP handshake's version byte
        } else {
            const std::string method(bytes.begin(), bytes.begin() + 2);
            EXPECT_TRUE(method == "DE" || method == "OP") << c.url << ": " << method;  // an RTSP request in the clear
        }
        // Waits for the job to finish before the next case binds another port; the result itself
        // is not checked.
        grabs_.wait(job);
    }
}

}  // namespace
}  // namespace ob
