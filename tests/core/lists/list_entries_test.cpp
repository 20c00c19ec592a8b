// The list import entries: slots, files and their limits.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "lists/store.h"
#include "orbeline/ffi.h"
#include "test_support.h"

namespace {

std::string take(char* raw) {
    std::string out = raw ? raw : "(null)";
    ffi_free_string(raw);
    return out;
}

// Removes slot indexes 63 down to 0, the whole range the store accepts, since slot 64 is refused
// below.
void reset_store() {
    for (int slot = 63; slot >= 0; --slot) ffi_epg_remove_slot(static_cast<uint32_t>(slot));
}

// Reads under the store mutex; a slot that does not exist counts as zero channels.
size_t channels_in(uint32_t slot) {
    store::ListStore& s = store::list_store();
    std::lock_guard lock(s.mutex);
    const store::ListSlot* found = store::find_slot(s, slot);
    return found ? found->channel_count() : 0;
}

class ListEntries : public ::testing::Test {
protected:
    void SetUp() override {
        reset_store();
        // Each test gets its own work directory, named after the test.
        dir_ = testsupport::work_dir("list_entries_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    }
    void TearDown() override { reset_store(); }
    std::filesystem::path dir_;
};

TEST_F(ListEntries, TextGoesToSlotZero) {
    EXPECT_EQ(take(ffi_playlist_text_to_json("#EXTM3U\n#EXTINF:-1,A\nhttp://a/1\n")),
              "{\"epg\":[],\"groups\":[],\"channels\":[{\"name\":\"A\",\"url\":\"http://a/1\"}]}");
    // Text import always fills slot 0.
    EXPECT_EQ(channels_in(0), 1u);
    // Null text answers an empty list and also empties slot 0.
    EXPECT_EQ(take(ffi_playlist_text_to_json(nullptr)), "{\"epg\":[],\"groups\":[],\"channels\":[]}");
    EXPECT_EQ(channels_in(0), 0u);
}

TEST_F(ListEntries, InvalidUtf8IsRepairedNotRefused) {
    // The invalid 0xFF byte becomes U+FFFD (EF BF BD) instead of failing the import.
    EXPECT_EQ(take(ffi_playlist_text_to_json("#EXTINF:-1,A\xff\nhttp://a/1\n")),
              "{\"epg\":[],\"groups\":[],\"channels\":[{\"name\":\"A\xEF\xBF\xBD\",\"url\":\"http://a/1\"}]}");
}

TEST_F(ListEntries, FileIntoSlotCreatesEmptySlotsBefore) {
    const auto path = dir_ / "list.m3u";
    testsupport::write_file(path, "#EXTM3U\n#EXTINF:-1,A\nhttp://a/1\nhttp://a/2\n");
    // Slot 1 is created by setting its shifts; importing into slot 5 then creates slots up to 5,
    // giving six slots with slot 2 left empty.
    ffi_slot_set_shifts(1, 0, 60);
    const std::string answer = take(ffi_playlist_file_to_json_slot(5, path.c_str()));
    EXPECT_NE(answer.find("\"channels\":[{"), std::string::npos) << answer;
    EXPECT_EQ(channels_in(5), 2u);
    store::ListStore& s = store::list_store();
    std::lock_guard lock(s.mutex);
    EXPECT_EQ(s.slots.size(), 6u);
    EXPECT_TRUE(s.slots[2].empty());
}

TEST_F(ListEntries, SlotSixtyFourIsRefusedWithoutReading) {
    // 64 is past the last slot index, so it is refused before the path is opened; the missing file
    // gives no read error.
    EXPECT_EQ(take(ffi_playlist_file_to_json_slot(64, "/nonexistent")), "{\"error\":\"播放源太多\"}");
}

TEST_F(ListEntries, MissingFileNamesPathAndReason) {
    const std::string answer = take(ffi_playlist_file_to_json("/nonexistent/list.m3u"));
    // The read error names the path and then a reason, and the size check shows the reason is not
    // empty.
    EXPECT_TRUE(answer.starts_with("{\"error\":\"读取 /nonexistent/list.m3u 失败：")) << answer;
    EXPECT_GT(answer.size(), std::string("{\"error\":\"读取 /nonexistent/list.m3u 失败：\"}").size());
}

TEST_F(ListEntries, SixtyFourMebibytesAreReadOneByteMoreIsNot) {
    const auto path = dir_ / "big.txt";
    {
        testsupport::write_file(path, "A,http://a/1\n");
        const int fd = ::open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        // Exactly 64 MiB is accepted; the next truncate adds one byte and gets the size error
        // instead.
        ASSERT_EQ(::ftruncate(fd, 64ll * 1024 * 1024), 0);  // the rest reads as NUL bytes
        ::close(fd);
    }
    const std::string answer = take(ffi_playlist_file_to_json(path.c_str()));
    EXPECT_TRUE(answer.starts_with("{\"epg\":[],\"groups\":[],\"channels\":[{\"name\":\"A\"")) << answer.substr(0, 200);
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 64ll * 1024 * 1024 + 1), 0);
    ::close(fd);
    EXPECT_EQ(take(ffi_playlist_file_to_json(path.c_str())), "{\"error\":\"文件过大\"}");
}

// A hostile list of nothing but line feeds, one byte under the file cap: both entries answer an
// empty list instead of reserving a channel record per line.
TEST_F(ListEntries, BlankLinesAtTheCapMakeAnEmptyList) {
    const std::string blank(64ull * 1024 * 1024 - 1, '\n');
    const auto path = dir_ / "blank.txt";
    testsupport::write_file(path, blank);
    const std::string empty = "{\"epg\":[],\"groups\":[],\"channels\":[]}";
    EXPECT_EQ(take(ffi_playlist_file_to_json(path.c_str())), empty);
    EXPECT_EQ(take(ffi_playlist_file_to_json_slot(3, path.c_str())), empty);
    EXPECT_EQ(take(ffi_playlist_text_to_json(blank.c_str())), empty);
    EXPECT_EQ(channels_in(0), 0u);
}

TEST_F(ListEntries, ReplacingAListKeepsGuideFilesAndShifts) {
    // Shifts and guide files are set on slot 0 before either import, to show that both survive two
    // list replacements.
    ffi_slot_set_shifts(0, 3600, 0);
    {
        store::ListStore& s = store::list_store();
        std::lock_guard lock(s.mutex);
        store::slot(s, 0).guide_files = {"/cache/a.bin"};
    }
    take(ffi_playlist_text_to_json("http://a/1\nhttp://a/2\n"));
    take(ffi_playlist_text_to_json("http://a/3\n"));
    store::ListStore& s = store::list_store();
    std::lock_guard lock(s.mutex);
    // Only the second import's single channel remains.
    EXPECT_EQ(s.slots[0].channel_count(), 1u);
    EXPECT_EQ(s.slots[0].guide_files.size(), 1u);
    EXPECT_EQ(s.slots[0].guide_shift, 3600);
}

}  // namespace
