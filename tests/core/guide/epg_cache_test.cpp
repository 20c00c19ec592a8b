/*
 * Checks the binary guide cache: write_guide_cache stores a guide in a file and returns a guide
 * backed by that file's mapping, or the guide it was given when writing fails, and
 * read_guide_cache validates a file and returns its guide plus a needs_rewrite flag. Guides come
 * from XMLTV text through scan_xmltv and build_guide, and describe renders any guide as text so
 * that written, read and rewritten copies can be compared with their source. old_file forges
 * earlier-version files byte by byte, while other tests damage current files at fixed offsets.
 * Each test works in its own directory.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "guide/epg.h"
#include "test_support.h"
#include "xmltv_fixtures.h"

namespace {

namespace fs = std::filesystem;

// Scans the whole document in one call, expects every byte consumed, and moves the scan state into
// build_guide.
std::shared_ptr<const epg::Guide> guide_from(const std::string& doc) {
    epg::ScanState state;
    const size_t consumed = epg::scan_xmltv(state, doc);
    EXPECT_EQ(consumed, doc.size());
    return std::make_shared<const epg::Guide>(epg::build_guide(std::move(state)));
}

std::string bytes_of(const fs::path& path) {
    const auto raw = testsupport::read_file(path);
    return std::string(raw.begin(), raw.end());
}

// put32 copies the value's bytes in host order, while put16 writes the low byte first and keeps
// only 16 bits.
void put32(std::string& out, uint32_t value) { out.append(reinterpret_cast<const char*>(&value), 4); }
void put16(std::string& out, uint32_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>(value >> 8));
}

// The same comparison text for any guide: ids, names, rows with titles and descriptions.
std::string describe(const epg::Guide& guide) {
    std::string out;
    for (uint32_t c = 0; c < guide.channel_count(); ++c) {
        out += guide.channel_ids[c] + ":";
        for (const auto& name : guide.display_names[c]) out += name + ",";
        out += "\n";
        for (const auto& row : guide.channel_rows(c)) {
            out += std::to_string(row.start) + "-" + std::to_string(row.stop) + " " + std::string(guide.title_of(row.text)) +
                   " / " + std::string(guide.description_of(row.text)) + "\n";
        }
        out += "last " + std::to_string(guide.last_stop[c]) + "\n";
    }
    // The truncated flag is part of the text, so a lost flag also makes two guides compare
    // unequal.
    return out + (guide.truncated ? "truncated" : "");
}

// One row as older files store it: start, stop and an index into the text list.
struct OldRow {
    uint32_t start, stop, text;
};

// An older-version file: the header counts, then channels, row starts, rows and texts.
std::string old_file(int version, const std::vector<std::string>& ids, const std::vector<std::vector<OldRow>>& rows,
                     const std::vector<std::string>& texts, bool truncated) {
    // Seven magic bytes, then the version byte; version 1 has no truncated word, so its header is
    // 24 bytes and later versions have 28.
    std::string out = std::string("OBEPG\0\0", 7) + static_cast<char>(version);
    uint32_t row_count = 0;
    for (const auto& channel : rows) row_count += static_cast<uint32_t>(channel.size());
    std::string text_bytes;
    for (const auto& text : texts) text_bytes += text;
    put32(out, static_cast<uint32_t>(ids.size()));
    put32(out, row_count);
    put32(out, static_cast<uint32_t>(texts.size()));
    put32(out, static_cast<uint32_t>(text_bytes.size()));
    if (version >= 2) put32(out, truncated ? 1 : 0);
    // Each channel gets a 16-bit id length, the id, a name count of 1 and a single name, which is
    // the id followed by " name".
    for (const auto& id : ids) {
        put16(out, static_cast<uint32_t>(id.size()));
        out += id;
        put16(out, 1);
        put16(out, static_cast<uint32_t>(id.size() + 5));
        out += id + " name";
    }
    // Row starts: the rows of channel c begin at entry c, and the total row count closes the list;
    // for the rows used below that gives 0, 3, 4.
    uint32_t at = 0;
    for (const auto& channel : rows) {
        put32(out, at);
        at += static_cast<uint32_t>(channel.size());
    }
    put32(out, at);
    for (const auto& channel : rows) {
        for (const auto& row : channel) {
            put32(out, row.start);
            put32(out, row.stop);
            put32(out, row.text);
        }
    }
    // Text ends are running sums; for the texts used below they are 5, 16, 21 and 27.
    uint32_t end = 0;
    for (const auto& text : texts) {
        end += static_cast<uint32_t>(text.size());
        put32(out, end);
    }
    return out + text_bytes;
}

class GuideCache : public ::testing::Test {
protected:
    // A directory per test name keeps tests from seeing each other's files.
    fs::path dir = testsupport::work_dir("epg_cache_" + std::string(
        ::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::string path(const char* name) const { return (dir / name).string(); }
};

TEST_F(GuideCache, WrittenGuideReadsBackMapped) {
    xmltvfixtures::GuideShape shape;
    shape.channels = 15;
    shape.days = 2;
    const auto built = guide_from(xmltvfixtures::generate_xmltv(shape));
    const std::string expected = describe(*built);
    const auto kept = epg::write_guide_cache(built, path("epg-a.bin"));
    ASSERT_NE(kept, built) << "the written file is used in place of the built guide";
    // A non-empty mapping shows that the returned guide reads from the file.
    EXPECT_GT(kept->mapping.size(), 0u);
    EXPECT_EQ(describe(*kept), expected);
    const auto read = epg::read_guide_cache(path("epg-a.bin"));
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->needs_rewrite);
    EXPECT_EQ(describe(*read->guide), expected);
    // The guide read back has a name index with as many exact keys as the written one.
    EXPECT_EQ(read->guide->name_index.exact_keys.size(), kept->name_index.exact_keys.size());
    // No file is left beside the target once writing has finished.
    for (const auto& entry : fs::directory_iterator(dir)) EXPECT_EQ(entry.path().filename(), "epg-a.bin");
}

TEST_F(GuideCache, EmptyGuideIsThirtySixBytes) {
    const auto empty = std::make_shared<const epg::Guide>(epg::build_guide(epg::ScanState{}));
    const auto kept = epg::write_guide_cache(empty, path("empty.bin"));
    // 36 bytes: row starts begin at offset 32, and an empty guide still has its one closing entry.
    EXPECT_EQ(fs::file_size(dir / "empty.bin"), 36u);
    EXPECT_TRUE(epg::read_guide_cache(path("empty.bin")));
    // An empty path writes nothing, and the caller gets back the guide it passed in.
    EXPECT_EQ(epg::write_guide_cache(empty, ""), empty);
}

TEST_F(GuideCache, DamagedAndTornFilesAreRefused) {
    const auto built = guide_from(
        "<channel id=\"a\"><display-name>A</display-name></channel>"
        "<programme start=\"20241212000000\" stop=\"20241212010000\" channel=\"a\"><title>T</title></programme>"
        "<programme start=\"20241212010000\" stop=\"20241212020000\" channel=\"b\"><title>U</title></programme>");
    epg::write_guide_cache(built, path("good.bin"));
    const std::string good = bytes_of(dir / "good.bin");
    // Every torn prefix, and one byte too many.
    for (size_t length = 0; length < good.size(); ++length) {
        testsupport::write_file(dir / "torn.bin", good.substr(0, length));
        EXPECT_FALSE(epg::read_guide_cache(path("torn.bin"))) << length;
    }
    testsupport::write_file(dir / "long.bin", good + '\0');
    EXPECT_FALSE(epg::read_guide_cache(path("long.bin")));
    // row_start: last entry not P, or decreasing.
    std::string bad = good;
    // Channels a and b make three row-start words at 32, 36 and 40; putting 5 into the last one's
    // low byte breaks its match with the two rows.
    bad[32 + 4 * 2] = 5;
    testsupport::write_file(dir / "bad_end.bin", bad);
    EXPECT_FALSE(epg::read_guide_cache(path("bad_end.bin")));
    bad = good;
    // Low bytes 1 and then 0 in the first two entries make the starts decrease.
    bad[32 + 4 * 0] = 1;
    bad[32 + 4 * 1] = 0;
    testsupport::write_file(dir / "decreasing.bin", bad);
    EXPECT_FALSE(epg::read_guide_cache(path("decreasing.bin")));
    // A channel id that is not UTF-8.
    bad = good;
    bad[bad.size() - 8] = static_cast<char>(0xFF);
    testsupport::write_file(dir / "not_utf8.bin", bad);
    EXPECT_FALSE(epg::read_guide_cache(path("not_utf8.bin")));
    // A file that does not exist is refused just like a damaged one.
    EXPECT_FALSE(epg::read_guide_cache(path("missing.bin")));
}

TEST_F(GuideCache, OutOfRangeTextsReadAsEmpty) {
    const auto built = guide_from(
        "<programme start=\"20241212000000\" stop=\"20241212010000\" channel=\"a\"><title>T</title></programme>");
    epg::write_guide_cache(built, path("t.bin"));
    std::string bytes = bytes_of(dir / "t.bin");
    // Rows follow the 36-byte fixed part plus 8 bytes per channel, so with one channel they sit at
    // 44, and +8 reaches the text index of the first 12-byte row.
    const size_t rows_at = 36 + 8 * 1;
    bytes[rows_at + 8] = 9;  // text index beyond the texts
    testsupport::write_file(dir / "t.bin", bytes);
    // Unlike the older versions, a current file with a text index past the texts is accepted, and
    // that row's title and description read as empty.
    const auto read = epg::read_guide_cache(path("t.bin"));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->guide->title_of(read->guide->rows[0].text), "");
    EXPECT_EQ(read->guide->description_of(read->guide->rows[0].text), "");
}

TEST_F(GuideCache, OlderVersionsAreSortedGapFilledAndRewritten) {
    // The 0x01 byte splits a text into title and description, so text 1 has the description desc.
    const std::vector<std::string> texts = {"first", "second\x01" "desc", "third", "fourth"};
    const std::vector<std::vector<OldRow>> rows = {
        // Stored out of order: gaps of exactly 3600 and of 3601 after sorting.
        {{17601, 18000, 2}, {10000, 10100, 0}, {13700, 14000, 1}},
        {{50000, 51000, 3}},
    };
    // Only version 3 is written with the truncated flag set; version 1 has no place for it.
    for (int version : {1, 2, 3}) {
        testsupport::write_file(dir / "old.bin", old_file(version, {"x", "y"}, rows, texts, version == 3));
        const auto read = epg::read_guide_cache(path("old.bin"));
        ASSERT_TRUE(read) << version;
        // Every older version is marked for rewrite.
        EXPECT_TRUE(read->needs_rewrite);
        const auto channel = read->guide->channel_rows(0);
        ASSERT_EQ(channel.size(), 3u);
        // Sorted by start, the rows are 10000-10100, 13700-14000 and 17601-18000, so the gaps are
        // 13700 - 10100 = 3600 and 17601 - 14000 = 3601.
        EXPECT_EQ(channel[0].start, 10000u);
        EXPECT_EQ(channel[0].stop, 13700u);  // a gap of 3600 s is closed
        EXPECT_EQ(channel[1].stop, 14000u);  // one of 3601 s is not
        // last_stop takes the stop of the latest row, 18000.
        EXPECT_EQ(read->guide->last_stop[0], 18000u);
        EXPECT_EQ(read->guide->description_of(channel[1].text), "desc");
        EXPECT_EQ(read->guide->truncated, version == 3);
        EXPECT_EQ(read->guide->display_names[1], std::vector<std::string>{"y name"});
        // Rewritten as the current version, it reads back the same.
        const auto rewritten = epg::write_guide_cache(read->guide, path("old.bin"));
        const auto again = epg::read_guide_cache(path("old.bin"));
        ASSERT_TRUE(again);
        EXPECT_FALSE(again->needs_rewrite);
        EXPECT_EQ(describe(*again->guide), describe(*read->guide));
    }
    // Inconsistent older files: a text index beyond the texts, text ends that do not add up.
    auto bad_rows = rows;
    // Text index 4 with four texts is one past the end, and older files are refused for it.
    bad_rows[1][0].text = 4;
    testsupport::write_file(dir / "bad.bin", old_file(3, {"x", "y"}, bad_rows, texts, false));
    EXPECT_FALSE(epg::read_guide_cache(path("bad.bin")));
    std::string cut = old_file(1, {"x", "y"}, rows, texts, false);
    // Dropping the last text byte leaves the final text end, 27, past the bytes that are present.
    testsupport::write_file(dir / "cut.bin", cut.substr(0, cut.size() - 1));
    EXPECT_FALSE(epg::read_guide_cache(path("cut.bin")));
}

TEST_F(GuideCache, UnsortedCurrentVersionIsTakenSortedAndRewritten) {
    const auto built = guide_from(
        "<programme start=\"20241212000000\" stop=\"20241212010000\" channel=\"a\"><title>A</title></programme>"
        "<programme start=\"20241212050000\" stop=\"20241212060000\" channel=\"a\"><title>B</title></programme>");
    epg::write_guide_cache(built, path("u.bin"));
    std::string bytes = bytes_of(dir / "u.bin");
    // With one channel the rows sit at 44; the two 12-byte records are swapped so that B comes
    // before A.
    const size_t rows_at = 36 + 8;
    std::string first = bytes.substr(rows_at, 12);
    bytes.replace(rows_at, 12, bytes.substr(rows_at + 12, 12));
    bytes.replace(rows_at + 12, 12, first);
    testsupport::write_file(dir / "u.bin", bytes);
    const auto read = epg::read_guide_cache(path("u.bin"));
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->needs_rewrite);
    // The reader sorts by start again, so the first row is A's, and it asks for a rewrite.
    EXPECT_EQ(read->guide->title_of(read->guide->rows[0].text), "A");
}

TEST_F(GuideCache, LongNamesAreCutAtCharacterBoundaries) {
    epg::ScanState state;
    state.channel_ids = {"a"};
    std::string name;
    while (name.size() < 70000) name += "频";
    state.display_names = {{name}};
    const auto guide = std::make_shared<const epg::Guide>(epg::build_guide(std::move(state)));
    epg::write_guide_cache(guide, path("names.bin"));
    const auto read = epg::read_guide_cache(path("names.bin"));
    ASSERT_TRUE(read);
    const std::string& back = read->guide->display_names[0][0];
    // Names are cut to fit in 65535 bytes without splitting a character; 65535 is 3 x 21845, so
    // exactly 21845 characters come back.
    EXPECT_EQ(back.size(), 65535u - 65535u % 3);
    EXPECT_EQ(back, name.substr(0, back.size()));
}

TEST_F(GuideCache, FullChannelCountRoundTrips) {
    epg::ScanState state;
    // Fills every channel slot, after which one more id is refused.
    for (uint32_t c = 0; c < epg::kMaxChannels; ++c) ASSERT_TRUE(epg::intern_channel(state, "c" + std::to_string(c)));
    EXPECT_FALSE(epg::intern_channel(state, "one-more"));
    state.rows.push_back({1000, 2000, *epg::intern_text(state.texts, "T", epg::kTitleBudget)});
    // A single row on the last channel checks that the highest channel index survives the round
    // trip.
    state.row_channel.push_back(epg::kMaxChannels - 1);
    const auto guide = std::make_shared<const epg::Guide>(epg::build_guide(std::move(state)));
    // The built guide reports truncated, and the flag survives writing at the full channel count.
    EXPECT_TRUE(guide->truncated);
    const auto kept = epg::write_guide_cache(guide, path("full.bin"));
    ASSERT_NE(kept, guide);
    EXPECT_EQ(kept->channel_count(), epg::kMaxChannels);
    EXPECT_TRUE(kept->truncated);
    ASSERT_EQ(kept->channel_rows(epg::kMaxChannels - 1).size(), 1u);
    EXPECT_EQ(kept->title_of(kept->channel_rows(epg::kMaxChannels - 1)[0].text), "T");
}

TEST_F(GuideCache, FailedRenameLeavesNoTemporaryFile) {
    // A non-empty directory stands at the target path, so the file cannot replace it.
    fs::create_directories(dir / "target.bin" / "inside");
    const auto guide = guide_from(
        "<programme start=\"20241212000000\" stop=\"20241212010000\" channel=\"a\"><title>A</title></programme>");
    // When writing fails, the caller keeps the guide it passed in.
    EXPECT_EQ(epg::write_guide_cache(guide, path("target.bin")), guide);
    size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        ++entries;
        EXPECT_EQ(entry.path().filename(), "target.bin");
    }
    // Only that directory remains, so the temporary file of the failed write was removed.
    EXPECT_EQ(entries, 1u);
    // A missing parent folder fails in the same way.
    EXPECT_EQ(epg::write_guide_cache(guide, path("no-such-folder/x.bin")), guide);
}

// A writer killed mid-way leaves its temporary file; the next write of that cache removes it.
TEST_F(GuideCache, NextWriteSweepsTemporaryFileOfAKilledWriter) {
    // A child that exits at once and is reaped leaves a process id with no running writer behind
    // it.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Named like a temporary file of epg-k.bin: the target name, .tmp. and the dead child's
    // process id, then further fields.
    const std::string orphan = "epg-k.bin.tmp." + std::to_string(child) + ".3.12345";
    testsupport::write_file(dir / orphan, "torn");
    const auto guide = guide_from(
        "<programme start=\"20241212000000\" stop=\"20241212010000\" channel=\"a\"><title>A</title></programme>");
    // Writing the same target removes the orphan and still leaves a readable cache.
    epg::write_guide_cache(guide, path("epg-k.bin"));
    EXPECT_FALSE(fs::exists(dir / orphan));
    EXPECT_TRUE(epg::read_guide_cache(path("epg-k.bin")));
}

TEST_F(GuideCache, ConcurrentWritersNeverLeaveACorruptFile) {
    xmltvfixtures::GuideShape small;
    small.channels = 3;
    small.days = 1;
    xmltvfixtures::GuideShape large;
    large.channels = 40;
    large.days = 2;
    const std::shared_ptr<const epg::Guide> guides[2] = {guide_from(xmltvfixtures::generate_xmltv(small)),
                                                         guide_from(xmltvfixtures::generate_xmltv(large))};
    const std::string target = path("shared.bin");
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&, w] {
            // Four writers write ten times each, alternating between the small and the large
            // guide, so the two kinds of file keep replacing each other.
            for (int i = 0; i < 10; ++i) epg::write_guide_cache(guides[(w + i) % 2], target);
        });
    }
    std::atomic<bool> done{false};
    // Whenever the target exists, it must read as a whole file, never a torn one.
    std::thread reader([&] {
        while (!done) {
            if (fs::exists(target)) {
                EXPECT_TRUE(epg::read_guide_cache(target));
            }
        }
    });
    for (auto& writer : writers) writer.join();
    done = true;
    reader.join();
    const auto read = epg::read_guide_cache(target);
    ASSERT_TRUE(read);
    const std::string final_text = describe(*read->guide);
    // The last file left is one of the two guides, whole.
    EXPECT_TRUE(final_text == describe(*guides[0]) || final_text == describe(*guides[1]));
    // No temporary files outlast the writers.
    for (const auto& entry : fs::directory_iterator(dir)) EXPECT_EQ(entry.path().filename(), "shared.bin");
}

}  // namespace
