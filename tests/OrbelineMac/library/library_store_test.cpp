// Building the library from stored state, the legacy single-list migration, per-source keys
// and changes of stored source records.
#include "library_fixture.h"

using namespace ob;
using namespace ob::testing;

namespace {

using LibraryStore = LibraryTest;

plat::Bytes bytes(std::string_view text) { return plat::Bytes(text.begin(), text.end()); }

TEST_F(LibraryStore, StoredSourceListOfEveryShape) {
    const std::string id = "0F1E2D3C-4B5A-4978-8877-665544332211";
    const std::string good = R"({"id":")" + id +
                             R"(","name":"a","kind":"file","address":"x","autoUpdate":false,"epgURL":"","userAgent":"","referer":"","channels":0,"groups":0})";
    const std::string noAddress = R"({"id":")" + id +
                                  R"(","name":"b","kind":"file","autoUpdate":false,"epgURL":"","userAgent":"","referer":"","channels":0,"groups":0})";
    struct Case {
        const char* name;
        std::optional<plat::Value> value;
        size_t profiles;
        bool unreadable;
    } cases[] = {
        {"empty array", bytes("[]"), 0, false},
        {"second entry lacks address", bytes("[" + good + "," + noAddress + "," + good + "]"), 2, true},
        {"not json", bytes("\x01\x02 not json"), 0, true},
        {"text instead of data", plat::Value(std::string("[]")), 0, true},
        {"crafted id", bytes(R"([{"id":"../../x","name":"a","kind":"file","address":"x","autoUpdate":false,"epgURL":"","userAgent":"","referer":"","channels":0,"groups":0}])"), 0, true},
    };
    for (const auto& c : cases) {
        defaults = std::make_unique<plat::Defaults>(root / (std::string(c.name) + ".json"), &flushQueue);
        if (c.value) defaults->set("profiles", *c.value);
        Library& lib = make();
        EXPECT_EQ(lib.profiles().size(), c.profiles) << c.name;
        EXPECT_EQ(lib.profilesUnreadable(), c.unreadable) << c.name;
        EXPECT_EQ(defaults->contains("profiles.unreadable"), c.unreadable) << c.name;
        if (c.unreadable) {
            EXPECT_EQ(*defaults->value("profiles.unreadable"), *c.value) << c.name;
        }
        EXPECT_EQ(lib.activeID().has_value(), c.profiles > 0) << c.name;
        EXPECT_EQ(lib.bySlot().size(), 64u);
        EXPECT_TRUE(std::all_of(lib.bySlot().begin(), lib.bySlot().end(), [](const auto& s) { return !s; }));
        library.reset();
    }
}

TEST_F(LibraryStore, UnreadableCopyIsKeptOnce) {
    defaults->set("profiles", bytes("[1]"));
    make();
    library.reset();
    defaults->set("profiles", bytes("[2]"));
    make();
    EXPECT_EQ(*defaults->data("profiles.unreadable"), bytes("[1]"));
}

TEST_F(LibraryStore, ActiveSourceFallsBackToTheFirst) {
    auto a = storeSource("a", std::nullopt);
    storeSource("b", std::nullopt);
    defaults->set("activeProfile", "no-such-source");
    Library& lib = make();
    EXPECT_EQ(lib.activeID(), a.id);
    EXPECT_EQ(defaults->string("activeProfile"), "no-such-source");
    EXPECT_EQ(Library::current(), &lib);
}

TEST_F(LibraryStore, WrongTypedMapsAreIgnoredWhole) {
    defaults->set("sourceExpanded", plat::Dict{{"a", true}, {"b", plat::Value(int64_t(1))}});
    defaults->set("epgUpdated", plat::Dict{{"u", plat::Date{5}}, {"v", plat::Value(std::string("x"))}});
    defaults->set("stamps", bytes("{\"pl:a\":{\"etag\":1}}"));
    Library& lib = make();
    EXPECT_TRUE(lib.sourceFold().empty());
    EXPECT_TRUE(lib.epgUpdated().empty());
    EXPECT_TRUE(lib.stamps().empty());
}

