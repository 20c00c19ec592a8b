/*
 * Tests Defaults, a key-value store kept in a tagged JSON file. Typed values survive a reload,
 * typed getters answer nothing for other types, and there are two boolean readings. Unreadable
 * files are renamed with a .unreadable suffix, and queued flushes land in order. A store written
 * inside a block is destroyed before another store opens the same file, so the reload sees only
 * what reached disk.
 */
#include "platform/exec/SerialQueue.h"
#include "platform/store/Defaults.h"

#include "PlatTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

using namespace ob::plat;

namespace {

// Reads the whole file; a missing file gives an empty string.
std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path) << text;
}

}  // namespace

TEST(Defaults, ValuesKeepTheirTypesAcrossAReload) {
    const auto file = plattest::workDir() / "defaults.json";
    const Dict nested{{"count", Value(3)}, {"name", Value("x")}};
    {
        Defaults store(file);
        store.set("flag", true);
        // 2^40 does not fit in 32 bits, so a narrowed integer would show.
        store.set("number", int64_t(1) << 40);
        store.set("ratio", 0.25);
        store.set("text", "YES");
        store.set("blob", Bytes{0, 1, 254, 255});
        // The half second checks that a date keeps its fraction.
        store.set("epgUpdated", Date{1700000000.5});
        store.set("list", Array{Value(1), Value("two"), Value(false)});
        store.set("map", nested);
    }
    Defaults store(file);
    EXPECT_EQ(store.value("flag"), Value(true));
    EXPECT_EQ(store.integer("number"), int64_t(1) << 40);
    EXPECT_EQ(store.real("ratio"), 0.25);
    EXPECT_EQ(store.string("text"), "YES");
    EXPECT_EQ(store.data("blob"), (Bytes{0, 1, 254, 255}));
    EXPECT_EQ(store.date("epgUpdated"), Date{1700000000.5});
    EXPECT_EQ(store.array("list"), (Array{Value(1), Value("two"), Value(false)}));
    EXPECT_EQ(store.dict("map"), nested);
    EXPECT_FALSE(store.domainIsEmpty());
    struct stat info{};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    // The file is readable and writable by its owner only.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(Defaults, WrongTypesReadAsAbsent) {
    Defaults store(plattest::workDir() / "defaults.json");
    store.set("text", "5");
    store.set("number", 5);
    // The string getter does not convert numbers and the integer getter does not parse strings,
    // but real reads the integer 5 as 5.0.
    EXPECT_EQ(store.integer("text"), std::nullopt);
    EXPECT_EQ(store.string("number"), std::nullopt);
    EXPECT_EQ(store.real("number"), 5.0);
    EXPECT_EQ(store.data("text"), std::nullopt);
    EXPECT_EQ(store.string("missing"), std::nullopt);
}

TEST(Defaults, BothBooleanReadings) {
    struct Case { Value stored; std::optional<bool> storedBool; bool lenient; };
    // storedBool answers only for bools and numbers exactly 0 or 1. lenientBool is true for other
    // nonzero numbers and for strings such as "YES", "true", "  +007" and "yolo". It is false for
    // "NO", "-0", "", data and arrays.
    const Case cases[] = {
        {true, true, true},
        {false, false, false},
        {1, true, true},
        {0, false, false},
        {2, std::nullopt, true},
        {0.0, false, false},
        {1.0, true, true},
        {0.5, std::nullopt, true},
        {"YES", std::nullopt, true},
        {"NO", std::nullopt, false},
        {"true", std::nullopt, true},
        {"  +007", std::nullopt, true},
        {"-0", std::nullopt, false},
        {"yolo", std::nullopt, true},
        {"", std::nullopt, false},
        {Bytes{1}, std::nullopt, false},
        {Array{Value(true)}, std::nullopt, false},
    };
    Defaults store(plattest::workDir() / "defaults.json");
    for (const Case& c : cases) {
        store.set("key", c.stored);
        // The encoded entry names the row that failed.
        EXPECT_EQ(store.storedBool("key"), c.storedBool) << Defaults::encode({{"key", c.stored}});
        EXPECT_EQ(store.lenientBool("key"), c.lenient) << Defaults::encode({{"key", c.stored}});
    }
    EXPECT_EQ(store.storedBool("missing"), std::nullopt);
    EXPECT_FALSE(store.lenientBool("missing"));
}

