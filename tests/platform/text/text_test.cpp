/*
 * Tests the text helpers: picking preferred languages from the locale environment, parsing
 * language tags, the Regex wrapper, counting and cutting graphemes, locale-aware comparison,
 * local-time formatting and day arithmetic across daylight-saving changes, and checking URL
 * syntax. Tests that depend on the environment set their variables with ScopedEnv, and TZ through
 * the TimeZone wrapper. Each loop iteration restores them when its objects go out of scope, so the
 * cases do not leak into one another.
 */
#include "platform/text/Collation.h"
#include "platform/text/DateFormat.h"
#include "platform/text/Graphemes.h"
#include "platform/text/PreferredLanguages.h"
#include "platform/text/Regex.h"
#include "platform/text/UrlSyntax.h"

#include "PlatTestSupport.h"

#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>

using namespace ob::plat;

TEST(PreferredLanguages, LocaleEnvironmentInGlibcOrder) {
    struct Case { const char* language; const char* lcAll; const char* lcMessages; const char* lang; const char* first; };
    // LANGUAGE beats LANG, LC_ALL beats LC_MESSAGES, and the codeset and @modifier are dropped.
    // The last case has no first language to expect and is checked only by the general rules
    // below.
    const Case cases[] = {
        {nullptr, nullptr, nullptr, "zh_TW.UTF-8", "zh-TW"},
        {nullptr, nullptr, nullptr, "zh_HK.UTF-8", "zh-HK"},
        {nullptr, nullptr, nullptr, "zh_CN.UTF-8", "zh-CN"},
        {nullptr, nullptr, nullptr, "ja_JP.UTF-8", "ja-JP"},
        {nullptr, nullptr, nullptr, "en_US.UTF-8", "en-US"},
        {"zh_TW:en", nullptr, nullptr, "en_US.UTF-8", "zh-TW"},
        {nullptr, "ja_JP.UTF-8", "zh_CN.UTF-8", "en_US.UTF-8", "ja-JP"},
        {nullptr, nullptr, "zh_HK.UTF-8@stroke", "en_US.UTF-8", "zh-HK"},
        {"", nullptr, nullptr, "C", nullptr},
    };
    for (const Case& c : cases) {
        auto opt = [](const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; };
        plattest::ScopedEnv language("LANGUAGE", opt(c.language));
        plattest::ScopedEnv lcAll("LC_ALL", opt(c.lcAll));
        plattest::ScopedEnv lcMessages("LC_MESSAGES", opt(c.lcMessages));
        // The four ScopedEnvs are destroyed in reverse order at the end of each iteration, so
        // every variable is back to its earlier value before the next case.
        plattest::ScopedEnv lang("LANG", opt(c.lang));
        const auto languages = preferredLanguages();
        if (c.first) {
            ASSERT_FALSE(languages.empty());
            EXPECT_EQ(languages.front(), c.first);
        }
        // The plain C locale must never appear as a language, and no language may appear twice.
        EXPECT_EQ(std::count(languages.begin(), languages.end(), "C"), 0);
        for (size_t i = 0; i < languages.size(); ++i) {
            EXPECT_EQ(std::count(languages.begin(), languages.end(), languages[i]), 1);
        }
    }
}

TEST(PreferredLanguages, TagParts) {
    struct Case { const char* tag; const char* language; const char* script; const char* region; };
    // The script is normalised to title case, as in hans to Hans, and underscore separators are
    // accepted. A numeric region such as 419 is kept, and a tag whose language part is not letters
    // leaves every part empty.
    const Case cases[] = {
        {"zh-TW", "zh", "", "TW"},
        {"zh-Hant-HK", "zh", "Hant", "HK"},
        {"zh-hans-hk", "zh", "Hans", "HK"},
        {"zh_CN", "zh", "", "CN"},
        {"ja-JP", "ja", "", "JP"},
        {"es-419", "es", "", "419"},
        {"en", "en", "", ""},
        {"", "", "", ""},
        {"1-TW", "", "", ""},
    };
    for (const Case& c : cases) {
        const LanguageTag tag = parseLanguageTag(c.tag);
        EXPECT_EQ(tag.language, c.language) << c.tag;
        EXPECT_EQ(tag.script, c.script) << c.tag;
        EXPECT_EQ(tag.region, c.region) << c.tag;
    }
}