TEST_F(LibraryStore, LegacyListMigratesOnce) {
    std::ofstream(root / "support" / "playlist") << m3u({{"A", "g", "http://a.test/1"}});
    struct Case {
        const char* url;
        const char* name;
        Profile::Kind kind;
        const char* address;
    } cases[] = {
        {"", "我的列表", Profile::Kind::file, "播放列表"},
        {"http://lists.example.test:8080/path/x.m3u", "lists.example.test", Profile::Kind::subscription,
         "http://lists.example.test:8080/path/x.m3u"},
    };
    for (const auto& c : cases) {
        defaults = std::make_unique<plat::Defaults>(root / (std::string("legacy") + c.name + ".json"), &flushQueue);
        std::ofstream(root / "support" / "playlist") << m3u({{"A", "g", "http://a.test/1"}});
        if (*c.url) defaults->set("url", c.url);
        defaults->set("favorites", plat::Array{plat::Value("A")});
        defaults->set("group", "g");
        defaults->set("epgUpdatedAt", plat::Date{1});
        Library& lib = make();
        ASSERT_EQ(lib.profiles().size(), 1u);
        const Profile& p = lib.profiles().front();
        EXPECT_TRUE(isUUIDText(p.id));
        EXPECT_EQ(p.name, c.name);
        EXPECT_EQ(p.kind, c.kind);
        EXPECT_EQ(p.address, c.address);
        EXPECT_TRUE(p.updatedAt.has_value());
        EXPECT_EQ(lib.activeID(), p.id);
        EXPECT_TRUE(std::filesystem::exists(lib.listFile(p.id)));
        EXPECT_FALSE(std::filesystem::exists(root / "support" / "playlist"));
        EXPECT_TRUE(defaults->contains("favorites.v2." + p.id));
        EXPECT_EQ(defaults->string("group." + p.id), "g");
        EXPECT_FALSE(defaults->contains("lines.v2." + p.id));
        EXPECT_FALSE(defaults->contains("favorites") || defaults->contains("group") || defaults->contains("url"));
        EXPECT_FALSE(defaults->contains("epgUpdatedAt"));
        EXPECT_EQ(defaults->string("activeProfile"), p.id);
        library.reset();
        // Stored profiles now exist: a second launch migrates nothing.
        make();
        EXPECT_EQ(library->profiles().size(), 1u);
        library.reset();
    }
}

TEST_F(LibraryStore, NothingToMigrateWritesNothing) {
    make();
    EXPECT_TRUE(library->profiles().empty());
    EXPECT_FALSE(defaults->contains("profiles"));
}

TEST_F(LibraryStore, FailedCopyLeavesTheLegacyLayout) {
    std::ofstream(root / "support" / "playlist") << "#EXTM3U\n";
    defaults->set("favorites", plat::Array{plat::Value("A")});
    // A folder in place of the profile folder makes the copy fail.
    std::ofstream(root / "support" / "profiles") << "not a folder";
    make();
    EXPECT_TRUE(library->profiles().empty());
    EXPECT_FALSE(defaults->contains("profiles"));
    EXPECT_TRUE(defaults->contains("favorites"));
    EXPECT_TRUE(std::filesystem::exists(root / "support" / "playlist"));
}

TEST(LibraryKeys, DefaultsKeys) {
    struct Case {
        const char* name;
        const char* key;
    } cases[] = {{"favorites", "favorites.v2.A"}, {"hidden", "hidden.A"},     {"favoritesPending", "favoritesPending.A"},
                 {"Favorites", "Favorites.A"},    {"options", "options.v2.A"}, {"video", "video.A"}};
    for (const auto& c : cases) EXPECT_EQ(Library::defaultsKey(c.name, "A"), c.key);
}

TEST(LibraryKeys, AddressLines) {
    EXPECT_EQ(Library::addressLines("a\r\n  a \n\nb\tc"), (std::vector<std::string>{"a", "b\tc"}));
    std::string ten, eight;
    for (int i = 0; i < 10; ++i) ten += "u" + std::to_string(i) + "\n";
    auto kept = Library::addressLines("dup\ndup\n" + ten);
    ASSERT_EQ(kept.size(), 8u);
    EXPECT_EQ(kept[1], "u0");
    EXPECT_EQ(Library::addressLines("\xE3\x80\x80x\xC2\xA0\xE2\x80\xA8y"), (std::vector<std::string>{"x", "y"}));
}

