// Per-channel choices, lines and favourites of the loaded source and of list slots; scopes,
// counts, titles and sidebar sections; the choice-key migration and channel options.
#include "library_fixture.h"

#include <tuple>

using namespace ob;
using namespace ob::testing;

namespace {

// Fixture for per-channel state. `a` and `b` are stored sources: `a` is loaded as the active list
// and `b` is shown beside it in a slot, so every test can compare a loaded-source card with a slot
// card of the same channel.
class Choices : public LibraryTest {
protected:
    // Loaded source a and shown source b in slot 1.
    void loadTwo(const std::string& textA, const std::string& textB) {
        a = storeSource("a", textA);
        b = storeSource("b", textB);
        make();
        loadActive();
        // `b` goes into a slot while `a` stays the loaded source. The ASSERT only returns from
        // this helper, so a missing slot shows up again later as an `at()` throw in `slotAt`.
        library->loadSources({b.id});
        settle();
        ASSERT_TRUE(library->sources().count(b.id));
    }
    // `at` and `slotAt` pick cards by list position with bounds-checked `at()`. `at` reads the
    // loaded list and `slotAt` reads slot `b`'s list.
    Channel at(size_t index) const { return library->playlist().channels.at(index); }
    Channel slotAt(size_t index) const { return library->sources().at(b.id)->playlist.channels.at(index); }
    Profile a, b;
};

// Channel A appears three times in group g, which makes one channel with three lines. A in group h
// is a separate channel. B has the empty group.
const std::string kLines = m3u({{"A", "g", "http://a.test/1"},
                                {"A", "g", "http://a.test/2"},
                                {"A", "g", "http://a.test/3"},
                                {"A", "h", "http://a.test/4"},
                                {"B", "", "http://b.test/1"}});

TEST_F(Choices, LinesShareChoicesAndGroupsSeparateThem) {
    loadTwo(kLines, kLines);
    Library& lib = *library;
    // Entries 0 to 2 share the key (g, A) and count as three lines; entry 3 in group h is not
    // among them.
    EXPECT_EQ(lib.lines(at(0)).size(), 3u);
    lib.chooseLine(at(2));
    EXPECT_EQ(lib.playable(at(0)).url, "http://a.test/3");
    EXPECT_EQ(lib.playable(at(3)).url, "http://a.test/4");
    EXPECT_EQ(defaults->dict("lines.v2." + a.id)->size(), 1u);
    // Favourites are keyed by group and name. Marking entry 1 therefore marks entry 0 too, but not
    // A in group h, and not the same channel in slot `b`.
    lib.toggleFavorite(at(1));
    EXPECT_TRUE(lib.isFavorite(at(0)));
    EXPECT_FALSE(lib.isFavorite(at(3)));
    EXPECT_FALSE(lib.isFavorite(slotAt(0)));  // the same channel in another source
    lib.setAudio(2, at(0));
    EXPECT_EQ(lib.audioChoice(at(2)), 2);
    told.clear();
    // An audio choice of -1 leaves no entry for B's key in the stored audio dictionary.
    lib.setAudio(-1, at(4));
    EXPECT_FALSE(defaults->contains("audio.v2." + a.id) && defaults->dict("audio.v2." + a.id)->count(Channel::key("", "B")));
    lib.setVideoChoice("v1", at(0));
    EXPECT_EQ(lib.videoChoice(at(1)), "v1");
    EXPECT_EQ(lib.videoChoice(slotAt(0)), "");
    // With no engine set, the kernel choice falls back to `nativemedia`.
    EXPECT_EQ(lib.kernelChoice(at(0)), "nativemedia");  // the engine setting's default
    // Favourites list each channel once, in list order.
    lib.toggleFavorite(at(4));
    // The favourites are now A/g and B, so there are two. The first is reported with its first
    // address in list order, not with the chosen line `a.test/3`.
    auto favorites = lib.favoriteChannels();
    ASSERT_EQ(favorites.size(), 2u);
    EXPECT_EQ(lib.favoriteCount(), 2);
    EXPECT_EQ(favorites[0].url, "http://a.test/1");
}

TEST_F(Choices, SlotChoicesLiveInTheSlotAndStaleCardsAreReadOnly) {
    loadTwo(kLines, kLines);
    Library& lib = *library;
    const Channel card = slotAt(0);
    // A slot card's key is `\x02`, the slot's source id, `\x02`, then the ordinary channel key.
    // This keeps it apart from the loaded source's key for the same channel.
    EXPECT_EQ(lib.key(card), std::string("\x02") + b.id + "\x02" + Channel::key("g", "A"));
    EXPECT_EQ(lib.sourceID(card), b.id);
    EXPECT_EQ(lib.favoriteCount(), int64_t(lib.favoriteChannels().size()));
    lib.toggleFavorite(card);
    EXPECT_TRUE(lib.isFavorite(card));
    EXPECT_FALSE(lib.isFavorite(at(0)));
    EXPECT_EQ(lib.favoriteCount(), int64_t(lib.favoriteChannels().size()));
    EXPECT_EQ(lib.sourceFavoritesVersion(), 2);
    // Saving a slot card as last watched records its source id in `lastSource`. Saving a
    // loaded-source card writes an empty string there.
    lib.saveLast(card);
    EXPECT_EQ(defaults->string("lastSource"), b.id);
    EXPECT_EQ(lib.lastWatchedChannel()->id, card.id);
    lib.saveLast(at(0));
    EXPECT_EQ(defaults->string("lastSource"), "");
    // The slot is released: its card now must not change the loaded source's choices.
    lib.releaseSources();
    settle();
    // Once the slot is released, the card no longer maps to any source.
    EXPECT_FALSE(lib.sourceID(card));
    // Every write through the stale card is dropped: favourites, lines and audio stay empty, and
    // the video choice still reads empty.
    lib.toggleFavorite(card);
    lib.chooseLine(card);
    lib.setAudio(1, card);
    lib.setVideoChoice("v", card);
    EXPECT_TRUE(lib.favorites().empty());
    EXPECT_TRUE(lib.chosenLines().empty());
    EXPECT_TRUE(lib.chosenAudio().empty());
    EXPECT_EQ(lib.videoChoice(card), "");
}

TEST_F(Choices, EngineChoiceFallsBackToTheObservedEngineSetting) {
    a = storeSource("a", kLines);
    // A per-channel kernel choice for (g, A) only. Entry 1 is A in g and reads `system`; entry 4
    // is B, which has no entry and falls back to the `engine` setting.
    defaults->set("kernel.v2." + a.id, plat::Dict{{Channel::key("g", "A"), plat::Value("system")}});
    defaults->set("engine", "custom");
    make();
    loadActive();
    Library& lib = *library;
    EXPECT_EQ(lib.kernelChoice(at(1)), "system");  // the channel's own choice
    EXPECT_EQ(lib.kernelChoice(at(4)), "custom");
    // A view that read the engine choice is told when the setting changes.
    int changes = 0;
    // The first closure's reads register observation and the second closure counts notifications.
    withObservationTracking([&] { (void)lib.kernelChoice(at(4)); }, [&] { ++changes; });
    // Setting the engine to the value it already has notifies nothing. Changing it notifies once,
    // and the fallback then reads the new value.
    prefs->setEngine("custom");
    EXPECT_EQ(changes, 0);
    prefs->setEngine("system");
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(lib.kernelChoice(at(4)), "system");
}

TEST_F(Choices, ReadsRegisterAndWritesTellOnlyTheirObservers) {
    loadTwo(kLines, kLines);
    Library& lib = *library;
    int favoriteChanges = 0, lineChanges = 0, slotChanges = 0;
    // Three separate observations: a loaded-source favourite, the chosen lines, and a slot
    // favourite. The writes below must reach only the matching one.
    withObservationTracking([&] { (void)lib.isFavorite(at(0)); }, [&] { ++favoriteChanges; });
    withObservationTracking([&] { (void)lib.chosenLines(); }, [&] { ++lineChanges; });
    withObservationTracking([&] { (void)lib.isFavorite(slotAt(0)); }, [&] { ++slotChanges; });
    lib.toggleFavorite(slotAt(0));
    EXPECT_EQ(slotChanges, 1);  // through the slot favourites counter
    EXPECT_EQ(favoriteChanges, 0);
    lib.toggleFavorite(at(0));
    EXPECT_EQ(favoriteChanges, 1);
    lib.toggleFavorite(at(0));
    // The second toggle does not count, because the observation set up above has already fired.
    EXPECT_EQ(favoriteChanges, 1);  // observation is one-shot
    EXPECT_EQ(lineChanges, 0);
    lib.chooseLine(at(0));  // the first line of A, a new entry
    EXPECT_EQ(lineChanges, 1);
}

TEST_F(Choices, FindChannelNeedsOneCandidate) {
    loadTwo(kLines, m3u({{"Z", "g", "http://z.test/1"}}));
    Library& lib = *library;
    // With no group given, A matches both group g and group h, so nothing is returned.
    EXPECT_FALSE(lib.findChannel("A", std::nullopt, std::nullopt));  // in groups g and h
    EXPECT_EQ(lib.findChannel("A", std::string("h"), std::nullopt)->url, "http://a.test/4");
    EXPECT_EQ(lib.findChannel("Z", std::nullopt, std::nullopt)->url, "http://z.test/1");
    // Restricting Z to source `b` finds it in the slot. Its id, `1 << 24`, belongs to the first
    // channel of slot 1 and differs from ids of the loaded list.
    EXPECT_EQ(lib.findChannel("Z", std::string("g"), b.id)->id, int64_t(1) << 24);
    // Z exists only in `b`, so limiting the search to `a` finds nothing.
    EXPECT_FALSE(lib.findChannel("Z", std::nullopt, a.id));
}

TEST_F(Choices, ScopesCountsAndTitles) {
    loadTwo(m3u({{"A", "A", "u1"}, {"A", "A", "u2"}, {"C", "B", "u3"}, {"D", "", "u4"}}),
            m3u({{"E", "", "u5"}, {"F", "", "u6"}}));
    Library& lib = *library;
    const std::string bScope = std::string("\x02") + b.id;
    EXPECT_EQ(lib.groups(), (std::vector<std::string>{"A", "B", ""}));
    // The loaded list has four entries, but u1 and u2 are two lines of one channel (A, A), so it
    // counts 3. The all-sources scope, the 8-byte string starting with NUL, counts 3 + 2 = 5.
    EXPECT_EQ(*lib.scopeCount(std::nullopt), 3);
    EXPECT_EQ(*lib.scopeCount(std::string("A")), 1);
    EXPECT_EQ(*lib.scopeCount(std::string("\0sources", 8)), 5);
    EXPECT_EQ(*lib.scopeCount(bScope), 2);
    // Only slot sources have a `\x02` scope; the loaded source `a` gets none.
    EXPECT_FALSE(lib.scopeCount(std::string("\x02") + a.id));  // the loaded source has no slot
    EXPECT_EQ(lib.scopeTitle(std::nullopt), "a");
    EXPECT_EQ(lib.scopeTitle(std::string("\x02") + "missing"), "");
    // A source scope ending in `\x02` with an empty group is that source's ungrouped section. It
    // is titled with the ungrouped label and normalizes back to the bare source scope.
    EXPECT_EQ(lib.scopeTitle(bScope + "\x02"), "未分组");
    EXPECT_EQ(lib.scopeTitle(std::string("\0sources", 8)), "全部播放源");
    EXPECT_EQ(lib.visibleGroups(b.id), (std::vector<std::string>{""}));
    EXPECT_EQ(lib.normalizedScope(bScope + "\x02"), bScope);
    EXPECT_FALSE(lib.normalizedScope(std::string("")));
    EXPECT_TRUE(lib.isSourceScope(std::nullopt));
    EXPECT_FALSE(lib.isSourceScope(std::string("A")));
    EXPECT_EQ(lib.sourceIDOfScope(bScope + "\x02" "g"), b.id);
    EXPECT_FALSE(lib.sourceIDOfScope(std::string("\0sources", 8)));
    // In favourites scope the sections run: all sources, the loaded source, its groups A, B and
    // the empty group, then slot `b`. `b`'s groups do not appear, and `b` reads as not expanded
    // just below.
    auto sections = lib.sourceSections(Scope{Scope::Kind::favorites, ""}, false, true);
    std::vector<std::optional<std::string>> expected{std::string("\0sources", 8), std::nullopt, "A", "B", "", bScope};
    EXPECT_EQ(sections, expected);
    EXPECT_TRUE(lib.isSourceExpanded(a.id));
    EXPECT_FALSE(lib.isSourceExpanded(b.id));
    told.clear();
    // Setting `b` to not expanded, as it already is, writes nothing. Setting it to expanded stores
    // `b`'s id in `sourceExpanded`.
    lib.setSourceExpanded(b.id, false);
    EXPECT_TRUE(told.empty());
    lib.setSourceExpanded(b.id, true);
    EXPECT_TRUE(defaults->dict("sourceExpanded")->count(b.id));
    EXPECT_EQ(lib.channelsInSourceScope(bScope).size(), 2u);
    EXPECT_EQ(lib.allSourceChannels().size(), 5u);
}

TEST_F(Choices, HiddenGroupsLeaveTheUnfilteredScopesAlone) {
    a = storeSource("a", m3u({{"A", "A", "u1"}, {"C", "B", "u3"}, {"D", "", "u4"}}));
    // `hidden.<id>` hides group B. It leaves `groups`, `visibleChannels` and the loaded scope
    // count at 2, yet the source scope for B still lists B's one channel.
    defaults->set("hidden." + a.id, plat::Array{plat::Value("B")});
    make();
    loadActive();
    EXPECT_EQ(library->groups(), (std::vector<std::string>{"A", ""}));
    EXPECT_EQ(library->visibleChannels().size(), 2u);
    EXPECT_EQ(library->channelsInSourceScope(std::string("B")).size(), 1u);
    EXPECT_EQ(*library->scopeCount(std::nullopt), 2);
    EXPECT_FALSE(library->isManualActive());
}

TEST_F(Choices, OldChoiceKeysMigrate) {
    a = storeSource("a", m3u({{"CCTV1", "央视", "u1"}, {"A", "g", "u1"}, {"A", "g", "u2"}, {"Two", "x", "t1"}, {"Two", "y", "t2"}}));
    // Old audio choices keyed by bare name. CCTV1 is unique and moves to the key of group 央视 (6
    // UTF-8 bytes, hence `6:`). Two sits in both x and y and is dropped.
    defaults->set("audio." + a.id, plat::Dict{{"CCTV1", plat::Value(int64_t(2))}, {"Two", plat::Value(int64_t(1))}});
    // Old line choices: A's `u2` is one of its lines and moves to `1:gA`. CCTV1's address matches
    // no line and is dropped.
    defaults->set("lines." + a.id, plat::Dict{{"A", plat::Value("u2")}, {"CCTV1", plat::Value("nowhere")}});
    // Pending favourites by name merge into the existing v2 set as `1:gA` beside `1:gB`. The
    // pending key itself is removed.
    defaults->set("favoritesPending." + a.id, plat::Array{plat::Value("A")});
    defaults->set("favorites.v2." + a.id, plat::Array{plat::Value("1:gB")});
    make();
    loadActive();
    auto audio = *defaults->dict("audio.v2." + a.id);
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(audio.begin()->first, "6:央视CCTV1");
    auto lines = *defaults->dict("lines.v2." + a.id);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines.begin()->first, "1:gA");
    EXPECT_TRUE(defaults->contains("kernel.v2." + a.id));
    EXPECT_FALSE(defaults->contains("favoritesPending." + a.id));
    EXPECT_EQ(library->favorites(), (StringSet{"1:gA", "1:gB"}));
    // The old `audio.<id>` key is still present after migration.
    EXPECT_TRUE(defaults->contains("audio." + a.id));
}

