// A scope's shared channels: the all scope of a list and its line index (the first channel of
// each key, in list order, pointing into the list), listed scopes, their key lookups and search
// texts, and the rows handed on from them.
#include <gtest/gtest.h>

#include "library/Library.h"
#include "library/ScopeChannels.h"

#include <tuple>

namespace ob {
namespace {

std::vector<Channel> channelsOf(const std::vector<std::tuple<const char*, const char*, const char*>>& rows,
                                int64_t firstId) {
    std::vector<Channel> channels;
    for (const auto& [group, name, url] : rows) {
        Channel channel;
        channel.id = firstId + int64_t(channels.size());
        channel.group = group;
        channel.name = name;
        channel.url = url;
        channels.push_back(channel);
    }
    return channels;
}

// Repeated keys out of order, a name that is a prefix of another, a group only the length prefix
// tells apart, a non-ASCII name.
const std::vector<std::tuple<const char*, const char*, const char*>> kRows = {
    {"g", "B", "http://b/2"}, {"g", "A", "http://a/1"}, {"", "gA", "http://x/1"}, {"g", "B", "http://b/1"},
    {"g", "A", "http://a/1"}, {"g", "AB", "http://ab/1"}, {"g", "B", "http://b/2"}, {"体育", "中央 Sport", "http://c/1"},
};

TEST(ScopeChannels, TheAllScopeIsEachKeysFirstChannelInListOrderWithoutCopies) {
    // Ids running on from any first id, ids out of order (a list whose channels were rearranged),
    // and an index that does not belong to the list: each gives the same scope.
    struct Case {
        const char* name;
        bool shuffledIds;
        bool foreignIndex;
    };
    for (const Case& c : {Case{"running ids", false, false}, Case{"ids out of order", true, false},
                          Case{"an index of another list", false, true}}) {
        SCOPED_TRACE(c.name);
        auto list = std::make_shared<Playlist>();
        list->channels = channelsOf(kRows, 7);
        if (c.shuffledIds) std::swap(list->channels[0].id, list->channels[5].id);
        auto lines = std::make_shared<const LinesMap>(c.foreignIndex ? Library::lineIndex(channelsOf(kRows, 900))
                                                                     : Library::lineIndex(list->channels));
        const std::shared_ptr<const Playlist> shared = list;
        const auto scope = ScopeChannels::allOf(shared, lines);
        const std::vector<size_t> firsts = {0, 1, 2, 5, 7};
        ASSERT_EQ(scope->size(), firsts.size());
        for (size_t i = 0; i < firsts.size(); ++i) {
            const Channel& expected = shared->channels[firsts[i]];
            EXPECT_EQ(&(*scope)[i], &expected) << i;
            EXPECT_EQ(scope->key(i), Channel::key(expected.group, expected.name));
            EXPECT_EQ(scope->find(scope->key(i)), i);
            EXPECT_EQ(scope->first(i), i);
        }
        EXPECT_FALSE(scope->find(Channel::key("g", "C")));
        EXPECT_TRUE(scope->ownSlot());
        EXPECT_TRUE(scope->nameContains(3, SearchText("ab")));
        EXPECT_FALSE(scope->nameContains(0, SearchText("ab")));
        EXPECT_TRUE(scope->nameContains(4, SearchText("SPORT")));
        EXPECT_TRUE(scope->nameContains(4, SearchText(QString::fromUtf8("中央"))));
    }
    // The scope keeps the list alive after its publisher let go of it.
    auto list = std::make_shared<Playlist>();
    list->channels = channelsOf(kRows, 0);
    auto lines = std::make_shared<const LinesMap>(Library::lineIndex(list->channels));
    auto scope = ScopeChannels::allOf(std::move(list), std::move(lines));
    EXPECT_EQ(scope->size(), 5u);
    EXPECT_EQ((*scope)[4].name, "中央 Sport");
    // Channels of another slot are marked, so the grid keys them with their source.
    auto other = std::make_shared<Playlist>();
    other->channels = channelsOf(kRows, int64_t(3) << 24);
    EXPECT_FALSE(ScopeChannels::allOf(other, std::make_shared<const LinesMap>(Library::lineIndex(other->channels)))->ownSlot());
    EXPECT_EQ(ScopeChannels::allOf(std::make_shared<const Playlist>(), std::make_shared<const LinesMap>())->size(), 0u);
}

TEST(ScopeChannels, AListedScopeTellsItsItemsApartByTheirFirstChannel) {
    std::vector<Channel> channels = channelsOf(kRows, 0);
    std::vector<std::string> keys;
    for (const Channel& channel : channels) keys.push_back("k" + channel.name);
    const auto scope = ScopeChannels::listed(channels, keys);
    ASSERT_EQ(scope->size(), channels.size());
    const size_t firsts[] = {0, 1, 2, 0, 1, 5, 0, 7};
    for (size_t i = 0; i < channels.size(); ++i) {
        EXPECT_EQ((*scope)[i], channels[i]);
        EXPECT_EQ(scope->key(i), keys[i]);
        EXPECT_EQ(scope->first(i), firsts[i]) << i;
    }
    EXPECT_EQ(scope->find("kB"), 0u);
    EXPECT_EQ(scope->find("kAB"), 5u);
    EXPECT_FALSE(scope->find("kC"));
}

TEST(ScopeChannels, RowsAreEqualByTheirChannelsWhereverTheyLive) {
    const std::vector<Channel> channels = channelsOf(kRows, 0);
    auto list = std::make_shared<Playlist>();
    list->channels = channels;
    const auto scope = ScopeChannels::allOf(list, std::make_shared<const LinesMap>(Library::lineIndex(channels)));
    const ChannelList all(scope);
    const ChannelList some(scope, std::make_shared<const std::vector<size_t>>(std::vector<size_t>{1, 4}));
    ASSERT_EQ(all.size(), 5u);
    ASSERT_EQ(some.size(), 2u);
    EXPECT_EQ(&some.front(), &(*scope)[1]);
    EXPECT_EQ(some[1].name, "中央 Sport");
    EXPECT_EQ(some.copy(), (std::vector<Channel>{channels[1], channels[7]}));
    // A list of its own with the same channels equals the shared rows; another does not.
    EXPECT_EQ(some, ChannelList(std::vector<Channel>{channels[1], channels[7]}));
    EXPECT_EQ(some, (std::vector<Channel>{channels[1], channels[7]}));
    EXPECT_FALSE(some == ChannelList(std::vector<Channel>{channels[7], channels[1]}));
    EXPECT_FALSE(some == all);
    EXPECT_EQ(all, ChannelList(scope));
    EXPECT_TRUE(ChannelList().empty());
    EXPECT_EQ(ChannelList(), std::vector<Channel>{});
    size_t walked = 0;
    for (const Channel& channel : all) EXPECT_EQ(&channel, &(*scope)[walked++]);
    EXPECT_EQ(walked, all.size());
}

}  // namespace
}  // namespace ob
