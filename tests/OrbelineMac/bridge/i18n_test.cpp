/*
 * Checks translation. The table parser handles tabs, escapes and duplicates. tr fills numbered
 * placeholders, and runtime texts are translated through templates, line by line, with a bounded
 * cache. The interface language comes from the stored preference or the locale environment, and
 * listeners hear of changes. A migration sets the subtitle preference's first value. The shipped
 * tables are checked against the core and against every literal Chinese text the application's
 * sources pass to tr().
 */
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <set>

#include <orbeline/ffi.h>

#include "AppTestSupport.h"
#include "bridge/Core.h"
#include "bridge/Folders.h"
#include "bridge/I18n.h"
#include "platform/store/Defaults.h"
#include "platform/store/Folders.h"

namespace ob {
namespace {

// Each line tests one parser case: a comment, placeholders in order and swapped, an escaped
// newline in a key, a line with no tab, an empty translation, an empty key, escaped backslash and
// tab, a key made only of a placeholder, and a separator template.
constexpr std::string_view kTable =
    "# comment\twith a tab\n"
    "自动\tAuto\n"
    "不支持 {0} 地址\tAddresses of {0} are not supported\n"
    "{0} 比 {1} 大\t{1} is smaller than {0}\n"
    "第一行\\n第二行\tFirst and second line\n"
    "单独\tAlone\n"
    "无制表符的行\n"
    "空翻译\t\n"
    "\t无键\n"
    "反斜杠\\\\\tback\\\\slash\\tTab\n"
    "{0}\tswallows everything\n"
    "{0}：{1}\t{0}: {1}\n";

class I18nTest : public testing::Test {
protected:
    // TearDown restores zh-Hans with an empty table, so later tests see source texts again.
    void SetUp() override { I18n::install("en", kTable); }
    void TearDown() override { I18n::install("zh-Hans", ""); }
};

TEST_F(I18nTest, TableFormat) {
    const I18n::Table table = I18n::parseTable(kTable);
    EXPECT_EQ(table.entries.at("自动"), "Auto");
    EXPECT_EQ(table.entries.at("第一行\n第二行"), "First and second line");
    EXPECT_EQ(table.entries.at("反斜杠\\"), "back\\slash\tTab");
    EXPECT_FALSE(table.entries.contains("无制表符的行"));
    EXPECT_FALSE(table.entries.contains("空翻译"));
    EXPECT_FALSE(table.entries.contains("# comment"));
    EXPECT_EQ(I18n::unescape("a\\"), "a\\");
    EXPECT_EQ(I18n::unescape("\\q\\n"), "q\n");
    EXPECT_EQ(I18n::parseTable("k\t1\nk\t2\n").entries.at("k"), "2");
}

TEST_F(I18nTest, PlaceholdersAreFilledFromTheArguments) {
    EXPECT_EQ(tr("自动"), "Auto");
    // With arguments, a placeholder past their end becomes empty. Called with none, as in the next
    // check, the text is left as it is.
    EXPECT_EQ(tr("{0} and {1}, {2}", {5, "abc"}), "5 and abc, ");
    EXPECT_EQ(tr("{0} stays"), "{0} stays");
    // An unclosed brace stays as text, a nullopt argument gives empty text, and {x} is not a
    // placeholder.
    EXPECT_EQ(tr("open {", {1}), "open {");
    EXPECT_EQ(tr("open {1", {1}), "open {1");
    EXPECT_EQ(tr("{0}{x}", {std::nullopt}), "{x}");
    // Only ASCII digits are placeholders: an Arabic-Indic three or a full-width one stays text.
    EXPECT_EQ(tr("{\u0663} {\uFF10} {0}", {"a"}), "{\u0663} {\uFF10} a");
}

TEST_F(I18nTest, RuntimeTextsThroughTemplatesAndLines) {
    // Runtime texts are matched against the table's templates with their placeholders as captures,
    // so "9 比 3 大" becomes "3 is smaller than 9".
    EXPECT_EQ(I18n::translate("不支持 ftp 地址"), "Addresses of ftp are not supported");
    EXPECT_EQ(I18n::translate("9 比 3 大"), "3 is smaller than 9");
    EXPECT_EQ(I18n::translate("第一行\n第二行"), "First and second line");
    // A text matching no whole key is translated line by line. Lines with no entry, and empty
    // lines, are kept.
    EXPECT_EQ(I18n::translate("单独\n自动"), "Alone\nAuto");
    EXPECT_EQ(I18n::translate("单独\n\n无人知晓"), "Alone\n\n无人知晓");
    // Captures are translated again: the inner "自动" of a template.
    EXPECT_EQ(I18n::translate("不支持 自动 地址"), "Addresses of Auto are not supported");
    // Unknown text stays as it is although the table has a key made only of {0}, so that key does
    // not capture every text.
    EXPECT_EQ(I18n::translate("unknown text"), "unknown text");
    EXPECT_EQ(I18n::translate(""), "");
}

TEST_F(I18nTest, ManySeparatorsDoNotRecurseWithoutEnd) {
    std::string text;
    // 5000 full-width colons, each splitting the text through the "{0}：{1}" template whose
    // captures are translated again. The check is that this finishes and the start is translated.
    for (int i = 0; i < 5000; ++i) text += "a：";
    text += "a";
    const std::string translated = I18n::translate(text);
    EXPECT_TRUE(translated.starts_with("a: a: a:"));
}

TEST_F(I18nTest, RuntimeCacheIsEmptiedWhenFull) {
    // The loop stops when the cache holds 256 texts; one more new text empties it and leaves just
    // that one.
    for (int i = 0; I18n::runtimeCacheSize() < 256; ++i) I18n::translate("text " + std::to_string(i));
    I18n::translate("one more new text");
    EXPECT_EQ(I18n::runtimeCacheSize(), 1u);
}

TEST(I18nSource, SourceLanguageLeavesTextsAlone) {
    I18n::install("zh-Hans", "");
    EXPECT_EQ(tr("自动"), "自动");
    EXPECT_EQ(I18n::translate("不支持 ftp 地址"), "不支持 ftp 地址");
    EXPECT_EQ(I18n::current(), "zh-Hans");
}

TEST(I18nLanguage, PreferredLanguagesGiveTheInterfaceLanguage) {
    // Hant scripts and Taiwan, Hong Kong and Macau map to zh-Hant; Hans scripts, mainland China,
    // Singapore and bare zh map to zh-Hans; anything else maps to en. Underscores and encoding
    // suffixes are accepted.
    const std::pair<const char*, const char*> cases[] = {
        {"zh-TW", "zh-Hant"},    {"zh-Hant-HK", "zh-Hant"}, {"zh-Hans-HK", "zh-Hans"}, {"zh-CN", "zh-Hans"},
        {"ja-JP", "en"},         {"zh_HK.UTF-8", "zh-Hant"}, {"zh_MO", "zh-Hant"},       {"zh", "zh-Hans"},
        {"en_US.UTF-8", "en"},   {"zh_SG.GB2312", "zh-Hans"},
    };
    for (const auto& [preferred, code] : cases) EXPECT_EQ(I18n::languageFor(preferred), code) << preferred;
}

// The whole path under each locale: environment, resolution, the shipped table, and a message the
// core built shown through CoreError in the application.
TEST(I18nLanguage, LocaleEnvironmentsTranslateCoreMessages) {
    // LANG value, LANGUAGE value or null, the expected interface language, and the expected text
    // of the empty-link refusal.
    struct Case {
        const char* lang;
        const char* language;
        const char* code;
        const char* emptyLink;
    };
    const Case cases[] = {
        {"zh_TW.UTF-8", nullptr, "zh-Hant", "請填寫連結"},
        {"zh_HK.UTF-8", nullptr, "zh-Hant", "請填寫連結"},
        {"zh_CN.UTF-8", nullptr, "zh-Hans", "请填写链接"},
        {"ja_JP.UTF-8", nullptr, "en", "Please enter a link"},
        {"en_US.UTF-8", nullptr, "en", "Please enter a link"},
        {"en_US.UTF-8", "zh_TW", "zh-Hant", "請填寫連結"},
        {"zh_TW.UTF-8", "en_US:zh_TW", "en", "Please enter a link"},
    };
    // With no stored language, the environment decides. LANGUAGE wins over LANG, and of a colon
    // list its first entry counts.
    plat::Defaults::standard().remove("language");
    for (const Case& c : cases) {
        setenv("LANG", c.lang, 1);
        if (c.language) setenv("LANGUAGE", c.language, 1);
        else unsetenv("LANGUAGE");
        // Cleared so they cannot override LANG and LANGUAGE.
        unsetenv("LC_ALL");
        unsetenv("LC_MESSAGES");
        I18n::apply();
        EXPECT_EQ(I18n::current(), c.code) << c.lang;
        const auto refused = Core::manualChannel("n", "", "");
        ASSERT_TRUE(refused.coreError());
        EXPECT_EQ(refused.coreError()->localizedDescription(), c.emptyLink) << c.lang;
        // A message the core filled in itself goes through the table's template.
        const auto unreadable = Core::parsePlaylist("/nonexistent/x.m3u", 0);
        ASSERT_TRUE(unreadable.coreError());
        const std::string shown = unreadable.coreError()->localizedDescription();
        if (std::string_view(c.code) == "en") {
            EXPECT_TRUE(shown.starts_with("Could not read /nonexistent/x.m3u: ")) << shown;
        }
        if (std::string_view(c.code) == "zh-Hant") {
            EXPECT_TRUE(shown.starts_with("讀取 /nonexistent/x.m3u 失敗：")) << shown;
        }
        if (std::string_view(c.code) == "zh-Hans") {
            // In the source language the message is shown exactly as the core built it.
            EXPECT_EQ(shown, unreadable.coreError()->message);
        }
    }
    // Leaves the environment and language as the other tests expect them.
    unsetenv("LANGUAGE");
    I18n::install("zh-Hans", "");
}

TEST(I18nLanguage, StoredLanguageAndChanges) {
    plat::Defaults& store = plat::Defaults::standard();
    store.set("language", std::string("fr"));
    setenv("LANG", "en_US.UTF-8", 1);
    I18n::apply();
    // "fr" is not an accepted code, so the stored value acts as "system" and LANG gives en.
    EXPECT_EQ(I18n::current(), "en");  // an unaccepted code is "system"

    int announced = 0;
    const auto token = I18n::addLanguageListener([&] { ++announced; });
    // The listener is called only on real changes, so the three switches below make announced 3.
    I18n::setLanguage("system");  // same as what is stored in effect: nothing happens
    EXPECT_EQ(announced, 0);
    I18n::setLanguage("zh-Hant");
    EXPECT_EQ(announced, 1);
    EXPECT_EQ(I18n::current(), "zh-Hant");
    EXPECT_EQ(store.string("language"), "zh-Hant");
    // localizedDescription translates the core's message in whatever language is current at the
    // call.
    const CoreError error{"本频道不支持回看"};
    EXPECT_EQ(error.localizedDescription(), "本頻道不支援回看");
    I18n::setLanguage("en");
    EXPECT_EQ(error.localizedDescription(), "This channel does not support catch-up");
    I18n::setLanguage("zh-Hans");
    EXPECT_EQ(error.localizedDescription(), "本频道不支持回看");
    // The source language's own table holds only this platform's wordings.
    EXPECT_EQ(tr("系统播放器（AVPlayer）"), "系统播放器（GStreamer）");
    EXPECT_EQ(announced, 3);
    I18n::removeLanguageListener(token);
    store.remove("language");
}

TEST(I18nLanguage, FirstValueOfTheSubtitlePreference) {
    // A store with no values at all gets "@auto".
    plat::Defaults fresh(test::scratch("fresh") / "defaults.json");
    I18n::migrateDefaults(fresh, plat::kBundleIdentifier);
    EXPECT_EQ(fresh.string("subtitle"), "@auto");

    plat::Defaults existing(test::scratch("existing") / "defaults.json");
    // Any existing value marks the store as not fresh, so no subtitle is written; a value set
    // later is kept by further migrations.
    existing.set("showLogos", false);
    I18n::migrateDefaults(existing, plat::kBundleIdentifier);
    EXPECT_EQ(existing.string("subtitle"), "");
    existing.set("subtitle", std::string("English"));
    I18n::migrateDefaults(existing, plat::kBundleIdentifier);
    EXPECT_EQ(existing.string("subtitle"), "English");

    plat::Defaults& store = plat::Defaults::standard();
    store.set("subtitle", std::string("@auto"));
    I18n::install("zh-Hant", "");
    // "@auto" is expanded with the current interface language; with no stored value the result is
    // empty.
    EXPECT_EQ(I18n::subtitleLanguage(), "@auto:zh-Hant");
    store.remove("subtitle");
    EXPECT_EQ(I18n::subtitleLanguage(), "");
    I18n::install("zh-Hans", "");
}

TEST(I18nTables, ShippedTablesAreReadTheSameByTheCoreAndTheApplication) {
    for (const char* code : {"zh-Hant", "en"}) {
        const std::string text = test::readFile(std::filesystem::path(ORBELINE_APP_RESOURCES_DIR) / (std::string(code) + ".txt"));
        ASSERT_FALSE(text.empty()) << code;
        EXPECT_EQ(text.find('\r'), std::string::npos) << code << ": the core drops a CR before LF, the application does not";
        // tableText must return the shipped file unchanged, byte for byte.
        EXPECT_EQ(I18n::tableText(code), text) << code << ": the copy beside the program differs";
        const I18n::Table table = I18n::parseTable(text);
        EXPECT_TRUE(table.entries.contains("列表中的频道太多")) << code;
        EXPECT_TRUE(table.entries.contains("内核返回空")) << code;
        EXPECT_TRUE(table.entries.contains("内核返回的数据无法读取")) << code;
        for (const auto& [key, translation] : table.entries) {
            // Finding no character outside braces and digits means the key consists only of
            // placeholders.
            EXPECT_NE(key.find_first_not_of("{}0123456789"), std::string::npos) << code << ": key of placeholders only";
        }
    }
}

// The Chinese keys the application's code hands to tr(), each literal text read as the compiler
// would (adjacent literals joined, escapes applied). Keys built at run time are not seen.
std::set<std::string> translatedKeysInSources() {
    std::set<std::string> keys;
    // Looks for a lead byte 0xE4–0xE9 of a three-byte UTF-8 sequence, where the common CJK
    // ideographs lie. i + 2 < size leaves room for its two continuation bytes.
    auto isCJK = [](const std::string& text) {
        for (size_t i = 0; i + 2 < text.size(); ++i)
            if (static_cast<unsigned char>(text[i]) >= 0xE4 && static_cast<unsigned char>(text[i]) <= 0xE9) return true;
        return false;
    };
    // The resources lie in OrbelineMac/Resources of the source tree.
    const auto sources = std::filesystem::path(ORBELINE_APP_RESOURCES_DIR).parent_path().parent_path();
    for (const char* folder : {"OrbelineMac", "platform"}) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(sources / folder)) {
            const auto extension = entry.path().extension();
            if (extension != ".cpp" && extension != ".h") continue;
            const std::string code = test::readFile(entry.path());
            // A "tr(" preceded by a letter, digit or underscore belongs to a longer name such as
            // str( and is skipped.
            for (size_t at = code.find("tr("); at != std::string::npos; at = code.find("tr(", at + 3)) {
                if (at > 0 && (std::isalnum(static_cast<unsigned char>(code[at - 1])) || code[at - 1] == '_')) continue;
                size_t i = at + 3;
                std::string key;
                bool literal = false;
                // Joins adjacent literals separated only by whitespace and stops at the first
                // token that is not a literal. Only \n and \t are mapped; any other escape keeps
                // the following character.
                while (true) {
                    while (i < code.size() && std::isspace(static_cast<unsigned char>(code[i]))) ++i;
                    if (i >= code.size() || code[i] != '"') break;
                    literal = true;
                    for (++i; i < code.size() && code[i] != '"'; ++i) {
                        if (code[i] != '\\' || i + 1 >= code.size()) {
                            key += code[i];
                            continue;
                        }
                        const char escaped = code[++i];
                        key += escaped == 'n' ? '\n' : escaped == 't' ? '\t' : escaped;
                    }
                    // Steps past the closing quote.
                    ++i;
                }
                // Calls whose argument is no literal, or whose text has no CJK, give no key.
                if (literal && isCJK(key)) keys.insert(key);
            }
        }
    }
    return keys;
}

TEST(I18nTables, EveryTextTheCodeTranslatesIsInEveryShippedTable) {
    const std::set<std::string> keys = translatedKeysInSources();
    // More than 100 keys, including one with an escaped newline, shows the scan really read the
    // literals.
    ASSERT_GT(keys.size(), 100u) << "the scan found the texts";
    EXPECT_TRUE(keys.contains("无法回看\n{0}"));
    for (const char* code : {"zh-Hant", "en"}) {
        const I18n::Table table = I18n::parseTable(I18n::tableText(code));
        for (const std::string& key : keys) EXPECT_TRUE(table.entries.contains(key)) << code << ": no translation of \"" << key << '"';
    }
}

}  // namespace
}  // namespace ob
