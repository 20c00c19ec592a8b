// The test hooks (throwaway keys, overrides read from the environment, the service's stop points)
// never reach a release-shaped build: configure stops when one asks for them, and leaves them off
// by default there; every other tree that builds the tests has them by default, unless told not to.
#include "PlatTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using plattest::run;

namespace {

struct Configured {
    int status = 0;
    std::string output;
};

// A real configure of the project into tree; the refusal comes early, before any subproject.
Configured configure(const fs::path& tree, const std::string& options) {
    Configured result;
    result.status = run("cmake -S " + testsupport::shell_quote(SOURCE_ROOT) + " -B " + testsupport::shell_quote(tree) + " -G Ninja " + options + " 2>&1", &result.output);
    return result;
}

constexpr const char* kRefusal = "ORBELINE_TEST_HOOKS is on in a release-shaped build";

TEST(TestHooks, ConfigureRefusesThemInAReleaseShapedBuild) {
    const fs::path work = plattest::workDir();
    const std::string key = "-DORBELINE_TEST_HOOKS=ON ";
    const std::string aKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"Release type", key + "-DCMAKE_BUILD_TYPE=Release"},
        {"release key", key + "-DORBELINE_RELEASE_KEY=" + aKey},
        {"bundle key", key + "-DORBELINE_BUNDLE_KEY=" + aKey},
        {"update host", key + "-DORBELINE_UPDATE_HOST=updates.example.org"},
        {"upload bases", key + "-DORBELINE_UPLOAD_BASES=https://diag.example.org"},
        {"signing key", key + "-DORBELINE_BUNDLE_SIGNING_KEY=/nonexistent/bundle.pem"},
        {"sanitizer tree with a release key", key + "-DORBELINE_SANITIZE=ON -DORBELINE_RELEASE_KEY=" + aKey},
    };
    // One tree for every row, so the compiler is looked at once; each row clears the others' settings.
    const std::string cleared = "-DCMAKE_BUILD_TYPE=RelWithDebInfo -DORBELINE_SANITIZE=OFF -DORBELINE_RELEASE_KEY= "
                                "-DORBELINE_BUNDLE_KEY= -DORBELINE_UPDATE_HOST= -DORBELINE_UPLOAD_BASES= "
                                "-DORBELINE_BUNDLE_SIGNING_KEY= ";
    for (const auto& [name, options] : rows) {
        SCOPED_TRACE(name);
        const auto result = configure(work / "refused", cleared + options);
        EXPECT_NE(result.status, 0);
        EXPECT_NE(result.output.find(kRefusal), std::string::npos) << result.output;
    }
}

// The default a tree gets, from the same rules run on their own (a whole configure per row would
// take minutes on a loaded machine).
TEST(TestHooks, DefaultsFollowTheTreesShape) {
    struct Row {
        std::string name, options;
        bool hooks;
    };
    const std::vector<Row> rows = {
        {"release build with tests", "-DCMAKE_BUILD_TYPE=Release -DORBELINE_TESTS=ON", false},
        {"plain build with tests", "-DCMAKE_BUILD_TYPE=RelWithDebInfo -DORBELINE_TESTS=ON", true},
        {"debug build with tests", "-DCMAKE_BUILD_TYPE=Debug -DORBELINE_TESTS=ON", true},
        {"plain build without tests", "-DCMAKE_BUILD_TYPE=RelWithDebInfo -DORBELINE_TESTS=OFF", false},
        {"plain build with tests, told not to", "-DCMAKE_BUILD_TYPE=RelWithDebInfo -DORBELINE_TESTS=ON -DORBELINE_TEST_HOOKS=OFF", false},
        {"plain build with tests and a release key", "-DCMAKE_BUILD_TYPE=RelWithDebInfo -DORBELINE_TESTS=ON -DORBELINE_RELEASE_KEY=x", false},
        {"sanitizer test tree", "-DCMAKE_BUILD_TYPE=RelWithDebInfo -DORBELINE_SANITIZE=ON -DORBELINE_TESTS=ON", true},
        {"thread-sanitizer test tree", "-DCMAKE_BUILD_TYPE=RelWithDebInfo -DORBELINE_TSAN=ON -DORBELINE_TESTS=ON", true},
        {"sanitizer tree without tests", "-DCMAKE_BUILD_TYPE=RelWithDebInfo -DORBELINE_SANITIZE=ON -DORBELINE_TESTS=OFF", false},
        {"sanitizer tree with an update host", "-DORBELINE_SANITIZE=ON -DORBELINE_TESTS=ON -DORBELINE_UPDATE_HOST=u.example.org", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string out;
        EXPECT_EQ(run("cmake " + row.options + " -P " + testsupport::shell_quote(SOURCE_ROOT "/cmake/test_hooks.cmake") + " 2>&1", &out), 0) << out;
        EXPECT_NE(out.find(std::string("ORBELINE_TEST_HOOKS=") + (row.hooks ? "ON" : "OFF")), std::string::npos) << out;
    }
}

}  // namespace
