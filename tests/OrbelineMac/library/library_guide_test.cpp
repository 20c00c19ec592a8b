// Guides: addresses of a source and of the active list, cache file names, the refresh pass of
// the active list and of a shown source against a real server (plain and gzip XMLTV, 304,
// failures), and the cached-guide load.
#include "gzip_text.h"
#include "loader_fixture.h"
#include "XmltvTime.h"

#include <zlib.h>

namespace ob::testing {
namespace {

using test::xmltvTime;

// Each name becomes both a channel id and its display name, with one programme from an hour before
// now to an hour after. The programme is therefore current whenever the guide is read within the
// next hour.
std::string xmltv(const std::vector<std::string>& channels, const std::string& title) {
    const auto now = std::chrono::system_clock::now();
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tv>\n";
    for (const auto& name : channels)
        text += "<channel id=\"" + name + "\"><display-name>" + name + "</display-name></channel>\n";
    for (const auto& name : channels)
        text += "<programme start=\"" + xmltvTime(now - std::chrono::hours(1)) + "\" stop=\"" +
                xmltvTime(now + std::chrono::hours(1)) + "\" channel=\"" + name + "\"><title>" + title +
                "</title></programme>\n";
    return text + "</tv>\n";
}

// Highest compression keeps the 64 MiB of spaces in the failing-guide test small on the wire,
// while it still inflates to the full size in the core.
std::string gzipped(const std::string& text) { return testsupport::gzip_text(text, Z_BEST_COMPRESSION); }

// Puts the guide addresses, comma-joined, into a url-tvg attribute on the header. substr(7) drops
// the leading "#EXTM3U", which is seven characters, and keeps its newline. For guides {a, b} the
// first line becomes #EXTM3U url-tvg="a,b", followed by the usual entries.
std::string listNaming(const std::vector<std::string>& guides, const std::vector<M3UChannel>& channels) {
    std::string text = m3u(channels);
    std::string head = "#EXTM3U url-tvg=\"";
    for (size_t i = 0; i < guides.size(); ++i) head += (i ? "," : "") + guides[i];
    return head + "\"" + text.substr(7);
}

class GuideTest : public LoaderTest {
protected:
    // Waits for the refresh's completion callback, then drains parse jobs so a follow-up import
    // has finished before the test checks versions or files.
    void refreshGuide(bool force = false) {
        bool done = false;
        loader->refreshGuide(force, [&] { done = true; });
        ASSERT_TRUE(until([&] { return done; }));
        settle();
    }
};

// Both the empty address and a short one map to fixed names, so the name depends only on the
// address text.
TEST_F(GuideTest, CacheFileNamesAreTheFnvHashOfTheAddress) {
    EXPECT_EQ(SourceLoader::epgCacheName(""), "epg-cbf29ce484222325.bin");
    EXPECT_EQ(SourceLoader::epgCacheName("abc"), "epg-e71fa2190541574b.bin");
}

// Trace of the table: no stored value or 0 gives the 7-day default, -3 and 1 give 1, values up to
// 10 pass through, and 11 and 25 are held to 10.
TEST_F(GuideTest, GuideDaysAreClamped) {
    const std::vector<std::pair<std::optional<int64_t>, int64_t>> table = {
        {std::nullopt, 7}, {0, 7}, {-3, 1}, {1, 1}, {10, 10}, {11, 10}, {25, 10}};
    for (const auto& [stored, days] : table) EXPECT_EQ(SourceLoader::guideDays(stored), days);
}

TEST_F(GuideTest, AddressesOfASourceFillUpToSixteen) {
    make();
    makeLoader();
    // Blank lines are ignored, " g2 " is trimmed, and the repeated g1 is counted once. That leaves
    // the globals g1, g2 and g3.
    library->setEpgURL("g1\n\n  g2 \ng3\ng1");
    std::vector<std::string> listed;
    for (int i = 0; i < 18; ++i) listed.push_back("l" + std::to_string(i));
    // After these two inserts the list reads l0 l1 l2 g2 l3 l4 l5 g1 l6 and so on, 20 entries in
    // all.
    listed.insert(listed.begin() + 3, "g2");
    listed.insert(listed.begin() + 7, "g1");
    // Trace: S, then l0 through l11 in list order, with g2 and g1 kept where the list names them.
    // That makes 15 addresses. g3 is the only global not yet taken and fills slot 16, so l12
    // onward are cut.
    auto addresses = loader->epgSources("S", listed);
    // S, then the list's own (global ones always, 12 others), then the globals not yet taken.
    std::vector<std::string> expected = {"S", "l0", "l1", "l2", "g2", "l3", "l4", "l5", "g1",
                                         "l6", "l7", "l8", "l9", "l10", "l11", "g3"};
    EXPECT_EQ(addresses, expected);
    // A source's address of two lines is one address.
    EXPECT_EQ(loader->epgSources("a\nb", {})[0], "a\nb");
    // Nine global lines: eight are used.
    library->setEpgURL("1\n2\n3\n4\n5\n6\n7\n8\n9");
    // With no source or list address, the global lines alone are capped at eight.
    EXPECT_EQ(loader->epgSources("", {}).size(), 8u);
}

TEST_F(GuideTest, TheActiveListsGuidesDownloadImportAndLoad) {
    // One guide is served plain and the other gzip-compressed, so both import paths run in one
    // pass.
    const std::string plain = serve("plain.xml", xmltv({"One"}, "Morning news"));
    const std::string packed = serve("packed.xml.gz", gzipped(xmltv({"Two"}, "Evening film")));
    Profile source = storeSource("guided", listNaming({plain, packed}, {{"One", "News", "http://a.test/1"},
                                                                        {"Two", "News", "http://a.test/2"}}));
    make();
    makeLoader();
    loader->setForeground(true);
    loadActive();
    // Waiting for statistics as well as the end of updating makes sure the import has been loaded,
    // not just downloaded.
    ASSERT_TRUE(until([&] { return !loader->epgUpdating() && loader->epgStats().has_value(); }));
    settle();
    // The active list's addresses come from its url-tvg header, in header order.
    ASSERT_EQ(loader->epgURLs(), (std::vector<std::string>{plain, packed}));
    for (const auto& address : {plain, packed}) {
        EXPECT_TRUE(std::filesystem::exists(loader->epgCacheFile(address))) << address;
        EXPECT_TRUE(library->epgUpdated().count(address));
        EXPECT_TRUE(library->stamps().count("epg:" + address));
    }
    EXPECT_EQ(loader->epgLoadedFor(), loader->epgURLs());
    EXPECT_FALSE(loader->epgError());
    EXPECT_GE(loader->epgStats()->programmes, 2);
    EXPECT_EQ(leftovers(), 0u);

    // Forced again: every address is asked with its stamp, answers 304, nothing is imported.
    const int64_t version = library->epgVersion();
    refreshGuide(true);
    EXPECT_EQ(library->epgVersion(), version);
    // The server records each request's headers; a non-null If-None-Match shows the stored stamp
    // was sent back.
    EXPECT_FALSE(peer().seen("/files/plain.xml")["headers"]["If-None-Match"].is_null());
    EXPECT_FALSE(loader->epgError());

    // The guide changes: imported again, one version step per import.
    serve("plain.xml", xmltv({"One"}, "Noon news"));
    // The modification time is moved ahead so the served file no longer matches the stamp kept
    // from the first fetch, and the server sends content instead of 304.
    std::filesystem::last_write_time(peer().www() / "plain.xml",
                                     std::filesystem::file_time_type::clock::now() + std::chrono::hours(1));
    refreshGuide(true);
    EXPECT_EQ(library->epgVersion(), version + 1);

    // A new start loads the cached guides without any transfer.
    const int count = peer().seen("/files/plain.xml")["count"];
    loader.reset();
    library.reset();
    make();
    makeLoader();
    loader->setForeground(true);
    loadActive();
    settle();
    EXPECT_TRUE(loader->epgStats());
    EXPECT_EQ(peer().seen("/files/plain.xml")["count"], count);
}

TEST_F(GuideTest, FailingGuidesReportTheLastErrorAndKeepTheCache) {
    const std::string good = serve("good.xml", xmltv({"One"}, "News"));
    const std::string missing = peer().url("/status/404");
    // The shift gives 64 × 2^20 = 67,108,864 spaces.
    const std::string bomb = serve("bomb.xml.gz", gzipped(std::string(64 << 20, ' ')));
    Profile source = storeSource("failing", listNaming({missing}, {{"One", "News", "http://a.test/1"}}));
    make();
    makeLoader();
    loader->setForeground(true);
    loadActive();
    // Only the missing address is named, so the pass can end only with an error.
    ASSERT_TRUE(until([&] { return !loader->epgUpdating() && loader->epgError().has_value(); }));
    settle();
    EXPECT_EQ(*loader->epgError(), "服务器返回 404");

    // One failing and one good address: the pass succeeds and the error clears.
    library->setEpgURL(good);
    refreshGuide(true);
    EXPECT_FALSE(loader->epgError());
    EXPECT_TRUE(std::filesystem::exists(loader->epgCacheFile(good)));

    // A guide that inflates to nothing but spaces fails in the core; the good cache stays.
    library->setEpgURL(bomb);
    library->updateProfile(source.id, [&](Profile& p) { p.epgURL = good; });
    refreshGuide(true);
    EXPECT_TRUE(std::filesystem::exists(loader->epgCacheFile(good)));
    EXPECT_FALSE(std::filesystem::exists(loader->epgCacheFile(bomb)));
    EXPECT_EQ(leftovers(), 0u);
}

TEST_F(GuideTest, EditingTheGlobalAddressesRemovesCachesNoLongerUsed) {
    const std::string kept = serve("kept.xml", xmltv({"One"}, "News"));
    const std::string dropped = serve("dropped.xml", xmltv({"One"}, "Weather"));
    Profile source = storeSource("global", m3u({{"One", "News", "http://a.test/1"}}));
    make();
    // The source's own address is kept, so that guide stays in use after the global list is
    // emptied.
    library->updateProfile(source.id, [&](Profile& p) { p.epgURL = kept; });
    makeLoader();
    loader->setForeground(true);
    loader->setEpgURLs(kept + "\n" + dropped);
    loadActive();
    ASSERT_TRUE(until([&] { return std::filesystem::exists(loader->epgCacheFile(dropped)) && !loader->epgUpdating(); }));
    settle();
    EXPECT_EQ(library->epgURL(), kept + "\n" + dropped);

    // Only spaces and blank lines differ: nothing is stored.
    told.clear();
    loader->setEpgURLs("  " + kept + " \n\n" + dropped + "\t");
    EXPECT_TRUE(told.empty());

    // Both leave the global list; the source's own address keeps its cache file.
    loader->setEpgURLs("");
    // The dropped address is no longer named anywhere, so its cache file is removed; kept survives
    // as the source's own address.
    ASSERT_TRUE(until([&] { return !std::filesystem::exists(loader->epgCacheFile(dropped)); }));
    settle();
    EXPECT_TRUE(std::filesystem::exists(loader->epgCacheFile(kept)));
    EXPECT_EQ(library->epgURL(), "");
}

TEST_F(GuideTest, NoAddressesChangeNothing) {
    storeSource("plain", m3u({{"One", "News", "http://a.test/1"}}));
    make();
    makeLoader();
    loader->setForeground(true);
    loadActive();
    // No list, source or global address exists, so even a forced refresh leaves updating, error
    // and statistics all unset.
    refreshGuide(true);
    EXPECT_FALSE(loader->epgUpdating());
    EXPECT_FALSE(loader->epgError());
    EXPECT_FALSE(loader->epgStats());
}

TEST_F(GuideTest, AShownSourcesOwnGuideIsFetchedByItsCheck) {
    const std::string own = serve("own.xml", xmltv({"Film"}, "Matinee"));
    storeSource("active", m3u({{"One", "News", "http://a.test/1"}}));
    Profile shown = storeSource("shown", listNaming({own}, {{"Film", "Film", "http://b.test/1"}}));
    make();
    makeLoader();
    loader->setForeground(true);
    loadActive();
    library->loadSources({shown.id});
    // All four must hold: the source sits in a slot, no check is running, none are queued, and its
    // guide has been loaded.
    ASSERT_TRUE(until([&] { return library->sources().count(shown.id) && !loader->sourceChecking() &&
                                   library->sourceChecks().empty() &&
                                   library->sources().at(shown.id)->epgLoadedFor.has_value(); }));
    settle();
    EXPECT_TRUE(std::filesystem::exists(loader->epgCacheFile(own)));
    EXPECT_EQ(*library->sources().at(shown.id)->epgLoadedFor, std::vector<std::string>{own});
    EXPECT_TRUE(library->stamps().count("epg:" + own));
}

}  // namespace
}  // namespace ob::testing
