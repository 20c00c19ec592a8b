// An installation survives a power cut: everything the swap publishes is on disk before the swap,
// and the old bundle goes only once the swap is. The order is checked through a recording layer
// over the file-system calls (this program's own fsync, fchmod, renameat2 and unlinkat, which the
// service's code reaches before the C library's), the cut itself on a loop-mounted ext4.
#include "service_cases.h"

#include "platform/bundle/BundleManifest.h"

#include <dlfcn.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <regex>
#include <vector>

namespace fs = std::filesystem;
using plattest::run;
using namespace updatertest;

namespace {

struct Event {
    std::string call;  // fsync, fchmod, exchange, unlink
    std::string path;  // the file or folder it acts on, as /proc names it at the time
};

// What the recording layer saw while on, and the fsync it makes fail.
struct Recorder {
    std::mutex mutex;
    bool on = false;
    bool exchanged = false;
    std::vector<Event> events;
    std::function<bool(const std::string& path, bool exchanged)> failFsync;
};

Recorder& recorder() {
    static Recorder* shared = new Recorder;  // outlives every static destructor's file calls
    return *shared;
}

std::string pathOf(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    const ssize_t n = readlink(link, target, sizeof target - 1);
    return n > 0 ? std::string(target, size_t(n)) : std::string("?");
}

std::string pathAt(int dirFd, const char* name) {
    if (name && name[0] == '/') return name;
    return (dirFd == AT_FDCWD ? fs::current_path().string() : pathOf(dirFd)) + "/" + (name ? name : "");
}

void note(const std::string& call, const std::string& path) {
    Recorder& r = recorder();
    std::lock_guard lock(r.mutex);
    if (r.on) r.events.push_back({call, path});
}

template <class Function>
Function real(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int fsync(int fd) {
    static const auto next = real<int (*)(int)>("fsync");
    Recorder& r = recorder();
    if (r.on) {
        const std::string path = pathOf(fd);
        note("fsync", path);
        if (r.failFsync && r.failFsync(path, r.exchanged)) {
            errno = EIO;
            return -1;
        }
    }
    return next(fd);
}

int fchmod(int fd, mode_t mode) noexcept {
    static const auto next = real<int (*)(int, mode_t)>("fchmod");
    if (recorder().on) note("fchmod", pathOf(fd));
    return next(fd, mode);
}

int renameat2(int oldDir, const char* oldPath, int newDir, const char* newPath, unsigned int flags) noexcept {
    static const auto next = real<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
    const int result = next(oldDir, oldPath, newDir, newPath, flags);
    if (recorder().on && result == 0 && (flags & RENAME_EXCHANGE)) {
        note("exchange", pathAt(oldDir, oldPath));
        recorder().exchanged = true;
    }
    return result;
}

int unlinkat(int dirFd, const char* path, int flags) noexcept {
    static const auto next = real<int (*)(int, const char*, int)>("unlinkat");
    if (recorder().on) note("unlink", pathAt(dirFd, path));
    return next(dirFd, path, flags);
}

}  // extern "C"

namespace {

class DurableInstallTest : public ::testing::Test {
protected:
    // The cases' bundles and releases are signed with the tree's throwaway keys, which the
    // service built beside it trusts.
    void SetUp() override {
        ORBELINE_REQUIRE_TEST_HOOKS(kNoTestKeys);
    }
    fs::path work = plattest::workDir();

    // One in-process installation with the recording layer on.
    std::optional<std::string> installRecorded(const Case& c, const fs::path& zip, int64_t code, const Release& r,
                                               std::function<bool(const std::string&, bool)> failFsync = {}) {
        ob::updater::Service service(inProcessConfig(c));
        const ob::plat::UniqueFd archive(open(zip.c_str(), O_RDONLY | O_CLOEXEC));
        Recorder& rec = recorder();
        rec.events.clear();
        rec.exchanged = false;
        rec.failFsync = std::move(failFsync);
        rec.on = true;
        auto reply = service.install(requestFor(c, zip, code, r), archive.get());
        rec.on = false;
        rec.failFsync = nullptr;
        return reply;
    }

