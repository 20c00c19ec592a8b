/*
 * Checks manual channel entry: link validation and cleaning of name and group, the list line built
 * from them, the limits on extra entry lines, and how pasted text is classed as a single link or a
 * list of channels. FFI answers are JSON strings freed through take.
 */
#include <gtest/gtest.h>

#include "lists/manual.h"
#include "orbeline/ffi.h"

namespace {

std::string take(char* raw) {
    std::string out = raw ? raw : "(null)";
    ffi_free_string(raw);
    return out;
}

// validate_link answers either a ManualLink or a refusal message; this returns the message, or
// empty text when the link was accepted.
std::string refusal(std::string_view name, std::string_view group, std::string_view link) {
    auto result = manual::validate_link(name, group, link);
    const auto* message = std::get_if<std::string>(&result);
    return message ? *message : "";
}

TEST(ValidateLink, Refusals) {
    // Blank links, any whitespace or control character (including U+0085 and the ideographic space
    // U+3000), a missing scheme or an empty host are refused.
    EXPECT_EQ(refusal("n", "", "  "), "请填写链接");
    EXPECT_EQ(refusal("n", "", "http://a b"), "链接里不能有空格或换行");
    EXPECT_EQ(refusal("n", "", "http://a\x01"), "链接里不能有空格或换行");
    EXPECT_EQ(refusal("n", "", "http://a\xC2\x85" "b"), "链接里不能有空格或换行");
    EXPECT_EQ(refusal("n", "", "http://a\xE3\x80\x80" "b"), "链接里不能有空格或换行");
    EXPECT_EQ(refusal("n", "", "1http://a"), "链接须为完整地址，如 http://…");
    EXPECT_EQ(refusal("n", "", "http://"), "链接须为完整地址，如 http://…");
    EXPECT_EQ(refusal("n", "", "www.example.com"), "链接须为完整地址，如 http://…");
    const std::string base = "http://a.test/";
    // 4096 bytes is the last accepted length; 4097 is too long. Blanks around the link are trimmed
    // first.
    EXPECT_EQ(refusal("n", "", base + std::string(4096 - base.size(), 'x')), "");
    EXPECT_EQ(refusal("n", "", base + std::string(4097 - base.size(), 'x')), "链接太长");
    EXPECT_EQ(refusal("n", "", "  http://a.test/ok  "), "");
}

TEST(ValidateLink, NamesFromHostsAndCleaning) {
    auto link_of = [](std::string_view name, std::string_view group, std::string_view url) {
        return std::get<manual::ManualLink>(manual::validate_link(name, group, url));
    };
    // With no name, the host is used without userinfo, port or IPv6 brackets; the "@" of a udp
    // address is skipped; a name of blanks and control bytes counts as empty.
    EXPECT_EQ(link_of("", "", "http://user:pw@host.test:8080/x").name, "host.test");
    EXPECT_EQ(link_of("", "", "rtsp://[2001:db8::1]:554/s").name, "2001:db8::1");
    EXPECT_EQ(link_of(" \x01 ", "", "udp://@239.0.0.1:1234").name, "239.0.0.1");
    // When no host can be taken, the whole link becomes the name.
    EXPECT_EQ(link_of("", "", "http://:80/x").name, "http://:80/x");
    const std::string longName(150, 'n');
    EXPECT_EQ(link_of(longName, "", "http://a").name, std::string(100, 'n'));
    // A 150-byte name is cut to 100; quotes in the group turn into blanks and the ends are
    // trimmed, leaving "Q  group".
    EXPECT_EQ(link_of("名", "\"Q\" group", "http://a").group, "Q  group");
    // Line breaks in a name or group become blanks: they can never add list lines.
    const auto cleaned = link_of("A\n#EXTVLCOPT:x=y", "G\r\nhttp://evil", "http://a");
    EXPECT_EQ(cleaned.name, "A #EXTVLCOPT:x=y");
    EXPECT_EQ(cleaned.group, "G  http://evil");
    EXPECT_EQ(manual::append_channel_line(cleaned), "#EXTINF:-1 group-title=\"G  http://evil\",A #EXTVLCOPT:x=y\nhttp://a\n");
}

TEST(ManualEntries, AddAnswers) {
    // An empty group leaves group-title out of the line.
    EXPECT_EQ(take(ffi_manual_add("CCTV", "", "http://a/1")),
              "{\"name\":\"CCTV\",\"group\":\"\",\"url\":\"http://a/1\",\"m3u\":\"#EXTINF:-1,CCTV\\nhttp://a/1\\n\"}");
    EXPECT_EQ(take(ffi_manual_add("C", "G", "http://a/1")),
              "{\"name\":\"C\",\"group\":\"G\",\"url\":\"http://a/1\",\"m3u\":\"#EXTINF:-1 group-title=\\\"G\\\",C\\nhttp://a/1\\n\"}");
    EXPECT_EQ(take(ffi_manual_add("C", "G", "")), "{\"error\":\"请填写链接\"}");
    // A link with invalid UTF-8 gets the same answer as an empty link.
    EXPECT_EQ(take(ffi_manual_add("C", "G", "http://a/\xff")), "{\"error\":\"请填写链接\"}");
}

TEST(ManualEntries, AddToListWithExtraLines) {
    // The "@" line adds its attributes to the #EXTINF line, but the entered group replaces its
    // group-title; #EXTVLCOPT lines stay, while an #EXTINF line and a plain line are dropped. CRLF
    // ends are accepted.
    EXPECT_EQ(take(ffi_manual_add_to_list("C", "G", "http://a/1",
                                          "@tvg-id=\"x\" group-title=\"no\"\r\n#EXTVLCOPT:http-user-agent=U\n#EXTINF:-1,dropped\nplain")),
              "{\"m3u\":\"#EXTINF:-1 tvg-id=\\\"x\\\" group-title=\\\"G\\\",C\\n#EXTVLCOPT:http-user-agent=U\\nhttp://a/1\\n\"}");
    EXPECT_EQ(take(ffi_manual_add_to_list("C", "", "http://a/1", "")), "{\"m3u\":\"#EXTINF:-1,C\\nhttp://a/1\\n\"}");
    // The link is validated even when extra lines are given.
    EXPECT_EQ(take(ffi_manual_add_to_list("C", "", "nope", "#X")), "{\"error\":\"链接须为完整地址，如 http://…\"}");
}

TEST(CollectEntryLines, Limits) {
    // An "@" line is kept only as the first line.
    EXPECT_EQ(manual::collect_entry_lines("#A\n@late\n#B"), "#A\n#B");
    EXPECT_EQ(manual::collect_entry_lines("@first\n#A"), "@first\n#A");
    // Kept lines and their line feeds must stay below 16384 bytes: 100 + 1 + 16283 reaches 16384,
    // so that line is skipped while the later short line is still taken; 100 + 1 + 16282 fits.
    const std::string head = "#" + std::string(99, 'h');                 // 100 bytes
    const std::string tooLong = "#" + std::string(16384 - 100 - 1, 'x');  // reaches 16384 with head
    const std::string fits = "#" + std::string(16384 - 100 - 2, 'y');
    EXPECT_EQ(manual::collect_entry_lines(head + "\n" + tooLong + "\n#short"), head + "\n#short");
    EXPECT_EQ(manual::collect_entry_lines(head + "\n" + fits).size(), 100u + 1 + fits.size());
    // An "@" line alone follows the same cap: 16383 bytes is kept, 16384 gives nothing.
    EXPECT_EQ(manual::collect_entry_lines("@" + std::string(16382, 'a')).size(), 16383u);
    EXPECT_EQ(manual::collect_entry_lines("@" + std::string(16383, 'a')), "");
}

TEST(PasteClassify, Verdicts) {
    // One link, plain words or lines without links are not a list; two links on one line are, each
    // named after its host.
    EXPECT_EQ(take(ffi_paste_classify("http://one.test/live")), "{\"list\":false}");
    EXPECT_EQ(take(ffi_paste_classify("hello world")), "{\"list\":false}");
    EXPECT_EQ(take(ffi_paste_classify("line one\nline two")), "{\"list\":false}");
    EXPECT_EQ(take(ffi_paste_classify("http://a.test/1 http://b.test:81/2")),
              "{\"list\":true,\"bad\":0,\"channels\":[{\"name\":\"a.test\",\"group\":\"\",\"url\":\"http://a.test/1\",\"extra\":\"\"},"
              "{\"name\":\"b.test\",\"group\":\"\",\"url\":\"http://b.test:81/2\",\"extra\":\"\"}]}");
    // Lines with no usable link answer an error instead of an empty list.
    EXPECT_EQ(take(ffi_paste_classify("x,notalink\ny,://bad")), "{\"error\":\"没有识别到频道\"}");
}

TEST(PasteClassify, EntriesWithAttributesAndDirectives) {
    const char* text =
        "#EXTM3U\n#EXTINF:-1 tvg-id=\"t1\" group-title=\"News\",Channel, One\n#EXTVLCOPT:http-user-agent=UA\n"
        "http://a.test/1\nhttp://a.test/2\n#EXTINF:-1,Bad link\nnot-a-link\n";
    // The name keeps commas after the first; tvg-id moves into extra as an "@" line, group-title
    // becomes the group, and both addresses after one #EXTINF share its name and extras. The entry
    // with an invalid link counts in bad.
    EXPECT_EQ(take(ffi_paste_classify(text)),
              "{\"list\":true,\"bad\":1,\"channels\":["
              "{\"name\":\"Channel, One\",\"group\":\"News\",\"url\":\"http://a.test/1\",\"extra\":\"@tvg-id=\\\"t1\\\"\\n#EXTVLCOPT:http-user-agent=UA\"},"
              "{\"name\":\"Channel, One\",\"group\":\"News\",\"url\":\"http://a.test/2\",\"extra\":\"@tvg-id=\\\"t1\\\"\\n#EXTVLCOPT:http-user-agent=UA\"}]}");
}

TEST(PasteClassify, FragmentThatLostItsLineBreaks) {
    const char* broken =
        "#EXTM3U #EXTINF:-1 group-title=\"G\",One http://a.test/1 #EXTINF:-1,Two #EXTVLCOPT:http-referrer=http://r/ "
        "rtmp://b.test/live";
    const char* intact =
        "#EXTM3U\n#EXTINF:-1 group-title=\"G\",One\nhttp://a.test/1\n#EXTINF:-1,Two\n#EXTVLCOPT:http-referrer=http://r/\n"
        "rtmp://b.test/live\n";
    const std::string a = take(ffi_paste_classify(broken));
    // Text whose line breaks became blanks must be read the same as the intact list.
    EXPECT_EQ(a, take(ffi_paste_classify(intact)));
    EXPECT_NE(a.find("\"name\":\"Two\""), std::string::npos) << a;
    EXPECT_NE(a.find("\"url\":\"rtmp://b.test/live\""), std::string::npos) << a;
}

}  // namespace
