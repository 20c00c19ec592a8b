// The one atomic file writer: the destination changes only on commit, and temporary files of
// writers that died are swept.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/atomic_file.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

std::string read_text(const fs::path& path) {
    const auto bytes = testsupport::read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

// Counts every directory entry, so a writer's temporary file shows up as a second entry.
size_t entries_in(const fs::path& dir) {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++count;
    return count;
}

// The id of a process that has ended and been reaped.
pid_t ended_process() {
    // The child exits at once and is reaped, so the returned id names a process that has ended.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

class AtomicFile : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test gets its own folder, named after the test and emptied first.
        dir = testsupport::work_dir(std::string("atomic_file_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    fs::path dir;
};

TEST_F(AtomicFile, DestinationChangesOnlyOnCommit) {
    const fs::path target = dir / "list.m3u";
    testsupport::write_file(target, "old");
    {
        atomic_file::AtomicWriter file(target.string(), 0600);
        ASSERT_TRUE(file.opened());
        EXPECT_TRUE(file.write(std::string_view("new")));
        // Before the commit, the old content stays and the new bytes sit in a temporary file
        // beside the target.
        EXPECT_EQ(read_text(target), "old");
        EXPECT_EQ(entries_in(dir), 2u);
        EXPECT_TRUE(file.commit());
    }
    EXPECT_EQ(read_text(target), "new");
    // The committed file carries the mode given to the writer, 0600, and the temporary file is
    // gone.
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(entries_in(dir), 1u);

    {
        atomic_file::AtomicWriter abandoned(target.string());
        abandoned.write(std::string_view("torn"));
    }
    // A writer destroyed without a commit leaves the target as it was and removes its temporary
    // file.
    EXPECT_EQ(read_text(target), "new");
    EXPECT_EQ(entries_in(dir), 1u);
}

TEST_F(AtomicFile, FolderThatCannotHoldTheFileFails) {
    atomic_file::AtomicWriter file((dir / "missing" / "x").string());
    // With the parent folder missing, nothing opens, and write and commit then fail too.
    EXPECT_FALSE(file.opened());
    EXPECT_FALSE(file.write(std::string_view("x")));
    EXPECT_FALSE(file.commit());
}

TEST_F(AtomicFile, SweepRemovesOnlyFilesOfEndedWriters) {
    const fs::path target = dir / "guide.bin";
    // A temporary name is the target name, ".tmp.", a process id and two more fields. Only the
    // file of the ended process is removed; the files of running processes, this one included, and
    // of another target stay.
    const std::string dead = "guide.bin.tmp." + std::to_string(ended_process()) + ".0.7";
    const std::string live = "guide.bin.tmp.1.0.7";  // process 1 always runs
    const std::string own = "guide.bin.tmp." + std::to_string(::getpid()) + ".0.7";
    const std::string other = "other.bin.tmp.999999999.0.7";
    for (const auto& name : {dead, live, own, other}) testsupport::write_file(dir / name, "x");
    atomic_file::sweep_orphans(target.string());
    EXPECT_FALSE(fs::exists(dir / dead));
    EXPECT_TRUE(fs::exists(dir / live));
    EXPECT_TRUE(fs::exists(dir / own));
    EXPECT_TRUE(fs::exists(dir / other));
}

}  // namespace
