// A service killed at any step of a run: the installed bundle is the old one or the new one, and
// the next run removes what the killed one left, but nothing a same-user attacker planted under
// look-alike names. Kills come from the test build's stop points, never from timed signals.
#include "service_cases.h"

#include "platform/bundle/BundleInfo.h"
#include "updater/Leftovers.h"

#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>

namespace fs = std::filesystem;
using plattest::run;
using namespace updatertest;

namespace {

class LeftoversTest : public ::testing::Test {
protected:
    // The cases' bundles and releases are signed with the tree's throwaway keys, which the
    // service built beside it trusts; the service's stop points (OB_TEST_UPDATER_STOP) come with them.
    void SetUp() override {
        ORBELINE_REQUIRE_TEST_HOOKS(kNoTestKeys);
    }
    fs::path work = plattest::workDir();
};

std::vector<std::string> namesIn(const fs::path& folder, std::string_view prefix) {
    std::vector<std::string> names;
    if (!fs::exists(folder)) return names;
    for (const auto& item : fs::directory_iterator(folder))
        if (item.path().filename().string().starts_with(prefix)) names.push_back(item.path().filename().string());
    return names;
}

TEST_F(LeftoversTest, KilledAtEachStepTheNextRunCleansUp) {
    struct Row {
        std::string step;
        bool installed;      // the new bundle is in place after the kill
        bool stagingLeft;    // a staging folder stays beside the bundle
        bool copyFolderLeft; // a private-copy folder stays in the caches
    };
    const std::vector<Row> rows = {
        {"copied", false, false, true},  {"staged", false, true, true},    {"unpacked", false, true, true},
        {"checked", false, true, true},  {"flushed", false, true, true},   {"exchanged", true, true, true},
        {"removed", true, false, true},
    };
    const auto key = bundleKey();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.step);
        Case c = freshCase(work / row.step);
        const auto [zip, r] = signedArchive(c, 101);
        EXPECT_EQ(install(c, zip, 101, r, c.app, {}, "OB_TEST_UPDATER_STOP=" + row.step), "failed closed");
        EXPECT_EQ(installedVersion(c), row.installed ? "101" : "100");
        // What the application checks when no reply came.
        EXPECT_EQ(ob::plat::bundleIsVersion(c.app, key, 101), row.installed);
        EXPECT_EQ(ob::plat::bundleIsVersion(c.app, key, 100), !row.installed);
        EXPECT_EQ(namesIn(c.root, ".OrbelineUpdate-").size(), row.stagingLeft ? 1u : 0u);
        EXPECT_EQ(namesIn(c.cache / "io.orbeline.mac", "ob-update-").size(), row.copyFolderLeft ? 1u : 0u);
        // The next run, refused at its first step, still removes them. It runs in this process:
        // the new bundle's programs are stand-ins that cannot make a request.
        Release forged = r;
        forged.size += 1;
        const ob::plat::UniqueFd archive(open(zip.c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_EQ(ob::updater::Service(inProcessConfig(c)).install(requestFor(c, zip, 102, forged), archive.get()), "verify");
        expectNothingLeft(c);
        EXPECT_EQ(installedVersion(c), row.installed ? "101" : "100");
    }
}

TEST_F(LeftoversTest, OnlyOwnUnlockedFoldersOfTheExactFormGo) {
    Case c = freshCase(work);
    const fs::path caches = c.cache / "io.orbeline.mac";
    fs::create_directories(caches);
    const fs::path victim = c.src / "victim";
    writeFile(victim / "keep.txt", "keep");

    // Removed: a killed run's staging folder, links inside it removed and never followed.
    const fs::path stale = c.root / ".OrbelineUpdate-Aa0Bb1";
    writeFile(stale / "Orbeline.app" / "Contents" / "Info.json", "{}");
    fs::create_directory_symlink(victim, stale / "Orbeline.app" / "Contents" / "lib");
    fs::create_directory_symlink(victim, stale / "link");
    fs::create_directories(caches / "ob-update-Zz9Yy8");
    // Kept: a link of the right form, a name of another form, a file, a folder of another user,
    // a folder a live run holds locked, a copy folder that is not empty, and a copy-folder link.
    fs::create_directory_symlink(victim, c.root / ".OrbelineUpdate-LINK00");
    writeFile(c.root / ".OrbelineUpdate-Toolong" / "x", "x");
    writeFile(c.root / ".OrbelineUpdate-FILE00", "x");
    writeFile(c.root / ".OrbelineUpdate-OTHER0" / "x", "x");
    ASSERT_EQ(chown((c.root / ".OrbelineUpdate-OTHER0").c_str(), 65534, 65534), 0) << strerror(errno);
    writeFile(c.root / ".OrbelineUpdate-LOCKED" / "x", "x");
    ob::plat::UniqueFd live(open((c.root / ".OrbelineUpdate-LOCKED").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(flock(live.get(), LOCK_EX | LOCK_NB), 0);
    writeFile(caches / "ob-update-FULL00" / "x", "x");
    fs::create_directory_symlink(victim, caches / "ob-update-LINK00");
    // Kept: another file system mounted inside a staging folder (a root-only row).
    const fs::path mounted = c.root / ".OrbelineUpdate-MOUNT0" / "sub";
    fs::create_directories(mounted);
    const bool tmpfs = mount("tmpfs", mounted.c_str(), "tmpfs", 0, "size=1m") == 0;
    if (tmpfs) writeFile(mounted / "other.txt", "other");

    ob::updater::removeLeftovers(c.root, caches);

    EXPECT_FALSE(fs::exists(fs::symlink_status(stale)));
    EXPECT_FALSE(fs::exists(caches / "ob-update-Zz9Yy8"));
    EXPECT_TRUE(fs::exists(victim / "keep.txt"));
    for (const char* name : {".OrbelineUpdate-LINK00", ".OrbelineUpdate-Toolong", ".OrbelineUpdate-FILE00",
                             ".OrbelineUpdate-OTHER0", ".OrbelineUpdate-LOCKED"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(fs::exists(fs::symlink_status(c.root / name)));
    }
    EXPECT_TRUE(fs::exists(c.root / ".OrbelineUpdate-LOCKED" / "x"));
    EXPECT_TRUE(fs::exists(c.root / ".OrbelineUpdate-OTHER0" / "x"));
    EXPECT_TRUE(fs::exists(caches / "ob-update-FULL00" / "x"));
    EXPECT_TRUE(fs::is_symlink(caches / "ob-update-LINK00"));
    if (tmpfs) {
        EXPECT_TRUE(fs::exists(mounted / "other.txt"));
        umount2(mounted.c_str(), MNT_DETACH);
    }

    // Once the live run ends, its folder goes too.
    live.reset();
    ob::updater::removeLeftovers(c.root, caches);
    EXPECT_FALSE(fs::exists(c.root / ".OrbelineUpdate-LOCKED"));
}

TEST(LeftoverNames, ExactlyTheTemporaryForm) {
    EXPECT_TRUE(ob::updater::isTemporaryName(".OrbelineUpdate-aZ09xy", ".OrbelineUpdate-"));
    EXPECT_FALSE(ob::updater::isTemporaryName(".OrbelineUpdate-aZ09x", ".OrbelineUpdate-"));
    EXPECT_FALSE(ob::updater::isTemporaryName(".OrbelineUpdate-aZ09xyz", ".OrbelineUpdate-"));
    EXPECT_FALSE(ob::updater::isTemporaryName(".OrbelineUpdate-aZ.9xy", ".OrbelineUpdate-"));
    EXPECT_FALSE(ob::updater::isTemporaryName("OrbelineUpdate-aZ09xy", ".OrbelineUpdate-"));
    EXPECT_TRUE(ob::updater::isTemporaryName("ob-update-000000", "ob-update-"));
    EXPECT_FALSE(ob::updater::isTemporaryName("ob-update-00000/", "ob-update-"));
}

}  // namespace
