// Loading the active source into slot 0 and shown sources into slots 1-63 with lists parsed by
// the real core; checking fetched lists without disturbing the loaded list.
#include "library_fixture.h"

#include <orbeline/ffi.h>

#include <nlohmann/json.hpp>

using namespace ob;
using namespace ob::testing;

namespace {

// Every slot, 0 to 63, is emptied in the core before each test, so no guide from an earlier test
// is seen.
class LibraryLoad : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        for (uint32_t slot = 0; slot < 64; ++slot) ffi_epg_remove_slot(slot);
    }
};

// Five channels with three identity keys. (g1, A) sits at indices 0–2, where the third repeats the
// first address. (g2, A) is at index 3 and ("", B) at index 4.
const std::string kDuplicates = m3u({{"A", "g1", "http://a.test/1"},
                                     {"A", "g1", "http://a.test/2"},
                                     {"A", "g1", "http://a.test/1"},
                                     {"A", "g2", "http://a.test/3"},
                                     {"B", "", "http://b.test/1"}});

TEST_F(LibraryLoad, ActiveSourceLoadsWithItsChoices) {
    auto a = storeSource("a", kDuplicates);
    defaults->set("favorites.v2." + a.id, plat::Array{plat::Value(Channel::key("g1", "A"))});
    defaults->set("audio.v2." + a.id, plat::Dict{{Channel::key("g1", "A"), plat::Value(int64_t(2))}});
    // The option for B is not a valid option: it is kept as text, so there are two texts, but only
    // the g2 one is parsed into options.
    defaults->set("options.v2." + a.id, plat::Dict{{Channel::key("g2", "A"), plat::Value("User-Agent: Opt")},
                                                   {Channel::key("", "B"), plat::Value("garbage")}});
    defaults->set("lastChannel." + a.id, Channel::key("g1", "A"));
    // The last address picks index 1, the second line of the (g1, A) key, rather than its first.
    defaults->set("last." + a.id, "http://a.test/2");
    Library& lib = make();
    loadActive();
    EXPECT_EQ(lib.loadedID(), a.id);
    EXPECT_TRUE(lib.loaded());
    ASSERT_EQ(lib.playlist().channels.size(), 5u);
    EXPECT_EQ(coreFirstURL(0), "http://a.test/1");
    // Index 2 repeats the address of index 0, so (g1, A) has two lines, not three.
    EXPECT_EQ(lib.lines().at(Channel::key("g1", "A")), (std::vector<int64_t>{0, 1}));
    EXPECT_EQ(lib.playlist().channels[3].userAgent, "Opt");
    EXPECT_EQ(lib.optionTexts().size(), 2u);
    EXPECT_EQ(lib.options().size(), 1u);
    // Choices are stored per key: index 1 shares the favourite (g1, A) key, and index 2 gets its
    // audio choice at 423, while index 3 with g2 gets neither.
    EXPECT_TRUE(lib.isFavorite(lib.playlist().channels[1]));
    EXPECT_FALSE(lib.isFavorite(lib.playlist().channels[3]));
    EXPECT_EQ(lib.audioChoice(lib.playlist().channels[2]), 2);
    EXPECT_EQ(lib.lastWatchedChannel()->url, "http://a.test/2");
    EXPECT_EQ(lib.profile(a.id)->channels, 3);  // distinct identity keys
    // Observers see the whole switch in order, once.
    std::vector<std::string> order;
    // Other tracked fields may also fire; only these five are kept so their relative order can be
    // compared.
    for (const auto& f : told)
        if (f == "loadedID" || f == "favorites" || f == "lastPlayed" || f == "playlist" || f == "loaded") order.push_back(f);
    EXPECT_EQ(order, (std::vector<std::string>{"loadedID", "favorites", "lastPlayed", "playlist", "loaded"}));
}