TEST_F(LibraryStore, RecordChangesSaveOnlyWhenTheyChangeSomething) {
    auto a = storeSource("a", std::nullopt);
    Library& lib = make();
    lib.markFailed(a.id, "服务器返回 404");
    auto saved = defaults->data("profiles");
    lib.markFailed(a.id, "服务器返回 404");
    EXPECT_EQ(defaults->data("profiles"), saved);
    told.clear();
    lib.markUpdated(a.id);
    EXPECT_FALSE(lib.profile(a.id)->error);
    EXPECT_EQ(std::count(told.begin(), told.end(), "profiles"), 1);
    lib.updateProfile("no-such-id", [](Profile& p) { p.name = "x"; });
    EXPECT_EQ(std::count(told.begin(), told.end(), "profiles"), 1);
}

TEST_F(LibraryStore, GroupOrderNeedsTwoSources) {
    auto a = storeSource("a", std::nullopt);
    Library& lib = make();
    lib.saveGroupOrder({"x", "y"}, a.id);
    EXPECT_FALSE(defaults->contains("groups." + a.id));
    library.reset();
    storeSource("b", std::nullopt);
    make();
    library->saveGroupOrder({"x", "y"}, a.id);
    EXPECT_TRUE(defaults->contains("groups." + a.id));
}

TEST_F(LibraryStore, DeleteRemovesEveryKeyOfTheSource) {
    auto a = storeSource("a", "#EXTM3U\n");
    auto b = storeSource("b", std::nullopt);
    defaults->set("activeProfile", a.id);
    defaults->set("favorites.v2." + a.id, plat::Array{});
    defaults->set("favorites." + a.id, plat::Array{});
    defaults->set("manual." + a.id, bytes("[]"));
    defaults->set("xtream." + a.id, bytes("{}"));
    defaults->set("groups." + a.id, plat::Array{});
    Library& lib = make();
    lib.saveStamp(Stamp{"e", "m", "h"}, "pl:" + a.id);
    lib.deleteProfile(a.id);
    for (const char* key : {"favorites.v2.", "favorites.", "manual.", "xtream.", "groups."})
        EXPECT_FALSE(defaults->contains(key + a.id)) << key;
    EXPECT_FALSE(std::filesystem::exists(lib.listFile(a.id)));
    EXPECT_FALSE(lib.stamps().count("pl:" + a.id));
    EXPECT_EQ(lib.activeID(), b.id);
    lib.deleteProfile(b.id);
    EXPECT_FALSE(lib.activeID());
    EXPECT_FALSE(defaults->contains("activeProfile"));
}

TEST_F(LibraryStore, MoveClampsAndActivateAnswers) {
    auto a = storeSource("a", std::nullopt);
    auto b = storeSource("b", std::nullopt);
    auto c = storeSource("c", std::nullopt);
    Library& lib = make();
    lib.moveProfile(a.id, 99);
    EXPECT_EQ(lib.profiles().back().id, a.id);
    lib.moveProfile(a.id, -5);
    EXPECT_EQ(lib.profiles().front().id, a.id);
    told.clear();
    lib.moveProfile(a.id, 0);
    EXPECT_TRUE(told.empty());
    EXPECT_FALSE(lib.activate("nope"));
    EXPECT_TRUE(lib.activate(a.id));
    EXPECT_FALSE(defaults->contains("activeProfile"));
    EXPECT_TRUE(lib.activate(c.id));
    EXPECT_EQ(defaults->string("activeProfile"), c.id);
    (void)b;
}

TEST_F(LibraryStore, XtreamSummary) {
    auto a = storeSource("a", std::nullopt);
    Library& lib = make();
    EXPECT_FALSE(lib.xtreamInfo(a.id));
    defaults->set("xtream." + a.id, bytes(R"({"channels":5,"exp":0,"max":0})"));
    EXPECT_EQ(lib.xtreamInfo(a.id), "不限期");
    defaults->set("xtream." + a.id, bytes(R"({"channels":5,"exp":4102444800,"max":2})"));
    auto text = lib.xtreamInfo(a.id);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find(" 到期 · 最多 2 个连接"), std::string::npos) << *text;
}

}  // namespace
