// The whole update from a user's click: a version 100 bundle whose "Orbeline" shows the update
// row, a version 101 archive and manifest served by nginx over TLS, the real OrbelineUpdater.
#include "HttpPeers.h"
#include "test_hooks_required.h"
#include "PlatTestSupport.h"
#include "bundle_files.h"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using plattest::run;

namespace {

using updatertest::quoted;
using updatertest::writeFile;

// Code 100 gives short version "1.100" and bundle version "100"; installedVersion reads that
// bundle version back.
std::string info(int64_t code) {
    return nlohmann::json{{"CFBundleIdentifier", "io.orbeline.mac"}, {"CFBundleShortVersionString", "1." + std::to_string(code)},
                          {"CFBundleVersion", std::to_string(code)}}
        .dump();
}

void sign(const fs::path& bundle) {
    // A failed ASSERT here only returns from this helper, so SetUp carries on after a signing
    // failure with the failure already recorded.
    ASSERT_EQ(run("python3 " + quoted(MAKE_BUNDLE) + " sign " + quoted(bundle) + " --key " + quoted(fs::path(TEST_KEY_DIR) / "bundle.pem")), 0);
}

class UpdateEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The bundles and the release are signed with the tree's throwaway keys, and the row
        // program finds the update host and trusts the peer through OB_TEST_UPDATE_HOST and OB_TEST_CA.
        ORBELINE_REQUIRE_TEST_HOOKS("no throwaway keys, and OB_TEST_* is not read");
        peer = httppeers::nginx();
        ASSERT_NE(peer, nullptr);
        // Version 100: the row program and the real service.
        app = work / "Applications" / "Orbeline.app";
        fs::create_directories(app / "Contents/bin");
        // The installed version 100 holds the row program as Orbeline and the real service beside
        // it.
        fs::copy_file(ROWS_APP_PATH, app / "Contents/bin/Orbeline");
        fs::copy_file(UPDATER_PATH, app / "Contents/bin/OrbelineUpdater");
        writeFile(app / "Contents/Info.json", info(100));
        sign(app);
        // Version 101: an "Orbeline" that says it started.
        const fs::path fresh = work / "src" / "Orbeline.app";
        writeFile(fresh / "Contents/Info.json", info(101));
        // A shell script whose only effect is the started-101 marker in work, the one sign the
        // upgrade test has that the new build ran.
        writeFile(fresh / "Contents/bin/Orbeline", "#!/bin/sh\necho started > " + quoted(work / "started-101") + "\n", fs::perms(0755));
        // Placeholder contents; only its presence in the signed new bundle matters.
        writeFile(fresh / "Contents/bin/OrbelineUpdater", "new service\n", fs::perms(0755));
        sign(fresh);
        fs::create_directories(peer->www / "e2e");
        const fs::path zip = peer->www / "e2e" / "Orbeline-101.zip";
        ASSERT_EQ(run("python3 " + quoted(MAKE_BUNDLE) + " zip " + quoted(fresh) + " " + quoted(zip)), 0);
        std::string out;
        // The release command prints JSON signed with the throwaway release key; the feed then
        // gets the version fields and the file's URL and is served as app/mac.json.
        ASSERT_EQ(run("python3 " + quoted(MAKE_BUNDLE) + " release " + quoted(zip) + " 101 --key " + quoted(fs::path(TEST_KEY_DIR) / "release.pem"), &out), 0);
        auto feed = nlohmann::json::parse(out);
        feed["versionCode"] = 101;
        feed["versionName"] = "1.0.1";
        // The URL names localhost on nginx's TLS port, the same host launch passes in
        // OB_TEST_UPDATE_HOST and trusts through OB_TEST_CA.
        feed["file"] = peer->tlsUrl("localhost", "/e2e/Orbeline-101.zip");
        fs::create_directories(peer->www / "app");
        writeFile(peer->www / "app" / "mac.json", feed.dump());
    }

    // Runs the installed program as the desktop would; answers its output.
    std::string launch() {
        std::string out;
        // env -i clears the environment, so only these variables reach the program, with home and
        // every XDG folder inside work; timeout caps the run at 60 seconds, stderr is dropped, the
        // exit status is ignored, and stdout alone is compared.
        run("env -i HOME=" + quoted(work) + " PATH=/usr/bin:/bin XDG_CACHE_HOME=" + quoted(work / "cache") +
                " XDG_CONFIG_HOME=" + quoted(work / "config") + " XDG_STATE_HOME=" + quoted(work / "state") +
                " XDG_RUNTIME_DIR=" + quoted(work / "runtime") + " QT_QPA_PLATFORM=offscreen OB_TEST_CA=" + quoted(peer->caPem) +
                " OB_TEST_UPDATE_HOST=localhost:" + std::to_string(peer->tlsPort) + " timeout 60 " +
                quoted(app / "Contents/bin/Orbeline") + " 2>/dev/null",
            &out);
        return out;
    }

    std::string installedVersion() {
        std::ifstream in(app / "Contents/Info.json");
        // Read by path, so after a swap this reads the new bundle's Info.json.
        return nlohmann::json::parse(in)["CFBundleVersion"];
    }

    const httppeers::Nginx* peer = nullptr;
    fs::path work = plattest::workDir();
    fs::path app;
};

TEST_F(UpdateEndToEndTest, UpgradeStartsTheNewBuildAndEndsTheOld) {
    EXPECT_EQ(launch(), "ended\n");
    EXPECT_EQ(installedVersion(), "101");
    // Polled, since the new build is started and may write its marker after the old program has
    // already returned.
    EXPECT_TRUE(plattest::waitFor([&] { return fs::exists(work / "started-101"); }));
    // Only Orbeline.app may remain in Applications: no staging folder is left behind.
    for (const auto& item : fs::directory_iterator(app.parent_path())) EXPECT_EQ(item.path().filename(), "Orbeline.app");
}

TEST_F(UpdateEndToEndTest, KilledServiceShowsTheFailure) {
    fs::remove(app / "Contents/bin/OrbelineUpdater");
    // A service that kills itself with SIGKILL at once, so the link breaks before any reply.
    writeFile(app / "Contents/bin/OrbelineUpdater", "#!/bin/sh\nkill -9 $$\n", fs::perms(0755));
    EXPECT_EQ(launch(), "更新失败，请到官网下载新版本\n");
    EXPECT_EQ(installedVersion(), "100");
}

TEST_F(UpdateEndToEndTest, ReadOnlyFolderShowsTheLocationMessage) {
    const std::string place = app.parent_path().string();
    // The Applications folder is bind-mounted onto itself and then remounted read-only, so making
    // the staging folder beside the bundle fails and the service answers "location".
    if (mount(place.c_str(), place.c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "a bind mount needs CAP_SYS_ADMIN, which this machine does not give";
    if (mount(nullptr, place.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        // The bind mount is detached before skipping, so the folder is writable again for later
        // tests and clean-up.
        umount2(place.c_str(), MNT_DETACH);
        GTEST_SKIP() << "the bind mount cannot be made read-only here";
    }
    const std::string out = launch();
    // Detached right after the launch, before any check, so the folder is writable again whatever
    // the checks find.
    umount2(place.c_str(), MNT_DETACH);
    EXPECT_EQ(out, "当前位置无法更新，请把 Orbeline 放到有写入权限的文件夹后再试\n");
    EXPECT_EQ(installedVersion(), "100");
}

}  // namespace
