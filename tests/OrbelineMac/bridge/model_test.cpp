/*
 * Checks the channel model. A channel built from a list answer keeps only well-formed headers and
 * takes its id from the base key plus its index. Applying options replaces headers by name,
 * ignoring case. Equality and hashing cover every field, identity keys round-trip through a
 * length-prefixed text, and a manual channel reads back from its JSON.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "bridge/Model.h"

namespace ob {
namespace {

Core::RawChannel rawChannel() {
    Core::RawChannel raw;
    raw.name = "CCTV-1";
    raw.url = "http://example.com/1.ts";
    return raw;
}

TEST(Model, ChannelFromListAnswer) {
    Core::RawChannel raw = rawChannel();
    raw.headers = std::vector<std::vector<std::string>>{{"A", "1"}, {"B"}, {"C", "3", "x"}};
    raw.drm = Core::RawChannel::RawDrm{std::string("kid:key")};
    raw.ua = "UA";
    // The id is the base key plus the index: (2<<24)+2 is 33554434. Only headers with exactly a
    // name and a value are kept, so {"B"} and the three-part entry are dropped.
    const Channel channel(raw, 2, int64_t{2} << 24);
    EXPECT_EQ(channel.id, 33554434);
    EXPECT_EQ(channel.headers, (std::vector<Channel::Header>{{"A", "1"}}));
    EXPECT_EQ(channel.userAgent, "UA");
    EXPECT_EQ(channel.group, "");
    EXPECT_EQ(channel.drmKeys, "kid:key");
    EXPECT_FALSE(channel.opts);
}

TEST(Model, ApplyingOptionsReplacesHeadersByNameWithoutCase) {
    Channel channel(rawChannel(), 0, 0);
    channel.headers = {{"User-Agent", "Y"}, {"Accept", "Z"}};
    channel.userAgent = "own";
    ChannelOptions options;
    options.headers = {{"user-agent", "X"}};
    // A header named like an option's, ignoring case, is removed and the option's header is
    // appended. The own user agent stays, and the options are recorded in opts.
    const Channel merged = channel.applying(options);
    EXPECT_EQ(merged.headers, (std::vector<Channel::Header>{{"Accept", "Z"}, {"user-agent", "X"}}));
    EXPECT_EQ(merged.userAgent, "own");
    EXPECT_EQ(merged.opts, options);

    const Channel emptyMerge = channel.applying(ChannelOptions{});
    EXPECT_EQ(emptyMerge.headers, channel.headers);
    // Even empty options leave opts present, so the merged channel no longer equals the original.
    EXPECT_NE(emptyMerge, channel);  // opts is now present

    ChannelOptions referer;
    referer.referer = "http://r/";
    EXPECT_EQ(channel.applying(referer).referer, "http://r/");
    EXPECT_FALSE(referer.isEmpty());
    // Bad lines alone do not make options non-empty.
    EXPECT_TRUE((ChannelOptions{"", "", {}, {"bad line"}}).isEmpty());
}

TEST(Model, EqualityAndHashCoverEveryField) {
    const Channel a(rawChannel(), 0, 0);
    Channel b = a;
    b.drmKeys = "k";
    Channel c = a;
    c.opts = ChannelOptions{};
    EXPECT_NE(a, b);
    EXPECT_NE(a, c);
    const std::unordered_set<Channel> set{a, b, c, a};
    // a appears twice, and b and c each differ from it in one field only, so the set keeps three.
    EXPECT_EQ(set.size(), 3u);
    EXPECT_EQ(std::hash<Channel>{}(a), std::hash<Channel>{}(Channel(rawChannel(), 0, 0)));
}

TEST(Model, IdentityKeyRoundTrips) {
    // The key is the name's byte length, a colon, the name, then the URL; "中文" is six UTF-8 bytes.
    EXPECT_EQ(Channel::key("", ""), "0:");
    EXPECT_EQ(Channel::parseKey("0:"), (std::pair<std::string, std::string>{"", ""}));
    const std::string key = Channel::key("中文", "http://a/b");
    EXPECT_EQ(key, "6:中文http://a/b");
    EXPECT_EQ(Channel::parseKey(key), (std::pair<std::string, std::string>{"中文", "http://a/b"}));
    // The count alone splits name from URL, so colons and digits inside the name are fine, and a
    // leading '+' on the count is accepted.
    EXPECT_EQ(Channel::parseKey("3:a:b"), (std::pair<std::string, std::string>{"a:b", ""}));
    EXPECT_EQ(Channel::parseKey("+2:abc"), (std::pair<std::string, std::string>{"ab", "c"}));
    EXPECT_EQ(Channel::parseKey("5:12:34x"), (std::pair<std::string, std::string>{"12:34", "x"}));
    // Refused: no count, a non-digit or negative count, a count past the end, one that splits a
    // UTF-8 character, and one too large to hold.
    for (const char* bad : {"abc", ":abc", "x1:abc", "-1:abc", "9:abc", "1:中", "99999999999999999999999:a"}) {
        EXPECT_FALSE(Channel::parseKey(bad)) << bad;
    }
}

TEST(Model, EmptyNowNextListAndProgrammeIdentity) {
    EXPECT_TRUE(NowNext::emptyList(0).empty());
    EXPECT_EQ(NowNext::emptyList(3).size(), 3u);
    const Programme programme{fromUnixSeconds(1700000000), fromUnixSeconds(1700003600), "t",
                              Programme::Catchup::none, false};
    // A programme's id is its start in Unix seconds as a double; negative seconds round-trip too.
    EXPECT_EQ(programme.id(), 1700000000.0);
    EXPECT_EQ(unixSeconds(programme.stop), 1700003600);
    EXPECT_EQ(unixSeconds(fromUnixSeconds(-1)), -1);
}

TEST(Model, ManualChannelJson) {
    const ManualChannel withExtra{"n", "g", "u", std::string("#EXTVLCOPT:x")};
    ManualChannel read;
    ASSERT_TRUE(readAs(toJson(withExtra), read));
    EXPECT_EQ(read, withExtra);
    // extra is left out of the JSON when absent, a null extra reads as absent, and a missing group
    // makes reading fail.
    EXPECT_FALSE(toJson(ManualChannel{"n", "g", "u", std::nullopt}).contains("extra"));
    ASSERT_TRUE(readAs(strict::Json::parse(R"({"name":"n","group":"g","url":"u","extra":null})"), read));
    EXPECT_FALSE(read.extra);
    EXPECT_FALSE(readAs(strict::Json::parse(R"({"name":"n","url":"u"})"), read));
}

}  // namespace
}  // namespace ob
