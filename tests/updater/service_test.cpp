// The installer service end to end: bundles made by make-bundle.py whose "Orbeline" is the test
// client, archives from Python's zipfile and bsdtar, the real OrbelineUpdater spawned per request.
#include "service_cases.h"

#include <sys/mount.h>
#include <sys/stat.h>

namespace fs = std::filesystem;
using plattest::run;
using namespace updatertest;

namespace {

// Fixture for every case below: SetUp skips the test with the kNoTestKeys reason when the tree was
// built without test hooks, and each test builds its case (place, src, cache folders) under the
// work folder.
class ServiceTest : public ::testing::Test {
protected:
    // The cases' bundles and releases are signed with the tree's throwaway keys, which the
    // service built beside it trusts.
    void SetUp() override {
        ORBELINE_REQUIRE_TEST_HOOKS(kNoTestKeys);
    }
    // Per-test scratch folder from plattest::workDir(); freshCase(work) creates "place", "src" and
    // "cache" inside it.
    fs::path work = plattest::workDir();
};

// The one case whose archive comes from make-bundle.py's "zip" command; the later cases pack with
// bsdtar through zipOf.
TEST_F(ServiceTest, GoodArchiveInstallsOnExt4AndDigestCaseDoesNotMatter) {
    Case c = freshCase(work);
    const fs::path fresh = makeNew(c.src, 101);
    sign(fresh);
    const fs::path zip = c.src / "Orbeline-101.zip";
    ASSERT_EQ(run("python3 " + quoted(MAKE_BUNDLE) + " zip " + quoted(fresh) + " " + quoted(zip)), 0);
    Release r = release(zip, 101);
    // release() signed the update text over the lower-case digest before this loop, so "nil" can
    // come back only if the service accepts the upper-case form against that same signature, e.g.
    // "ab12…" sent as "AB12…".
    for (auto& ch : r.sha256) ch = char(toupper(ch));
    // "nil" is the success reply; install() returns only the first line the client printed.
    EXPECT_EQ(install(c, zip, 101, r, c.app), "nil");
    EXPECT_EQ(installedVersion(c), "101");
    // The symlink must arrive as a link with its relative target intact, not as a copy of the
    // library.
    EXPECT_EQ(fs::read_symlink(c.app / "Contents" / "lib" / "libfoo.so"), "libfoo.so.1");
    // Modes must survive unpacking: 0755 on the program and on the lib folder.
    EXPECT_EQ(fs::status(c.app / "Contents" / "bin" / "Orbeline").permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status(c.app / "Contents" / "lib").permissions(), fs::perms(0755));
    // Checks that only Orbeline.app stays beside the bundle and that the service's caches folder
    // is empty.
    expectNothingLeft(c);
}

// make-bundle.py's release signature is the one the service checks.
TEST_F(ServiceTest, MakeBundleReleaseSignsTheUpdateText) {
    Case c = freshCase(work);
    const fs::path fresh = makeNew(c.src, 101);
    sign(fresh);
    const fs::path zip = zipOf(fresh, c.src / "Orbeline-101.zip");
    std::string out;
    // The script prints a JSON object with sha256, size and signature, which is read into a
    // Release below.
    ASSERT_EQ(run("python3 " + quoted(MAKE_BUNDLE) + " release " + quoted(zip) + " 101 --key " + quoted(fs::path(TEST_KEY_DIR) / "release.pem"), &out), 0);
    const auto json = nlohmann::json::parse(out);
    const Release fromScript{json["sha256"], json["size"], json["signature"]};
    // The script's digest must equal the one computed in-process, and the service must accept the
    // script's signature.
    EXPECT_EQ(fromScript.sha256, release(zip, 101).sha256);
    EXPECT_EQ(install(c, zip, 101, fromScript, c.app), "nil");
    expectNothingLeft(c);
}

TEST_F(ServiceTest, GoodArchiveFromBsdtarInstallsOnTmpfs) {
    const fs::path shm = "/dev/shm";
    if (!fs::is_directory(shm)) GTEST_SKIP() << "no tmpfs at /dev/shm on this machine";
    // mkdtemp replaces the six X's and creates the folder with mode 0700; it returns null on
    // failure, which stops the case.
    char folder[] = "/dev/shm/ob-update-test-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const fs::path root(folder);
    Case c = freshCase(root);
    const fs::path fresh = makeNew(c.src, 101);
    sign(fresh);
    const fs::path zip = c.src / "Orbeline-101.zip";
    // Packs with bsdtar straight from c.src, where makeNew put Orbeline.app, so the archive holds
    // that one top folder.
    ASSERT_EQ(run("cd " + quoted(c.src) + " && bsdtar --format zip -cf " + quoted(zip) + " Orbeline.app"), 0);
    EXPECT_EQ(install(c, zip, 101, release(zip, 101), c.app), "nil");
    EXPECT_EQ(installedVersion(c), "101");
    expectNothingLeft(c);
    fs::remove_all(root);
}

// Hostile archives stop the unpacking: "failed", the installed bundle untouched.
TEST_F(ServiceTest, HostileArchivesFail) {
    Case c = freshCase(work);
    const fs::path fresh = makeNew(c.src, 101);
    sign(fresh);
    // bad_zip.py writes one archive per listed kind into c.src, named "bad-<kind>.zip", which is
    // the name the loop below opens.
    ASSERT_EQ(run("python3 " + quoted(TEST_DIR "/bad_zip.py") + " dotdot,absolute,symlinkout,setuid,setgid,device,huge,throughlink,twotop,deep " +
                  quoted(fresh) + " " + quoted(c.src)),
              0);
    // A hard link: a ZIP cannot carry one as libarchive reads ZIP, so it comes in a tar archive
    // under the ZIP's name, which is no ZIP.
    {
        const fs::path linked = c.src / "linked" / "Orbeline.app";
        fs::create_directories(linked.parent_path());
        fs::copy(fresh, linked, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        fs::create_hard_link(linked / "Contents" / "Info.json", linked / "Contents" / "hard");
        // The grep makes the ASSERT fail unless bsdtar's listing shows a "link to" entry, so the
        // case really carries a hard link.
        ASSERT_EQ(run("cd " + quoted(linked.parent_path()) + " && bsdtar --format ustar -cf " + quoted(c.src / "bad-hardlink.zip") +
                      " Orbeline.app && bsdtar -tvf " + quoted(c.src / "bad-hardlink.zip") + " | grep -q 'link to'"),
                  0);
    }
    // Each archive gets a release signed over its own bytes, so the digest, size and signature all
    // match and the refusal has to come from unpacking.
    for (const std::string kind : {"dotdot", "absolute", "symlinkout", "setuid", "setgid", "device", "huge",
                                   "throughlink", "twotop", "deep", "hardlink"}) {
        SCOPED_TRACE(kind);
        const fs::path zip = c.src / ("bad-" + kind + ".zip");
        EXPECT_EQ(install(c, zip, 101, release(zip, 101), c.app), "failed");
        EXPECT_EQ(installedVersion(c), "100");
        expectNothingLeft(c);
        // No entry may land outside the staging folder at this absolute path.
        EXPECT_FALSE(fs::exists("/tmp/orbeline-absolute"));
    }
    // bsdtar -P keeps ".." and absolute paths as written.
    for (const std::string name : {"../outside.txt", "/tmp/orbeline-bsdtar-absolute"}) {
        SCOPED_TRACE(name);
        const fs::path zip = c.src / "bsdtar-bad.zip";
        fs::remove(zip);
        // Both files exist only so that bsdtar can pack them under these names; "../outside.txt"
        // resolves from inside c.src/Orbeline.app to c.src/outside.txt.
        writeFile(c.src / "outside.txt", "x");
        writeFile("/tmp/orbeline-bsdtar-absolute", "x");
        ASSERT_EQ(run("cd " + quoted(c.src / "Orbeline.app") + " && bsdtar -P --format zip -cf " + quoted(zip) + " " + name), 0);
        // Removed before installing, so its existence afterwards would mean the service wrote it.
        fs::remove("/tmp/orbeline-bsdtar-absolute");
        EXPECT_EQ(install(c, zip, 101, release(zip, 101), c.app), "failed");
        EXPECT_FALSE(fs::exists("/tmp/orbeline-bsdtar-absolute"));
        expectNothingLeft(c);
    }
}

// Links that leave the tree only when followed for real: "l1" -> "." makes "l1/l1/l1/../../../.."
// climb out of the staging folder, though the text alone stays inside. Signed with both keys,
// the archive unpacks (no entry is written through a link); the strict check opens the link on
// the finished tree and refuses it.
TEST_F(ServiceTest, ALinkChainOutOfTheTreeAnswersVerify) {
    Case c = freshCase(work);
    const fs::path fresh = makeNew(c.src, 101);
    fs::create_symlink(".", fresh / "Contents" / "l1");
    // Lexically, three steps down and four up end at the bundle folder; followed, "l1/l1/l1" is
    // Contents itself, and the four ".." climb to three levels above the bundle.
    fs::create_symlink("l1/l1/l1/../../../..", fresh / "Contents" / "x");
    sign(fresh);
    const fs::path zip = zipOf(fresh, c.src / "Orbeline-101.zip");
    // "verify" is the reply for a refused check, as opposed to "failed" for a stopped unpacking;
    // the installed code stays 100.
    EXPECT_EQ(install(c, zip, 101, release(zip, 101), c.app), "verify");
    EXPECT_EQ(installedVersion(c), "100");
    expectNothingLeft(c);
}

// Every check that answers "verify".
TEST_F(ServiceTest, ChecksAnswerVerify) {
    Case c = freshCase(work);
    const fs::path good = makeNew(c.src / "good", 101);
    sign(good);
    const fs::path zip = zipOf(good, c.src / "Orbeline-101.zip");
    const Release r = release(zip, 101);

    // name feeds SCOPED_TRACE; attempt performs one install and returns its reply line.
    struct Row {
        std::string name;
        std::function<std::string()> attempt;
    };
    const fs::path other = c.src / "otherkey.pem";
    // A second ed25519 key, used both as a wrong release key and as a wrong bundle key below.
    ASSERT_EQ(run("openssl genpkey -algorithm ed25519 -out " + quoted(other)), 0);
    // Makes an unsigned bundle under c.src/tag, lets change sign and/or alter it in its chosen
    // order, then packs it to tag.zip.
    auto bundleZip = [&](const std::string& tag, int64_t version, const std::function<void(const fs::path&)>& change,
                         const std::string& name = "Orbeline.app") {
        const fs::path bundle = makeNew(c.src / tag, version, name);
        change(bundle);
        return zipOf(bundle, c.src / (tag + ".zip"));
    };
    const std::vector<Row> rows = {
        {"signature over another size", [&] { Release bad = r; bad.size += 1; return install(c, zip, 101, bad, c.app); }},
        {"signature over another code", [&] { return install(c, zip, 102, r, c.app); }},
        {"signature by another key", [&] { return install(c, zip, 101, release(zip, 101, other), c.app); }},
        {"signature not Base64", [&] { Release bad = r; bad.signature = "%%%"; return install(c, zip, 101, bad, c.app); }},
        {"code equal to the installed", [&] {
             // Same code as the installed 100, signed correctly, so only the "must be newer" rule
             // can refuse it.
             const fs::path same = bundleZip("same", 100, [](const fs::path& b) { sign(b); });
             return install(c, same, 100, release(same, 100), c.app); }},
        {"application path not a bundle", [&] { return install(c, zip, 101, r, c.root); }},
        {"archive name in capitals", [&] {
             // Same bytes under a ".ZIP" extension; the release is re-signed for that path, though
             // the bytes match.
             const fs::path upper = c.src / "Orbeline-101.ZIP";
             fs::copy_file(zip, upper, fs::copy_options::overwrite_existing);
             return install(c, upper, 101, release(upper, 101), c.app); }},
        {"symlinked bundle path", [&] {
             // A directory symlink to the real bundle; it is removed before returning so later
             // rows see a clean src.
             fs::create_directory_symlink(c.app, c.src / "Link.app");
             const std::string reply = install(c, zip, 101, r, c.src / "Link.app");
             fs::remove(c.src / "Link.app");
             return reply; }},
        {"foreign bundle path", [&] {
             // A second, correctly signed installed bundle at another path, which the service must
             // not accept as the app to replace.
             const fs::path foreign = makeInstalled(c.src / "foreign", 100, work);
             return install(c, zip, 101, r, foreign); }},
        {"wrong size", [&] {
             const fs::path longer = c.src / "longer.zip";
             fs::copy_file(zip, longer, fs::copy_options::overwrite_existing);
             // Appending "tail" makes the file 4 bytes longer than r.size, while the digest and
             // signature still describe the original.
             std::ofstream(longer, std::ios::app) << "tail";
             return install(c, longer, 101, r, c.app); }},
        {"wrong digest", [&] {
             const fs::path changed = c.src / "changed.zip";
             fs::copy_file(zip, changed, fs::copy_options::overwrite_existing);
             std::fstream f(changed, std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(-1, std::ios::end);
             // Same length, last byte overwritten with 0x55: the size matches, but sha256 and
             // signature are put back from the good archive, so only the digest check can refuse
             // it.
             f.put('\x55');
             f.close();
             Release bad = release(changed, 101);
             bad.sha256 = r.sha256;
             bad.signature = r.signature;
             return install(c, changed, 101, bad, c.app); }},
        {"another bundle name", [&] {
             const fs::path named = bundleZip("named", 101, [](const fs::path& b) { sign(b); }, "Other.app");
             return install(c, named, 101, release(named, 101), c.app); }},
        {"altered file", [&] {
             // Signed first, then the file's contents change, so the bundle signature's record of
             // en.txt no longer matches.
             const fs::path z = bundleZip("altered", 101, [](const fs::path& b) { sign(b); writeFile(b / "Contents/Resources/en.txt", "evil\n"); });
             return install(c, z, 101, release(z, 101), c.app); }},
        {"unlisted file", [&] {
             // A file added after signing, not covered by the bundle signature.
             const fs::path z = bundleZip("unlisted", 101, [](const fs::path& b) { sign(b); writeFile(b / "Contents/Resources/extra.txt", "x"); });
             return install(c, z, 101, release(z, 101), c.app); }},
        {"not for distribution", [&] {
             const fs::path z = bundleZip("dist", 101, [](const fs::path& b) { sign(b, "--no-distribution"); });
             return install(c, z, 101, release(z, 101), c.app); }},
        {"world-writable file", [&] {
             const fs::path z = bundleZip("writable", 101, [](const fs::path& b) {
                 // Set before signing, so the signature covers the 0666 mode and the refusal comes
                 // from the world-writable rule itself.
                 fs::permissions(b / "Contents/Resources/en.txt", fs::perms(0666));
                 sign(b); });
             return install(c, z, 101, release(z, 101), c.app); }},
        {"execute bit on a listed file changed", [&] {
             const fs::path z = bundleZip("exec", 101, [](const fs::path& b) {
                 sign(b);
                 // Mode changed after signing, so the execute bit differs from what was signed.
                 fs::permissions(b / "Contents/Resources/en.txt", fs::perms(0755)); });
             return install(c, z, 101, release(z, 101), c.app); }},
        {"version other than the code", [&] {
             // The bundle's Info.json says 102 while the request and release say 101.
             const fs::path z = bundleZip("version", 102, [](const fs::path& b) { sign(b); });
             return install(c, z, 101, release(z, 101), c.app); }},
        {"signed by another bundle key", [&] {
             const fs::path z = bundleZip("bundlekey", 101, [&](const fs::path& b) { sign(b, "", other); });
             return install(c, z, 101, release(z, 101), c.app); }},
    };
    // All rows share one case, so anything a row left behind would also fail every later row's
    // expectNothingLeft.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.attempt(), "verify");
        EXPECT_EQ(installedVersion(c), "100");
        expectNothingLeft(c);
    }
}

TEST_F(ServiceTest, TamperedInstalledBundleAnswersVerify) {
    Case c = freshCase(work);
    const fs::path fresh = makeNew(c.src, 101);
    sign(fresh);
    const fs::path zip = zipOf(fresh, c.src / "Orbeline-101.zip");
    // Appending a space changes the installed Info.json after its signing, so the installed bundle
    // no longer verifies.
    writeFile(c.app / "Contents" / "Info.json", infoJson(100) + " ");
    EXPECT_EQ(install(c, zip, 101, release(zip, 101), c.app), "verify");
    expectNothingLeft(c);
}

TEST_F(ServiceTest, ReadOnlyLocationAnswersLocation) {
    Case c = freshCase(work);
    const fs::path fresh = makeNew(c.src, 101);
    sign(fresh);
    const fs::path zip = zipOf(fresh, c.src / "Orbeline-101.zip");
    const std::string place = c.root.string();
    // Binds the place folder onto itself and then remounts that bind read-only, which requires
    // CAP_SYS_ADMIN.
    if (mount(place.c_str(), place.c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "a bind mount needs CAP_SYS_ADMIN, which this machine does not give (" << strerror(errno) << ")";
    if (mount(nullptr, place.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        // Undoes the writable bind before skipping so the folder is left as it was.
        umount2(place.c_str(), MNT_DETACH);
        GTEST_SKIP() << "the bind mount cannot be made read-only here (" << strerror(errno) << ")";
    }
    const std::string reply = install(c, zip, 101, release(zip, 101), c.app);
    // Unmounted before the expectations so that the checks and the teardown see the writable
    // folder.
    umount2(place.c_str(), MNT_DETACH);
    EXPECT_EQ(reply, "location");
    EXPECT_EQ(installedVersion(c), "100");
    expectNothingLeft(c);
}

// Requests the service must refuse: too big, not JSON, wrong types, wrong descriptors.
TEST_F(ServiceTest, MalformedRequestsFailAndCloseTheLink) {
    Case c = freshCase(work);
    // The client's --raw mode sends each kind of broken request to the service instead of a real
    // one.
    for (const std::string mode : {"big", "notjson", "wrongtype", "nofd", "twofds", "pipe"}) {
        SCOPED_TRACE(mode);
        std::string out;
        run("env -i HOME=" + quoted(c.root.parent_path()) + " PATH=/usr/bin:/bin XDG_CACHE_HOME=" + quoted(c.cache) + " XDG_STATE_HOME=" + quoted(c.root.parent_path() / "state") + " " +
                quoted(c.app / "Contents/bin/Orbeline") + " --raw " + mode + " 2>/dev/null",
            &out);
        // The service's "failed" reply followed by "eof", which the client prints once the service
        // has closed its end of the link.
        EXPECT_EQ(out, "{\"reply\":\"failed\"}\neof\n");
        expectNothingLeft(c);
    }
}

// Peers that are not the bundle's own application are refused before a byte is read.
TEST_F(ServiceTest, ForeignPeersAreRefused) {
    // The other user must reach the service and its libraries: a build tree inside a home folder
    // (mode 0700, as /root) is out of its reach, so the case lies in a folder of its own in /tmp,
    // with copies of the service's libraries found through LD_LIBRARY_PATH.
    char folder[] = "/tmp/ob-foreign-peer-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    // Removes the temporary root on every exit, including an early return from ASSERT or
    // GTEST_SKIP.
    struct RemoveOnExit {
        fs::path path;
        ~RemoveOnExit() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } removeRoot{folder};
    const fs::path root(folder);
    // mkdtemp made the folder 0700; 0755 lets uid 65534 enter it.
    fs::permissions(root, fs::perms(0755));
    const fs::path libraries = root / "lib";
    fs::create_directories(libraries);
    for (const fs::path library : {UPDATER_SERVICE_LIBRARY, UPDATER_PLAT_LIBRARY})
        fs::copy_file(library, libraries / library.filename(), fs::copy_options::overwrite_existing);
    // Set in this process so that the shells, the peer script and the service they start inherit
    // it.
    plattest::ScopedEnv libraryPath("LD_LIBRARY_PATH", libraries.string());
    Case c = freshCase(root);
    const fs::path fresh = makeNew(c.src, 101);
    sign(fresh);
    const fs::path zip = zipOf(fresh, c.src / "Orbeline-101.zip");
    const Release r = release(zip, 101);
    // The request exactly as the client would send it, with the archive passed separately as a
    // descriptor.
    const std::string request = nlohmann::json{{"zip", zip.string()}, {"code", 101}, {"sha256", r.sha256}, {"size", r.size},
                                               {"signature", r.signature}, {"app", c.app.string()}}
                                    .dump();
    const fs::path peer = c.src / "peer.py";
    // The peer hands the service its socket end as fd 3, sends the request with the archive's
    // descriptor through SCM_RIGHTS, then prints the reply (or "closed"), the exit code and the
    // service's stderr on one line.
    writeFile(peer, R"(import array, os, socket, subprocess, sys
ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
os.set_inheritable(theirs.fileno(), True)
service = sys.argv[1]
prefix = sys.argv[3:]
child = subprocess.Popen(prefix + [service], pass_fds=[3, theirs.fileno()], stderr=subprocess.PIPE,
                         preexec_fn=lambda: os.dup2(theirs.fileno(), 3))
theirs.close()
with open(sys.argv[2], "rb") as archive:
    ours.sendmsg([os.environ["REQUEST"].encode()], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", [archive.fileno()]))])
    try:
        reply = ours.recv(65536)
    except ConnectionResetError:
        reply = b""
child.wait()
print(reply.decode() or "closed", "exit=" + str(child.returncode), child.stderr.read().decode().strip().replace("\n", " | "))
)");
    const fs::path service = c.app / "Contents/bin/OrbelineUpdater";
    // The service's crash writer keeps its folder under the case's own state folder.
    plattest::ScopedEnv state("XDG_STATE_HOME", (root / "state").string());
    struct Row {
        std::string name, prefix;
    };
    // The first peer runs as the same user; the second goes through setpriv as uid and gid 65534
    // with no supplementary groups.
    for (const Row& row : {Row{"python peer", ""}, Row{"peer of another user", "setpriv --reuid=65534 --regid=65534 --clear-groups"}}) {
        SCOPED_TRACE(row.name);
        // Whether that user can reach the service and load its libraries is asked of the machine
        // through the dynamic loader alone (ldd runs none of the service's code); from then on
        // what the service does as that user is the case's to check.
        std::string reach;
        if (!row.prefix.empty() &&
            (run(row.prefix + " ldd " + quoted(service) + " 2>&1", &reach) != 0 || reach.find("not found") != std::string::npos))
            GTEST_SKIP() << "the service cannot run as uid 65534 from this build folder: " << reach;
        std::string out;
        // row.prefix comes after the zip, so it becomes sys.argv[3:] and is placed before the
        // service's path in the child's command.
        run("REQUEST=" + testsupport::shell_quote(request) + " XDG_CACHE_HOME=" + quoted(c.cache) + " python3 " + quoted(peer) + " " + quoted(service) +
                " " + quoted(zip) + " " + row.prefix,
            &out);
        // The service must drop the link without replying and log the refusal; the installed code
        // stays 100.
        EXPECT_NE(out.find("closed"), std::string::npos) << out;
        EXPECT_NE(out.find("refused a foreign peer"), std::string::npos) << out;
        EXPECT_EQ(installedVersion(c), "100");
        expectNothingLeft(c);
    }
}

}  // namespace