TEST_F(LibraryLoad, AListNoOptionChangesIsHeldOnceAndItsAllScopePointsIntoIt) {
    // With an option the list as read and the list shown are two lists; without, one.
    for (const bool withOption : {true, false}) {
        SCOPED_TRACE(withOption ? "an option" : "no option");
        auto a = storeSource("a", kDuplicates);
        if (withOption) defaults->set("options.v2." + a.id, plat::Dict{{Channel::key("g2", "A"), plat::Value("User-Agent: Opt")}});
        defaults->set("activeProfile", a.id);
        Library& lib = make();
        loadActive();
        ASSERT_EQ(lib.playlist().channels.size(), 5u);
        // Only an option that changes a channel forces a separate shown list; otherwise raw and
        // playlist are one object.
        EXPECT_EQ(&lib.raw() == &lib.playlist(), !withOption);
        EXPECT_EQ(lib.raw().channels[3].userAgent, "");
        EXPECT_EQ(lib.playlist().channels[3].userAgent, withOption ? "Opt" : "");
        // The first channel of each identity key, in list order, without a copy.
        const auto& all = *lib.allScope();
        ASSERT_EQ(all.size(), 3u);
        // Trace: entry 0 is channel 0, the first (g1, A); entry 1 is channel 3, (g2, A); entry 2
        // is channel 4, ("", B). Channels 1 and 2 repeat key (g1, A) and are skipped.
        for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(&all[i], &lib.playlist().channels[i == 0 ? 0 : i + 2]) << i;
        // A reload of the same list is not published again.
        const auto scope = lib.allScope();
        // Installing the list that is already held must leave the published all-scope object the
        // same.
        lib.installPlaylist(lib.raw());
        EXPECT_EQ(lib.allScope(), scope);
    }
}

TEST_F(LibraryLoad, MissingCorruptAndWrongTypedStoredState) {
    struct Case {
        const char* name;
        std::optional<std::string> list;
        bool fileChecked;
    } cases[] = {
        {"missing file", std::nullopt, true},
        {"corrupt file", std::string("\xFF\xFE\x00garbage\x01\x02", 12), false},
    };
    for (const auto& c : cases) {
        stored.clear();
        // Each case gets its own settings file, so the previous case's stored state cannot leak
        // in.
        defaults = std::make_unique<plat::Defaults>(root / (std::string(c.name) + ".json"), &flushQueue);
        auto a = storeSource("a", c.list, Profile::Kind::file);
        // A favourite that matches no channel is still kept, so the count stays 1 even with an
        // empty list.
        defaults->set("favorites.v2." + a.id, plat::Array{plat::Value("1:gX")});
        // An audio choice that is not a number is dropped on load, leaving chosenAudio empty.
        defaults->set("audio.v2." + a.id, plat::Dict{{"k", plat::Value("not a number")}});
        Library& lib = make();
        loadActive();
        EXPECT_TRUE(lib.playlist().channels.empty()) << c.name;
        EXPECT_EQ(lib.favorites().size(), 1u) << c.name;
        EXPECT_TRUE(lib.chosenAudio().empty()) << c.name;
        settle();
        main.runPending();
        // Only the missing file marks the source with an error after the check; the corrupt file
        // gives an empty list without one.
        EXPECT_EQ(lib.profile(a.id)->error.has_value(), c.fileChecked) << c.name;
        // The library holds a raw pointer to the current defaults object, so it must be gone
        // before the next case replaces that object.
        library.reset();
    }
}

TEST_F(LibraryLoad, NoSourcesClearsAndSchedulesNothing) {
    Library& lib = make();
    int checks = 0;
    // The hook replaces real check scheduling and only counts calls; the argument is ignored.
    lib.loading().scheduleCheck = [&](double) { ++checks; };
    loadActive();
    EXPECT_TRUE(lib.loaded());
    EXPECT_FALSE(lib.loadedID());
    EXPECT_EQ(checks, 0);
    // The first load with nothing stored schedules nothing; a repeat load does schedule one check.
    loadActive();
    EXPECT_EQ(checks, 1);
}

TEST_F(LibraryLoad, SourcePickedDuringTheParseIsTheOneLoaded) {
    auto a = storeSource("a", m3u({{"A", "", "http://a.test/1"}}));
    auto b = storeSource("b", m3u({{"B", "", "http://b.test/1"}}));
    Library& lib = make();
    bool done = false;
    lib.loadActive([&] { done = true; });
    bool second = false;
    // A second call during a running load finishes at once; the running load picks up whatever is
    // active when it ends.
    lib.loadActive([&] { second = true; });
    EXPECT_TRUE(second);  // returns at once
    lib.activate(b.id);
    ASSERT_TRUE(until([&] { return done; }));
    EXPECT_EQ(lib.loadedID(), b.id);
    EXPECT_EQ(lib.playlist().channels.front().name, "B");
    EXPECT_EQ(coreFirstURL(0), "http://b.test/1");
    // Observers hear about loadedID once, for b, never for a.
    EXPECT_EQ(std::count(told.begin(), told.end(), "loadedID"), 1);
    (void)a;
}

