// The texts of failed transfers: one fixed text per kind, the same for the engine and the
// downloads, each carried by the translation tables.
#include <gtest/gtest.h>

#include "bridge/I18n.h"
#include "bridge/NetErrorText.h"
#include "platform/store/Defaults.h"

using namespace ob;

TEST(NetErrorText, KindsHaveTheTextsOfTheStreamPulls) {
    using Kind = plat::NetErrorKind;
    EXPECT_EQ(netErrorText({Kind::tooManyRedirects, 47}), "重定向次数过多");
    EXPECT_EQ(netErrorText({Kind::timedOut, 28}), "连接超时");
    EXPECT_EQ(netErrorText({Kind::connectionLost, 56}), "连接被服务器断开");
    EXPECT_EQ(netErrorText({Kind::refused, 7}), "服务器拒绝连接");
    EXPECT_EQ(netErrorText({Kind::dns, 6}), "域名解析失败");
    EXPECT_EQ(netErrorText({Kind::tls, 60}), "加密连接失败");
    EXPECT_EQ(netErrorText({Kind::unreachable, 7}), "网络不通");
    EXPECT_EQ(netErrorText({Kind::other, 56}), "网络错误（56）");
}

TEST(NetErrorText, EveryKindIsInTheTranslationTables) {
    using Kind = plat::NetErrorKind;
    for (const char* language : {"en", "zh-Hant"}) {
        I18n::setLanguage(language);
        for (Kind kind : {Kind::cancelled, Kind::timedOut, Kind::dns, Kind::refused, Kind::unreachable,
                          Kind::connectionLost, Kind::tls, Kind::badUrl, Kind::schemeRefused, Kind::tooManyRedirects,
                          Kind::tooLarge, Kind::other}) {
            const std::string text = netErrorText({kind, 56});
            if (language == std::string("zh-Hant") && kind == Kind::cancelled) continue;  // written alike
            EXPECT_NE(I18n::translate(text), text) << language << " " << text;
        }
    }
    I18n::setLanguage("en");
    EXPECT_EQ(I18n::translate(netErrorText({Kind::tooManyRedirects, 0})), "Too many redirects");
    EXPECT_EQ(I18n::translate(netErrorText({Kind::other, 56})), "Network error (56)");
    I18n::setLanguage("zh-Hans");
    plat::Defaults::standard().remove("language");
}
