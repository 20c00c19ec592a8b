/*
 * Checks that the row sorter, the run merger and the import that writes rows in runs all give the
 * same result as a plain stable sort and a single write from memory. Each row's text is set to its
 * position in document order, so any change in the order of equal keys shows up in the
 * comparisons. sort_rows and RunMerger are compared with std::stable_sort under
 * epg::in_guide_order. import_guide_file is run at several run sizes and its cache file is
 * compared byte for byte with the one that write_guide_cache writes from read_guide_file's guide.
 * The last test lowers the process file size limit so that writes fail partway through.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "guide/epg.h"
#include "guide/epg_rows.h"
#include "test_support.h"
#include "xmltv_fixtures.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kDay = 1733961600;  // 2024-12-12 00:00 UTC

// Rows whose text is their position in document order, so any reordering of equal keys shows.
std::vector<epg::ChannelRow> numbered(std::vector<epg::ChannelRow> rows) {
    // The loop overwrites any text the caller set, so text becomes the row's index in the input
    // vector.
    for (uint32_t i = 0; i < rows.size(); ++i) rows[i].text = i;
    return rows;
}

std::vector<epg::ChannelRow> stably_sorted(std::vector<epg::ChannelRow> rows) {
    // Reference order: std::stable_sort keeps rows with equal keys in input order, and the tests
    // demand that same order from sort_rows and from the merger.
    std::stable_sort(rows.begin(), rows.end(), epg::in_guide_order);
    return rows;
}

// Channel falls in [0, channels) and start in [0, starts). The fixed seed gives the same rows on
// every run, and small ranges give many rows with equal channel and start.
std::vector<epg::ChannelRow> random_rows(size_t count, uint32_t channels, uint32_t starts, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<epg::ChannelRow> rows(count);
    for (auto& row : rows) {
        row.channel = random() % channels;
        row.start = random() % starts;
        // Stop is start + 1 or start + 2, so it is never equal to start.
        row.stop = row.start + 1 + random() % 2;
    }
    return numbered(rows);
}

// All four fields are compared. Passing both ranges to std::equal also makes vectors of different
// lengths unequal.
bool same_rows(const std::vector<epg::ChannelRow>& a, const std::vector<epg::ChannelRow>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const epg::ChannelRow& x, const epg::ChannelRow& y) {
        return x.channel == y.channel && x.start == y.start && x.stop == y.stop && x.text == y.text;
    });
}

TEST(SortRows, GivesTheStableOrderWhateverTheInput) {
    std::vector<epg::ChannelRow> nearly;  // one channel after another, a few rows out of place
    for (uint32_t c = 0; c < 40; ++c) {
        // Fields are {channel, start, stop, text}. Every seventh row starts 150 earlier than its
        // slot: for k = 3 the start is 150, before the 200 of k = 2. The smallest such k is 3, so
        // the uint32 subtraction never wraps.
        for (uint32_t k = 0; k < 50; ++k) nearly.push_back({c, k % 7 == 3 ? 100 * k - 150 : 100 * k, 100 * k + 50, 0});
    }
    // A sorted set turned around is the fully descending case.
    std::vector<epg::ChannelRow> reversed = stably_sorted(random_rows(3000, 5, 1000, 1));
    std::reverse(reversed.begin(), reversed.end());
    const std::vector<std::vector<epg::ChannelRow>> inputs = {
        {}, numbered(nearly), numbered(reversed), random_rows(5000, 3, 20, 2), random_rows(5000, 200, 100000, 3)};
    for (size_t i = 0; i < inputs.size(); ++i) {
        std::vector<epg::ChannelRow> rows = inputs[i];
        epg::sort_rows(rows);
        // The expected order is built from the untouched input, not from the vector that sort_rows
        // changed.
        EXPECT_TRUE(same_rows(rows, stably_sorted(inputs[i]))) << "input " << i;
    }
}

TEST(RunMerger, MergesRunsWithEqualRowsInDocumentOrder) {
    const fs::path dir = testsupport::work_dir("epg_rows_merge");
    // 20000 rows over only 7 channels and 300 starts, so runs of equal keys cross the run borders.
    const std::vector<epg::ChannelRow> all = random_rows(20000, 7, 300, 4);
    epg::RunFile file((dir / "guide.bin").string());
    ASSERT_TRUE(file.usable());
    const size_t run = 1500;
    std::vector<epg::ChannelRow> tail;
    // The rows are cut into runs of 1500 in document order. At = 18000 still appends, because
    // 19500 < 20000. At = 19500 reaches past the end, so the 13 full runs go to the file and the
    // last 500 sorted rows stay in memory as the tail.
    for (size_t at = 0; at < all.size(); at += run) {
        std::vector<epg::ChannelRow> part(all.begin() + at, all.begin() + std::min(all.size(), at + run));
        epg::sort_rows(part);
        if (at + run >= all.size()) tail = part;
        else ASSERT_TRUE(file.append(part));
    }
    // The tail comes from the latest part of the document. stably_sorted(all) therefore requires
    // equal rows to come from file runs in order first and from the tail last.
    epg::RunMerger merger(&file, tail);
    std::vector<epg::ChannelRow> merged;
    // next() hands out batches until it returns an empty one.
    for (auto batch = merger.next(); !batch.empty(); batch = merger.next()) merged.insert(merged.end(), batch.begin(), batch.end());
    EXPECT_FALSE(merger.failed());
    EXPECT_TRUE(same_rows(merged, stably_sorted(all)));
    // The runs file has no name: nothing is left in the folder.
    EXPECT_TRUE(fs::is_empty(dir));
}

class GuideImport : public ::testing::Test {
protected:
    // Each test starts from an emptied folder and a generated guide of 25 channels over 3 days.
    void SetUp() override {
        fs::remove_all(dir);
        fs::create_directories(dir);
        xmltvfixtures::GuideShape shape;
        shape.channels = 25;
        shape.days = 3;
        testsupport::write_file(guide, xmltvfixtures::generate_xmltv(shape));
        // The guide written from memory in one piece: what every import must write.
        const auto held = epg::read_guide_file(guide.string(), kDay, 1);
        ASSERT_TRUE(held.guide) << held.error;
        // More than 500 rows, so run sizes of 1, 7 and 300 each produce several runs.
        ASSERT_GT(held.guide->rows.size(), 500u);
        epg::write_guide_cache(held.guide, expected.string());
    }

    std::string bytes_of(const fs::path& path) {
        const auto raw = testsupport::read_file(path);
        return std::string(raw.begin(), raw.end());
    }

    // The folder name includes the test name, so tests do not share files.
    fs::path dir = testsupport::work_dir("epg_rows_" + std::string(
        ::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::path guide = dir / "guide.xml";
    fs::path expected = dir / "expected.bin";
};

TEST_F(GuideImport, RowsInRunsGiveTheSameCacheFile) {
    // Run sizes range from one row per run up to kRunRows, and each must give exactly the bytes of
    // the single write from memory.
    for (const size_t run_rows : {size_t{1}, size_t{7}, size_t{300}, epg::kRunRows}) {
        const fs::path cache = dir / ("runs-" + std::to_string(run_rows) + ".bin");
        const auto result = epg::import_guide_file(guide.string(), cache.string(), kDay, 1, run_rows);
        ASSERT_TRUE(result.guide) << result.error;
        EXPECT_GT(result.guide->mapping.size(), 0u) << "the guide answered is the cache file";
        EXPECT_EQ(bytes_of(cache), bytes_of(expected)) << run_rows;
    }
}

TEST_F(GuideImport, UnwritableCacheKeepsTheGuideInMemory) {
    // The parent folder does not exist, so the cache cannot be written. The guide is still
    // returned, with an empty mapping.
    const auto result = epg::import_guide_file(guide.string(), (dir / "no-such-folder" / "x.bin").string(), kDay, 1, 7);
    ASSERT_TRUE(result.guide) << result.error;
    EXPECT_EQ(result.guide->mapping.size(), 0u);
    const fs::path written = dir / "from-memory.bin";
    // Writing the in-memory guide elsewhere must give the expected bytes, which shows that no rows
    // were lost when the cache write failed.
    epg::write_guide_cache(result.guide, written.string());
    EXPECT_EQ(bytes_of(written), bytes_of(expected));
}

// Writes fail past a size, as on a full disk: the runs stop, the cache file stays as it was,
// and the guide is still answered whole from memory.
TEST_F(GuideImport, FailedWritesKeepThePreviousCacheAndTheGuide) {
    const fs::path cache = dir / "cache.bin";
    const std::string previous = "an earlier cache file";
    testsupport::write_file(cache, previous);
    // The limit is saved first so that it can be restored right after the import.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // With SIGXFSZ ignored, a write past the limit fails with an error instead of ending the test
    // process.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // Only the soft limit drops to 4096 bytes, which the runs file passes quickly.
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // A run size of 100 forces many runs to be written, so the writes fail partway through.
    const auto result = epg::import_guide_file(guide.string(), cache.string(), kDay, 1, 100);
    // The limit and the signal handler are restored before any ASSERT, so an early return cannot
    // leave the process limited.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);

    ASSERT_TRUE(result.guide) << result.error;
    EXPECT_EQ(result.guide->mapping.size(), 0u);
    // The earlier cache file must be untouched.
    EXPECT_EQ(bytes_of(cache), previous);
    const fs::path written = dir / "from-memory.bin";
    epg::write_guide_cache(result.guide, written.string());
    EXPECT_EQ(bytes_of(written), bytes_of(expected));
    // No temporary file whose name contains ".tmp." may be left in the folder after the failure.
    for (const auto& entry : fs::directory_iterator(dir)) {
        EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos) << entry.path();
    }
}

}  // namespace