TEST_F(LibraryLoad, SourcePickedDuringTheGuideStepIsLoadedToo) {
    auto a = storeSource("a", m3u({{"A", "", "http://a.test/1"}}));
    auto b = storeSource("b", m3u({{"B", "", "http://b.test/1"}}));
    Library& lib = make();
    std::vector<std::function<void()>> guideSteps;
    // The hook keeps each completion instead of refreshing, so the test decides when each guide
    // step ends.
    lib.loading().refreshGuideIfDue = [&](bool, bool, std::function<void()> done) { guideSteps.push_back(done); };
    bool done = false;
    lib.loadActive([&] { done = true; });
    ASSERT_TRUE(until([&] { return guideSteps.size() == 1; }));
    EXPECT_EQ(lib.loadedID(), a.id);
    lib.activate(b.id);
    lib.loadActive();  // returns at once: the running load picks the new source up
    // Finishing the first guide step lets the running load notice b and load it, which starts a
    // second guide step.
    guideSteps[0]();
    ASSERT_TRUE(until([&] { return guideSteps.size() == 2; }));
    EXPECT_EQ(lib.loadedID(), b.id);
    guideSteps[1]();
    // The original caller is told only after the second guide step ends.
    EXPECT_TRUE(done);
}

TEST_F(LibraryLoad, SeventyShownSourcesFillSixtyThreeSlots) {
    auto loadedSource = storeSource("main", m3u({{"M", "", "http://m.test/0"}}));
    std::vector<std::string> ids;
    for (int i = 0; i < 70; ++i)
        ids.push_back(storeSource("s" + std::to_string(i), m3u({{"C" + std::to_string(i), "g",
                                                                 "http://s.test/" + std::to_string(i)}})).id);
    Library& lib = make();
    loadActive();
    ASSERT_EQ(lib.shownSources().size(), 71u);
    std::vector<std::string> queued;
    // The hook records the queue instead of running checks, so the test sees what was queued.
    lib.loading().runSourceChecks = [&] { queued = lib.sourceChecks(); };
    lib.loadSources(ids);
    lib.loadSources(ids);  // reserved slots are skipped
    settle();
    // Slots 1–63 hold 63 shown sources; the main source is in slot 0.
    ASSERT_TRUE(until([&] { return lib.sources().size() == 63; }));
    for (uint32_t slot = 1; slot < 64; ++slot) {
        ASSERT_TRUE(lib.bySlot()[slot]);
        // Slots fill in the order given: slot n holds ids[n - 1].
        EXPECT_EQ(lib.bySlot()[slot]->id, ids[slot - 1]);
        EXPECT_EQ(coreFirstURL(slot), "http://s.test/" + std::to_string(slot - 1));
    }
    // ids[63], the 64th shown source, finds no free slot.
    EXPECT_FALSE(lib.sources().count(ids[63]));
    EXPECT_EQ(queued.size(), 63u);
    // Channels of a slot carry its slot bits.
    EXPECT_EQ(lib.bySlot()[5]->playlist.channels[0].id, int64_t(5) << 24);
    // A scope key for a source is the byte 0x02 followed by its id; ids[4] is in slot 5 and holds
    // one channel.
    EXPECT_EQ(*lib.scopeCount(std::string(1, '\x02') + ids[4]), 1);
    // Changing the loaded source empties every slot.
    lib.activate(ids[0]);
    loadActive();
    settle();
    EXPECT_TRUE(lib.sources().empty());
    EXPECT_EQ(coreFirstURL(5), "");
    (void)loadedSource;
}

