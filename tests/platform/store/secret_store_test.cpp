/*
 * Runs one shared set of checks (exerciseStore) against the file-backed secret store and against
 * the Secret Service store inside a private session with a keyring daemon. Other tests cover
 * copying and moving SecretBytes, file and folder permissions, tolerance of malformed entries, and
 * makeSecretStore falling back to the file when no session bus can be found. The keyring test runs
 * in two passes. The outer pass starts a session and reruns the same test inside it, then judges
 * the child by its exit status and gtest output.
 */
#include "platform/store/SecretStore.h"

#include "PlatTestSupport.h"
#include "keyring_session.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

using namespace ob::plat;

namespace {

// Checks every store must pass: add, replace, look up, list by service, remove.
void exerciseStore(SecretStore& store) {
    ASSERT_TRUE(store.store("io.orbeline.smb", "alice", "NAS", SecretBytes(std::string_view("pa55"))));
    // The tab and newline check that control characters survive storage unchanged.
    ASSERT_TRUE(store.store("io.orbeline.smb", "bob", "Backup", SecretBytes(std::string_view("x\ty\nz"))));
    // The same account under a different service must stay a separate item.
    ASSERT_TRUE(store.store("io.orbeline.source", "alice", "Source", SecretBytes(std::string_view("other"))));
    // Storing the same service and account again must replace the item, label included, not add a
    // second one.
    ASSERT_TRUE(store.store("io.orbeline.smb", "alice", "NAS 2", SecretBytes(std::string_view("changed"))));

    auto alice = store.lookup("io.orbeline.smb", "alice");
    // The outer result is the call's success, and the inner value says whether an item was found.
    ASSERT_TRUE(alice && *alice);
    EXPECT_EQ((*alice)->view(), "changed");
    auto nobody = store.lookup("io.orbeline.smb", "nobody");
    ASSERT_TRUE(nobody);
    // A missing item is a successful lookup with no value, not an error.
    EXPECT_FALSE(*nobody);

    auto all = store.findAll("io.orbeline.smb");
    ASSERT_TRUE(all);
    // The checks do not rely on findAll's order, so the items are sorted by account first.
    std::sort(all->begin(), all->end(), [](const SecretItem& a, const SecretItem& b) { return a.account < b.account; });
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[0].account, "alice");
    EXPECT_EQ((*all)[0].label, "NAS 2");
    EXPECT_EQ((*all)[1].secret.view(), "x\ty\nz");

    ASSERT_TRUE(store.remove("io.orbeline.smb", "alice"));
    ASSERT_TRUE(store.remove("io.orbeline.smb", "alice"));  // removing nothing is fine
    auto after = store.findAll("io.orbeline.smb");
    ASSERT_TRUE(after);
    ASSERT_EQ(after->size(), 1u);
    EXPECT_EQ(after->front().account, "bob");
    // Removing alice from one service must leave alice under the other service intact.
    auto other = store.lookup("io.orbeline.source", "alice");
    ASSERT_TRUE(other && *other);
    EXPECT_EQ((*other)->view(), "other");
}

}  // namespace

TEST(SecretBytes, CopiesAndMovesKeepTheBytes) {
    SecretBytes a(std::string_view("secret"));
    SecretBytes b = a;
    SecretBytes c = std::move(a);
    EXPECT_EQ(b.view(), "secret");
    EXPECT_EQ(c.view(), "secret");
    EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): a moved-from secret is wiped
}

