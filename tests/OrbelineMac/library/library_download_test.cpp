// List downloads against a real server: conditional requests and the hash shortcut, caps,
// failures that keep the last good list and leave no file behind, refreshes of subscriptions
// and Xtream Codes accounts, a source deleted while its refresh runs, and manual list writes.
#include "loader_fixture.h"

namespace ob::testing {
namespace {

const std::string kTwo = m3u({{"One", "News", "http://a.test/1"}, {"Two", "News", "http://a.test/2"}});
const std::string kThree =
    m3u({{"One", "News", "http://a.test/1"}, {"Two", "News", "http://a.test/2"}, {"Three", "Film", "http://a.test/3"}});

// Download tests reuse the loader fixture with its test server, `peer()`.
class DownloadTest : public LoaderTest {};

TEST_F(DownloadTest, ConditionalRequestsAndTheHashShortcut) {
    makeLoader();
    const std::string address = serve("cond.m3u", kTwo);

    // The fields are address, user agent, referer, extra headers, prior stamp and a flag. The flag
    // is true here and false for the forced request below. No stamp means an unconditional
    // request.
    auto first = download({address, "", "", {}, std::nullopt, true});
    ASSERT_FALSE(first.error) << first.error->message;
    ASSERT_TRUE(first.value->file);
    EXPECT_EQ(test::readFile(*first.value->file), kTwo);
    const Stamp stamp = *first.value->stamp;
    EXPECT_FALSE(stamp.etag.empty());
    EXPECT_FALSE(stamp.modified.empty());
    // The stamp keeps the server's ETag and Last-Modified and a 32-character hash of the body.
    // With no user agent given, the request says `Orbeline`.
    EXPECT_EQ(stamp.hash.size(), 32u);
    EXPECT_EQ(peer().seen("/files/cond.m3u")["headers"]["User-Agent"], "Orbeline");
    // The downloaded file is handed to the caller, so it is removed here to keep the later
    // `leftovers()` check at zero.
    std::filesystem::remove(*first.value->file);

    // With the stamp the server answers 304: nothing new, the same stamp back.
    auto unchanged = download({address, "", "", {}, stamp, true});
    ASSERT_FALSE(unchanged.error);
    EXPECT_FALSE(unchanged.value->file);
    EXPECT_EQ(*unchanged.value->stamp, stamp);
    EXPECT_EQ(peer().seen("/files/cond.m3u")["headers"]["If-None-Match"], stamp.etag);

    // Forced: no validators and "no-cache", yet the same body is still nothing new.
    auto forced = download({address, "UA-x", "http://ref.test/", {{"X-Test", "1"}}, stamp, false});
    ASSERT_FALSE(forced.error);
    EXPECT_FALSE(forced.value->file);
    auto headers = peer().seen("/files/cond.m3u")["headers"];
    EXPECT_EQ(headers["Cache-Control"], "no-cache");
    EXPECT_FALSE(headers.contains("If-None-Match"));
    EXPECT_EQ(headers["User-Agent"], "UA-x");
    EXPECT_EQ(headers["Referer"], "http://ref.test/");
    EXPECT_EQ(headers["X-Test"], "1");

    // A 304 without a stamp is a failure, and so is a stamp whose validators are empty: no headers.
    Stamp bare{"", "", stamp.hash};
    auto noValidators = download({address, "", "", {}, bare, true});
    ASSERT_FALSE(noValidators.error);
    EXPECT_FALSE(noValidators.value->file);  // same hash
    EXPECT_FALSE(peer().seen("/files/cond.m3u")["headers"].contains("If-None-Match"));
    EXPECT_EQ(leftovers(), 0u);
}

TEST_F(DownloadTest, FailuresLeaveNoFileBehind) {
    makeLoader();
    struct Case {
        std::string path;
        std::string message;  // empty: any message
        // Each case defaults to the library's list size limit unless it sets its own cap.
        int64_t cap = static_cast<int64_t>(Library::listSizeLimit);
    };
    const std::vector<Case> cases = {
        {"/status/404", "服务器返回 404"},
        {"/status/503", "服务器返回 503"},
        {"/status/304", "服务器返回 304"},  // not modified, but nothing was asked conditionally
        {"/announce/268435457", "文件超过 256 MB，不是有效列表"},
        {"/chunked/5001", "文件超过 256 MB，不是有效列表", 5000},
        {"/loop", "重定向次数过多"},
        {"/reset", ""},
    };
    for (const auto& c : cases) {
        DownloadRequest request{peer().url(c.path), "", "", {}, std::nullopt, true};
        request.maxBytes = c.cap;
        auto got = download(request);
        ASSERT_TRUE(got.error) << c.path;
        if (!c.message.empty()) {
            EXPECT_EQ(got.error->message, c.message) << c.path;
        }
        // Every failure, including one with no expected message, must remove its partial file.
        EXPECT_EQ(leftovers(), 0u) << c.path;
    }
    // Exactly at the cap is accepted; an empty body is an empty file.
    DownloadRequest atCap{peer().url("/chunked/5000"), "", "", {}, std::nullopt, true};
    atCap.maxBytes = 5000;
    auto accepted = download(atCap);
    ASSERT_FALSE(accepted.error);
    EXPECT_EQ(std::filesystem::file_size(*accepted.value->file), 5000u);
    std::filesystem::remove(*accepted.value->file);
    auto empty = download({serve("empty.m3u", ""), "", "", {}, std::nullopt, true});
    ASSERT_FALSE(empty.error);
    EXPECT_EQ(std::filesystem::file_size(*empty.value->file), 0u);
    std::filesystem::remove(*empty.value->file);
}

TEST_F(DownloadTest, AddressesOutsideTheirSchemesAreRefused) {
    makeLoader();
    // Addresses without a scheme, with `file`, `ftp` or `smb`, or with a space inside are refused
    // for both origins with 地址无效.
    const std::vector<std::pair<std::string, plat::UrlOrigin>> refused = {
        {"lists.test/a.m3u", plat::UrlOrigin::userSource},
        {"file:///etc/passwd", plat::UrlOrigin::userSource},
        {"ftp://127.0.0.1/a", plat::UrlOrigin::userSource},
        {"http://127.0.0.1/a b", plat::UrlOrigin::userSource},
        {"smb://127.0.0.1/share/a.m3u", plat::UrlOrigin::listGuide},
        {"file:///etc/passwd", plat::UrlOrigin::listGuide},
    };
    for (const auto& [address, origin] : refused) {
        DownloadRequest request{address, "", "", {}, std::nullopt, true};
        request.origin = origin;
        auto got = download(request);
        ASSERT_TRUE(got.error) << address;
        EXPECT_EQ(got.error->message, "地址无效") << address;
    }
    // Spaces and tabs around a typed address are trimmed.
    auto trimmed = download({"  \t" + serve("trim.m3u", kTwo) + " ", "", "", {}, std::nullopt, true});
    ASSERT_FALSE(trimmed.error);
    std::filesystem::remove(*trimmed.value->file);
}

TEST_F(DownloadTest, AStalledServerTimesOut) {
    makeLoader();
    DownloadRequest request{peer().url("/stall/20"), "", "", {}, std::nullopt, true};
    // The server stalls for 20 and the idle timeout is 1, so the transfer ends as a timeout, not a
    // server error.
    request.idleTimeout = 1;
    auto got = download(request);
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->message, "连接超时");
    EXPECT_EQ(leftovers(), 0u);
}

TEST_F(DownloadTest, RefreshInstallsNewListsAndKeepsTheLastGoodOne) {
    const std::string address = serve("refresh.m3u", kTwo);
    // The source starts with no list file, so the first refresh cannot be conditional.
    Profile source = storeSource("refresh", std::nullopt);
    make();
    library->updateProfile(source.id, [&](Profile& p) { p.address = address; });
    makeLoader();
    loadActive();

    // No list file yet: an unconditional download, installed and published.
    refresh(source.id);
    EXPECT_EQ(listText(source.id), kTwo);
    EXPECT_EQ(library->playlist().channels.size(), 2u);
    // Refresh stamps are kept under `pl:` plus the source id.
    ASSERT_TRUE(library->stamps().count("pl:" + source.id));
    EXPECT_TRUE(library->profile(source.id)->updatedAt);
    EXPECT_TRUE(library->updating().empty());

    // Unchanged: a conditional request answered 304.
    const int before = peer().seen("/files/refresh.m3u")["count"];
    refresh(source.id);
    EXPECT_EQ(peer().seen("/files/refresh.m3u")["count"], before + 1);
    EXPECT_FALSE(peer().seen("/files/refresh.m3u")["headers"]["If-None-Match"].is_null());
    EXPECT_FALSE(library->profile(source.id)->error);

    // Changed: the new list replaces file and published list.
    serve("refresh.m3u", kThree);
    // Moving the file's modification time forward keeps the server from answering the conditional
    // request with 304, so the new body is fetched.
    std::filesystem::last_write_time(peer().www() / "refresh.m3u",
                                     std::filesystem::file_time_type::clock::now() + std::chrono::hours(1));
    refresh(source.id);
    EXPECT_EQ(listText(source.id), kThree);
    ASSERT_EQ(library->playlist().channels.size(), 3u);
    // The loaded list's slot numbers its channels from 0, so the third channel is 2.
    EXPECT_EQ(library->playlist().channels[2].id, 2);  // keys of the loaded list's slot, not the check's
    EXPECT_EQ(library->profile(source.id)->channels, 3);

    // Failures keep file, list and stamp, and put the message on the source.
    const Stamp kept = library->stamps().at("pl:" + source.id);
    // Each failing address: a 404, an HTML page with any message, a list holding only the header
    // and no channels, and an oversized announcement.
    const std::vector<std::pair<std::string, std::string>> failures = {
        {peer().url("/status/404"), "服务器返回 404"},
        {peer().url("/html"), ""},
        {serve("nochannels.m3u", "#EXTM3U\n"), "列表中没有频道"},
        {peer().url("/announce/268435457"), "文件超过 256 MB，不是有效列表"},
    };
    for (const auto& [failing, message] : failures) {
        // A structured binding is captured through an init-capture.
        library->updateProfile(source.id, [&failing = failing](Profile& p) { p.address = failing; });
        refresh(source.id);
        ASSERT_TRUE(library->profile(source.id)->error) << failing;
        if (!message.empty()) {
            EXPECT_EQ(*library->profile(source.id)->error, message) << failing;
        }
        EXPECT_EQ(listText(source.id), kThree) << failing;
        EXPECT_EQ(library->playlist().channels.size(), 3u) << failing;
        EXPECT_EQ(library->stamps().at("pl:" + source.id), kept) << failing;
        EXPECT_EQ(leftovers(), 0u) << failing;
    }
}

TEST_F(DownloadTest, AListFileThatCannotBeReplacedFailsTheRefresh) {
    const std::string address = serve("blocked.m3u", kTwo);
    Profile source = storeSource("blocked", std::nullopt);
    make();
    library->updateProfile(source.id, [&](Profile& p) { p.address = address; });
    makeLoader();
    // The list file's name is taken by a folder that holds a file: nothing can move over it.
    std::filesystem::create_directories(library->listFile(source.id) / "kept");
    refresh(source.id);
    EXPECT_TRUE(library->profile(source.id)->error);
    EXPECT_FALSE(library->stamps().count("pl:" + source.id));
    EXPECT_TRUE(std::filesystem::is_directory(library->listFile(source.id) / "kept"));
    EXPECT_EQ(leftovers(), 0u);
}

TEST_F(DownloadTest, RefreshOfOtherKindsOrUnknownIdsChangesNothing) {
    Profile file = storeSource("file", kTwo, Profile::Kind::file);
    Profile manual = storeSource("manual", kTwo, Profile::Kind::manual);
    make();
    makeLoader();
    told.clear();
    // File and manual sources and an unknown id give no notification and no request to the server.
    for (const auto& id : {file.id, manual.id, std::string("none")}) refresh(id);
    EXPECT_TRUE(told.empty());
    EXPECT_EQ(peer().seen("/files/file")["count"], 0);
}

TEST_F(DownloadTest, ADeletedSourceGetsNothingBack) {
    Profile active = storeSource("active", kTwo);
    Profile doomed = storeSource("doomed", kTwo);
    make();
    library->updateProfile(doomed.id, [&](Profile& p) { p.address = peer().url("/stall/20"); });
    makeLoader();
    loadActive();
    bool done = false;
    // The stalling address keeps this transfer open, so the deletion below lands while the refresh
    // is running.
    loader->refresh(doomed.id, false, [&] { done = true; });
    EXPECT_TRUE(library->updating().count(doomed.id));
    // Waiting until the server has seen the request makes sure the transfer has started before the
    // deletion.
    ASSERT_TRUE(until([&] { return peer().seen("/stall/20")["count"] >= 1; }));
    library->deleteProfile(doomed.id);
    // Deletion must end the stalled transfer and call the completion within 5000. Afterwards no
    // list file, stamp or profile remains.
    ASSERT_TRUE(until([&] { return done; }, 5000)) << "deleting must stop the transfer";
    settle();
    EXPECT_TRUE(library->updating().empty());
    EXPECT_FALSE(std::filesystem::exists(library->listFile(doomed.id)));
    EXPECT_FALSE(library->stamps().count("pl:" + doomed.id));
    EXPECT_FALSE(library->profile(doomed.id));
    EXPECT_EQ(leftovers(), 0u);
}

TEST_F(DownloadTest, ADownloadMovedAcrossFileSystemsIsInstalled) {
    // The temporary folder on a tmpfs, the list files elsewhere: the install copies and commits.
    const auto shm = std::filesystem::path("/dev/shm") / ("orbeline-load-" + std::to_string(::getpid()));
    std::filesystem::remove_all(shm);
    std::filesystem::create_directories(shm);
    const std::string address = serve("exdev.m3u", kTwo);
    Profile source = storeSource("exdev", std::nullopt);
    // The library is built with the tmpfs folder as its temporary folder and `root / "support"` as
    // its support folder.
    library = std::make_unique<Library>(Library::Config{defaults.get(), root / "support", shm, &secrets, {}, prefs.get()});
    library->updateProfile(source.id, [&](Profile& p) { p.address = address; });
    makeLoader();
    refresh(source.id);
    EXPECT_FALSE(library->profile(source.id)->error);
    EXPECT_EQ(listText(source.id), kTwo);
    // Loader and library are destroyed before the tmpfs folder is removed.
    loader.reset();
    library.reset();
    std::filesystem::remove_all(shm);
}

TEST_F(DownloadTest, XtreamAccountsDownloadAndImport) {
    Profile account = storeSource("account", std::nullopt);
    make();
    const std::string address = peer().url("/xtream/player_api.php?username=viewer&password=secret-pw");
    Profile typed = *library->profile(account.id);
    typed.address = address;
    bool added = false;
    std::optional<CoreError> failure;
    // The stored account is deleted and then added again with the typed address, so the import
    // runs through `add` with the loader present.
    library->deleteProfile(account.id);
    makeLoader();
    library->add(typed, std::nullopt, [&](std::optional<CoreError> error) {
        failure = error;
        added = true;
    });
    ASSERT_TRUE(until([&] { return added; }));
    settle();
    ASSERT_FALSE(failure) << failure->message;
    const Profile* stored = library->profile(typed.id);
    ASSERT_TRUE(stored);
    // The stored address no longer holds the password.
    EXPECT_EQ(stored->address.find("secret-pw"), std::string::npos);
    EXPECT_EQ(library->playlist().channels.size(), 2u);
    ASSERT_TRUE(library->xtreamInfo(typed.id));
    EXPECT_NE(library->xtreamInfo(typed.id)->find("2"), std::string::npos);
    EXPECT_EQ(peer().seen("/xtream/player_api.php")["headers"]["User-Agent"], "Orbeline");
    // A normal refresh sends no `Cache-Control` header.
    EXPECT_FALSE(peer().seen("/xtream/player_api.php")["headers"].contains("Cache-Control"));

    // The same answers again are nothing new, yet the summary is written again.
    library->defaults().remove(Library::defaultsKey("xtream", typed.id));
    refresh(typed.id);
    EXPECT_FALSE(library->profile(typed.id)->error);
    EXPECT_TRUE(library->xtreamInfo(typed.id));
    EXPECT_EQ(leftovers(), 0u);

    // Refused logins and answers of the wrong JSON types end with a message without the password.
    const std::vector<std::pair<std::string, std::string>> refusals = {{"viewer", "wrong"}, {"badtypes", "secret-pw"}};
    for (const auto& [user, password] : refusals) {
        // The password is kept in secrets, and the address carries an empty `password=`.
        secrets.keep(typed.id, password);
        library->updateProfile(typed.id, [&, user = user](Profile& p) {
            p.address = peer().url("/xtream/player_api.php?username=" + user + "&password=");
        });
        refresh(typed.id);
        ASSERT_TRUE(library->profile(typed.id)->error) << user;
        EXPECT_EQ(library->profile(typed.id)->error->find(password), std::string::npos);
        // A refused refresh leaves the published two-channel list as it was.
        EXPECT_EQ(library->playlist().channels.size(), 2u);
        EXPECT_EQ(leftovers(), 0u) << user;
    }
}

TEST_F(DownloadTest, AFailedManualWriteRefusesTheEdit) {
    make();
    makeLoader();
    bool done = false;
    // A blank profile becomes the loaded source, and its id is read right after.
    library->newBlankProfile("blank", [&] { done = true; });
    ASSERT_TRUE(until([&] { return done; }));
    settle();
    const std::string id = *library->loadedID();
    std::optional<Outcome<ManualChannel>> added;
    library->addChannels("One", "News", "http://a.test/1", [&](Outcome<ManualChannel> got) { added = got; });
    ASSERT_TRUE(until([&] { return added.has_value(); }));
    settle();
    ASSERT_FALSE(added->error);
    const std::string before = listText(id);

    // The list file's folder entry is taken by a folder: the replacement cannot happen.
    const auto file = library->listFile(id);
    // The list file is moved aside and a folder holding a file takes its name, so the next write
    // cannot replace it.
    std::filesystem::rename(file, root / "kept.m3u");
    std::filesystem::create_directories(file / "blocker");
    std::optional<Outcome<ManualChannel>> refused;
    library->addChannels("Two", "News", "http://a.test/2", [&](Outcome<ManualChannel> got) { refused = got; });
    ASSERT_TRUE(until([&] { return refused.has_value(); }));
    settle();
    ASSERT_TRUE(refused->error);
    EXPECT_EQ(refused->error->message, "无法写入列表文件");
    // The refused edit leaves one manual channel, and the moved-aside file still holds the text
    // from before.
    EXPECT_EQ(library->manualChannels(id).size(), 1u);
    EXPECT_EQ(test::readFile(root / "kept.m3u"), before);
}

}  // namespace
}  // namespace ob::testing
