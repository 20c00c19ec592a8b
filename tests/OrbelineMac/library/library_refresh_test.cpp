// Lists that change after loading: a refreshed list of the loaded source, a shown source parsed
// again in its slot, and adding, editing and deleting sources while shown sources hold slots.
// Lists are parsed by the real core.
#include "library_fixture.h"

using namespace ob;
using namespace ob::testing;

namespace {

// kTwo keeps kOne's channel first, so a check on a slot's first URL reads the same under either
// list.
const std::string kOne = m3u({{"A", "g", "http://a.test/1"}});
const std::string kTwo = m3u({{"A", "g", "http://a.test/1"}, {"B", "g", "http://a.test/2"}});

class LibraryRefresh : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        // The real core keeps guide slots across tests in one process; clearing slots 0..63 keeps
        // one test's lists out of the next.
        for (uint32_t slot = 0; slot < 64; ++slot) ffi_epg_remove_slot(slot);
    }
    // Counts how often a field name was announced in `told`, the fixture's record of change
    // notifications.
    int toldOf(const std::string& field) const { return int(std::count(told.begin(), told.end(), field)); }
    // Shows one source and waits until sources() holds it. It returns null if it never appears,
    // which the tests check with ASSERT_TRUE.
    std::shared_ptr<LoadedSource> loadShown(const std::string& id) {
        library->loadSources({id});
        EXPECT_TRUE(until([&] { return library->sources().count(id) > 0; }));
        settle();
        return library->sources().count(id) ? library->sources().at(id) : nullptr;
    }
    // A loaded main source and one shown source in its slot, where the shown-source tests start.
    struct MainAndShown {
        Profile shown;
        std::shared_ptr<LoadedSource> source;
    };
    // The main list stays loaded in slot 0 with channel M, while the shown source takes its own
    // slot with kOne.
    MainAndShown loadMainAndShown() {
        storeSource("main", m3u({{"M", "", "http://m.test/0"}}));
        Profile shown = storeSource("shown", kOne);
        make();
        loadActive();
        return {shown, loadShown(shown.id)};
    }
    // Writes the list file behind the library's back; trunc makes the text replace the old
    // contents exactly.
    void rewriteList(const std::string& id, const std::string& text) {
        std::ofstream(library->listFile(id), std::ios::binary | std::ios::trunc) << text;
    }
    // The outer optional records that the callback ran and the inner one holds its error. If it
    // never ran, value_or reports no error and the failed EXPECT is what shows it.
    std::optional<CoreError> edit(const Profile& edited, const std::optional<std::filesystem::path>& file = {}) {
        std::optional<std::optional<CoreError>> result;
        library->update(edited, file, [&](std::optional<CoreError> e) { result = e; });
        EXPECT_TRUE(until([&] { return result.has_value(); }));
        settle();
        return result.value_or(std::nullopt);
    }
};

TEST_F(LibraryRefresh, RefreshedListOfTheLoadedSource) {
    struct Case {
        const char* name;
        std::string refreshed;
        bool published;
    } cases[] = {
        {"unchanged list publishes nothing", kOne, false},
        {"changed list is published with its counts", kTwo, true},
    };
    for (const auto& c : cases) {
        // Each case stores a source under its own name and ends by resetting the library and the
        // stored profiles, so each case starts from scratch.
        auto a = storeSource(std::string("a-") + c.name, kOne);
        Library& lib = make();
        loadActive();
        // Parsed from disk for slot 0, as the loaded list, then handed straight to
        // installRefreshedList.
        const auto parsed = Library::parseListFile(writeList("refreshed", c.refreshed), 0);
        ASSERT_TRUE(parsed);
        const int64_t epg = lib.epgVersion();
        told.clear();
        bool done = false;
        // raw() takes the parsed list in both cases. Only a changed list is announced as
        // "playlist" and raises epgVersion by one: kOne to kTwo gives epg + 1, kOne to kOne leaves
        // it alone.
        lib.installRefreshedList(*parsed, [&] { done = true; });
        ASSERT_TRUE(until([&] { return done; }));
        EXPECT_EQ(toldOf("playlist"), c.published ? 1 : 0) << c.name;
        EXPECT_EQ(lib.epgVersion(), epg + (c.published ? 1 : 0)) << c.name;
        EXPECT_EQ(lib.raw(), *parsed) << c.name;
        EXPECT_EQ(lib.playlist().channels.size(), parsed->channels.size()) << c.name;
        EXPECT_EQ(lib.profile(a.id)->channels, int64_t(parsed->channels.size())) << c.name;
        settle();
        library.reset();
        stored.clear();
    }
}

