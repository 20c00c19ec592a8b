// A tree without the test hooks is what a packager ships: the overrides the test trees read from
// the environment must change nothing there. A tree with the hooks builds this program with its
// own copies of the updater and of the upload, compiled as a tree without them compiles them.
#include "AppTestSupport.h"
#include "HttpPeers.h"
#include "PlatTestSupport.h"

#include "diag/DirectUpdate.h"
#include "platform/net/BlockingPost.h"

#include <gtest/gtest.h>

namespace {

using namespace ob::plat;

TEST(HooksAbsent, TheUpdateHostOverrideIsIgnored) {
    std::string builtIn;
    {
        plattest::ScopedEnv none("OB_TEST_UPDATE_HOST", std::nullopt);
        builtIn = ob::MacUpdater::manifestAddress();
    }
    plattest::ScopedEnv host("OB_TEST_UPDATE_HOST", "127.0.0.1:9");
    EXPECT_EQ(ob::MacUpdater::manifestAddress(), builtIn);
    EXPECT_EQ(ob::MacUpdater::defaultConfig().manifestUrl, builtIn);
}

TEST(HooksAbsent, TheTestAuthorityIsNotTrusted) {
    const auto* nginx = httppeers::nginx();
    ASSERT_NE(nginx, nullptr) << "nginx did not start";
    plattest::ScopedEnv ca("OB_TEST_CA", nginx->caPem.string());
    HttpRequest request;
    request.url = nginx->tlsUrl("localhost", "/missing");
    request.method = "POST";
    request.origin = UrlOrigin::upload;
    // Time enough for the trust store to be read on a loaded machine: the refusal ends it at once.
    request.connectTimeout = 30;
    request.totalTimeout = 30;
    const std::vector<uint8_t> body = {1, 2, 3};
    const auto answer = blockingPost(request, body);
    ASSERT_FALSE(answer.ok()) << "answered " << *answer << " over a certificate the test authority signed";
    EXPECT_EQ(answer.error().kind, NetErrorKind::tls);
}

}  // namespace
