// List, hand-entry and option operations against the real core.
#include <gtest/gtest.h>

#include <orbeline/ffi.h>

#include "AppTestSupport.h"
#include "bridge/Core.h"
#include "bridge/Folders.h"
#include "bridge/I18n.h"
#include "bridge/RuleFile.h"

namespace ob::Core {
namespace {

// The header's x-tvg-url becomes the list's guide address. Only the first channel's host matches
// the rule in headers.txt, and the third channel has no group, so two groups result.
constexpr std::string_view kThreeChannels =
    "#EXTM3U x-tvg-url=\"http://guide.test/e.xml\"\n"
    "#EXTINF:-1 group-title=\"News\" tvg-logo=\"http://l/1.png\",One\nhttp://rules.test/1.ts\n"
    "#EXTINF:-1 group-title=\"Sport\",Two\nhttp://b.test/2.ts\n"
    "#EXTINF:-1,Three\nhttp://c.test/3.ts\n";

class CoreLists : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // Written before the first parse: the parse installs the header rules itself.
        test::writeFile(supportFolder() / "headers.txt", "rules.test ua=FromRules\n");
    }
    // Every call rewrites the same file name under the "lists" scratch folder and returns its
    // path.
    std::filesystem::path list(std::string_view text) {
        const auto file = test::scratch("lists") / "list.m3u";
        test::writeFile(file, text);
        return file;
    }
};

TEST_F(CoreLists, ParsedChannelsCarryTheirKeysAndHeaderRules) {
    const auto file = list(kThreeChannels);
    const auto inSlot2 = parsePlaylist(file, 2);
    ASSERT_TRUE(inSlot2.ok()) << localizedDescription(inSlot2.failure());
    ASSERT_EQ(inSlot2->channels.size(), 3u);
    // A channel id is the slot shifted left by 24 plus the channel's index: 2<<24 is 33554432, and
    // the third channel is 33554432+2. In slot 0 the second channel is simply 1.
    EXPECT_EQ(inSlot2->channels[0].id, 33554432);
    EXPECT_EQ(inSlot2->channels[2].id, 33554434);
    EXPECT_EQ(inSlot2->groups, (std::vector<std::string>{"News", "Sport"}));
    EXPECT_EQ(inSlot2->epg, (std::vector<std::string>{"http://guide.test/e.xml"}));
    EXPECT_EQ(inSlot2->channels[0].logo, "http://l/1.png");
    // rule holds the host of the header rule that matched; Two, on b.test, matches none.
    EXPECT_EQ(inSlot2->channels[0].rule, "rules.test");
    EXPECT_EQ(inSlot2->channels[1].rule, "");
    EXPECT_TRUE(RuleFile::headers().loaded());
    EXPECT_EQ(RuleFile::headers().rules(), 1);

    const auto inSlot0 = parsePlaylist(file, 0);
    ASSERT_TRUE(inSlot0.ok());
    EXPECT_EQ(inSlot0->channels[1].id, 1);
}

TEST_F(CoreLists, ParsingAgainTakesTheEarlierListOverOnlyWhenTheCoreAnswersTheSame) {
    const auto file = list(kThreeChannels);
    ListAnswerText answer;
    // The answer records the core's reply text for this parse; the guide slot it touched is
    // removed at once.
    const auto checked = parsePlaylist(file, 5, answer);
    ffi_epg_remove_slot(5);
    ASSERT_TRUE(checked.ok());
    ASSERT_TRUE(answer);
    // A mark that decoding never gives shows which list came back.
    Playlist earlier = checked.value();
    earlier.channels[0].logo = "taken over";
    // Given the same file, the core answers the same, so the earlier list, with its marked logo,
    // is returned. It matches a fresh slot-0 parse even though it was first parsed into slot 5.
    const auto same = parsePlaylistAgain(file, 0, answer, earlier);
    ASSERT_TRUE(same.ok());
    auto expected = parsePlaylist(file, 0).value();
    expected.channels[0].logo = "taken over";
    EXPECT_EQ(same.value(), expected);

    const auto changed = list("#EXTM3U\n#EXTINF:-1,Other\nhttp://o.test/1.ts\n");
    // earlier is reset from checked because the previous call may have taken it over.
    earlier = checked.value();
    // A different file gives a different answer, so the list is decoded anew and earlier is left
    // untouched.
    const auto decoded = parsePlaylistAgain(changed, 0, answer, earlier);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded.value(), parsePlaylist(changed, 0).value());
    EXPECT_EQ(earlier, checked.value());
    const auto missing = parsePlaylistAgain("/nonexistent/list.m3u", 0, answer, earlier);
    EXPECT_TRUE(missing.coreError());
}

TEST_F(CoreLists, CoreFailuresPassThrough) {
    // The core's own messages pass through unchanged, including the path of a file it could not
    // read.
    const auto tooHigh = parsePlaylist(list(kThreeChannels), 64);
    ASSERT_TRUE(tooHigh.coreError());
    EXPECT_EQ(tooHigh.coreError()->message, "播放源太多");
    const auto missing = parsePlaylist("/nonexistent/list.m3u", 1);
    ASSERT_TRUE(missing.coreError());
    EXPECT_TRUE(missing.coreError()->message.starts_with("读取 /nonexistent/list.m3u 失败："));
}