TEST_F(LibraryRefresh, RefreshedListArrivingAfterASwitchIsDroppedAndTheCoreRestored) {
    auto a = storeSource("a", kOne);
    auto b = storeSource("b", m3u({{"B", "", "http://b.test/1"}}));
    Library& lib = make();
    loadActive();
    // Taken before the refresh, so raw can be shown untouched after the switch drops it.
    const Playlist rawBefore = lib.raw();
    const auto parsed = Library::parseListFile(writeList("refreshed", kTwo), 0);
    ASSERT_TRUE(parsed);
    bool done = false;
    lib.installRefreshedList(*parsed, [&] { done = true; });
    // Another source becomes the loaded one before the options were applied.
    lib.setLoadedID(b.id);
    ASSERT_TRUE(until([&] { return done; }));
    settle();
    EXPECT_EQ(lib.raw(), rawBefore);
    EXPECT_EQ(lib.playlist().channels.size(), 1u);
    // Slot 0 of the core ends up holding b's list, not a's refreshed one.
    EXPECT_EQ(coreFirstURL(0), "http://b.test/1");
    (void)a;
}

TEST_F(LibraryRefresh, RefreshedListMeetingChangedOptionsIsAppliedAgainOnTheMainThread) {
    auto a = storeSource("a", kOne);
    Library& lib = make();
    loadActive();
    const auto parsed = Library::parseListFile(writeList("refreshed", kTwo), 0);
    ASSERT_TRUE(parsed);
    bool done = false;
    lib.installRefreshedList(*parsed, [&] { done = true; });
    // The user edits the source's User-Agent while the options are applied off the main thread.
    lib.updateProfile(a.id, [](Profile& p) { p.userAgent = "Edited"; });
    ASSERT_TRUE(until([&] { return done; }));
    ASSERT_EQ(lib.playlist().channels.size(), 2u);
    for (const auto& channel : lib.playlist().channels) EXPECT_EQ(channel.userAgent, "Edited");
    EXPECT_EQ(lib.raw(), *parsed);
}

TEST_F(LibraryRefresh, ReparsedShownSource) {
    const MainAndShown start = loadMainAndShown();
    const Profile& s = start.shown;
    Library& lib = *library;
    const auto& source = start.source;
    ASSERT_TRUE(source);
    // Kept so each case can check that channel ids stay in this slot (slot << 24) and that the
    // core's slot keeps the list.
    const uint32_t slot = source->slot;
    struct Case {
        const char* name;
        // The cases run in order on the same source, so the unreadable case checks that the two
        // channels left by the changed case survive.
        std::optional<std::string> text;  // none: the file cannot be read
        bool published;
        size_t channels;
    } cases[] = {
        {"same list changes only the raw list", kOne, false, 1},
        {"changed list is published", kTwo, true, 2},
        {"unreadable file keeps the list", std::nullopt, false, 2},
    };
    for (const auto& c : cases) {
        // remove_all, because the previous case may have left a directory in the file's place.
        std::filesystem::remove_all(lib.listFile(s.id));
        if (c.text) rewriteList(s.id, *c.text);
        else std::filesystem::create_directory(lib.listFile(s.id));
        told.clear();
        bool done = false;
        lib.reparseSource(source, [&] { done = true; });
        ASSERT_TRUE(until([&] { return done; })) << c.name;
        EXPECT_EQ(toldOf("sourcesVersion"), c.published ? 1 : 0) << c.name;
        EXPECT_EQ(toldOf("epgVersion"), c.published ? 1 : 0) << c.name;
        EXPECT_EQ(source->playlist.channels.size(), c.channels) << c.name;
        EXPECT_EQ(source->lines.size(), c.channels) << c.name;
        EXPECT_EQ(source->playlist.channels.front().id, int64_t(slot) << 24) << c.name;
        EXPECT_EQ(coreFirstURL(slot), "http://a.test/1") << c.name;
        // Slot 0 keeps the main list through every reparse of the shown source.
        EXPECT_EQ(coreFirstURL(0), "http://m.test/0") << c.name;
    }
    // A source that lost its slot meanwhile is left alone.
    std::filesystem::remove_all(lib.listFile(s.id));
    rewriteList(s.id, kOne);
    // Setting inAll to false takes the source out of sources() at once, as the next assertion
    // checks.
    lib.updateProfile(s.id, [](Profile& p) { p.inAll = false; });
    ASSERT_FALSE(lib.sources().count(s.id));
    told.clear();
    bool done = false;
    lib.reparseSource(source, [&] { done = true; });
    ASSERT_TRUE(until([&] { return done; }));
    EXPECT_EQ(toldOf("sourcesVersion"), 0);
    // Still two channels from the earlier case, although the file now holds kOne: the reparse did
    // not touch the detached source.
    EXPECT_EQ(source->playlist.channels.size(), 2u);
}

