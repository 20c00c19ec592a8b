/*
 * Tests the translation catalogue. parse_table turns tab-separated lines into key/value entries,
 * and translate_into matches a text against exact keys and {n} templates. ffi_i18n_load swaps the
 * process-wide catalogue that translate and localise_page read. Tests that use the global
 * catalogue load their table through LoadedTable, which clears it on scope exit so later tests
 * start empty. The last test reloads while reader threads translate, so a reader must never see
 * anything but one of the two values.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/i18n.h"
#include "orbeline/ffi.h"

namespace {

// The catalogue is process-wide: every test loads what it needs and clears it again.
struct LoadedTable {
    // Loading nullptr clears the process-wide catalogue.
    explicit LoadedTable(const char* table) { ffi_i18n_load(table); }
    ~LoadedTable() { ffi_i18n_load(nullptr); }
};

TEST(I18nTable, LinesKeysAndEscapes) {
    const auto catalogue = i18n::parse_table(
        "# comment\tignored\n"
        "\n"
        "a\tb\tc\r\n"
        "\tstarts with tab\n"
        "ends with tab\t\n"
        "no tab here\n"
        "line\\none\tLine\\nOne\n"
        "back\\slash\\q\tx\\\\y\n"
        "dup\tfirst\n"
        "dup\tsecond\n"
        "trail\\\tend\\");
    // Five survive: comment and blank lines, lines without a tab, and lines whose key or value is
    // empty are dropped.
    EXPECT_EQ(catalogue.entries.size(), 5u);
    // The key ends at the first tab; later tabs stay in the value, and the trailing \r is
    // stripped.
    EXPECT_EQ(catalogue.entries.at("a"), "b\tc");
    EXPECT_EQ(catalogue.entries.at("line\none"), "Line\nOne");
    EXPECT_EQ(catalogue.entries.at("backslashq"), "x\\y");
    // A repeated key keeps its last value.
    EXPECT_EQ(catalogue.entries.at("dup"), "second");
    EXPECT_EQ(catalogue.entries.at("trail\\"), "end\\");
    EXPECT_EQ(catalogue.entries.count("# comment"), 0u);
}

TEST(I18nTranslate, ExactKeysTemplatesAndPassThrough) {
    const auto catalogue = i18n::parse_table(
        "频道\tChannel\n"
        "共{0}个频道\t{0} channels\n"
        "第{0}页，共{1}页\tpage {0} of {1}\n"
        "下载{0}\tDownload {0}\n"
        "下载{0}失败\tDownload of {0} failed\n"
        "只有{0}\tonly {0} and {1}\n"
        "相邻{0}{1}\tnever\n"
        "坏{x}{0}\tnever\n"
        "新闻\tNews\n");
    struct Case {
        std::string text;
        std::string expected;
    };
    // A capture must be non-empty, two adjacent captures and a non-numeric placeholder stop a key
    // from matching, and a placeholder with no capture becomes empty, as "only 1 and " shows.
    const Case cases[] = {
        {"频道", "Channel"},
        {"未知", "未知"},
        {"共12个频道", "12 channels"},
        {"共个频道", "共个频道"},
        {"第3页，共9页", "page 3 of 9"},
        {"第页，共9页", "第页，共9页"},
        {"下载新闻失败", "Download of News failed"},  // the longer of two matching keys, capture translated
        {"下载新闻", "Download News"},
        {"只有1", "only 1 and "},
        {"相邻ab", "相邻ab"},
        {"坏{x}1", "坏{x}1"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(i18n::translate_into(&catalogue, c.text), c.expected) << c.text;
    EXPECT_EQ(i18n::translate_into(nullptr, "频道"), "频道");
}

TEST(I18nTranslate, SelfMatchingTemplateEnds) {
    const auto catalogue = i18n::parse_table("{0}\t[{0}]\na{0}\tA{0}\n");
    // The capture is itself translated through the same catalogue, and the eight bracket pairs
    // show that this nesting stops after eight levels.
    EXPECT_EQ(i18n::translate_into(&catalogue, "x"), "[[[[[[[[x]]]]]]]]");
    const std::string longText(100000, 'a');
    EXPECT_FALSE(i18n::translate_into(&catalogue, longText).empty());
}

TEST(I18nTranslate, RepeatedCapturesCannotExplode) {
    // The translation names its capture 32 times and every level nests once more: eight levels
    // would write 32^8 bytes. Past the output budget the text stays untranslated.
    std::string repeated;
    for (int i = 0; i < 32; ++i) repeated += "{0}";
    const auto catalogue = i18n::parse_table("a{0}\t" + repeated + "\n");
    // "ab" captures "b" once and the template repeats it 32 times. "aaaaaaaaab" would nest nine
    // levels and exceed the output budget, so it comes back untranslated.
    EXPECT_EQ(i18n::translate_into(&catalogue, "ab"), std::string(32, 'b'));
    EXPECT_EQ(i18n::translate_into(&catalogue, "aaaaaaaaab"), "aaaaaaaaab");
}

TEST(I18nTranslate, LoadReplacesAndEmptyTableClears) {
    {
        LoadedTable table("频道\tChannel\n");
        EXPECT_EQ(i18n::translate("频道"), "Channel");
        ffi_i18n_load("频道\tKanal\n");
        EXPECT_EQ(i18n::translate("频道"), "Kanal");
        // A table left with no entries acts like no catalogue: text passes through.
        ffi_i18n_load("# only comments\n");
        EXPECT_EQ(i18n::translate("频道"), "频道");
        ffi_i18n_load("\xC3\x28\tbad\n");  // invalid UTF-8 is repaired, not refused
        EXPECT_EQ(i18n::translate("\xEF\xBF\xBD("), "bad");
    }
    EXPECT_EQ(i18n::translate("频道"), "频道");
}

TEST(I18nPages, MarkersAndScriptTable) {
    const std::string page = "<h1>⟦标题⟧</h1><p>⟦未知⟧</p>⟦open";
    // Each ⟦…⟧ marker pair is removed and its contents translated; an opening marker without a
    // close is left as written.
    EXPECT_EQ(i18n::localise_page(page), "<h1>标题</h1><p>未知</p>⟦open");
    {
        LoadedTable table("标题\tTitle\na\tA \"q\"\nline\\ntwo\tL2\n");
        EXPECT_EQ(i18n::localise_page(page), "<h1>Title</h1><p>未知</p>⟦open");
        const std::string script =
            "<script>const L=/*L*/{}/*L*/;t('a');t('a');t('b');t('line\\ntwo');x=/*L*/{}/*L*/</script>";
        EXPECT_EQ(i18n::localise_page(script),
                  "<script>const L={\"a\":\"A \\\"q\\\"\",\"line\\ntwo\":\"L2\"};t('a');t('a');t('b');"
                  "t('line\\ntwo');x={\"a\":\"A \\\"q\\\"\",\"line\\ntwo\":\"L2\"}</script>");
        // When no requested key is known, the markers still go and an empty object remains.
        EXPECT_EQ(i18n::localise_page("/*L*/{}/*L*/ t('zzz') t('unterminated"), "{} t('zzz') t('unterminated");
    }
    // Without a catalogue the placeholder stays as it is.
    EXPECT_EQ(i18n::localise_page("x=/*L*/{}/*L*/"), "x=/*L*/{}/*L*/");
}

TEST(I18nConcurrency, ReadersWhileLoading) {
    LoadedTable table("频道\tChannel\n");
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r)
        readers.emplace_back([] {
            for (int i = 0; i < 2000; ++i) {
                const std::string out = i18n::translate("频道");
                // A reader must only ever see one of the two loaded values, never a missing or
                // torn entry.
                ASSERT_TRUE(out == "Channel" || out == "Kanal");
            }
        });
    for (int i = 0; i < 200; ++i) ffi_i18n_load(i % 2 ? "频道\tChannel\n" : "频道\tKanal\n");
    for (auto& reader : readers) reader.join();
}

}  // namespace
