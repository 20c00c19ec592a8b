// Crash-report pickup against a real HTTPS peer: which reports are candidates, the three per
// launch, the "crashSeen" mark, which answers count as handled, and what scrubbing leaves.
#include "diag/Diag.h"
#include "test_hooks_required.h"

#include "platform/diag/CrashWriter.h"
#include "platform/store/Defaults.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cmath>
#include <csignal>

#include "AppTestSupport.h"
#include "UploadPeer.h"

namespace ob::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOurs = "{\"bundleID\":\"io.orbeline.mac\",\"version\":\"1.0.0\"}\n";

// A gzip file's text, read without a shell: the peer's folder may lie under any path.
std::string gunzipFile(const fs::path& file) {
    std::string out;
    gzFile in = gzopen(file.c_str(), "rb");
    if (!in) return out;
    char buffer[4096];
    int n;
    while ((n = gzread(in, buffer, sizeof buffer)) > 0) out.append(buffer, size_t(n));
    gzclose(in);
    return out;
}

double nowSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class DiagCrash : public ::testing::Test {
protected:
    static void SetUpTestSuite() { peer = UploadPeer::shared(scratch("crash-peer")); }
    // Every case names the peer in OB_TEST_UPLOAD_BASES.
    void SetUp() override {
        ORBELINE_REQUIRE_TEST_HOOKS("OB_TEST_UPLOAD_BASES is not read");
        ASSERT_NE(peer, nullptr) << "the HTTPS peer did not start";
        peer->forget();
        fs::remove_all(plat::crashFolder());
        fs::create_directories(plat::crashFolder());
        plat::Defaults::standard().remove("crashSeen");
        Diag::setUploadTimeoutForTesting(2);
        bases(peer->base("ok"));
    }
    void TearDown() override { unsetenv("OB_TEST_UPLOAD_BASES"); }

    void bases(const std::string& primary) {
        setenv("OB_TEST_UPLOAD_BASES", (primary + ";" + peer->closedBase()).c_str(), 1);
    }
    // A report written secondsAgo seconds before now (whole seconds since 1970).
    long report(const std::string& name, const std::string& text, long secondsAgo) {
        const fs::path file = plat::crashFolder() / name;
        writeFile(file, text);
        const long at = long(nowSeconds()) - secondsAgo;
        const timespec times[2] = {{at, 0}, {at, 0}};
        EXPECT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
        return at;
    }
    void launch() {
        Diag::sendCrashReports();
        Diag::queue().sync([] {});
    }
    std::vector<std::string> sentBodies() {
        std::vector<std::string> bodies;
        for (const auto& request : peer->requests()) {
            EXPECT_NE(request["query"].get<std::string>().find("&kind=crash"), std::string::npos);
            bodies.push_back(gunzipFile(peer->folder() / request["file"].get<std::string>()));
        }
        return bodies;
    }
    double seen() { return plat::Defaults::standard().real("crashSeen").value_or(-1); }

    static inline UploadPeer* peer = nullptr;
};

TEST_F(DiagCrash, AFirstLaunchWithNothingMarksTheLookBackLimit) {
    launch();
    EXPECT_NEAR(seen(), nowSeconds() - 604800, 5);
    EXPECT_TRUE(peer->requests().empty());
}

TEST_F(DiagCrash, ThreeOldestGoNowTheRestAtTheNextLaunch) {
    long times[5];
    for (int i = 0; i < 5; ++i)
        times[i] = report("Orbeline-" + std::to_string(i) + ".ips", kOurs + std::string("report ") + std::to_string(i) + "\n",
                          500 - i * 100);
    launch();
    auto bodies = sentBodies();
    ASSERT_EQ(bodies.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(bodies[i].starts_with("上传原因：崩溃报告\nApp：")) << bodies[i];
        EXPECT_NE(bodies[i].find("report " + std::to_string(i) + "\n"), std::string::npos);
    }
    EXPECT_EQ(seen(), double(times[2]));
    peer->forget();
    launch();
    bodies = sentBodies();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_NE(bodies[0].find("report 3"), std::string::npos);
    EXPECT_NE(bodies[1].find("report 4"), std::string::npos);
    EXPECT_EQ(seen(), double(times[4]));
}

TEST_F(DiagCrash, OnlyThisApplicationsReportsAreCandidates) {
    const long other = report("OrbelineUpdater-1.ips", "{\"bundleID\":\"OrbelineUpdater\"}\nupdater\n", 300);
    report("Orbeline-2.IPS", kOurs, 200);
    report("Other-3.ips", kOurs, 200);
    report("Orbeline-4.ips.txt", kOurs, 200);
    fs::create_symlink(scratch("elsewhere") / "x", plat::crashFolder() / "Orbeline-5.ips");
    launch();
    EXPECT_TRUE(peer->requests().empty());
    EXPECT_EQ(seen(), double(other));  // the updater's report is passed over for good
}

TEST_F(DiagCrash, TheCutoffIsStrict) {
    const long at = report("Orbeline-a.ips", kOurs + std::string("at the mark\n"), 100);
    report("Orbeline-b.ips", kOurs + std::string("after the mark\n"), 99);
    plat::Defaults::standard().set("crashSeen", double(at));
    launch();
    const auto bodies = sentBodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_NE(bodies[0].find("after the mark"), std::string::npos);
}