TEST_F(LibraryRefresh, EditsOfAShownSource) {
    const MainAndShown start = loadMainAndShown();
    const Profile& s = start.shown;
    Library& lib = *library;
    const auto& source = start.source;
    ASSERT_TRUE(source);
    std::vector<std::string> guidesLoaded;
    int checkRuns = 0;
    lib.loading().runSourceChecks = [&] { ++checkRuns; };
    lib.loading().loadGuide = [&](std::vector<std::shared_ptr<LoadedSource>> sources, std::function<void()> done) {
        for (const auto& loaded : sources) guidesLoaded.push_back(loaded->id);
        done();
    };
    // User agent and referer reinstall the shown list; a new guide address loads only its guide
    // and runs the checks once; name and extra headers do neither.
    struct Case {
        const char* name;
        std::function<void(Profile&)> change;
        bool reinstalled;
        bool guideLoaded;
    } cases[] = {
        {"name only", [](Profile& p) { p.name = "renamed"; }, false, false},
        {"extra headers only", [](Profile& p) { p.headers = "X-Extra: 1"; }, false, false},
        {"user agent", [](Profile& p) { p.userAgent = "ShownAgent"; }, true, false},
        {"referer", [](Profile& p) { p.referer = "http://ref.test/"; }, true, false},
        {"guide address", [](Profile& p) { p.epgURL = "http://guide.test/e.xml"; }, false, true},
    };
    // Edits pile up on the same profile across cases, so the checks after the loop see both the
    // user agent and the referer.
    for (const auto& c : cases) {
        Profile edited = *lib.profile(s.id);
        c.change(edited);
        told.clear();
        guidesLoaded.clear();
        checkRuns = 0;
        EXPECT_FALSE(edit(edited)) << c.name;
        EXPECT_EQ(*lib.profile(s.id), edited) << c.name;
        EXPECT_EQ(toldOf("sourcesVersion"), c.reinstalled ? 1 : 0) << c.name;
        EXPECT_EQ(guidesLoaded, c.guideLoaded ? std::vector<std::string>{s.id} : std::vector<std::string>{}) << c.name;
        EXPECT_EQ(checkRuns, c.guideLoaded ? 1 : 0) << c.name;
        if (c.guideLoaded) {
            // The source appears exactly once in sourceChecks.
            EXPECT_EQ(std::count(lib.sourceChecks().begin(), lib.sourceChecks().end(), s.id), 1) << c.name;
        }
        // The loaded list never moves.
        EXPECT_EQ(lib.playlist().channels.front().name, "M") << c.name;
        EXPECT_EQ(coreFirstURL(0), "http://m.test/0") << c.name;
    }
    EXPECT_EQ(source->playlist.channels.front().userAgent, "ShownAgent");
    EXPECT_EQ(source->playlist.channels.front().referer, "http://ref.test/");

    // A changed address fetches the list again, counts it and parses it into the slot.
    lib.loading().fetchList = [&](const Profile&, const std::string&, const ChannelOptions&,
                                  std::function<void(Outcome<Download>)> done) {
        // The fetched file holds kTwo and its stamp carries etag "t".
        done({Download{writeList("fetched", kTwo), Stamp{"t", "", "h"}}, std::nullopt});
    };
    Profile moved = *lib.profile(s.id);
    moved.address = "http://lists.test/moved";
    EXPECT_FALSE(edit(moved));
    // The fetch and parse finish after update answers, so the test waits for the slot's list to
    // grow to two.
    ASSERT_TRUE(until([&] { return source->playlist.channels.size() == 2; }));
    EXPECT_EQ(lib.profile(s.id)->channels, 2);
    EXPECT_FALSE(lib.profile(s.id)->error);
    // The download's stamp is kept under "pl:" plus the source id.
    EXPECT_EQ(lib.stamps().at("pl:" + s.id).etag, "t");
    EXPECT_EQ(coreFirstURL(source->slot), "http://a.test/1");
    EXPECT_EQ(coreFirstURL(0), "http://m.test/0");
    EXPECT_EQ(lib.playlist().channels.size(), 1u);
}