// The core shifts a slot's guide as it is read: a changed shift moves the guide version, so
// views drop the programmes they hold. The probe sets the values the slot should already hold,
// which the core answers with no change.
TEST_F(LibraryLoad, TimeShiftsReachTheirSlotsAndAChangeMovesTheGuideVersion) {
    auto loaded = storeSource("loaded", m3u({{"L", "", "http://l.test/0"}}));
    auto shown = storeSource("shown", m3u({{"S", "", "http://s.test/0"}}));
    Library& lib = make();
    loadActive();
    lib.loadSources({shown.id});
    settle();
    ASSERT_TRUE(until([&] { return lib.sources().count(shown.id) == 1; }));
    const uint32_t shownSlot = lib.sources().at(shown.id)->slot;
    struct Case {
        const char* name;
        std::string id;
        std::optional<int64_t> epgShift, catchupShift;
        uint32_t slot;
        int32_t guideSeconds, catchupSeconds;
        int64_t versionSteps;
    } cases[] = {
        {"the loaded source's guide shift", loaded.id, 2, std::nullopt, 0, 7200, 0, 1},
        {"the shown source's catch-up shift", shown.id, std::nullopt, -3, shownSlot, 0, -10800, 1},
        {"hours beyond a day are no shift", loaded.id, 30, std::nullopt, 0, 0, 0, 1},
        {"an unchanged shift", shown.id, 0, -3, shownSlot, 0, -10800, 0},
    };
    for (const auto& c : cases) {
        const int64_t version = lib.epgVersion();
        lib.updateProfile(c.id, [&](Profile& p) {
            p.epgShift = c.epgShift;
            p.catchupShift = c.catchupShift;
        });
        EXPECT_EQ(lib.epgVersion(), version + c.versionSteps) << c.name;
        EXPECT_EQ(ffi_slot_set_shifts(c.slot, c.guideSeconds, c.catchupSeconds), 0) << c.name;
    }
    // With no source loaded, slot 0 has no shifts.
    lib.updateProfile(loaded.id, [](Profile& p) { p.epgShift = 5; });
    for (const auto& id : {loaded.id, shown.id}) lib.deleteProfile(id);
    const int64_t version = lib.epgVersion();
    // With both sources deleted, the load finds nothing; slot 0's shifts are reset and the version
    // moves.
    loadActive();
    EXPECT_FALSE(lib.loadedID());
    EXPECT_GT(lib.epgVersion(), version);
    EXPECT_EQ(ffi_slot0_set_shifts(0, 0), 0);
}

TEST_F(LibraryLoad, AFailedSlotParseIsNotTriedAgain) {
    storeSource("main", m3u({{"M", "", "http://m.test/0"}}));
    auto good = storeSource("good", m3u({{"G", "", "http://g.test/0"}}));
    auto bad = storeSource("bad", m3u({{"X", "", "http://x.test/0"}}));
    Library& lib = make();
    loadActive();
    // Unreadable when the parse runs.
    std::filesystem::permissions(lib.listFile(bad.id), std::filesystem::perms::none);
    std::filesystem::remove(lib.listFile(bad.id));
    std::filesystem::create_directory(lib.listFile(bad.id));
    lib.loadSources({good.id, bad.id});
    settle();
    EXPECT_TRUE(lib.sources().count(good.id));
    EXPECT_TRUE(lib.sourceFailed().count(bad.id));
    // A source that has failed is skipped by later loads; no slot ever holds it.
    lib.loadSources({bad.id});
    EXPECT_FALSE(std::any_of(lib.bySlot().begin(), lib.bySlot().end(), [&](auto& s) { return s && s->id == bad.id; }));
}

TEST_F(LibraryLoad, CheckingAFetchedListLeavesTheLoadedListInPlace) {
    auto a = storeSource("a", m3u({{"A", "", "http://a.test/1"}}));
    Library& lib = make();
    loadActive();
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> error;
    } cases[] = {
        {"good", m3u({{"N", "g", "http://n.test/1"}}), std::nullopt},
        {"groups without channels", "#EXTM3U\n#EXTGRP:g\n", std::string("列表中没有频道")},
    };
    for (const auto& c : cases) {
        const auto file = writeList(std::string("fetched-") + c.name, c.text);
        std::optional<Outcome<Playlist>> outcome;
        lib.checkList(file, [&](Outcome<Playlist> o) { outcome = std::move(o); });
        ASSERT_TRUE(until([&] { return outcome.has_value(); }));
        EXPECT_EQ(outcome->error.has_value(), c.error.has_value()) << c.name;
        if (c.error) {
            EXPECT_EQ(outcome->error->message, *c.error);
            // A fetched list that fails its check is deleted.
            EXPECT_FALSE(std::filesystem::exists(file));
        }
        // Neither result touches slot 0, which still holds the loaded list.
        EXPECT_EQ(coreFirstURL(0), "http://a.test/1") << c.name;
    }
    (void)a;
}

