// Manual sources: typed and pasted channels, edits, removals and the list file written for them.
#include "library_fixture.h"

#include <set>

using namespace ob;
using namespace ob::testing;

namespace {

class Manual : public LibraryTest {
protected:
    // Builds the library, loads the active source, then makes a blank profile and waits for its
    // callback before settling. Only after that does loadedID point at the new profile, so `id` is
    // read last.
    void blank() {
        make();
        loadActive();
        bool done = false;
        library->newBlankProfile("手动", [&] { done = true; });
        ASSERT_TRUE(until([&] { return done; }));
        settle();
        id = *library->loadedID();
    }
    // Wraps the asynchronous addChannels: it waits for the callback to store an outcome, then
    // settles so the playlist, profile count and list file show the add before the caller checks
    // them.
    Outcome<ManualChannel> add(const std::string& name, const std::string& group, const std::string& text) {
        std::optional<Outcome<ManualChannel>> out;
        library->addChannels(name, group, text, [&](Outcome<ManualChannel> o) { out = std::move(o); });
        EXPECT_TRUE(until([&] { return out.has_value(); }));
        settle();
        return *out;
    }
    // The blank profile made by blank(); its list file, profile and manual records are reached
    // through it.
    std::string id;
};

TEST_F(Manual, TypedChannelsBecomeLinesAndTheListFile) {
    blank();
    Library& lib = *library;
    EXPECT_TRUE(lib.isManualActive());
    EXPECT_TRUE(std::filesystem::exists(lib.listFile(id)));
    // The same name, group and URL a second time is refused with the duplicate message. The same
    // name with another URL is accepted as a second line.
    auto first = add("CCTV1", "央视", "http://a.test/1");
    ASSERT_FALSE(first.error) << first.error->message;
    EXPECT_EQ(add("CCTV1", "央视", "http://a.test/1").error->message, "这个频道已经添加过了");
    ASSERT_FALSE(add("CCTV1", "央视", "http://a.test/2").error);
    // Two lines of one channel give two playlist entries, while lines() gathers both under the
    // first entry and the profile counts a single channel.
    ASSERT_EQ(lib.playlist().channels.size(), 2u);
    EXPECT_EQ(lib.lines(lib.playlist().channels[0]).size(), 2u);
    EXPECT_EQ(lib.profile(id)->channels, 1);
    EXPECT_EQ(lib.manualChannel(lib.playlist().channels[1])->url, "http://a.test/2");
    // With a URL that matches no record, manualChannel still answers with a record of that name,
    // here the first one added.
    Channel other = lib.playlist().channels[1];
    other.url = "http://elsewhere.test/";
    EXPECT_EQ(lib.manualChannel(other)->url, "http://a.test/1");
    // Channel ids carry a slot in their bits from 24 up; slot 3 is not the loaded list's slot 0,
    // so no record is found.
    other.id = int64_t(3) << 24;
    EXPECT_FALSE(lib.manualChannel(other));
}

TEST_F(Manual, EditsMadeBeforeTheOneBeforeIsWrittenKeepEachOther) {
    blank();
    // Three edits handed over at once: each builds on the one before, not on what is stored yet.
    int answered = 0;
    // The first two adds must succeed. The third repeats the first and must be refused even though
    // the first may not be stored yet.
    auto count = [&](Outcome<ManualChannel> o) {
        EXPECT_FALSE(o.error) << o.error->message;
        ++answered;
    };
    library->addChannels("First", "G", "http://a.test/first", count);
    library->addChannels("Second", "G", "http://a.test/second", count);
    library->addChannels("First", "G", "http://a.test/first", [&](Outcome<ManualChannel> o) {
        ASSERT_TRUE(o.error);
        EXPECT_EQ(o.error->message, "这个频道已经添加过了");
        ++answered;
    });
    ASSERT_TRUE(until([&] { return answered == 3; }));
    settle();
    std::set<std::string> names;
    for (const auto& c : library->playlist().channels) names.insert(c.name);
    EXPECT_EQ(names, (std::set<std::string>{"First", "Second"}));
    // Only two records are stored; the refused duplicate writes nothing.
    EXPECT_EQ(library->manualChannels(id).size(), 2u);
}

TEST_F(Manual, PasteTakesWhatFitsAndNamesTheFirst) {
    blank();
    std::string text;
    for (int i = 0; i < 3; ++i) text += "P" + std::to_string(i) + ",http://p.test/" + std::to_string(i) + "\n";
    // An empty name makes the paste name itself from its first line and its line count. For P0..P2
    // that gives a name built from "P0" and 3, and the given group is kept.
    auto pasted = add("", "分组", text);
    ASSERT_FALSE(pasted.error) << pasted.error->message;
    EXPECT_EQ(pasted.value->name, "P0 等 3 个");
    EXPECT_EQ(pasted.value->group, "分组");
    EXPECT_EQ(add("", "分组", text).error->message, "这个频道已经添加过了");
}

TEST_F(Manual, FiveHundredAtMost) {
    blank();
    std::vector<ManualChannel> records;
    // Saved directly, without addChannels, so 495 of the 500 allowed are already used.
    for (int i = 0; i < 495; ++i) records.push_back({"C" + std::to_string(i), "", "http://c.test/" + std::to_string(i), {}});
    library->saveManual(id, records);
    std::string text;
    for (int i = 0; i < 10; ++i) text += "N" + std::to_string(i) + ",http://n.test/" + std::to_string(i) + "\n";
    // Ten pasted lines meet five free places: the paste still succeeds, takes five, and the total
    // reaches exactly 500.
    ASSERT_FALSE(add("", "", text).error);
    EXPECT_EQ(library->manualChannels(id).size(), 500u);
    EXPECT_EQ(add("Y", "", "http://y.test/").error->message, "最多 500 个频道");
    // Grows the 495 records by four value-initialised ones, so 499 are stored and exactly one more
    // add fits.
    records.resize(499);
    library->saveManual(id, records);
    ASSERT_FALSE(add("X", "", "http://x.test/").error);
    EXPECT_EQ(library->manualChannels(id).size(), 500u);
}

TEST_F(Manual, RenamingMovesTheFavouriteOfASingleLine) {
    blank();
    Library& lib = *library;
    auto single = add("A", "g", "http://a.test/1");
    add("B", "g", "http://b.test/1");
    add("B", "g", "http://b.test/2");
    // The isFavorite check matters because B's two lines share one group and name: toggling the
    // second B line would unmark the first.
    for (const auto& channel : lib.playlist().channels)
        if (!lib.isFavorite(channel)) lib.toggleFavorite(channel);
    std::optional<Outcome<ManualChannel>> edited;
    // A with one line is renamed, so its favourite moves from key g/A to g/A2.
    lib.editChannel(*single.value, "A2", "g", "http://a.test/1", [&](auto o) { edited = o; });
    ASSERT_TRUE(until([&] { return edited.has_value(); }));
    settle();
    EXPECT_TRUE(lib.favorites().count(Channel::key("g", "A2")));
    EXPECT_FALSE(lib.favorites().count(Channel::key("g", "A")));
    edited.reset();
    // Renaming only one of B's two lines leaves the other under B, so the favourite stays on g/B.
    lib.editChannel({"B", "g", "http://b.test/2", {}}, "B2", "g", "http://b.test/2", [&](auto o) { edited = o; });
    ASSERT_TRUE(until([&] { return edited.has_value(); }));
    settle();
    EXPECT_TRUE(lib.favorites().count(Channel::key("g", "B")));
    EXPECT_FALSE(lib.favorites().count(Channel::key("g", "B2")));
    edited.reset();
    lib.editChannel({"gone", "g", "http://x.test/", {}}, "x", "g", "http://x.test/", [&](auto o) { edited = o; });
    // Read without waiting: for a record not in the list the error comes back before editChannel
    // returns.
    EXPECT_EQ(edited->error->message, "频道已不在列表中");
    // Removing a channel drops all its lines and its mark.
    Channel b;
    for (const auto& channel : lib.playlist().channels)
        if (channel.name == "B") b = channel;
    bool removed = false;
    // Removing by channel drops every record named B, not just the line held in `b`.
    lib.removeChannel(b, [&] { removed = true; });
    ASSERT_TRUE(until([&] { return removed; }));
    settle();
    EXPECT_FALSE(lib.favorites().count(Channel::key("g", "B")));
    for (const auto& record : lib.manualChannels(id)) EXPECT_NE(record.name, "B");
}

TEST_F(Manual, OnlyTheLoadedManualSourceTakesChannels) {
    // A stored list source is loaded rather than a blank one, so addChannels must refuse.
    storeSource("s", m3u({{"A", "", "http://a.test/"}}));
    make();
    loadActive();
    EXPECT_EQ(add("A", "", "http://a.test/").error->message, "当前不是空白配置");
}

TEST_F(Manual, AMissingManualListIsWrittenAgain) {
    blank();
    add("A", "g", "http://a.test/1");
    library.reset();
    // Deletes the profile's list file while no library is running, so the next load finds its
    // records but no file.
    std::filesystem::remove(root / "support" / "profiles" / (id + ".m3u"));
    make();
    loadActive();
    settle();
    // The list is rebuilt from the stored records asynchronously, hence the wait before checking
    // the file.
    ASSERT_TRUE(until([&] { return library->playlist().channels.size() == 1; }));
    EXPECT_TRUE(std::filesystem::exists(library->listFile(id)));
}

}  // namespace