TEST_F(LibraryRefresh, HidingOrDeletingAShownSourceFreesItsSlot) {
    struct Case {
        const char* name;
        bool remove;  // delete the source, else keep it out of the merged views
    } cases[] = {{"hidden from all sources", false}, {"deleted", true}};
    for (const auto& c : cases) {
        // Built anew for each case, since the case frees the slot and resets the library at its
        // end.
        const MainAndShown start = loadMainAndShown();
        const Profile& s = start.shown;
        Library& lib = *library;
        const auto& source = start.source;
        ASSERT_TRUE(source) << c.name;
        const uint32_t slot = source->slot;
        ASSERT_EQ(coreFirstURL(slot), "http://a.test/1");
        told.clear();
        if (c.remove) lib.deleteProfile(s.id);
        else lib.updateProfile(s.id, [](Profile& p) { p.inAll = false; });
        settle();
        EXPECT_FALSE(lib.sources().count(s.id)) << c.name;
        // Both the sources map and the slot table drop the source, and the core's slot is emptied.
        EXPECT_FALSE(lib.bySlot()[slot]) << c.name;
        EXPECT_EQ(toldOf("sourcesVersion"), 1) << c.name;
        EXPECT_EQ(coreFirstURL(slot), "") << c.name;
        EXPECT_TRUE(lib.shownSources().empty()) << c.name;  // the loaded source alone is no merged view
        // Deleting removes the list file; hiding keeps it for later.
        EXPECT_EQ(std::filesystem::exists(lib.listFile(s.id)), !c.remove) << c.name;
        EXPECT_EQ(coreFirstURL(0), "http://m.test/0") << c.name;
        library.reset();
        stored.clear();
    }
}

TEST_F(LibraryRefresh, AddingASourceReleasesTheShownSlots) {
    const MainAndShown start = loadMainAndShown();
    const Profile& s = start.shown;
    Library& lib = *library;
    const auto& source = start.source;
    ASSERT_TRUE(source);
    const uint32_t slot = source->slot;
    lib.loading().fetchList = [&](const Profile&, const std::string&, const ChannelOptions&,
                                  std::function<void(Outcome<Download>)> done) {
        done({Download{writeList("fetched", m3u({{"N", "", "http://n.test/1"}})), std::nullopt}, std::nullopt});
    };
    Profile added;
    added.id = Profile::newID();
    added.name = "new";
    added.address = "http://lists.test/new";
    std::optional<std::optional<CoreError>> result;
    // No file is passed, so the list comes through fetchList.
    lib.add(added, std::nullopt, [&](std::optional<CoreError> e) { result = e; });
    ASSERT_TRUE(until([&] { return result.has_value(); }));
    settle();
    EXPECT_FALSE(*result);
    // The added source becomes the loaded one in slot 0. All shown sources are released, with
    // their slots and core lists cleared.
    EXPECT_EQ(lib.loadedID(), added.id);
    EXPECT_TRUE(lib.sources().empty());
    EXPECT_FALSE(lib.bySlot()[slot]);
    EXPECT_EQ(coreFirstURL(slot), "");
    EXPECT_EQ(coreFirstURL(0), "http://n.test/1");
    // The shown source can take a slot again under the new loaded source.
    auto again = loadShown(s.id);
    ASSERT_TRUE(again);
    EXPECT_EQ(coreFirstURL(again->slot), "http://a.test/1");
}

}  // namespace
