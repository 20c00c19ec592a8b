// List import reads files window by window and stores a compact channel table: its answer and
// its stored channels must be those of the whole-text parser, wherever the windows fall.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/utf8.h"
#include "lists/hostmatch.h"
#include "lists/playlist.h"
#include "lists/store.h"
#include "orbeline/ffi.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

std::string take(char* text) {
    std::string out = text ? text : "(null)";
    ffi_free_string(text);
    return out;
}

// What the import must answer: the whole text parsed, rules attached, the answer written.
playlist::ParsedList oracle_list(std::string_view bytes) {
    playlist::ParsedList list = playlist::parse_text(utf8::lossy(bytes));
    hostmatch::lookup(list.channels);
    return list;
}

void expect_stored(uint32_t slot, const playlist::ParsedList& expected) {
    store::ListStore& all = store::list_store();
    std::lock_guard lock(all.mutex);
    const store::ListSlot* held = store::find_slot(all, slot);
    ASSERT_TRUE(held && held->compact);
    ASSERT_EQ(held->channel_count(), expected.channels.size());
    for (size_t i = 0; i < expected.channels.size(); ++i) {
        SCOPED_TRACE(i);
        const auto stored = store::channel_record(*held->compact, i);
        ASSERT_TRUE(stored);
        const playlist::PlaylistChannel& e = expected.channels[i];
        EXPECT_EQ(stored->name, e.name);
        EXPECT_EQ(stored->url, e.url);
        EXPECT_EQ(stored->group, e.group);
        EXPECT_EQ(stored->logo, e.logo);
        EXPECT_EQ(stored->ua, e.ua);
        EXPECT_EQ(stored->referer, e.referer);
        EXPECT_EQ(stored->tvg_id, e.tvg_id);
        EXPECT_EQ(stored->tvg_name, e.tvg_name);
        EXPECT_EQ(stored->shift_s, e.shift_s);
        EXPECT_EQ(stored->catchup.kind, e.catchup.kind);
        EXPECT_EQ(stored->catchup.rule, e.catchup.rule);
        EXPECT_EQ(stored->catchup.template_text(), e.catchup.template_text());
        EXPECT_EQ(stored->catchup.days, e.catchup.days);
        EXPECT_EQ(stored->catchup.correction_s, e.catchup.correction_s);
        EXPECT_EQ(held->compact->groups(), expected.groups);
    }
}

// Imports bytes as a file in windows of every given size and as text; each answer and
// stored table must be the whole-text parser's.
void expect_like_whole_text(const std::string& bytes, std::initializer_list<size_t> windows) {
    const playlist::ParsedList expected = oracle_list(bytes);
    const std::string answer = playlist::write_list_json(expected);
    // ctest runs each test in its own process at once: each needs its own file.
    const fs::path path =
        testsupport::work_dir(std::string("list_import_") +
                              ::testing::UnitTest::GetInstance()->current_test_info()->name()) /
        "list.m3u";
    std::ofstream(path, std::ios::binary) << bytes;
    for (const size_t window : windows) {
        SCOPED_TRACE("window " + std::to_string(window));
        EXPECT_EQ(take(playlist::read_list_file(3, path.string(), window).release()), answer);
        expect_stored(3, expected);
    }
    if (bytes.find('\0') == std::string::npos) {
        EXPECT_EQ(take(ffi_playlist_text_to_json(bytes.c_str())), answer);
        expect_stored(0, expected);
    }
}

std::string fixture(const std::string& name) {
    const auto bytes = testsupport::read_file(fs::path(ORBELINE_TEST_DATA_DIR) / "lists" / name);
    return std::string(bytes.begin(), bytes.end());
}

TEST(ListImport, FixturesInEveryWindowSize) {
    for (const char* name : {"attributes.m3u", "bom_crlf.m3u", "catchup.m3u", "control.m3u", "drm.m3u", "followup.m3u",
                             "genre.txt", "inferred.m3u", "lowercase.txt", "options.m3u", "two_byte_order_marks.txt"}) {
        SCOPED_TRACE(name);
        expect_like_whole_text(fixture(name), {1, 2, 3, 7, 16, 61, 4096, playlist::kListWindowBytes});
    }
}