TEST(Regex, TranslationTemplatesMatchAcrossLines) {
    // Escaping keeps the literal text, including the full-width parenthesis, from being read as
    // regex syntax. The two lazy groups capture the parts that vary.
    const std::string pattern = "^" + Regex::escape("不支持 ") + "(.+?)" + Regex::escape(" 地址（") + "(.+?)" + Regex::escape(")") + "$";
    auto withDotAll = Regex::compile(pattern, {.dotMatchesEverything = true});
    auto without = Regex::compile(pattern);
    ASSERT_TRUE(withDotAll && without);
    std::vector<std::string> captures;
    EXPECT_TRUE(withDotAll->matchWhole("不支持 ftp 地址（a\nb)", &captures));
    EXPECT_EQ(captures, (std::vector<std::string>{"ftp", "a\nb"}));
    // Without dot-all the group cannot cross the newline inside the parentheses, so the
    // whole-string match fails.
    EXPECT_FALSE(without->matchWhole("不支持 ftp 地址（a\nb)"));
    // matchWhole must cover the entire string, so leading text in front of the template fails.
    EXPECT_FALSE(withDotAll->matchWhole("前缀 不支持 ftp 地址（x)"));
}

TEST(Regex, EscapingMakesEveryLiteralLiteral) {
    const std::string literal = "a.b*c+?(d)[e]{0}|^$\\ 频道";
    auto exact = Regex::compile(Regex::escape(literal));
    ASSERT_TRUE(exact);
    EXPECT_TRUE(exact->matchWhole(literal));
    // Changing the dot to X shows that the escaped dot no longer matches any character.
    EXPECT_FALSE(exact->matchWhole("aXb*c+?(d)[e]{0}|^$\\ 频道"));
    EXPECT_FALSE(Regex::compile("(unclosed"));
}

TEST(Regex, WholeMatchIsNotFooledByALazyGroup) {
    auto lazy = Regex::compile("(.+?)x");
    ASSERT_TRUE(lazy);
    std::vector<std::string> captures;
    // A whole match has to stretch the lazy group to "axb". A search that stopped at the first x
    // would capture only "a" and leave "bx" unmatched.
    EXPECT_TRUE(lazy->matchWhole("axbx", &captures));
    EXPECT_EQ(captures, (std::vector<std::string>{"axb"}));
}

TEST(Regex, ReplaceAllWithUnicodeProperties) {
    auto token = Regex::compile(R"((token=)\w+)", {.unicodeProperties = true});
    ASSERT_TRUE(token);
    // With Unicode properties, \w also covers the Chinese characters, so "abc频道" is replaced in
    // full and \1 keeps "token=". The result is "a?token=***&token=***".
    EXPECT_EQ(token->replaceAll("a?token=abc频道&token=x", "\\1***"), "a?token=***&token=***");
    EXPECT_TRUE(token->contains("x token=1"));
}

TEST(Graphemes, CutsAtUserPerceivedCharacters) {
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // 👨‍👩‍👧
    const std::string flag = "\xF0\x9F\x87\xA8\xF0\x9F\x87\xB3";  // 🇨🇳
    const std::string eAcute = "e\xCC\x81";                           // e + combining acute
    // Qt 6.4 splits a flag that directly follows a joined emoji sequence, so the flag leads here.
    const std::string text = "中" + flag + family + eAcute + "x";
    // The five graphemes are the ideograph, the flag, the joined family, e with its accent, and x,
    // even though the string is many more bytes long.
    EXPECT_EQ(graphemeCount(text), 5u);
    EXPECT_EQ(firstGraphemes(text, 2), "中" + flag);
    EXPECT_EQ(firstGraphemes(text, 4), "中" + flag + family + eAcute);
    // Asking for more graphemes than the text holds returns the whole text.
    EXPECT_EQ(firstGraphemes(text, 30), text);
    EXPECT_EQ(firstGraphemes("", 3), "");
    EXPECT_EQ(graphemeCount(std::string(40, 'a')), 40u);
}

TEST(Collation, NumbersByValueAndCaseIgnored) {
    plattest::ScopedEnv lang("LANG", std::string("en_US.UTF-8"));
    // Numbers compare by value, so 2 comes before 10 although "1" < "2" character by character.
    EXPECT_LT(localizedStandardCompare("Channel 2", "Channel 10"), 0);
    EXPECT_GT(localizedStandardCompare("channel 10", "Channel 9"), 0);
    EXPECT_EQ(localizedStandardCompare("abc", "ABC"), 0);
    // Case is ignored, so "apple" sorts before "Banana" even though 'B' comes before 'a' in byte
    // order.
    EXPECT_LT(localizedStandardCompare("apple", "Banana"), 0);
    EXPECT_TRUE(localizedCaseInsensitiveContains("CCTV-1 综合", "cctv"));
    EXPECT_TRUE(localizedCaseInsensitiveContains("CCTV-1 综合", "综合"));
    EXPECT_FALSE(localizedCaseInsensitiveContains("CCTV-1", "cctv-2"));
}