TEST(ChannelOptions, SourceOptionsReachTheChannels) {
    Profile p;
    p.userAgent = "SourceUA";
    p.headers = "referer: http://r.test/\nX-Src: 1";
    Playlist list;
    Channel own;
    own.name = "own";
    own.userAgent = "ChannelUA";
    own.headers = {{"Referer", "http://mine.test/"}};
    Channel bare;
    bare.name = "bare";
    list.channels = {own, bare};
    // The channel's own user agent wins, and the source's fills the bare channel. The source's
    // `name: value` header lines add X-Src next to the channel's own Referer, while `referer`
    // takes the source's value.
    auto out = Library::applyProfileOptions(list, &p, {});
    EXPECT_EQ(out.channels[0].userAgent, "ChannelUA");
    EXPECT_EQ(out.channels[1].userAgent, "SourceUA");
    EXPECT_EQ(out.channels[0].headers.size(), 2u);  // own Referer kept, X-Src added
    EXPECT_EQ(out.channels[0].referer, "http://r.test/");
    Profile none;
    // A profile with no options returns the list unchanged, and text without any `name: value`
    // line parses to no options.
    EXPECT_EQ(Library::applyProfileOptions(list, &none, {}), list);
    EXPECT_TRUE(Library::parseOptionTexts({{"k", "nonsense only"}}).empty());

    // Options are keyed by channel key. `applyAndIndex` must give the same list as
    // `applyProfileOptions` plus the `lineIndex` of that list.
    const OptionsMap options = Library::parseOptionTexts({{Channel::key("", "bare"), "User-Agent: Opt"}});
    const auto [applied, lines] = Library::applyAndIndex(list, &p, options);
    EXPECT_EQ(applied, Library::applyProfileOptions(list, &p, options));
    EXPECT_EQ(applied.channels[1].userAgent, "Opt");
    EXPECT_EQ(lines, Library::lineIndex(applied.channels));
}