TEST(Defaults, FileFormatIsTaggedJson) {
    const auto file = plattest::workDir() / "defaults.json";
    {
        Defaults store(file);
        store.set("showLogos", false);
        store.set("preview", "wifi");
    }
    const std::string text = readText(file);
    EXPECT_NE(text.find(R"("format": 1)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("t": "bool")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("v": "wifi")"), std::string::npos) << text;
}

TEST(Defaults, CorruptFilesAreSetAsideAndTheStoreStartsEmpty) {
    // Each text fails differently: not JSON, format 2, an int given as a string, data "QQ", an
    // extra field x, an integer of 2^63 (past int64), and a top-level array.
    const char* corrupt[] = {
        "{not json",
        R"({"format":2,"values":{}})",
        R"({"format":1,"values":{"a":{"t":"int","v":"1"}}})",
        R"({"format":1,"values":{"a":{"t":"data","v":"QQ"}}})",
        R"({"format":1,"values":{"a":{"t":"bool","v":true,"x":1}}})",
        R"({"format":1,"values":{"a":{"t":"int","v":9223372036854775808}}})",
        R"([1,2])",
    };
    for (const char* text : corrupt) {
        const auto dir = plattest::workDir();
        writeText(dir / "defaults.json", text);
        Defaults store(dir / "defaults.json");
        EXPECT_TRUE(store.domainIsEmpty()) << text;
        // The file is moved aside unchanged, and no file remains under the original name.
        EXPECT_EQ(readText(dir / "defaults.json.unreadable"), text);
        EXPECT_FALSE(std::filesystem::exists(dir / "defaults.json")) << text;
    }
}

TEST(Defaults, AbsentOrEmptyFileIsAnEmptyDomain) {
    const auto dir = plattest::workDir();
    EXPECT_TRUE(Defaults(dir / "absent.json").domainIsEmpty());
    writeText(dir / "empty.json", "");
    EXPECT_TRUE(Defaults(dir / "empty.json").domainIsEmpty());
    writeText(dir / "novalues.json", R"({"format":1,"values":{}})");
    EXPECT_TRUE(Defaults(dir / "novalues.json").domainIsEmpty());
}

TEST(Defaults, QueuedFlushesWriteEveryChangeInOrder) {
    const auto file = plattest::workDir() / "defaults.json";
    SerialQueue work("orbeline.work");
    {
        Defaults store(file, &work);
        // 200 sets in a row; only the last one, 199, should be on disk.
        for (int i = 0; i < 200; ++i) store.set("counter", i);
        store.remove("nothing");
        store.set("last", "done");
        // The empty sync waits until every flush queued so far has run.
        work.sync([] {});
        Defaults reader(file);
        EXPECT_EQ(reader.integer("counter"), 199);
        EXPECT_EQ(reader.string("last"), "done");
        store.remove("last");
    }
    EXPECT_EQ(Defaults(file).string("last"), std::nullopt);
}

TEST(Defaults, ReadersOnOtherThreadsSeeWholeValues) {
    Defaults store(plattest::workDir() / "defaults.json");
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            auto v = store.string("text");
            if (v) {
                EXPECT_TRUE(*v == "aaaa" || *v == "bbbbbbbb");
            }
        }
    });
    // Values alternate between lengths 4 and 8, so a torn read would show some other length.
    for (int i = 0; i < 200; ++i) store.set("text", i % 2 ? "aaaa" : "bbbbbbbb");
    stop = true;
    reader.join();
}

TEST(Defaults, StandardStoreLivesUnderTheConfigHome) {
    const auto dir = plattest::workDir();
    plattest::ScopedEnv config("XDG_CONFIG_HOME", dir.string());
    Defaults& store = Defaults::standard();
    store.set("probe", 1);
    store.flushNow();
    EXPECT_TRUE(std::filesystem::exists(dir / "io.orbeline.mac" / "defaults.json"));
    struct stat info{};
    ASSERT_EQ(stat((dir / "io.orbeline.mac").c_str(), &info), 0);
    // The folder is private to its owner.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}