namespace {

class TimeZone {
public:
    // tzset makes the C library reread TZ now, after env_ has set it. Later local-time calls then
    // use the new zone.
    explicit TimeZone(const char* zone) : env_("TZ", std::string(zone)) { tzset(); }
    ~TimeZone() { tzset(); }

private:
    plattest::ScopedEnv env_;
};

constexpr int64_t kHourMs = 3600 * 1000;

}  // namespace

TEST(DateFormat, DaysAcrossDaylightSavingChanges) {
    struct Case {
        const char* zone;
        int64_t noonBeforeChangeMs;  // local noon the day before the change
        int hoursInChangeDay;
        const char* noonText;
    };
    const Case cases[] = {
        // 2026-03-29: Berlin springs forward; noon on the 28th is 11:00 UTC.
        {"Europe/Berlin", 1774695600000, 23, "03-28 12:00"},
        // 2026-10-25: Berlin falls back; noon on the 24th is 10:00 UTC.
        {"Europe/Berlin", 1792836000000, 25, "10-24 12:00"},
        // 2026-03-08: New York springs forward; noon on the 7th is 17:00 UTC.
        {"America/New_York", 1772902800000, 23, "03-07 12:00"},
        // 2026-11-01: New York falls back; noon on 10-31 is 16:00 UTC.
        {"America/New_York", 1793462400000, 25, "10-31 12:00"},
        // Asia/Kolkata keeps one offset all year.
        {"Asia/Kolkata", 1774679400000, 24, "03-28 12:00"},
    };
    for (const Case& c : cases) {
        TimeZone zone(c.zone);
        EXPECT_EQ(formatLocalTime(c.noonBeforeChangeMs, "MM-dd HH:mm"), c.noonText) << c.zone;
        // Adding a local day must land on 12:00 local time again, even though the day of the
        // change is 23 or 25 hours long.
        const int64_t nextNoon = addLocalDaysMs(c.noonBeforeChangeMs, 1);
        EXPECT_EQ(formatLocalTime(nextNoon, "HH:mm"), "12:00") << c.zone;
        const int64_t changeDay = startOfLocalDayMs(nextNoon);
        const int64_t dayAfter = startOfLocalDayMs(addLocalDaysMs(nextNoon, 1));
        // The span between the two local midnights shows the length of the day of the change, for
        // example 23 hours when the clocks spring forward.
        EXPECT_EQ((dayAfter - changeDay) / kHourMs, c.hoursInChangeDay) << c.zone;
        EXPECT_EQ(formatLocalTime(changeDay, "HH:mm"), "00:00") << c.zone;
        // localDaysBetween counts calendar days: from noon the day before the change to midnight
        // after it is 2.
        EXPECT_EQ(localDaysBetween(c.noonBeforeChangeMs, dayAfter), 2) << c.zone;
        // One millisecond before midnight still belongs to the previous day, so the count is 1.
        EXPECT_EQ(localDaysBetween(dayAfter - 1, dayAfter), 1) << c.zone;
    }
}

TEST(DateFormat, MillisecondStampsAndOffsets) {
    TimeZone zone("Asia/Kolkata");
    // The zzz field shows the milliseconds, so the 123 at the end of the stamp prints as .123.
    EXPECT_EQ(formatLocalTime(1774679400123, "MM-dd HH:mm:ss.zzz"), "03-28 12:00:00.123");
    // A fixed offset of five and a half hours is 5 × 3600 + 1800 = 19800 seconds.
    EXPECT_EQ(localUtcOffsetSeconds(1774679400000), 5 * 3600 + 1800);
}

TEST(UrlSyntax, AddressesThatAreNoUrlAtAll) {
    const std::pair<const char*, bool> cases[] = {
        {"http://127.0.0.1:8080/live/a.ts?x=1#f", true},
        {"rtsp:///x", true},                       // an empty host is the connection's to refuse
        {"udp://@:5000", true},                    // an authority of only a port
        {"rtsp://[::1]:554/x", true},
        {"rtmp://h/live/a%20b", true},
        {"list.m3u", true},                        // a relative reference
        {"", false},
        {"rtsp://127.0.0.1/a b", false},
        {"rtmp://h/live/\t", false},
        {"rtmp://h/live?c=\"d\"", false},
        {"rtsp://h/a%zz", false},
        {"rtsp://h/a|b", false},
        {"rtmp://h:port/live", false},
        {"rtsp://user:p@ss@h/x", false},
    };
    // Each address is checked for syntax only. An empty host or a relative reference passes, while
    // spaces, tabs, quotes, bad percent escapes, a '|', a port that is not a number, and a second
    // '@' fail.
    for (const auto& [text, parses] : cases) EXPECT_EQ(parsesAsUrl(text), parses) << text;
}