TEST(LineIndex, EachKeyListsItsAddressesOnceInListOrder) {
    // Repeated keys out of order, one address twice, a name that is a prefix of another, a group
    // that only the length prefix tells apart.
    const std::tuple<const char*, const char*, const char*> rows[] = {
        {"g", "B", "http://b/2"}, {"g", "A", "http://a/1"}, {"", "gA", "http://x/1"}, {"g", "B", "http://b/1"},
        {"g", "A", "http://a/1"}, {"g", "AB", "http://ab/1"}, {"g", "B", "http://b/2"}, {"g", "A", "http://a/3"},
    };
    std::vector<Channel> channels;
    for (const auto& [group, name, url] : rows) {
        Channel channel;
        // Ids start at 100, so each id in the expected map points back to a row by its position.
        channel.id = 100 + static_cast<int64_t>(channels.size());
        channel.group = group;
        channel.name = name;
        channel.url = url;
        channels.push_back(channel);
    }
    // (g, B) keeps 100 and 103; 106 repeats b/2 and is dropped. (g, A) keeps 101 and 107; 104
    // repeats a/1. ("", gA) and (g, A) differ only by their length prefix, and (g, AB) is its own
    // key.
    const LinesMap expected = {
        {Channel::key("g", "B"), {100, 103}},
        {Channel::key("g", "A"), {101, 107}},
        {Channel::key("", "gA"), {102}},
        {Channel::key("g", "AB"), {105}},
    };
    EXPECT_EQ(Library::lineIndex(channels), expected);
    EXPECT_TRUE(Library::lineIndex({}).empty());
}

}  // namespace
