// Logo addresses: a channel's own first, else the logo library's through the real core, with
// the core's answers memoised per name and library.
#include <gtest/gtest.h>

#include "bridge/Prefs.h"
#include "previews/LogoURL.h"

namespace ob {
namespace {

Channel named(const std::string& name, const std::string& url = "http://live.test/1.ts", const std::string& logo = "") {
    Channel channel;
    channel.name = name;
    channel.url = url;
    channel.logo = logo;
    return channel;
}

TEST(LogoURL, OwnLogosWinAndLibraryAnswersAreMemoised) {
    Prefs::shared().setLogoLibrary("");
    const size_t start = logoURLCoreCalls();
    EXPECT_EQ(logoURL(named("CCTV-1")), "");
    EXPECT_EQ(logoURLCoreCalls(), start);

    Prefs::shared().setLogoLibrary("http://a.test");
    EXPECT_EQ(logoURL(named("CCTV-1", "x", "http://own.test/logo.png")), "http://own.test/logo.png");
    EXPECT_EQ(logoURLCoreCalls(), start);
    EXPECT_EQ(logoURL(named("CCTV-1")), "http://a.test/CCTV1.png");
    EXPECT_EQ(logoURL(named("CCTV-1", "http://other.test/2.ts")), "http://a.test/CCTV1.png");
    EXPECT_EQ(logoURLCoreCalls(), start + 1);
    // A name the core finds nothing for stays empty without asking again.
    EXPECT_EQ(logoURL(named("【全部】")), "");
    EXPECT_EQ(logoURL(named("【全部】")), "");
    EXPECT_EQ(logoURLCoreCalls(), start + 2);

    // Another library, then the first one again: every name is asked afresh.
    Prefs::shared().setLogoLibrary("http://b.test/");
    EXPECT_EQ(logoURL(named("CCTV-1")), "http://b.test/CCTV1.png");
    Prefs::shared().setLogoLibrary("http://a.test");
    EXPECT_EQ(logoURL(named("CCTV-1")), "http://a.test/CCTV1.png");
    EXPECT_EQ(logoURL(named("【全部】")), "");
    EXPECT_EQ(logoURLCoreCalls(), start + 5);
    Prefs::shared().setLogoLibrary("");
}

}  // namespace
}  // namespace ob
