// The test hooks (throwaway keys, overrides read from the environment, the service's stop points)
// belong in test trees only: by default a single-config Debug tree with the tests has them and no
// other tree does, so a packager's tree (None, RelWithDebInfo, MinSizeRel, multi-config) ships none;
// they are had elsewhere only when asked for, and configure stops when they are asked for where
// they must never be.
#include "PlatTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;
using plattest::run;

namespace {

struct Configured {
    int status = 0;
    std::string output;
};

// A real configure of the project into tree; the refusal comes early, before any subproject.
Configured configure(const fs::path& tree, const std::string& options, const std::string& generator = "Ninja") {
    Configured result;
    result.status = run("cmake -S " + testsupport::shell_quote(SOURCE_ROOT) + " -B " + testsupport::shell_quote(tree) + " -G " +
                            testsupport::shell_quote(generator) + " " + options + " 2>&1",
                        &result.output);
    return result;
}

// CMake folds a message's lines: what it said, with every run of blanks made one space.
std::string unfolded(const std::string& text) {
    std::string flat;
    for (const char c : text) {
        const bool blank = c == ' ' || c == '\n' || c == '\t';
        if (!blank) flat += c;
        else if (!flat.empty() && flat.back() != ' ') flat += ' ';
    }
    return flat;
}

std::string slurp(const fs::path& file) {
    std::ifstream in(file);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

constexpr const char* kReleaseRefusal = "ORBELINE_TEST_HOOKS is on in a release-shaped build";
constexpr const char* kNoTestsRefusal = "ORBELINE_TEST_HOOKS is on in a tree without the tests";
constexpr const char* kMultiRefusal = "ORBELINE_TEST_HOOKS is on in a multi-config tree with configurations other than Debug";

TEST(TestHooks, ConfigureRefusesThemWhereTheyMustNeverBe) {
    const fs::path work = plattest::workDir();
    const std::string key = "-DORBELINE_TEST_HOOKS=ON ";
    const std::string aKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
    const struct {
        std::string name, options;
        const char* refusal;
    } rows[] = {
        {"Release type", key + "-DCMAKE_BUILD_TYPE=Release", kReleaseRefusal},
        {"release type", key + "-DCMAKE_BUILD_TYPE=release", kReleaseRefusal},
        {"RELEASE type", key + "-DCMAKE_BUILD_TYPE=RELEASE", kReleaseRefusal},
        {"release key", key + "-DORBELINE_RELEASE_KEY=" + aKey, kReleaseRefusal},
        {"bundle key", key + "-DORBELINE_BUNDLE_KEY=" + aKey, kReleaseRefusal},
        {"update host", key + "-DORBELINE_UPDATE_HOST=updates.example.org", kReleaseRefusal},
        {"upload bases", key + "-DORBELINE_UPLOAD_BASES=https://diag.example.org", kReleaseRefusal},
        {"signing key", key + "-DORBELINE_BUNDLE_SIGNING_KEY=/nonexistent/bundle.pem", kReleaseRefusal},
        {"sanitizer tree with a release key", key + "-DORBELINE_SANITIZE=ON -DORBELINE_RELEASE_KEY=" + aKey, kReleaseRefusal},
        {"tests off", key + "-DORBELINE_TESTS=OFF", kNoTestsRefusal},
    };
    // One tree for every row, so the compiler is looked at once; each row clears the others' settings.
    const std::string cleared = "-DCMAKE_BUILD_TYPE=RelWithDebInfo -DORBELINE_TESTS=ON -DORBELINE_SANITIZE=OFF -DORBELINE_RELEASE_KEY= "
                                "-DORBELINE_BUNDLE_KEY= -DORBELINE_UPDATE_HOST= -DORBELINE_UPLOAD_BASES= "
                                "-DORBELINE_BUNDLE_SIGNING_KEY= ";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto result = configure(work / "refused", cleared + row.options);
        EXPECT_NE(result.status, 0);
        const std::string said = unfolded(result.output);
        EXPECT_NE(said.find(row.refusal), std::string::npos) << result.output;
        // The message says how to mend it.
        EXPECT_NE(said.find("-DORBELINE_TEST_HOOKS=AUTO or OFF"), std::string::npos) << result.output;
    }
    // A multi-config generator's tree compiles every configuration with the same hooks: its
    // default set holds Release, and any configuration but Debug is refused too.
    const struct {
        std::string name, options;
        const char* refusal;
    } multiRows[] = {
        {"default configurations", key, kReleaseRefusal},
        {"Debug and RelWithDebInfo", key + "'-DCMAKE_CONFIGURATION_TYPES=Debug;RelWithDebInfo' -DCMAKE_BUILD_TYPE=Debug", kMultiRefusal},
    };
    for (const auto& row : multiRows) {
        SCOPED_TRACE(row.name);
        const auto multi = configure(work / "refused-multi", row.options, "Ninja Multi-Config");
        EXPECT_NE(multi.status, 0);
        const std::string said = unfolded(multi.output);
        EXPECT_NE(said.find(row.refusal), std::string::npos) << multi.output;
        EXPECT_NE(said.find("-DORBELINE_TEST_HOOKS=AUTO or OFF"), std::string::npos) << multi.output;
    }
}

// Every build file a configure wrote (a multi-config tree has one set per configuration).
std::string buildFiles(const fs::path& tree) {
    std::string all;
    for (const auto& entry : fs::recursive_directory_iterator(tree))
        if (entry.path().extension() == ".ninja") all += slurp(entry.path());
    return all;
}

// A multi-config generator ignores CMAKE_BUILD_TYPE: a Debug type there gives no hooks, and only a
// tree whose every configuration is Debug has them when asked.
TEST(TestHooks, AMultiConfigTreeHasThemOnlyWhenAllItsConfigurationsAreDebug) {
    const fs::path tree = plattest::workDir() / "multi tree";
    fs::remove_all(tree);
    auto result = configure(tree, "'-DCMAKE_CONFIGURATION_TYPES=RelWithDebInfo;MinSizeRel' -DCMAKE_BUILD_TYPE=Debug -DORBELINE_TESTS=ON",
                            "Ninja Multi-Config");
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_FALSE(fs::exists(tree / "test-keys"));
    std::string build = buildFiles(tree);
    ASSERT_NE(build.find("RelWithDebInfo"), std::string::npos);
    for (const char* hook : {"ORBELINE_HONOUR_TEST_", "ORBELINE_TEST_HOOKS=1"}) EXPECT_EQ(build.find(hook), std::string::npos) << hook;

    result = configure(tree, "-DCMAKE_CONFIGURATION_TYPES=Debug -DORBELINE_TEST_HOOKS=ON", "Ninja Multi-Config");
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_TRUE(fs::exists(tree / "test-keys"));
    build = buildFiles(tree);
    EXPECT_NE(build.find("ORBELINE_HONOUR_TEST_CA=1"), std::string::npos);
    fs::remove_all(tree);
}

// The default a tree gets, from the same rules run on their own (a whole configure per row would
// take minutes on a loaded machine).
TEST(TestHooks, OnlyADebugTestTreeHasThemUnlessAsked) {
    const struct {
        std::string name, options;
        bool hooks;
    } rows[] = {
        {"None, as distributions build", "-DCMAKE_BUILD_TYPE=None", false},
        {"RelWithDebInfo, the default type", "-DCMAKE_BUILD_TYPE=RelWithDebInfo", false},
        {"MinSizeRel", "-DCMAKE_BUILD_TYPE=MinSizeRel", false},
        {"Release", "-DCMAKE_BUILD_TYPE=Release", false},
        {"a multi-config generator", "'-DCMAKE_CONFIGURATION_TYPES=Debug;RelWithDebInfo'", false},
        {"a multi-config generator with a Debug type", "'-DCMAKE_CONFIGURATION_TYPES=RelWithDebInfo;MinSizeRel' -DCMAKE_BUILD_TYPE=Debug", false},
        {"a multi-config generator of Debug alone", "-DCMAKE_CONFIGURATION_TYPES=Debug -DCMAKE_BUILD_TYPE=Debug", false},
        {"a multi-config generator of Debug alone, asked", "'-DCMAKE_CONFIGURATION_TYPES=Debug;debug' -DORBELINE_TEST_HOOKS=ON", true},
        {"Debug", "-DCMAKE_BUILD_TYPE=Debug", true},
        {"debug", "-DCMAKE_BUILD_TYPE=debug", true},
        {"Debug without the tests", "-DCMAKE_BUILD_TYPE=Debug -DORBELINE_TESTS=OFF", false},
        {"Debug, told not to", "-DCMAKE_BUILD_TYPE=Debug -DORBELINE_TEST_HOOKS=OFF", false},
        {"Debug with a release key", "-DCMAKE_BUILD_TYPE=Debug -DORBELINE_RELEASE_KEY=x", false},
        {"Debug with an update host", "-DCMAKE_BUILD_TYPE=Debug -DORBELINE_UPDATE_HOST=u.example.org", false},
        {"sanitizer tree", "-DCMAKE_BUILD_TYPE=RelWithDebInfo -DORBELINE_SANITIZE=ON", false},
        {"thread-sanitizer tree", "-DCMAKE_BUILD_TYPE=RelWithDebInfo -DORBELINE_TSAN=ON", false},
        {"sanitizer tree, asked", "-DCMAKE_BUILD_TYPE=RelWithDebInfo -DORBELINE_SANITIZE=ON -DORBELINE_TEST_HOOKS=ON", true},
        {"None, asked", "-DCMAKE_BUILD_TYPE=None -DORBELINE_TEST_HOOKS=ON", true},
        {"RelWithDebInfo, AUTO asked", "-DCMAKE_BUILD_TYPE=RelWithDebInfo -DORBELINE_TEST_HOOKS=AUTO", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string out;
        EXPECT_EQ(run("cmake -DORBELINE_TESTS=ON " + row.options + " -P " + testsupport::shell_quote(SOURCE_ROOT "/cmake/test_hooks.cmake") + " 2>&1", &out), 0)
            << out;
        EXPECT_NE(out.find(std::string("ORBELINE_TEST_HOOKS=") + (row.hooks ? "ON" : "OFF")), std::string::npos) << out;
    }
}

// A tree configured under the earlier rule cached ON without anyone asking, and kept its keys.
// Configured again as it is, it loses both: no throwaway key folder, no hook in its build files.
TEST(TestHooks, AnOldTreeLosesTheHooksNobodyAskedFor) {
    const fs::path tree = plattest::workDir() / "old tree";
    fs::remove_all(tree);
    fs::create_directories(tree / "test-keys");
    std::ofstream(tree / "test-keys" / "bundle.pem") << "an old throwaway key\n";
    std::ofstream(tree / "CMakeCache.txt") << "//Test keys and test-only overrides (test trees only; never in a release-shaped build)\n"
                                              "ORBELINE_TEST_HOOKS:BOOL=ON\n";
    const auto result = configure(tree, "-DCMAKE_BUILD_TYPE=RelWithDebInfo -DORBELINE_TESTS=ON");
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_NE(slurp(tree / "CMakeCache.txt").find("ORBELINE_TEST_HOOKS:STRING=AUTO"), std::string::npos);
    EXPECT_FALSE(fs::exists(tree / "test-keys"));
    const std::string build = slurp(tree / "build.ninja");
    ASSERT_FALSE(build.empty());
    for (const char* hook : {"ORBELINE_HONOUR_TEST_", "ORBELINE_TEST_HOOKS=1"}) EXPECT_EQ(build.find(hook), std::string::npos) << hook;
    fs::remove_all(tree);
}

}  // namespace