TEST_F(CoreLists, ASlotRefusesMoreChannelsThanItHasKeys) {
    // 16777216 is 2^24, the number of ids below one slot's shift.
    EXPECT_EQ(kChannelsPerSlot, 16777216);
    Raw raw;
    raw.channels = std::vector<RawChannel>(5, RawChannel{"n", "u", {}, {}, {}, {}, {}, {}, {}});
    // With a limit of 4, five channels are refused; with 5 they fit, and the last id is (3<<24)+4.
    const auto refused = detail::playlistFromRaw(Raw(raw), 3, 4);
    ASSERT_TRUE(refused.coreError());
    EXPECT_EQ(refused.coreError()->message, "列表中的频道太多");
    const auto fits = detail::playlistFromRaw(Raw(raw), 3, 5);
    ASSERT_TRUE(fits.ok());
    EXPECT_EQ(fits->channels.back().id, (int64_t{3} << 24) + 4);
}

TEST_F(CoreLists, ManualChannelTakesTheCoresValidatedTexts) {
    // Name and URL come back trimmed, no extra lines are attached, and the M3U text holds the URL.
    const auto entry = manualChannel("  Name  ", "G", " http://m.test/x ");
    ASSERT_TRUE(entry.ok()) << localizedDescription(entry.failure());
    EXPECT_EQ(entry->channel.name, "Name");
    EXPECT_EQ(entry->channel.url, "http://m.test/x");
    EXPECT_FALSE(entry->channel.extra);
    EXPECT_NE(entry->m3u.find("http://m.test/x"), std::string::npos);

    // Each malformed link gets its own core message: empty, containing a space, or not a full
    // address.
    for (const auto& [url, message] : std::vector<std::pair<std::string, std::string>>{
             {"", "请填写链接"}, {"http://a b", "链接里不能有空格或换行"}, {"nourl", "链接须为完整地址，如 http://…"}}) {
        const auto refused = manualChannel("n", "", url);
        ASSERT_TRUE(refused.coreError()) << url;
        EXPECT_EQ(refused.coreError()->message, message);
    }
}

TEST_F(CoreLists, PastedText) {
    // Text with no link is not an error but gives no channels. Name,link lines give channels,
    // while an #EXTINF whose next line is no link is refused.
    EXPECT_EQ(parsePaste("just some words").value(), std::nullopt);
    const auto channels = parsePaste("One,http://p.test/1\nTwo,http://p.test/2\n");
    ASSERT_TRUE(channels.ok());
    ASSERT_TRUE(channels.value());
    ASSERT_EQ(channels.value()->size(), 2u);
    EXPECT_EQ((*channels.value())[1].url, "http://p.test/2");
    EXPECT_FALSE((*channels.value())[0].extra);
    const auto none = parsePaste("#EXTINF:-1,x\nnot a link\n");
    ASSERT_TRUE(none.coreError());
    EXPECT_EQ(none.coreError()->message, "没有识别到频道");
}

TEST_F(CoreLists, ChannelOptionsFromTheCore) {
    // User-Agent and Referer fill their own fields, other "Name: value" lines become headers, and
    // lines that do not parse go to bad. Empty text gives empty options.
    const ChannelOptions options = ChannelOptions::parse("User-Agent: Agent\nReferer: http://r.test/\nOrigin: x\nwhat is this\n");
    EXPECT_EQ(options.userAgent, "Agent");
    EXPECT_EQ(options.referer, "http://r.test/");
    EXPECT_EQ(options.headers, (std::vector<ChannelHeader>{{"Origin", "x"}}));
    EXPECT_EQ(options.bad, (std::vector<std::string>{"what is this"}));
    EXPECT_TRUE(ChannelOptions::parse("").isEmpty());
}

TEST_F(CoreLists, BadLinesMessageCutsTheFirstLineToThirtyCharacters) {
    I18n::install("zh-Hans", "");
    // With no bad lines there is no message.
    EXPECT_FALSE(ChannelOptions::badLinesMessage({}));
    const std::string forty = "一二三四五六七八九十" + std::string(30, 'x');
    // The first line is cut to 30 characters as the user sees them: ten CJK ideographs plus 20 of
    // the 30 'x' make 30, whatever their byte count.
    EXPECT_EQ(ChannelOptions::badLinesMessage({forty, "b"}), "2 行无法识别：一二三四五六七八九十" + std::string(20, 'x'));
    // A flag is one character as the user sees it, though it is two code points.
    const std::string flags = std::string(29, 'a') + "\U0001F1E8\U0001F1F3" + "zz";
    // 29 'a' plus the flag make 30 characters, so only "zz" is cut.
    EXPECT_EQ(ChannelOptions::badLinesMessage({flags}), "1 行无法识别：" + std::string(29, 'a') + "\U0001F1E8\U0001F1F3");
}

}  // namespace
}  // namespace ob::Core