TEST_F(LibraryLoad, GroupNamesCannotPoseAsScopeKeys) {
    auto a = storeSource("a", m3u({{"A", std::string("\x02") + "spoof", "http://a.test/1"}}));
    Library& lib = make();
    loadActive();
    ASSERT_EQ(lib.playlist().channels.size(), 1u);
    // The leading 0x02 byte is stripped from group names, so no group can match a scope key.
    EXPECT_EQ(lib.playlist().channels[0].group, "spoof");
    for (const auto& group : lib.playlist().groups) EXPECT_NE(group[0], '\x02');
    (void)a;
}

TEST_F(LibraryLoad, AddAndEditThroughTheCheck) {
    auto a = storeSource("a", m3u({{"A", "", "http://a.test/1"}}));
    Library& lib = make();
    loadActive();
    std::string lastAddress;
    lib.loading().fetchList = [&](const Profile&, const std::string& address, const ChannelOptions&,
                                  std::function<void(Outcome<Download>)> done) {
        lastAddress = address;
        // told.size() makes the file name differ from one call to the next.
        const auto file = writeList("download-" + std::to_string(told.size()), m3u({{"N", "g", "http://n.test/1"}}));
        done({Download{file, Stamp{"e", "", "h"}}, std::nullopt});
    };
    Profile added;
    added.id = Profile::newID();
    added.name = "x";
    added.address = "http://x.test/player_api.php?username=u&password=secret";
    std::optional<std::optional<CoreError>> result;
    lib.add(added, std::nullopt, [&](std::optional<CoreError> e) { result = e; });
    ASSERT_TRUE(until([&] { return result.has_value(); }));
    EXPECT_FALSE(*result);
    EXPECT_EQ(lastAddress, "http://x.test/player_api.php?username=u&password=secret");
    // The password is blanked in the stored address and kept in secrets under the source's id.
    EXPECT_EQ(lib.profiles().back().address, "http://x.test/player_api.php?username=u&password=");
    EXPECT_EQ(secrets.password(added.id), "secret");
    EXPECT_EQ(lib.loadedID(), added.id);
    EXPECT_EQ(coreFirstURL(0), "http://n.test/1");
    // Channels in slot 0 have no slot bits, so the first one's id is 0.
    EXPECT_EQ(lib.playlist().channels.front().id, 0);
    EXPECT_EQ(lib.stamps().at("pl:" + added.id).etag, "e");
    // The list file can be read and written only by its owner.
    EXPECT_EQ(std::filesystem::status(lib.listFile(added.id)).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // Editing another (not loaded) source's address fetches, counts and leaves slot 0 alone.
    Profile edited = *lib.profile(a.id);
    edited.address = "http://a.test/changed";
    result.reset();
    lib.update(edited, std::nullopt, [&](std::optional<CoreError> e) { result = e; });
    ASSERT_TRUE(until([&] { return result.has_value(); }));
    settle();
    EXPECT_EQ(lib.profile(a.id)->address, "http://a.test/changed");
    EXPECT_EQ(lib.profile(a.id)->channels, 1);
    EXPECT_EQ(coreFirstURL(0), "http://n.test/1");
}

TEST_F(LibraryLoad, LocalFileLimits) {
    Library& lib = make();
    const auto big = root / "big.m3u";
    {
        std::ofstream out(big, std::ios::binary);
        // Seeking to the limit and writing one byte makes a file exactly one byte over it.
        out.seekp(static_cast<std::streamoff>(Library::listSizeLimit));
        out.put('\n');
    }
    std::optional<Outcome<Download>> outcome;
    Profile p;
    p.id = Profile::newID();
    lib.fetchNewList(p, big, [&](Outcome<Download> o) { outcome = std::move(o); });
    // The size error comes back at once, without the main queue running; the missing file at 722
    // only fails later.
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->error->message, "文件超过 256 MB，不是有效列表");
    outcome.reset();
    lib.fetchNewList(p, root / "missing.m3u", [&](Outcome<Download> o) { outcome = std::move(o); });
    ASSERT_TRUE(until([&] { return outcome.has_value(); }));
    EXPECT_EQ(outcome->error->message, "无法读取文件");
}

}  // namespace
