// The blocking POST of the diagnostics uploads against the Python peer and nginx over TLS: the
// status comes back as it is (redirects are not followed), no answer gives an error kind, and
// an upload address must be https and pass verification.
#include "platform/net/BlockingPost.h"
#include "test_hooks_required.h"

#include "HttpPeers.h"
#include "PlatTestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace ob::plat;

HttpRequest post(const std::string& url, UrlOrigin origin = UrlOrigin::streamInput) {
    HttpRequest request;
    request.url = url;
    request.method = "POST";
    request.origin = origin;
    request.connectTimeout = 2;
    request.totalTimeout = 2;
    request.headers = {{"Content-Type", "application/gzip"}};
    return request;
}

// Over TLS curl reads the trust store inside its timers, which took over two seconds in a sanitizer
// build on a loaded machine: these exchanges get time enough, and each ends once answered or refused.
HttpRequest tlsPost(const std::string& url) {
    HttpRequest request = post(url, UrlOrigin::upload);
    request.connectTimeout = 30;
    request.totalTimeout = 30;
    return request;
}

const std::vector<uint8_t> kBody = {0x1f, 0x8b, 0, 1, 2, 3};

TEST(BlockingPost, StatusesComeBackAsTheyAre) {
    const auto* peer = httppeers::python();
    ASSERT_NE(peer, nullptr);
    struct Case {
        std::string path;
        int status;
    };
    for (const Case& c : {Case{"/echo", 200}, Case{"/status/503", 503}, Case{"/status/413", 413},
                          Case{"/to?url=/echo&code=302", 302}}) {
        const auto answer = blockingPost(post(peer->url(c.path)), kBody);
        ASSERT_TRUE(answer.ok()) << c.path;
        EXPECT_EQ(*answer, c.status) << c.path;
    }
}

TEST(BlockingPost, NoAnswerGivesItsKind) {
    const auto* peer = httppeers::python();
    ASSERT_NE(peer, nullptr);
    int fd = -1;
    const int closedPort = httppeers::bindLoopbackPort(&fd);
    const auto refused = blockingPost(post("http://127.0.0.1:" + std::to_string(closedPort) + "/x"), kBody);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, NetErrorKind::refused);
    ::close(fd);

    const auto started = std::chrono::steady_clock::now();
    HttpRequest stall = post(peer->url("/stall"));
    stall.totalTimeout = 1;
    const auto stalled = blockingPost(stall, kBody);
    ASSERT_FALSE(stalled.ok());
    EXPECT_EQ(stalled.error().kind, NetErrorKind::timedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

    const auto reset = blockingPost(post(peer->url("/reset")), kBody);
    ASSERT_FALSE(reset.ok());
    EXPECT_EQ(reset.error().kind, NetErrorKind::connectionLost);
}

TEST(BlockingPost, AnAbandonedExchangeEndsAtOnce) {
    const auto* peer = httppeers::python();
    ASSERT_NE(peer, nullptr);
    std::atomic<bool> abandon{false};
    HttpRequest stall = post(peer->url("/stall"));
    stall.totalTimeout = 30;
    const auto started = std::chrono::steady_clock::now();
    std::thread quitter([&] {
        // The exchange is under way once the peer has the request; any moment after will do.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        abandon.store(true);
    });
    const auto answer = blockingPost(stall, kBody, &abandon);
    quitter.join();
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().kind, NetErrorKind::cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(BlockingPost, UploadsAreHttpsOnlyAndVerified) {
    ORBELINE_REQUIRE_TEST_HOOKS(testsupport::kTestAuthorityUnread);
    const auto* nginx = httppeers::nginx();
    ASSERT_NE(nginx, nullptr);
    const auto plain = blockingPost(post(nginx->url("/x"), UrlOrigin::upload), kBody);
    ASSERT_FALSE(plain.ok());
    EXPECT_EQ(plain.error().kind, NetErrorKind::schemeRefused);
    const auto spaced = blockingPost(tlsPost(nginx->tlsUrl("localhost", "/a b")), kBody);
    ASSERT_FALSE(spaced.ok());
    EXPECT_EQ(spaced.error().kind, NetErrorKind::badUrl);

    {
        plattest::ScopedEnv ca("OB_TEST_CA", std::nullopt);
        const auto untrusted = blockingPost(tlsPost(nginx->tlsUrl("localhost", "/missing")), kBody);
        ASSERT_FALSE(untrusted.ok());
        EXPECT_EQ(untrusted.error().kind, NetErrorKind::tls);
    }
    plattest::ScopedEnv ca("OB_TEST_CA", nginx->caPem.string());
    const auto answered = blockingPost(tlsPost(nginx->tlsUrl("localhost", "/missing")), kBody);
    ASSERT_TRUE(answered.ok());
    EXPECT_EQ(*answered, 404);
    // The certificate names localhost, not this address.
    const auto wrongName = blockingPost(tlsPost(nginx->tlsUrl("127.0.0.1", "/missing")), kBody);
    ASSERT_FALSE(wrongName.ok());
    EXPECT_EQ(wrongName.error().kind, NetErrorKind::tls);
}

}  // namespace
