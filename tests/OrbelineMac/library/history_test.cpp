// Watch history and on-demand resume positions.
#include "library/History.h"

#include "library_fixture.h"

using namespace ob;
using namespace ob::testing;

namespace {

using HistoryTest = LibraryTest;

// Turns start and stop seconds, measured from the TimePoint epoch, into the clock's duration type,
// so fractional inputs still convert.
Programme programme(double start, double stop) {
    Programme p;
    p.start = TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::duration<double>(start)));
    p.stop = TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::duration<double>(stop)));
    p.title = "t";
    return p;
}

// Recording the same programme twice replaces its entry rather than adding one. Position 500 past
// the stop of 200 is stored as 200, version reads 2 after the two records, and the list is written
// under "history".
TEST_F(HistoryTest, RecordsOneEntryPerProgrammeClampedAndAged) {
    History history(*defaults);
    double now = 1'000'000;
    // The clock is injected, so ageing can be tested by moving now forward.
    history.now = [&] { return now; };
    Channel c;
    c.name = "A";
    c.group = "g";
    history.record(c, programme(100, 200), 50, std::string("S"));
    history.record(c, programme(100, 200), 500, std::string("S"));
    ASSERT_EQ(history.list().size(), 1u);
    EXPECT_EQ(history.list()[0].pos, 200);
    EXPECT_EQ(history.version(), 2);
    EXPECT_TRUE(defaults->contains("history"));
    // Nine days on, the first entry has aged out, so a new programme still leaves one entry. After
    // that, 205 distinct start times leave the list capped at 200.
    now += 9 * 86400;
    history.record(c, programme(300, 400), 350, std::string("S"));
    EXPECT_EQ(history.list().size(), 1u);
    for (int i = 0; i < 205; ++i) history.record(c, programme(1000 + i, 2000), 1500, std::string("S"));
    EXPECT_EQ(history.list().size(), 200u);
}

// Any unusable stored value gives an empty list on load, and the old "tvResume" key is deleted
// each time. This covers a good entry beside a malformed one, non-JSON text, or a 50 MB value.
TEST_F(HistoryTest, BadStoredValuesStartEmpty) {
    struct Case {
        const char* name;
        std::string stored;
    } cases[] = {
        {"one malformed entry", R"([{"c":"A","s":1,"e":2,"t":"x","p":1,"a":1},{"c":"B"}])"},
        {"not json", "nope"},
        {"fifty megabytes", "[" + std::string(50 * 1024 * 1024, ' ') + "]"},
    };
    for (const auto& c : cases) {
        defaults->set("history", plat::Bytes(c.stored.begin(), c.stored.end()));
        defaults->set("tvResume", "old");
        History history(*defaults);
        EXPECT_TRUE(history.list().empty()) << c.name;
        EXPECT_FALSE(defaults->contains("tvResume")) << c.name;
    }
}

// A stored entry with the short keys c/s/e/t/p/a matches the library's channel A only at start
// 100; start 101 does not match.
TEST_F(HistoryTest, OlderEntriesMatchThroughTheLibrary) {
    auto s = storeSource("s", m3u({{"A", "g", "http://a.test/1"}}));
    make();
    loadActive();
    const std::string old = R"([{"c":"A","s":100,"e":200,"t":"x","p":150,"a":1}])";
    defaults->set("history", plat::Bytes(old.begin(), old.end()));
    History history(*defaults);
    EXPECT_TRUE(history.contains(library->playlist().channels[0], 100));
    EXPECT_FALSE(history.contains(library->playlist().channels[0], 101));
    (void)s;
}

// Storing 3570 of 3600 leaves "u" without a position. A fractional 11.7 is kept as 11.
TEST_F(HistoryTest, ResumePositions) {
    VodResume resume(*defaults);
    double now = 10'000'000;
    resume.now = [&] { return now; };
    resume.store("u", 10, 3600);
    resume.store("u", 3570, 3600);
    EXPECT_FALSE(resume.contains("u"));
    resume.store("u", 11.7, 3600);
    EXPECT_EQ(resume.list()[0].pos, 11);
    resume.store("v", 100, 3600);
    // A day later, the resume point for "v" is returned when the asked duration is 3605 but not
    // 3606, five and six seconds past the stored 3600.
    now += 86400;
    EXPECT_FALSE(resume.position("v", 3606));
    EXPECT_EQ(resume.position("v", 3605), 100);
    // After 31 days position gives nothing, yet contains still finds the entry.
    now += 30 * 86400;
    EXPECT_FALSE(resume.position("v", 3600));
    EXPECT_TRUE(resume.contains("v"));
    // Removing an unknown key leaves the stored bytes exactly as they were.
    auto before = defaults->data("vodResume");
    resume.remove("unknown");
    EXPECT_EQ(defaults->data("vodResume"), before);
}

// Durations are cut to whole seconds (59.9 gives 0:59), and hours appear only from 3600 on.
// Negative values and NaN both give 0:00.
TEST(FormatDuration, Table) {
    struct Case {
        double seconds;
        const char* text;
    } cases[] = {{5025, "1:23:45"}, {75, "1:15"}, {0, "0:00"}, {59.9, "0:59"}, {3599, "59:59"}, {3600, "1:00:00"}, {-5, "0:00"},
                 {std::nan(""), "0:00"}};
    for (const auto& c : cases) EXPECT_EQ(formatDuration(c.seconds), c.text) << c.seconds;
}

}  // namespace