TEST(FileSecretStore, KeepsItemsInAPrivateFile) {
    const auto dir = plattest::workDir() / "support";
    const auto file = dir / "secrets.json";
    // The support folder does not exist yet, so the store must create it, and the checks below
    // expect it at 0700.
    auto store = makeFileSecretStore(file);
    exerciseStore(*store);
    struct stat info{};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(dir.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // A second store on the same file sees what the first wrote.
    auto again = makeFileSecretStore(file);
    auto bob = again->lookup("io.orbeline.smb", "bob");
    ASSERT_TRUE(bob && *bob);
    EXPECT_EQ((*bob)->view(), "x\ty\nz");
}

TEST(FileSecretStore, MalformedItemsAreSkippedAndAMalformedFileIsAnError) {
    const auto dir = plattest::workDir();
    // Only the first item is well formed. The second has a secret that is not base64, the third
    // has a numeric account, and the fourth is not an object at all.
    std::ofstream(dir / "secrets.json") << R"({"format":1,"items":[
        {"service":"io.orbeline.smb","account":"ok","label":"","secret":"cHc="},
        {"service":"io.orbeline.smb","account":"bad","label":"","secret":"not base64"},
        {"service":"io.orbeline.smb","account":7,"label":"","secret":"cHc="},
        "junk"]})";
    auto store = makeFileSecretStore(dir / "secrets.json");
    auto all = store->findAll("io.orbeline.smb");
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ(all->front().secret.view(), "pw");
    std::ofstream(dir / "broken.json") << "{";
    // makeFileSecretStore still returns a store for an unparsable file. The error only shows up
    // when the store is used.
    EXPECT_FALSE(makeFileSecretStore(dir / "broken.json")->findAll("io.orbeline.smb"));
}

TEST(SecretStore, FallsBackToTheFileWithoutASessionBus) {
    // With neither the bus address nor the runtime folder set, no session bus can be located.
    plattest::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    plattest::ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
    EXPECT_EQ(makeSecretServiceStore(), nullptr);
    const auto file = plattest::workDir() / "secrets.json";
    // makeSecretStore must fall back to the file store here. Writing one item should then create
    // the file.
    auto store = makeSecretStore(file);
    ASSERT_TRUE(store->store("io.orbeline.smb", "a", "", SecretBytes(std::string_view("b"))));
    EXPECT_TRUE(std::filesystem::exists(file));
}

// Runs the checks against gnome-keyring in a private session bus. The outer test starts the
// bus and the daemon (with a throwaway keyring in the work folder) and runs itself inside.
TEST(SecretServiceStore, AgainstGnomeKeyringInAPrivateSession) {
    // This branch runs in the rerun inside the private session. The outer run takes the path
    // below.
    if (testsupport::insideKeyringSession()) {
        auto store = makeSecretServiceStore();
        ASSERT_NE(store, nullptr) << "the keyring daemon did not answer";
        exerciseStore(*store);
        // An item made the way a user would, with secret-tool, is found by service alone.
        ASSERT_EQ(plattest::run("printf 'from-tool' | secret-tool store --label='Tool item' service io.orbeline.smb "
                                "account tooluser 2>&1"),
                  0);
        // A malformed secret (bytes that are not UTF-8, not JSON) comes back byte for byte.
        const uint8_t odd[] = {0xff, 0x00, 0xfe};
        // These bytes are not valid UTF-8 and contain a NUL. They check that secrets are handled
        // as raw bytes, not as text.
        ASSERT_TRUE(store->store("io.orbeline.smb", "odd", "", SecretBytes(std::span<const uint8_t>(odd))));
        auto all = store->findAll("io.orbeline.smb");
        ASSERT_TRUE(all);
        bool sawTool = false, sawOdd = false;
        for (const SecretItem& item : *all) {
            // The tool-made item must be found by service alone, with its label and secret intact.
            if (item.account == "tooluser") sawTool = item.secret.view() == "from-tool" && item.label == "Tool item";
            if (item.account == "odd") sawOdd = item.secret.size() == 3 && item.secret.bytes()[0] == 0xff;
        }
        EXPECT_TRUE(sawTool);
        EXPECT_TRUE(sawOdd);
        return;
    }
    std::string output;
    const int status = testsupport::runInsideKeyringSession(
        plattest::workDir(), "SecretServiceStore.AgainstGnomeKeyringInAPrivateSession", &output);
    EXPECT_EQ(status, 0) << output;
    // Exit status 0 could also mean no test matched the filter. Finding the passed line proves the
    // inner test really ran.
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}