TEST(ListImport, FuzzCorpusInEveryWindowSize) {
    // What the list fuzz target found stays in its corpus; the file import must keep agreeing
    // on each entry, in the window the fuzz target chose as well as in fixed ones.
    for (const auto& file : fs::directory_iterator(fs::path(ORBELINE_SOURCE_DIR) / "fuzz" / "corpus" / "playlist")) {
        SCOPED_TRACE(file.path().filename().string());
        const auto raw = testsupport::read_file(file.path());
        const std::string bytes(raw.begin(), raw.end());
        const size_t chosen = bytes.empty() ? 1 : 1 + static_cast<uint8_t>(bytes.back()) % 64;
        expect_like_whole_text(bytes, {1, chosen, 64, playlist::kListWindowBytes});
    }
}

TEST(ListImport, WindowsCutEntriesRunsHeadersAndBrokenText) {
    // Follow-up addresses behind blank lines, DRM lines before the entry, a second header in
    // the middle, options after '|', a group line, a name that repeats tvg-name and one that
    // does not, invalid UTF-8 and CRLF line ends.
    std::string text = "\xEF\xBB\xBF#EXTM3U url-tvg=\"http://g.test/a.xml\" tvg-shift=\"2\" catchup=\"append\"\r\n";
    for (int i = 0; i < 40; ++i) {
        const std::string n = std::to_string(i);
        if (i % 5 == 0) text += "#KODIPROP:inputstream.adaptive.license_type=clearkey\n"
                                "#KODIPROP:inputstream.adaptive.license_key=00112233445566778899aabbccddeeff:"
                                "00112233445566778899aabbccddeeff\n";
        text += "#EXTINF:-1 tvg-id=\"id" + n + "\" tvg-name=\"N" + n + "\" catchup-source=\"?t=" + n + "\"";
        if (i % 3) text += " group-title=\"G" + std::to_string(i % 4) + "\"";
        text += i % 2 ? ",N" + n + "\r\n" : ",Other \xFF" + n + "\n";
        if (i % 7 == 3) text += "#EXTGRP:Extra\n#EXTVLCOPT:http-referrer=http://ref.test/\n";
        text += "http://h.test/" + n + (i % 4 == 1 ? "|User-Agent=UA%20" + n : "") + "\n";
        if (i % 6 == 2) text += "\n\n   \nhttp://second.test/" + n + "\nhttp://third.test/" + n + "\n";
        if (i == 20) text += "#EXTM3U tvg-shift=\"-1\" x-tvg-url=\"http://late.test/\"\n";
    }
    expect_like_whole_text(text, {1, 5, 13, 64, 333, playlist::kListWindowBytes});
    // The last line without a line feed, and a list ending in an entry without address.
    expect_like_whole_text(text + "http://tail.test/x", {1, 9, 100});
    expect_like_whole_text(text + "#EXTINF:-1,Dangling", {1, 9, 100});
}

TEST(ListImport, HeaderPastTheFirstWindowAndTxtLists) {
    // The first window holds no header line: the whole text decides, as the parser does.
    const std::string late = "http://a.test/1\n" + std::string(300, '\n') + "#EXTM3U\n#EXTINF:-1,B\nhttp://b.test/2\n";
    expect_like_whole_text(late, {8, 64, playlist::kListWindowBytes});
    expect_like_whole_text("Group,#genre#\nOne,http://a.test/1#http://b.test/2\n", {4, 4096});
    expect_like_whole_text("", {1, 4096});
    expect_like_whole_text("#EXTM3U", {1, 4096});
}

TEST(ListImport, HeaderRulesMarkTheAnswer) {
    take(ffi_host_rules_install("r.test ua=RuleUA\nr.test X-Key: v"));
    expect_like_whole_text("#EXTM3U\n#EXTINF:-1 http-user-agent=\"Own\",A\nhttp://r.test/1\n#EXTINF:-1,B\nhttp://s.test/1\n",
                           {3, 4096});
    take(ffi_host_rules_install(""));
}

TEST(ListImport, ErrorsLeaveTheSlot) {
    const fs::path dir = testsupport::work_dir("list_import_errors");
    EXPECT_EQ(take(ffi_playlist_file_to_json_slot(4, (dir / "missing.m3u").c_str())).rfind("{\"error\":\"读取 ", 0), 0u);
    {
        std::ofstream big(dir / "big.m3u", std::ios::binary);
        big.seekp(static_cast<std::streamoff>(playlist::kMaxListFileBytes));
        big.put('\n');
    }
    EXPECT_EQ(take(ffi_playlist_file_to_json_slot(4, (dir / "big.m3u").c_str())), "{\"error\":\"文件过大\"}");
    store::ListStore& all = store::list_store();
    std::lock_guard lock(all.mutex);
    const store::ListSlot* slot = store::find_slot(all, 4);
    EXPECT_TRUE(!slot || !slot->has_channels());
}

}  // namespace
