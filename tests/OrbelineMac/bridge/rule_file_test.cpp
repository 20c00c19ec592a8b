// The user's rule files against the real core installers, in a temporary support folder.
#include "bridge/HostHeaders.h"
#include "bridge/RuleFile.h"

#include "bridge/Folders.h"
#include "AppTestSupport.h"

#include <gtest/gtest.h>
#include <orbeline/ffi.h>

#include <atomic>
#include <fstream>
#include <thread>

using namespace ob;

namespace {

class RuleFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const auto home = ob::test::scratch("rule_file_xdg");
        std::filesystem::remove_all(home);
        std::filesystem::create_directories(home);
        setenv("XDG_DATA_HOME", home.c_str(), 1);
    }
    void SetUp() override {
        RuleFile::headers().save("");
        RuleFile::rewrite().save("");
    }
    static std::string onDisk(RuleFile& file) {
        std::ifstream in(file.path(), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
};

TEST_F(RuleFiles, SaveWritesInstallsAndCounts) {
    auto& file = RuleFile::headers();
    const auto before = file.activeVersion();
    EXPECT_FALSE(before);
    auto answer = file.save("h.test ua=Agent\nbad\n");
    EXPECT_EQ(answer["rules"], 1);
    EXPECT_TRUE(file.isActive());
    EXPECT_EQ(onDisk(file), "h.test ua=Agent\nbad\n");
    EXPECT_EQ(file.readText(), "h.test ua=Agent\nbad\n");
    EXPECT_EQ(file.statusText(answer), "已保存 1 条自定义请求头，换台后生效；1 行无法识别已跳过（第 2 行）");
    const auto first = file.activeVersion();
    file.save("h.test ua=Agent\nbad\n");
    EXPECT_EQ(*file.activeVersion(), *first + 1);
}

TEST_F(RuleFiles, ClearingRemovesTheFile) {
    auto& file = RuleFile::rewrite();
    file.save("a.test b.test\n");
    ASSERT_TRUE(std::filesystem::exists(file.path()));
    auto answer = file.save("# nothing\n");
    EXPECT_FALSE(std::filesystem::exists(file.path()));
    EXPECT_FALSE(file.isActive());
    EXPECT_EQ(file.readText(), "");
    EXPECT_EQ(file.statusText(answer), "已清空自定义跳转");
}

TEST_F(RuleFiles, RefusedTextKeepsTheFileAndItsRules) {
    auto& file = RuleFile::headers();
    file.save("keep.test ua=kept\n");
    const auto version = file.activeVersion();
    // One byte over the core's limit is refused; exactly the limit is accepted.
    std::string over(RuleFile::maxTextBytes + 1, '#');
    auto answer = file.save(over);
    ASSERT_TRUE(answer.contains("error"));
    EXPECT_EQ(file.statusText(answer), "保存失败：内容过长（上限 1 MB）");
    EXPECT_EQ(file.activeVersion(), version);
    EXPECT_EQ(onDisk(file), "keep.test ua=kept\n");
    EXPECT_EQ(HostHeaders::lookup("http://keep.test/")->ua, "kept");
    std::string limit = "keep.test ua=limit\n";
    limit.resize(RuleFile::maxTextBytes, '#');
    EXPECT_EQ(file.save(limit)["rules"], 1);
    EXPECT_EQ(HostHeaders::lookup("http://keep.test/")->ua, "limit");
}

TEST_F(RuleFiles, FailedWriteReinstallsTheFileOnDisk) {
    auto& file = RuleFile::headers();
    file.save("disk.test ua=disk\n");
    // A folder in the file's place makes the atomic rename fail.
    std::filesystem::remove(file.path());
    std::filesystem::create_directories(file.path() / "blocker");
    auto answer = file.save("disk.test ua=new\n");
    EXPECT_TRUE(answer.contains("error"));
    EXPECT_FALSE(file.isActive());  // nothing readable on disk any more
    EXPECT_FALSE(HostHeaders::lookup("http://disk.test/"));
    std::filesystem::remove_all(file.path());
}

TEST_F(RuleFiles, OversizedFileOnDiskInstallsNothing) {
    auto& file = RuleFile::headers();
    std::string big = "big.test ua=x\n";
    big.resize(RuleFile::maxTextBytes + 1, '#');
    ob::test::writeFile(file.path(), big);
    RuleFile fresh("headers.txt", "自定义请求头",
                   [](const std::string& text) { return RuleFile::runInstaller(text, ffi_host_rules_install); });
    EXPECT_FALSE(fresh.isActive());
    big.resize(RuleFile::maxTextBytes);
    ob::test::writeFile(file.path(), big);
    RuleFile exact("headers.txt", "自定义请求头",
                   [](const std::string& text) { return RuleFile::runInstaller(text, ffi_host_rules_install); });
    EXPECT_TRUE(exact.isActive());
}

TEST_F(RuleFiles, ConcurrentFirstUseLoadsOnce) {
    RuleFile::headers().save("once.test ua=x\n");
    int installs = 0;
    RuleFile counting("headers.txt", "自定义请求头", [&](const std::string& text) {
        ++installs;
        return RuleFile::runInstaller(text, ffi_host_rules_install);
    });
    std::thread other([&] { counting.isActive(); });
    counting.isActive();
    other.join();
    EXPECT_EQ(installs, 1);
}

TEST_F(RuleFiles, BackgroundReloadRunsOnThePoolAndLoadsOnce) {
    RuleFile::headers().save("pool.test ua=x\n");
    std::atomic<int> installs{0};
    RuleFile counting("headers.txt", "自定义请求头", [&](const std::string& text) {
        ++installs;
        return RuleFile::runInstaller(text, ffi_host_rules_install);
    });
    {
        plat::WorkerPool pool("orbeline.work", 2);
        counting.reloadInBackground(pool);
        counting.reloadInBackground(pool);
        // Whichever takes the lock first loads; the others find the file loaded.
        EXPECT_TRUE(counting.isActive());
    }  // the pool joins its threads here: no reload outlives it
    EXPECT_EQ(installs.load(), 1);
    EXPECT_EQ(HostHeaders::lookup("http://pool.test/")->ua, "x");
}

TEST(RuleFileStatus, Table) {
    RuleFile file("x.txt", "自定义请求头", [](const std::string&) { return std::string("{}"); });
    struct Case {
        const char* answer;
        const char* status;
    } cases[] = {
        {R"({"error":"解析失败"})", "保存失败：解析失败"},
        {R"({"rules":0})", "已清空自定义请求头"},
        {R"({"rules":3,"truncated":true})", "已保存 3 条自定义请求头，换台后生效；超过 2 万条，其余忽略"},
        {R"({"rules":2,"badCount":30,"bad":[1,2,3]})",
         "已保存 2 条自定义请求头，换台后生效；30 行无法识别已跳过（第 1、2、3 等 行）"},
        {R"({"rules":2,"badCount":2,"bad":[4,9]})", "已保存 2 条自定义请求头，换台后生效；2 行无法识别已跳过（第 4、9 行）"},
    };
    for (const auto& c : cases) EXPECT_EQ(file.statusText(nlohmann::json::parse(c.answer)), c.status) << c.answer;
}

TEST(RuleFileInstaller, MissingAnswerIsAParseFailure) {
    auto none = [](const char*) -> char* { return nullptr; };
    EXPECT_EQ(RuleFile::runInstaller("x", none), R"({"error":"解析失败"})");
    EXPECT_EQ(HostHeaders::rules(R"({"rules":4})"), 4);
    EXPECT_EQ(HostHeaders::rules("not json"), 0);
    EXPECT_EQ(HostHeaders::rules(R"({"rules":"4"})"), 0);
}

}  // namespace
