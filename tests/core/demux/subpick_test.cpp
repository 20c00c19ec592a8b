/*
 * Checks the labels shown for audio and subtitle tracks. Audio labels combine a language name with
 * a channel layout and a codec mark, and subtitle labels number tracks that share a language. The
 * tests also cover parsing those labels back into a base plus hearing-impaired and closed-caption
 * flags, and picking a label from a preference, which may be a literal label or an @auto: language
 * tag. Language matching scores are checked in both argument orders. The HLS rendition labels and
 * the audio menu numbering are checked on small lists.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adaptive/hls_labels.h"
#include "demux/subpick.h"

namespace {

using subpick::language_name;

// Expected results from the cases: an empty code or "und" leaves only the layout, and "und" with 0
// channels gives an empty label. Unknown codes are upper-cased, and upper-case input is not
// recognised here. AC-3 and E-AC-3 add a Dolby mark in front of the layout. 3 channels are shown
// as a plain count, while 6 and 8 become 5.1 and 7.1. The dual flag replaces the layout.
TEST(AudioLabel, LanguageAndLayout) {
    struct Case {
        const char* language;
        uint32_t channels;
        bool dual;
        CodecKind codec;
        const char* label;
    };
    const Case cases[] = {
        {"chi", 2, true, CodecKind::Mp2, "中文 · 双语"},
        {"eng", 6, false, CodecKind::Eac3, "英语 · 杜比 5.1"},
        {"", 2, false, CodecKind::Aac, "立体声"},
        {"", 0, false, CodecKind::Ac3, "杜比"},
        {"xyz", 0, false, CodecKind::Aac, "XYZ"},
        {"und", 1, false, CodecKind::Aac, "单声道"},
        {"und", 0, false, CodecKind::Aac, ""},
        {"yue", 3, false, CodecKind::Aac, "粤语 · 3 声道"},
        {"qaa", 8, false, CodecKind::Aac, "原声 · 7.1 环绕声"},
        {"fra", 6, false, CodecKind::AacLatm, "法语 · 5.1 环绕声"},
        {"ger", 8, false, CodecKind::Ac3, "德语 · 杜比 7.1"},
        {"jpn", 1, false, CodecKind::Eac3, "日语 · 杜比单声道"},
        {"kor", 2, false, CodecKind::Ac3, "韩语 · 杜比立体声"},
        {"ENG", 0, false, CodecKind::Aac, "ENG"},  // codes are expected in lower case
        {"dsc", 2, false, CodecKind::Mp2, "解说 · 立体声"},
    };
    // Each row reports its language code on failure.
    for (const auto& c : cases) EXPECT_EQ(language_name(c.language, c.channels, c.dual, c.codec), c.label) << c.language;
}

// Unlike the audio names, codes are matched here without regard to case ("UND", "ENG"). zh-Hans
// and zh-HK map to the simplified and traditional names. A "caption" characteristic adds the
// hearing-impaired suffix, while other characteristics such as "main" are ignored.
TEST(SubtitleName, DisplayNames) {
    EXPECT_EQ(subpick::language_display_name("", ""), "字幕");
    EXPECT_EQ(subpick::language_display_name("UND", ""), "字幕");
    EXPECT_EQ(subpick::language_display_name("zh-Hans", ""), "简体中文");
    EXPECT_EQ(subpick::language_display_name("zh-HK", ""), "繁体中文");
    EXPECT_EQ(subpick::language_display_name("chi", "caption"), "中文（听障）");
    EXPECT_EQ(subpick::language_display_name("ENG", ""), "英文");
    EXPECT_EQ(subpick::language_display_name("fre", ""), "法语");
    EXPECT_EQ(subpick::language_display_name("xyz", "main"), "XYZ");
    EXPECT_EQ(subpick::language_display_name("", "caption"), "字幕（听障）");
}

// Only the two plain "chi" tracks are numbered, as 1 and 2. The hearing-impaired "chi" gets its
// own suffix, and "eng" and "en" both show the same name without numbers, so numbering follows the
// code and flag rather than the final name.
TEST(SubtitleLabel, NumbersSharedLanguages) {
    const subpick::SubtitleTrackInfo tracks[] = {{"chi", false}, {"chi", false}, {"chi", true}, {"eng", false},
                                                 {"en", false}};
    EXPECT_EQ(subpick::subtitle_label(tracks, 0), "中文 1");
    EXPECT_EQ(subpick::subtitle_label(tracks, 1), "中文 2");
    EXPECT_EQ(subpick::subtitle_label(tracks, 2), "中文（听障）");
    EXPECT_EQ(subpick::subtitle_label(tracks, 3), "英文");
    EXPECT_EQ(subpick::subtitle_label(tracks, 4), "英文");
}

// parse_label removes a trailing space-and-digits counter and the hearing-impaired or
// subtitle-number suffix. A lone trailing space, or digits followed by a letter as in "Track 2a",
// stay in the base. The closed-caption label yields an empty base with its flag set.
TEST(ParseLabel, TakesLabelsApart) {
    auto p = subpick::parse_label("英文（听障） 2");
    EXPECT_EQ(p.base, "英文");
    EXPECT_TRUE(p.hearing_impaired);
    p = subpick::parse_label("en（字幕 3）");
    EXPECT_EQ(p.base, "en");
    EXPECT_FALSE(p.hearing_impaired);
    p = subpick::parse_label("闭路字幕");
    EXPECT_TRUE(p.closed_caption);
    EXPECT_EQ(p.base, "");
    p = subpick::parse_label("中文 ");
    EXPECT_EQ(p.base, "中文 ");
    p = subpick::parse_label("Track 2a");
    EXPECT_EQ(p.base, "Track 2a");
    p = subpick::parse_label("（听障）");
    EXPECT_TRUE(p.hearing_impaired);
    EXPECT_EQ(p.base, "");
}

// Turns a brace list into string_views so the cases below can be written inline.
std::optional<size_t> pick(std::vector<std::string_view> labels, std::string_view preference) {
    return subpick::pick_label(labels, preference);
}

// The cases show that an @auto: tag prefers the plain language name and falls back to a variant,
// while a tag with no match returns nothing, as with fr. A bare "@auto" is compared as text. The
// hearing-impaired and closed-caption flags must agree between preference and label, whereas a
// subtitle-number suffix is dropped. A plain preference picks the first numbered label. An empty
// list or an empty preference gives nothing.
TEST(PickLabel, Preferences) {
    EXPECT_EQ(pick({"英文", "中文"}, "@auto:zh-Hans"), 1u);
    EXPECT_EQ(pick({"简体中文", "中文"}, "@auto:zh-Hant"), 1u);
    EXPECT_EQ(pick({"英文", "繁体中文"}, "@auto:zh-Hans"), 1u);
    EXPECT_EQ(pick({"英文", "中文"}, "@auto:en"), 0u);
    EXPECT_EQ(pick({"法语", "英文"}, "@auto:fr"), std::nullopt);
    EXPECT_EQ(pick({"@auto", "英文"}, "@auto"), 0u);  // a bare @auto is an ordinary label
    EXPECT_EQ(pick({"英文"}, "@auto"), std::nullopt);
    EXPECT_EQ(pick({"中文", "英文（听障）", "英文"}, "英文（字幕 3）"), 2u);
    EXPECT_EQ(pick({"英文", "英文（听障）"}, "英文（听障）"), 1u);
    EXPECT_EQ(pick({"英文", "英文（听障） 2"}, "英文（听障）"), 1u);
    EXPECT_EQ(pick({"中文", "英文"}, "闭路字幕"), std::nullopt);
    EXPECT_EQ(pick({"中文", "闭路字幕"}, "闭路字幕"), 1u);
    EXPECT_EQ(pick({"闭路字幕", "中文 1", "中文 2"}, "中文"), 1u);
    EXPECT_EQ(pick({}, "中文"), std::nullopt);
    EXPECT_EQ(pick({"中文"}, ""), std::nullopt);
    const std::vector<std::string> owned = {"繁体中文", "简体中文"};
    EXPECT_EQ(subpick::pick_owned_label(owned, "@auto:zh-Hans"), 1u);
}

// Scores are 2 for the same name, 1 when a plain name meets a variant (in either order), and 0 for
// two different variants.
TEST(Matching, Symmetric) {
    EXPECT_EQ(subpick::language_match("中文", "中文"), 2);
    EXPECT_EQ(subpick::language_match("中文", "简体中文"), 1);
    EXPECT_EQ(subpick::language_match("繁体中文", "中文"), 1);
    EXPECT_EQ(subpick::language_match("简体中文", "繁体中文"), 0);
}

// The cases show that renditions with the same resulting name get a subtitle suffix holding their
// 1-based position in the whole list, so the second case has 1 and 3. Unrecognised codes stay as
// given or are upper-cased, and a given name is upper-cased. An empty entry falls back to the
// generic name, and the forced flag adds the hearing-impaired suffix.
TEST(RenditionLabels, ThreePasses) {
    std::vector<subpick::RenditionInfo> r = {{"", "en", false}, {"", "en", false}};
    EXPECT_EQ(hls::subtitle_track_labels(r), (std::vector<std::string>{"en（字幕 1）", "en（字幕 2）"}));
    r = {{"", "en", false}, {"", "fr", false}, {"", "en", false}};
    EXPECT_EQ(hls::subtitle_track_labels(r), (std::vector<std::string>{"en（字幕 1）", "法语", "en（字幕 3）"}));
    r = {{"", "english-x", false}, {"", "zh-Hant-TW", false}, {"", "zh-", false}};
    EXPECT_EQ(hls::subtitle_track_labels(r), (std::vector<std::string>{"english-x", "ZH-HANT-TW", "zh-"}));
    r = {{"", "", true}, {"chi", "zh", false}, {"", "eng", false}, {"English", "en", false}};
    EXPECT_EQ(hls::subtitle_track_labels(r),
              (std::vector<std::string>{"字幕（听障）", "中文", "英文", "ENGLISH"}));
    r = {{"", "", false}, {"", "", false}};
    EXPECT_EQ(hls::subtitle_track_labels(r), (std::vector<std::string>{"字幕（字幕 1）", "字幕（字幕 2）"}));
    r = {{"", "eng", false}, {"", "en", false}};  // same name, languages tell them apart
    EXPECT_EQ(hls::subtitle_track_labels(r), (std::vector<std::string>{"eng", "en"}));
}

// Repeated labels get a track suffix with their 1-based position, and an empty label becomes the
// generic track word with its position, as in "音轨 3". Unique labels are left unchanged.
TEST(AudioMenuLabels, NumbersEmptyAndRepeated) {
    std::vector<std::string> labels = {"L", "L", "", "M"};
    subpick::number_audio_labels(labels);
    EXPECT_EQ(labels, (std::vector<std::string>{"L（音轨 1）", "L（音轨 2）", "音轨 3", "M"}));
}

}  // namespace