TEST_F(DiagCrash, ARefusedReportIsHandledAServerErrorStopsTheRun) {
    const long first = report("Orbeline-1.ips", kOurs + std::string("one\n"), 300);
    report("Orbeline-2.ips", kOurs + std::string("two\n"), 200);
    bases(peer->base("s413"));
    launch();
    EXPECT_EQ(peer->requests().size(), 2u);
    const double afterRefusal = seen();
    EXPECT_GT(afterRefusal, double(first));

    report("Orbeline-3.ips", kOurs + std::string("three\n"), 100);
    report("Orbeline-4.ips", kOurs + std::string("four\n"), 50);
    peer->forget();
    bases(peer->base("s500"));
    launch();
    EXPECT_EQ(peer->requests().size(), 1u);  // the run stops at the first server error
    EXPECT_EQ(seen(), afterRefusal);
    peer->forget();
    bases(peer->base("ok"));
    launch();
    EXPECT_EQ(sentBodies().size(), 2u);  // both are tried again
}

TEST_F(DiagCrash, AnOversizedReportIsSkippedWithoutMovingTheMark) {
    report("Orbeline-big.ips", kOurs + std::string(8388608, 'x'), 300);
    launch();
    EXPECT_TRUE(peer->requests().empty());
    EXPECT_NEAR(seen(), nowSeconds() - 604800, 5);
}

TEST_F(DiagCrash, ReportsAreScrubbedOfNamesKeysAddressesAndHomes) {
    const passwd* user = getpwuid(getuid());
    ASSERT_NE(user, nullptr);
    const std::string home = getenv("HOME");
    const std::string account = user->pw_dir;
    const std::string text = std::string(kOurs) +
                             "path /Users/alice/Library/Logs and /home/bob/.cache/x and " + home + "/state/y and " + home + "fs\n"
                             "{\"crashReporterKey\" : \"ABC-123\", \"sleepWakeUUID\":\"u-1\"}\n"
                             "fetch https://user:pw@cdn.example.com/live/a/b.ts from 192.168.1.20 and 1.2.3.4.5\n"
                             "db " + account + "/.config\n";
    report("Orbeline-s.ips", text, 60);
    launch();
    const auto bodies = sentBodies();
    ASSERT_EQ(bodies.size(), 1u);
    const std::string& body = bodies[0];
    const std::string before = "path /Users/~/Library/Logs and /home/~/.cache/x and ~/state/y and ";
    const size_t at = body.find(before);
    ASSERT_NE(at, std::string::npos) << body;
    // The test's home plus "fs" is another folder: the test's home rule leaves it, though the
    // account's home (which may hold the build tree) or a user's folder may take its start.
    const std::string sibling = body.substr(at + before.size(), body.find('\n', at) - at - before.size());
    EXPECT_TRUE(sibling.ends_with("fs") && sibling != "~fs") << sibling;
    EXPECT_EQ(body.find(home + "/"), std::string::npos) << body;
    if (account.size() > 1) EXPECT_EQ(body.find(account + "/"), std::string::npos) << body;
    EXPECT_NE(body.find("{\"crashReporterKey\":\"-\", \"sleepWakeUUID\":\"-\"}"), std::string::npos) << body;
    EXPECT_NE(body.find("fetch <url> from <ip> and 1.2.3.4.5\n"), std::string::npos) << body;
    EXPECT_NE(body.find("db ~/.config\n"), std::string::npos) << body;
    EXPECT_EQ(body.find("alice"), std::string::npos);
}

// Both homes become "~" whichever way they lie to each other, and whole folder names only.
TEST(CrashScrub, BothHomesBecomeTheTildeWhereverTheyLie) {
    struct Row {
        const char* name;
        std::string account, env, report, scrubbed;
    } rows[] = {
        {"equal", "/home/bob", "/home/bob", "/home/bob/.config and /home/bob", "~/.config and ~"},
        {"HOME inside the account's home", "/root", "/root/src/o/build/home-a1",
         "/root/src/o/build/home-a1/state and /root/.config and /root/src/x", "~/state and ~/.config and ~/src/x"},
        {"the account's home inside HOME", "/data/u/inner", "/data/u",
         "/data/u/inner/a and /data/u/b", "~/a and ~/b"},
        {"unrelated", "/root", "/tmp/h-1", "/tmp/h-1/a \"/root\" /root/b /tmp/h-10 /rootfs/c",
         "~/a \"~\" ~/b /tmp/h-10 /rootfs/c"},
        {"one a name-prefix of the other", "/srv/al", "/srv/alice", "/srv/alice/a /srv/al/b /srv/alfred/c",
         "~/a ~/b /srv/alfred/c"},
        {"the account's home under /home/", "/home/bob", "/tmp/t", "/home/bob/.cache /home/bobby/x /tmp/t",
         "~/.cache /home/~/x ~"},
        {"a trailing slash", "/home/bob/", "/", "/home/bob/x and /etc", "~/x and /etc"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(Diag::scrubCrashReport(row.report, {row.account, row.env}), row.scrubbed) << row.name;
}

// What the crash writer leaves is what pickup sends: a child of this program installs the writer
// as the application does and aborts; the next launch sends its report once.
TEST_F(DiagCrash, TheWritersReportIsPickedUpAndSentOnce) {
    const pid_t child = fork();
    if (child == 0) {
        std::signal(SIGPIPE, SIG_IGN);
        if (!plat::installCrashWriter({.bundleId = "io.orbeline.mac", .processName = "Orbeline", .version = "9.9", .folder = {}}))
            _exit(3);
        std::abort();
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    launch();
    auto bodies = sentBodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_NE(bodies[0].find("{\"bundleID\":\"io.orbeline.mac\",\"version\":\"9.9\""), std::string::npos);
    EXPECT_NE(bodies[0].find("signal: SIGABRT (6)"), std::string::npos);
    peer->forget();
    launch();
    EXPECT_TRUE(peer->requests().empty());
}

}  // namespace
}  // namespace ob::test
