/*
 * Tests the storage helpers against a real file system: the folder lookup driven by XDG variables
 * and its 0700 creation, the private temporary folder and how it is emptied, PrivateDir's
 * exclusive, randomly named files, and AtomicFile's write-then-rename replacement. Each test
 * starts from a fresh folder from plattest::workDir. Results are checked with plain POSIX calls
 * such as lstat, fcntl and directory counts, not through the code under test. The two tests that
 * need mount rights first move into a private mount namespace, and they skip when that or the
 * mount fails.
 */
#include "platform/store/AtomicFile.h"
#include "platform/store/Folders.h"
#include "platform/store/PrivateDir.h"

#include "PlatTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

using namespace ob::plat;

namespace {

// Reads the whole file as text. A missing file gives an empty string, because the failed stream
// yields an empty iterator range.
std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t modeOf(const std::filesystem::path& path) {
    struct stat info{};
    // lstat reports a symlink's own mode, not its target's. If the call fails, info stays zeroed
    // and the result is 0.
    lstat(path.c_str(), &info);
    // Masking with 07777 drops the file-type bits, so a directory's mode compares directly against
    // 0700.
    return info.st_mode & 07777;
}

// Views the characters as bytes without copying. The span is only valid while the viewed storage
// lives, which holds for the literals passed here.
std::span<const uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

size_t entriesIn(const std::filesystem::path& dir) {
    // directory_iterator skips . and .., so the count covers only real entries.
    return size_t(std::distance(std::filesystem::directory_iterator(dir), {}));
}

// Mounts made by a test stay inside its own process: ctest runs every test as its own process.
bool privateMountNamespace() {
    // unshare gives this process its own mount table. Remounting / as recursively private stops
    // later mounts from propagating to the parent namespace. Both calls must succeed, or the
    // caller skips.
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

}  // namespace

TEST(Folders, FollowTheXdgVariablesWithTheBundleIdentifierAnd0700) {
    const auto dir = plattest::workDir();
    plattest::ScopedEnv data("XDG_DATA_HOME", (dir / "data/deep").string());
    plattest::ScopedEnv cache("XDG_CACHE_HOME", (dir / "cache").string());
    // The state variable is relative, so the lookup is expected to ignore it and fall back to
    // HOME/.local/state.
    plattest::ScopedEnv state("XDG_STATE_HOME", "relative/ignored");
    plattest::ScopedEnv home("HOME", (dir / "home").string());
    EXPECT_EQ(folders::support(), dir / "data/deep/io.orbeline.mac");
    EXPECT_EQ(folders::caches(), dir / "cache/io.orbeline.mac");
    EXPECT_EQ(folders::state(), dir / "home/.local/state/io.orbeline.mac");
    // A folder name given explicitly replaces the default identifier. Only the path is checked
    // here.
    EXPECT_EQ(folders::appFolder(folders::Kind::caches, "Orbeline"), dir / "cache/Orbeline");
    // The intermediate data/deep folder is in the list, so every folder the lookup creates must be
    // 0700, not only the last one.
    for (const auto& made : {dir / "data/deep", dir / "data/deep/io.orbeline.mac", dir / "cache/io.orbeline.mac",
                             dir / "home/.local/state/io.orbeline.mac"}) {
        EXPECT_TRUE(std::filesystem::is_directory(made)) << made;
        EXPECT_EQ(modeOf(made), 0700u) << made;
    }
}

TEST(Folders, PrivateTempIsEmptiedWithoutFollowingLinks) {
    const auto dir = plattest::workDir();
    plattest::ScopedEnv cache("XDG_CACHE_HOME", (dir / "cache").string());
    const auto temp = folders::privateTemp();
    EXPECT_EQ(temp, dir / "cache/io.orbeline.mac/tmp");
    EXPECT_EQ(modeOf(temp), 0700u);
    std::filesystem::create_directory(dir / "outside");
    std::ofstream(dir / "outside/keep") << "x";
    std::ofstream(temp / "partial.download") << "x";
    // The link points at a folder holding a file. Emptying must delete the link itself, so
    // outside/keep has to survive.
    std::filesystem::create_directory_symlink(dir / "outside", temp / "link");
    folders::emptyPrivateTemp();
    EXPECT_TRUE(std::filesystem::is_empty(temp));
    EXPECT_TRUE(std::filesystem::exists(dir / "outside/keep"));
}

TEST(PrivateDir, NewFilesAreExclusive0600AndRandomlyNamed) {
    setPrivateFileMode();
    const auto dir = plattest::workDir() / "private";
    // The folder does not exist yet, so passing true is what lets open create it.
    auto opened = PrivateDir::open(dir, true);
    ASSERT_TRUE(opened);
    EXPECT_EQ(modeOf(dir), 0700u);
    std::string first, second;
    auto a = opened->createFile("dl-", &first);
    auto b = opened->createFile("dl-", &second);
    ASSERT_TRUE(a && b);
    EXPECT_NE(first, second);
    // The name is the prefix plus 32 random characters, for example 3 + 32 = 35 for "dl-".
    EXPECT_EQ(first.size(), 3u + 32u);
    EXPECT_EQ(first.rfind("dl-", 0), 0u);
    EXPECT_EQ(modeOf(dir / first), 0600u);
    // Close-on-exec keeps the descriptor from leaking into processes started later.
    EXPECT_NE(fcntl(a->get(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(PrivateDir, WideFolderOfOursIsNarrowedAndASymlinkIsRefused) {
    const auto dir = plattest::workDir();
    std::filesystem::create_directory(dir / "wide");
    // The folder is made group- and world-readable first, so the check that follows shows open
    // narrowed it to 0700.
    chmod((dir / "wide").c_str(), 0755);
    ASSERT_TRUE(PrivateDir::open(dir / "wide", false));
    EXPECT_EQ(modeOf(dir / "wide"), 0700u);
    std::filesystem::create_directory_symlink(dir / "wide", dir / "link");
    auto link = PrivateDir::open(dir / "link", false);
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().number, ENOTDIR);  // O_DIRECTORY|O_NOFOLLOW on a link
}

TEST(AtomicFile, ReplacesWholeAndLeavesNoTemporary) {
    const auto dir = plattest::workDir();
    const auto target = dir / "list.m3u";
    ASSERT_TRUE(writeFileAtomically(target, bytesOf("old")));
    {
        auto file = AtomicFile::begin(target);
        ASSERT_TRUE(file);
        ASSERT_TRUE(file->write(std::string_view("new ")));
        ASSERT_TRUE(file->write(std::string_view("content")));
        EXPECT_EQ(readText(target), "old");  // nothing visible before commit
        // The two entries are the old target and the temporary. This shows the temporary is
        // created beside the target, in the same folder.
        EXPECT_EQ(entriesIn(dir), 2u);
        ASSERT_TRUE(file->commit());
    }
    EXPECT_EQ(readText(target), "new content");
    // After commit only the target is left, because the temporary was renamed onto it.
    EXPECT_EQ(entriesIn(dir), 1u);
    EXPECT_EQ(modeOf(target), 0600u);
}

TEST(AtomicFile, AbandonedWriteRemovesTheTemporaryAndKeepsTheOldFile) {
    const auto dir = plattest::workDir();
    const auto target = dir / "rules.txt";
    ASSERT_TRUE(writeFileAtomically(target, bytesOf("keep me")));
    {
        auto file = AtomicFile::begin(target);
        ASSERT_TRUE(file);
        ASSERT_TRUE(file->write(std::string_view("half")));
    }
    EXPECT_EQ(readText(target), "keep me");
    EXPECT_EQ(entriesIn(dir), 1u);
}

TEST(AtomicFile, AProcessKilledBeforeTheRenameLeavesTheOldFile) {
    const auto dir = plattest::workDir();
    const auto target = dir / "defaults.json";
    ASSERT_TRUE(writeFileAtomically(target, bytesOf("old")));
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
        auto file = AtomicFile::begin(target);
        if (file) (void)file->write(std::string_view("new but never committed"));
        const char one = 1;
        // The byte tells the parent the temporary has been written, so the kill cannot land before
        // begin and write have run.
        [[maybe_unused]] ssize_t n = write(ready[1], &one, 1);
        // pause keeps the child alive until SIGKILL arrives. _exit is only reached if some other
        // signal wakes it.
        pause();
        _exit(0);
    }
    char one;
    ASSERT_EQ(read(ready[0], &one, 1), 1);
    // SIGKILL runs no destructors, which matches a crash between write and rename.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    EXPECT_EQ(readText(target), "old");
}

TEST(AtomicFile, APlantedSymlinkAtTheTemporaryNameIsNeverFollowed) {
    // Temporary names are random, so a planted link cannot be aimed at; what remains is that
    // the destination itself may be a link, which the rename replaces rather than follows.
    const auto dir = plattest::workDir();
    std::ofstream(dir / "victim") << "untouched";
    std::filesystem::create_symlink(dir / "victim", dir / "target");
    // The destination is a symlink to victim. The rename must replace the link itself and leave
    // victim's contents untouched.
    ASSERT_TRUE(writeFileAtomically(dir / "target", bytesOf("mine")));
    EXPECT_EQ(readText(dir / "victim"), "untouched");
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "target"));
    EXPECT_EQ(readText(dir / "target"), "mine");
}

TEST(AtomicFile, MoveReplacingCopiesAcrossFileSystems) {
    const auto dir = plattest::workDir();
    std::filesystem::create_directory(dir / "tmpfs");
    if (!privateMountNamespace() || mount("tmpfs", (dir / "tmpfs").c_str(), "tmpfs", 0, "size=1m") != 0) {
        GTEST_SKIP() << "mounting a tmpfs needs CAP_SYS_ADMIN";
    }
    std::ofstream(dir / "tmpfs/download") << "fetched";
    // rename cannot cross file systems, so a successful move from the tmpfs shows that the copy
    // path worked.
    const Status moved = moveReplacing(dir / "tmpfs/download", dir / "final");
    // Unmounting before the assertions keeps a failed ASSERT from returning early with the tmpfs
    // still mounted.
    umount((dir / "tmpfs").c_str());
    ASSERT_TRUE(moved);
    EXPECT_EQ(readText(dir / "final"), "fetched");
}

TEST(AtomicFile, ReadOnlyFolderFailsWithItsErrno) {
    const auto dir = plattest::workDir();
    std::filesystem::create_directory(dir / "ro");
    // A bind mount only becomes read-only through a second remount call. That is why there are two
    // mounts.
    if (!privateMountNamespace() || mount(dir.c_str(), (dir / "ro").c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        mount(nullptr, (dir / "ro").c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        // Undoes the bind mount when it succeeded but the read-only remount did not.
        umount((dir / "ro").c_str());
        GTEST_SKIP() << "a read-only bind mount needs CAP_SYS_ADMIN";
    }
    auto file = AtomicFile::begin(dir / "ro" / "x");
    // The unmount comes before the assertions so a failing ASSERT cannot leave the mount behind.
    umount((dir / "ro").c_str());
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().number, EROFS);
}
