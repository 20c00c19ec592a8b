// Lists on SMB shares: address normalisation and host keys, saved servers read from the secret
// store (sorted, malformed items skipped, used only for a typed address on the same host and
// port), refreshes of a list on a real smbd share, a share that goes away during a copy, and
// the saved login read from a real Secret Service.
#include "loader_fixture.h"

#include "keyring_session.h"
#include "library/Smb.h"
#include "platform/store/SecretStore.h"
#include "smb_server.h"
#include "test_support.h"

namespace ob::testing {
namespace {

// Saved servers as the secret store keeps them: JSON records under one service.
class SavedSecrets : public plat::SecretStore {
public:
    std::vector<plat::SecretItem> items;
    int reads = 0;
    plat::Result<std::vector<plat::SecretItem>> findAll(std::string_view service) override {
        ++reads;
        if (service != Smb::kService) return std::vector<plat::SecretItem>{};
        return items;
    }
    plat::Result<std::optional<plat::SecretBytes>> lookup(std::string_view, std::string_view) override {
        return std::optional<plat::SecretBytes>();
    }
    plat::Status store(std::string_view, std::string_view, std::string_view, const plat::SecretBytes&) override {
        return {};
    }
    plat::Status remove(std::string_view, std::string_view) override { return {}; }
    void add(const std::string& json) { items.push_back({"account", "label", plat::SecretBytes(json)}); }
};

std::string record(const std::string& address, const std::string& name, const std::string& user,
                   const std::string& pass) {
    return nlohmann::json{{"address", address}, {"name", name}, {"user", user}, {"pass", pass}}.dump();
}

TEST(SmbAddress, Normalize) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> table = {
        {" smb://NAS/share\\list.m3u ", "smb://NAS/share/list.m3u"},
        {"smb://someone@NAS/share\\list.m3u", "smb://NAS/share/list.m3u"},
        {"SMB://nas:445/share/a.m3u", "smb://nas/share/a.m3u"},
        {"smb://nas:8445/share/a.m3u", "smb://nas:8445/share/a.m3u"},
        {"smb://nas:0/share", std::nullopt},
        {"smb://nas:70000/share", std::nullopt},
        {"smb://nas:abc/share", std::nullopt},
        {"smb://[fe80::1]:445/share/x", "smb://[fe80::1]/share/x"},
        {"smb://fe80::1/share", "smb://fe80::1/share"},
        {"smb://", std::nullopt},
        {"smb://user@/share", std::nullopt},
        {"smb://na s/share", std::nullopt},
        {"smb:///share", "smb://share"},
        {"smb://:/share", std::nullopt},
        {"smb://nas/share/list.m3u /", "smb://nas/share/list.m3u"},
        {"smb://nas/share/ \t/", "smb://nas/share"},
    };
    for (const auto& [address, expected] : table) {
        EXPECT_EQ(Smb::normalize(address), expected) << address;
        if (expected) {
            EXPECT_EQ(Smb::normalize(*expected), expected) << address;
        }
    }
    EXPECT_EQ(Smb::hostKey("SMB://NAS:445/Media/"), "nas");
    EXPECT_EQ(Smb::hostKey("smb://nas/Other"), "nas");
    EXPECT_EQ(Smb::hostKey("smb://nas:139/x"), "nas:139");
}

TEST(SmbServers, ReadOnceSortedAndMatchedByHostAndPort) {
    SavedSecrets secrets;
    secrets.add(record("smb://b.test", "B-NAS", "b", "pb"));
    secrets.add(record("smb://a.test:139/media", "a-nas", "a", "pa"));
    secrets.add(record("smb://c.test", "", "c", "pc"));
    secrets.add("{\"address\":\"smb://d.test\",\"name\":\"d\"}");  // incomplete: skipped
    secrets.add("not json");
    Smb::SavedServers saved(&secrets);
    ASSERT_EQ(saved.servers().size(), 3u);
    EXPECT_EQ(saved.servers()[0].name, "a-nas");
    EXPECT_EQ(saved.servers()[1].name, "B-NAS");
    EXPECT_EQ(saved.servers()[2].address, "smb://c.test");
    EXPECT_EQ(saved.server("smb://A.TEST:139/other/list.m3u")->user, "a");
    EXPECT_FALSE(saved.server("smb://a.test/media/list.m3u"));  // another port
    EXPECT_FALSE(saved.server("smb://z.test/x"));
    EXPECT_EQ(secrets.reads, 1);
}

class SmbListTest : public LoaderTest {
protected:
    void SetUp() override {
        LoaderTest::SetUp();
        std::string why;
        server = testsupport::SmbServer::start(root / "smbd", {}, why);
        if (!server) GTEST_SKIP() << "Samba's smbd cannot run here: " << why;
        smbSecrets = &saved;
    }
    void TearDown() override {
        LoaderTest::TearDown();
        server.reset();
    }
    // A source on the test user's share with a list on record, its address set as typed.
    Profile shareSource(const std::string& file, const std::string& previous) {
        Profile source = storeSource("smb", previous);
        make();
        library->updateProfile(source.id, [&](Profile& p) { p.address = server->address("user/" + file); });
        return source;
    }
    // The largest file the downloads hold in the private temporary folder.
    uintmax_t largestTemporary() {
        std::error_code error;
        uintmax_t largest = 0;
        for (auto it = std::filesystem::directory_iterator(root / "cache" / "tmp", error);
             !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
            std::error_code gone;  // a file may vanish between listing and asking
            const uintmax_t size = std::filesystem::file_size(it->path(), gone);
            if (!gone) largest = std::max(largest, size);
        }
        return largest;
    }
    std::unique_ptr<testsupport::SmbServer> server;
    SavedSecrets saved;
};

TEST_F(SmbListTest, AListOnAShareRefreshesWithTheSavedLogin) {
    const std::string first = m3u({{"One", "News", "http://a.test/1"}});
    const std::string second = m3u({{"One", "News", "http://a.test/1"}, {"Two", "News", "http://a.test/2"}});
    test::writeFile(server->userShare() / "list.m3u", first);
    saved.add(record(server->address(), "test", server->user(), server->password()));
    Profile source = storeSource("smb", std::nullopt);
    make();
    library->updateProfile(source.id, [&](Profile& p) { p.address = " " + server->address("user/list.m3u"); });
    makeLoader();
    loadActive();
    refresh(source.id);
    ASSERT_FALSE(library->profile(source.id)->error) << *library->profile(source.id)->error;
    EXPECT_EQ(listText(source.id), first);
    const Stamp stamp = library->stamps().at("pl:" + source.id);
    EXPECT_TRUE(stamp.etag.empty());
    EXPECT_FALSE(stamp.modified.empty());

    // Unchanged: the share's stamp answers "same"; changed: the new list is installed.
    refresh(source.id);
    EXPECT_EQ(library->stamps().at("pl:" + source.id), stamp);
    test::writeFile(server->userShare() / "list.m3u", second);
    std::filesystem::last_write_time(server->userShare() / "list.m3u",
                                     std::filesystem::file_time_type::clock::now() + std::chrono::hours(1));
    refresh(source.id);
    EXPECT_EQ(listText(source.id), second);
    EXPECT_EQ(library->playlist().channels.size(), 2u);

    // The file gone from the share: the message on the source, the last good list kept.
    std::filesystem::remove(server->userShare() / "list.m3u");
    refresh(source.id);
    EXPECT_TRUE(library->profile(source.id)->error);
    EXPECT_EQ(listText(source.id), second);
    EXPECT_EQ(leftovers(), 0u);
}

TEST_F(SmbListTest, WithoutASavedServerTheShareRefusesTheGuest) {
    test::writeFile(server->userShare() / "list.m3u", m3u({{"One", "News", "http://a.test/1"}}));
    Profile source = storeSource("guest", m3u({{"Old", "News", "http://a.test/0"}}));
    make();
    library->updateProfile(source.id, [&](Profile& p) { p.address = server->address("user/list.m3u"); });
    makeLoader();
    refresh(source.id);
    EXPECT_TRUE(library->profile(source.id)->error);
    EXPECT_NE(listText(source.id).find("Old"), std::string::npos);
    EXPECT_EQ(leftovers(), 0u);
}

TEST_F(SmbListTest, AServerStoppedMidCopyLeavesThePreviousListAndNoPartialFile) {
    // Sparse, so the share holds 255 MiB without the disk: the copy runs long enough to be cut.
    const auto big = server->userShare() / "big.m3u";
    test::writeFile(big, "");
    std::filesystem::resize_file(big, 255u << 20);
    saved.add(record(server->address(), "test", server->user(), server->password()));
    Profile source = shareSource("big.m3u", m3u({{"Old", "News", "http://a.test/0"}}));
    makeLoader();
    bool done = false;
    loader->refresh(source.id, false, [&] { done = true; });
    ASSERT_TRUE(until([&] { return largestTemporary() >= (1u << 20); })) << "the copy never started";
    server->stop();
    ASSERT_TRUE(until([&] { return done; })) << "the refresh hung after the server stopped";
    settle();
    EXPECT_EQ(library->profile(source.id)->error, std::optional<std::string>("服务器断开了连接"));
    EXPECT_NE(listText(source.id).find("Old"), std::string::npos);
    EXPECT_EQ(leftovers(), 0u);
    EXPECT_TRUE(library->updating().empty());
}

// The keyring run starts this program again inside a private session; only there is smbd needed.
class SmbKeyringTest : public SmbListTest {
protected:
    void SetUp() override {
        if (testsupport::insideKeyringSession()) SmbListTest::SetUp();
    }
    void TearDown() override {
        if (testsupport::insideKeyringSession()) SmbListTest::TearDown();
    }
};

TEST_F(SmbKeyringTest, TheSavedServerComesFromTheDesktopKeyring) {
#if defined(__SANITIZE_THREAD__)
    // libsecret's GLib is not built for ThreadSanitizer, whose reports from inside it are noise;
    // the AddressSanitizer run covers this test.
    GTEST_SKIP() << "not under ThreadSanitizer";
#endif
    if (!testsupport::insideKeyringSession()) {
        std::string output;
        const int status = testsupport::runInsideKeyringSession(
            test::scratch("smb_keyring"), "SmbKeyringTest.TheSavedServerComesFromTheDesktopKeyring", &output);
        if (const std::string why = testsupport::skipReasonIn(output); !why.empty()) GTEST_SKIP() << why;
        EXPECT_EQ(status, 0) << output;
        EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
        return;
    }
    auto store = plat::makeSecretServiceStore();
    ASSERT_NE(store, nullptr) << "the keyring daemon did not answer";
    // The saved server as the desktop keeps it, written with secret-tool as a user would.
    const std::string json = record(server->address(), "NAS", server->user(), server->password());
    ASSERT_EQ(testsupport::run("printf '%s' " + testsupport::shell_quote(json) +
                               " | secret-tool store --label='NAS' service " + std::string(Smb::kService) +
                               " account nas 2>&1"),
              0);
    smbSecrets = store.get();
    const std::string text = m3u({{"One", "News", "http://a.test/1"}});
    test::writeFile(server->userShare() / "list.m3u", text);
    Profile source = shareSource("list.m3u", m3u({{"Old", "News", "http://a.test/0"}}));
    makeLoader();
    refresh(source.id);
    ASSERT_FALSE(library->profile(source.id)->error) << *library->profile(source.id)->error;
    EXPECT_EQ(listText(source.id), text);
    EXPECT_EQ(leftovers(), 0u);
}

}  // namespace
}  // namespace ob::testing