    static size_t indexOf(const std::function<bool(const Event&)>& match, size_t from = 0) {
        const auto& events = recorder().events;
        for (size_t i = from; i < events.size(); ++i)
            if (match(events[i])) return i;
        return std::string::npos;
    }
};

const std::regex kStaging(R"(.*/place/\.OrbelineUpdate-[A-Za-z0-9]{6})");

TEST_F(DurableInstallTest, EverythingIsFlushedBeforeTheSwapAndTheOldBundleGoesAfterIt) {
    Case c = freshCase(work);
    const auto [zip, r] = signedArchive(c, 101);
    ASSERT_EQ(installRecorded(c, zip, 101, r), std::nullopt);
    EXPECT_EQ(installedVersion(c), "101");
    expectNothingLeft(c);

    const auto& events = recorder().events;
    const size_t swap = indexOf([](const Event& e) { return e.call == "exchange"; });
    ASSERT_NE(swap, std::string::npos);
    auto inNewBundle = [](const std::string& rel) {
        return [rel](const Event& e) {
            const std::string tail = "/Orbeline.app" + (rel.empty() ? "" : "/" + rel);
            return e.path.ends_with(tail) && std::regex_match(e.path.substr(0, e.path.size() - tail.size()), kStaging);
        };
    };
    // Each file: flushed after its last mode change, before the swap.
    const fs::path source = c.src / "v101" / "Orbeline.app";
    std::vector<std::string> folders = {""};
    for (const auto& item : fs::recursive_directory_iterator(source)) {
        const std::string rel = fs::relative(item.path(), source).string();
        if (item.is_symlink()) continue;
        if (item.is_directory()) {
            folders.push_back(rel);
            continue;
        }
        SCOPED_TRACE(rel);
        const auto match = inNewBundle(rel);
        size_t lastMode = std::string::npos;
        for (size_t i = 0; i < events.size(); ++i)
            if (events[i].call == "fchmod" && match(events[i])) lastMode = i;
        const size_t flushed = indexOf([&](const Event& e) { return e.call == "fsync" && match(e); },
                                       lastMode == std::string::npos ? 0 : lastMode);
        EXPECT_NE(lastMode, std::string::npos);
        EXPECT_LT(flushed, swap);
    }
    // Each folder of the new bundle, then the staging folder, then the parent, then the swap.
    const size_t staging = indexOf([](const Event& e) { return e.call == "fsync" && std::regex_match(e.path, kStaging); });
    for (const auto& rel : folders) {
        SCOPED_TRACE("folder " + rel);
        EXPECT_LT(indexOf([&](const Event& e) { return e.call == "fsync" && inNewBundle(rel)(e); }), staging);
    }
    const std::string parent = fs::canonical(c.root).string();
    const size_t parentBefore = indexOf([&](const Event& e) { return e.call == "fsync" && e.path == parent; }, staging);
    EXPECT_LT(staging, parentBefore);
    EXPECT_LT(parentBefore, swap);
    // The parent once more after the swap, and only then the first removal.
    const size_t parentAfter = indexOf([&](const Event& e) { return e.call == "fsync" && e.path == parent; }, swap);
    ASSERT_NE(parentAfter, std::string::npos);
    const size_t firstRemoval = indexOf([](const Event& e) { return e.call == "unlink"; });
    EXPECT_GT(firstRemoval, parentAfter);
    EXPECT_NE(firstRemoval, std::string::npos);
}

// A flush that fails before the swap: "failed", the installed bundle untouched, nothing left.
TEST_F(DurableInstallTest, AFailedFlushBeforeTheSwapFailsAndTouchesNothing) {
    Case c = freshCase(work);
    const auto [zip, r] = signedArchive(c, 101);
    const std::string parent = fs::canonical(c.root).string();
    struct Row {
        std::string name;
        std::function<bool(const std::string&)> fails;
    };
    const std::vector<Row> rows = {
        {"a file", [](const std::string& p) { return p.ends_with("/Orbeline.app/Contents/bin/Orbeline"); }},
        {"a folder of the new bundle", [](const std::string& p) { return p.ends_with("/Orbeline.app/Contents/lib"); }},
        {"the staging folder", [](const std::string& p) { return std::regex_match(p, kStaging); }},
        {"the parent", [&](const std::string& p) { return p == parent; }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto reply = installRecorded(c, zip, 101, r, [&](const std::string& p, bool) { return row.fails(p); });
        EXPECT_EQ(reply, "failed");
        EXPECT_EQ(indexOf([](const Event& e) { return e.call == "exchange"; }), std::string::npos);
        EXPECT_EQ(installedVersion(c), "100");
        expectNothingLeft(c);
    }
}

// A flush of the parent that fails after the swap: the new bundle stands complete, so the run
// counts as installed; the old bundle is kept for the next run, which removes it.
TEST_F(DurableInstallTest, AFailedFlushAfterTheSwapKeepsTheOldBundleForTheNextRun) {
    Case c = freshCase(work);
    const auto [zip, r] = signedArchive(c, 101);
    const std::string parent = fs::canonical(c.root).string();
    EXPECT_EQ(installRecorded(c, zip, 101, r, [&](const std::string& p, bool exchanged) { return exchanged && p == parent; }),
              std::nullopt);
    EXPECT_EQ(installedVersion(c), "101");
    EXPECT_EQ(indexOf([](const Event& e) { return e.call == "unlink"; }), std::string::npos);
    int kept = 0;
    for (const auto& item : fs::directory_iterator(c.root))
        if (item.path().filename() != "Orbeline.app") {
            ++kept;
            EXPECT_TRUE(fs::exists(item.path() / "Orbeline.app" / "Contents" / "Info.json"));
        }
    EXPECT_EQ(kept, 1);
    // The next run, whatever it answers, removes it.
    EXPECT_EQ(installRecorded(c, zip, 101, r), "verify");
    expectNothingLeft(c);
}

// The power cut: ext4 on a loop device, shut down without flushing its journal once the
// journal has committed what the install did; after a remount the bundle is whole.
class LoopExt4 {
public:
    // The image lives in memory where it can: each journal commit on the loop device flushes its
    // backing file, which on a disk busy with other work took longer than the test waits.
    explicit LoopExt4(const fs::path& folder)
        : image_(fs::is_directory("/dev/shm") ? fs::path("/dev/shm") / ("orbeline-durable-" + std::to_string(getpid()) + ".img")
                                              : folder / "fs.img"),
          mount_(folder / "mnt") {
        if (geteuid() != 0) {
            reason_ = "a loop mount needs root";
            return;
        }
        std::string out;
        if (run("losetup -f 2>&1", &out) != 0) {
            reason_ = "no free loop device: " + out;
            return;
        }
        fs::create_directories(mount_);
        // Tables and journal are written by mkfs, not by a kernel thread behind the test's back.
        if (run("truncate -s 64M " + quoted(image_) + " && mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 " + quoted(image_) + " 2>&1", &out) != 0) {
            reason_ = "mkfs.ext4 failed: " + out;
            return;
        }
        if (!mountIt(&out)) {
            reason_ = "the loop mount failed: " + out;
            return;
        }
        mounted_ = true;
    }
    ~LoopExt4() {
        if (mounted_) umount2(mount_.c_str(), MNT_DETACH);
        std::error_code ignored;
        fs::remove(image_, ignored);
    }
    const std::string& reason() const { return reason_; }
    const fs::path& root() const { return mount_; }

    // Transactions the journal has committed so far.
    long commits() const {
        std::string out;
        run("cat /proc/fs/jbd2/$(basename $(findmnt -n -o SOURCE " + quoted(mount_) + "))-8/info | head -1", &out);
        return out.empty() ? -1 : std::stol(out);
    }

    // Shuts the file system down as a power cut would (the journal is not flushed), then
    // mounts it again, which replays what the journal had committed.
    bool cutAndRemount() {
        {
            const ob::plat::UniqueFd fd(open(mount_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            uint32_t flags = 2;  // EXT4_GOING_FLAGS_NOLOGFLUSH
            if (ioctl(fd.get(), _IOR('X', 125, uint32_t), &flags) != 0) return false;  // FS_IOC_GOINGDOWN
        }
        if (umount2(mount_.c_str(), 0) != 0) return false;
        mounted_ = false;
        std::string out;
        mounted_ = mountIt(&out);
        return mounted_;
    }

private:
    bool mountIt(std::string* out) const {
        return run("mount -o loop,commit=1 " + quoted(image_) + " " + quoted(mount_) + " 2>&1", out) == 0;
    }

    fs::path image_;
    fs::path mount_;
    std::string reason_;
    bool mounted_ = false;
};

TEST_F(DurableInstallTest, APowerCutAfterTheInstallLeavesAWholeBundle) {
    LoopExt4 disk(work);
    if (!disk.reason().empty()) GTEST_SKIP() << "no power cut on a loop-mounted ext4 here: " << disk.reason();
    Case c = freshCase(disk.root());
    const auto [zip, r] = signedArchive(c, 101);
    // The installed bundle is on disk before the install starts, as an old installation is.
    ASSERT_EQ(run("sync -f " + quoted(disk.root())), 0);
    ASSERT_EQ(install(c, zip, 101, r, c.app), "nil");

    // Wait until the journal has committed a change made after the reply (and so everything
    // the install did): the state a cut seconds later finds, with file contents still unwritten
    // unless they were flushed.
    const long before = disk.commits();
    ASSERT_GE(before, 0);
    writeFile(disk.root() / "after-the-reply", "x");
    // The change lands in the transaction after `before` or the one after that (when the first
    // was already committing); a slow machine may have committed the install's own changes
    // before `before` was read, so the second transaction gets a change of its own.
    ASSERT_TRUE(plattest::waitFor(
        [&] {
            const long now = disk.commits();
            if (now == before + 1) writeFile(disk.root() / "after-the-commit", "x");
            return now >= before + 2;
        },
        std::chrono::seconds(60)));
    ASSERT_TRUE(disk.cutAndRemount());
    ASSERT_TRUE(fs::exists(disk.root() / "after-the-reply"));

    const std::string version = installedVersion(c);
    EXPECT_TRUE(version == "100" || version == "101") << version;
    EXPECT_EQ(version, "101");
    const ob::plat::UniqueFd bundle(open(c.app.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const auto key = bundleKey();
    const auto manifest = ob::plat::BundleManifest::verify(bundle.get(), key, false);
    ASSERT_TRUE(manifest) << "the installed bundle fails the service's own check";
    for (const auto& entry : manifest->files) {
        if (entry.type != ob::plat::ManifestEntry::Type::file) continue;
        SCOPED_TRACE(entry.path);
        EXPECT_EQ(int64_t(fs::file_size(c.app / entry.path)), entry.size);
    }
    for (const auto& item : fs::recursive_directory_iterator(c.app))
        if (item.is_regular_file()) EXPECT_GT(item.file_size(), 0u) << item.path();
}

}  // namespace
