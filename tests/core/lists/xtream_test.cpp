/*
 * Covers the Xtream helpers. Pasted addresses are parsed into server and credentials, account
 * fields are checked and normalised, and request addresses are built. An import reads downloaded
 * account, category and stream files and writes an M3U list. Every C entry point answers JSON text
 * that take copies and frees, either a result object or {"error":...}.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "lists/xtream.h"
#include "orbeline/ffi.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// The string is copied, then released with ffi_free_string. A null answer becomes "<null>".
std::string take(char* text) {
    std::string out = text ? text : "<null>";
    ffi_free_string(text);
    return out;
}

TEST(XtreamAddress, PastedAddresses) {
    // Surrounding spaces are trimmed. The later username wins, %2B decodes to a plus sign while a
    // literal + is kept, and the server is the address without /player_api.php.
    EXPECT_EQ(take(ffi_parse_xtream_address(" http://h:8080/player_api.php?password=p%2Bq+r&username=u1&username=u2 ")),
              "{\"ok\":true,\"server\":\"http://h:8080\",\"user\":\"u2\",\"pass\":\"p+q+r\"}");
    // A password key with no "=" gives an empty password.
    EXPECT_EQ(take(ffi_parse_xtream_address("https://h/x/player_api.php?username=u&password")),
              "{\"ok\":true,\"server\":\"https://h/x\",\"user\":\"u\",\"pass\":\"\"}");
    // Refused: no password, no username, a non-HTTP scheme, a script other than player_api.php and
    // an empty username.
    for (const char* bad : {"http://h/player_api.php", "http://h/player_api.php?username=u", "ftp://h/player_api.php?username=u&password=p",
                            "http://h/get.php?username=u&password=p", "http://h/player_api.php?username=&password=p"}) {
        EXPECT_EQ(take(ffi_parse_xtream_address(bad)), "{\"error\":\"不是 Xtream Codes 地址\"}") << bad;
    }
}

TEST(XtreamAddress, CheckingNormalisesTheServer) {
    EXPECT_EQ(take(ffi_check_xtream_account("host:8080/", "a b&c", "p")),
              "{\"address\":\"http://host:8080/player_api.php?username=a%20b%26c&password=p\",\"server\":"
              "\"http://host:8080\",\"user\":\"a b&c\",\"pass\":\"p\"}");
    // The scheme is lower-cased while the host keeps its case, and a get.php path is dropped.
    const std::string upper = take(ffi_check_xtream_account("HTTPS://Host/get.php", "u", "p"));
    EXPECT_NE(upper.find("\"server\":\"https://Host\""), std::string::npos) << upper;
    // Empty username and password are taken from a pasted player_api.php address.
    const std::string from_address = take(ffi_check_xtream_account(
        "http://h/player_api.php?username=me&password=secret", "", ""));
    EXPECT_NE(from_address.find("\"user\":\"me\",\"pass\":\"secret\""), std::string::npos) << from_address;
    // A fragment is dropped from the server.
    const std::string fragment = take(ffi_check_xtream_account("http://h:1/#frag", "u", "p"));
    EXPECT_NE(fragment.find("\"server\":\"http://h:1\""), std::string::npos) << fragment;
    struct Case {
        const char *server, *user, *pass, *message;
    };
    // Each failed check answers its own message: blank server, wrong scheme, no host and blank
    // username or password, where spaces alone count as blank.
    const Case cases[] = {
        {"  ", "u", "p", "请填写服务器地址"},
        {"ftp://h", "u", "p", "服务器地址要以 http:// 或 https:// 开头"},
        {"http://", "u", "p", "服务器地址无效"},
        {"http:///x", "u", "p", "服务器地址无效"},
        {"http://:80", "u", "p", "服务器地址无效"},
        {"http://h", "", "p", "请填写用户名"},
        {"http://h", "u", " ", "请填写密码"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(take(ffi_check_xtream_account(c.server, c.user, c.pass)), std::string("{\"error\":\"") + c.message + "\"}")
            << c.server;
    }
}

TEST(XtreamAddress, RequestAddresses) {
    // The trimmed account address is reused, with an action parameter appended for categories and
    // streams.
    EXPECT_EQ(take(ffi_build_xtream_urls(" http://h/player_api.php?username=u&password=p ")),
              "{\"account\":\"http://h/player_api.php?username=u&password=p\",\"categories\":\"http://h/"
              "player_api.php?username=u&password=p&action=get_live_categories\",\"streams\":\"http://h/"
              "player_api.php?username=u&password=p&action=get_live_streams\"}");
}

class XtreamImport : public ::testing::Test {
protected:
    // Each test works in a folder named after itself, so runs do not see each other's files.
    fs::path dir = testsupport::work_dir("xtream_" + std::string(
        ::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::string address = "http://srv:8080/player_api.php?username=us%20er&password=p%26w";
    std::string account = R"({"user_info":{"auth":1,"status":"Active","exp_date":"1767225600","max_connections":"2",
        "active_cons":0,"allowed_output_formats":["m3u8"]},"server_info":{}})";
    // Category "1" appears twice, and the expected list uses the first name. An id given as the
    // number 2 matches streams that name category 2.
    std::string categories = R"([{"category_id":"1","category_name":"News \"Live\""},
        {"category_id":2,"category_name":"Sports"},{"category_id":"1","category_name":"dup"}])";
    // Among the streams, one is a movie and one has no stream_id; neither appears in the expected
    // list. One name has spaces around it, and one entry has an empty name and an id with a space.
    std::string streams = R"([
        {"num":3,"name":" Late ","stream_type":"live","stream_id":30,"category_id":"1","stream_icon":"http://i/3.png",
         "epg_channel_id":"late.cn","tv_archive":1,"tv_archive_duration":"1000"},
        {"num":1,"name":"First","stream_type":"live","stream_id":"10","category_id":"1","tv_archive":1,"tv_archive_duration":30},
        {"name":"NoNum","stream_id":11,"category_id":"1","tv_archive":0,"tv_archive_duration":30},
        {"num":2,"name":"Movie","stream_type":"movie","stream_id":12,"category_id":"1"},
        {"num":1,"name":"Ball","stream_id":20,"category_ids":[2]},
        {"num":0,"name":"","stream_id":"x y","category_id":"9"},
        {"num":5,"name":"Nothing"}
    ])";

    std::string write(const char* name, const std::string& content) {
        testsupport::write_file(dir / name, content);
        return (dir / name).string();
    }
    // Writes the three downloads into the work folder and imports them into list.m3u, answering
    // the import's JSON.
    std::string run() {
        const std::string a = write("account.json", account);
        const std::string c = write("categories.json", categories);
        const std::string s = write("streams.json", streams);
        return take(ffi_import_xtream(address.c_str(), a.c_str(), c.c_str(), s.c_str(), list().c_str()));
    }
    std::string list() const { return (dir / "list.m3u").string(); }
    std::string list_text() const {
        const auto bytes = testsupport::read_file(list());
        return std::string(bytes.begin(), bytes.end());
    }
};

TEST_F(XtreamImport, WritesTheListFile) {
    // max comes from the string "2". Only five streams become channels.
    EXPECT_EQ(run(), "{\"channels\":5,\"groups\":3,\"exp\":1767225600,\"max\":2,\"active\":0,\"format\":\"m3u8\"}");
    const std::string base = "http://srv:8080/live/us%20er/p%26w/";
    // The guide address and stream addresses reuse the credentials as encoded in the pasted
    // address. In the expected file, category 1 comes first as First, Late, NoNum, then Sports,
    // then the entry with no known category, which has no group. Archive days of "1000" are
    // written as 365, and tv_archive 0 gives no catchup. An empty name falls back to the stream
    // id, which is percent-encoded in the address.
    EXPECT_EQ(list_text(),
              "#EXTM3U url-tvg=\"http://srv:8080/xmltv.php?username=us%20er&password=p%26w\"\n"
              "#EXTINF:-1 group-title=\"News 'Live'\" catchup=\"xc\" catchup-days=\"30\",First\n" + base + "10.m3u8\n"
              "#EXTINF:-1 tvg-id=\"late.cn\" tvg-logo=\"http://i/3.png\" group-title=\"News 'Live'\" catchup=\"xc\" "
              "catchup-days=\"365\",Late\n" + base + "30.m3u8\n"
              "#EXTINF:-1 group-title=\"News 'Live'\",NoNum\n" + base + "11.m3u8\n"
              "#EXTINF:-1 group-title=\"Sports\",Ball\n" + base + "20.m3u8\n"
              "#EXTINF:-1,x y\n" + base + "x%20y.m3u8\n");
    struct stat info {};
    ASSERT_EQ(stat(list().c_str(), &info), 0);
    // The list is readable only by its owner, and no file containing .tmp is left in the folder.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    for (const auto& entry : fs::directory_iterator(dir)) EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos);
}

TEST_F(XtreamImport, FormatsAndEmptyLists) {
    // With both TS and m3u8 allowed, the format is ts. Missing account numbers answer 0, and an
    // empty stream array writes only the header line.
    account = R"({"user_info":{"allowed_output_formats":["TS","m3u8"]}})";
    streams = "[]";
    EXPECT_EQ(run(), "{\"channels\":0,\"groups\":0,\"exp\":0,\"max\":0,\"active\":0,\"format\":\"ts\"}");
    EXPECT_EQ(list_text(), "#EXTM3U url-tvg=\"http://srv:8080/xmltv.php?username=us%20er&password=p%26w\"\n");
    account = R"({"user_info":{"allowed_output_formats":[]}})";
    // Streams may come as an object whose values are the entries. With no allowed formats, and in
    // the next case where user_info is not an object, the format is still ts.
    streams = R"({"a":{"stream_id":1,"name":"Keyed"}})";
    const std::string answer = run();
    EXPECT_NE(answer.find("\"channels\":1"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\"format\":\"ts\""), std::string::npos);
    account = R"({"user_info":"text"})";
    EXPECT_NE(run().find("\"format\":\"ts\""), std::string::npos);
}

TEST_F(XtreamImport, FailuresKeepTheExistingList) {
    testsupport::write_file(list(), "#EXTM3U\nold list\n");
    struct Case {
        std::string account;
        std::string streams;
        std::string message;
    };
    const std::string good_streams = streams;
    // Text that is not JSON and an account without user_info share one message. auth "0" means
    // wrong credentials, status matching ignores case, and an unknown status is echoed in its
    // message.
    const Case cases[] = {
        {"not json", good_streams, "服务器回的不是 Xtream Codes 接口，请检查服务器地址"},
        {R"({"server_info":{}})", good_streams, "服务器回的不是 Xtream Codes 接口，请检查服务器地址"},
        {R"({"user_info":{"auth":"0"}})", good_streams, "用户名或密码错误"},
        {R"({"user_info":{"status":"Banned"}})", good_streams, "账号已被封禁"},
        {R"({"user_info":{"status":"disabled"}})", good_streams, "账号已停用"},
        {R"({"user_info":{"status":"Expired"}})", good_streams, "账号已到期"},
        {R"({"user_info":{"status":"Paused"}})", good_streams, "账号不可用：Paused"},
        {R"({"user_info":{}})", "<html>oops</html>", "服务器回的频道列表无法识别"},
    };
    for (const auto& c : cases) {
        account = c.account;
        streams = c.streams;
        EXPECT_EQ(run(), "{\"error\":\"" + c.message + "\"}");
        EXPECT_EQ(list_text(), "#EXTM3U\nold list\n");
    }
    account = R"({"user_info":{}})";
    streams = good_streams;
    const std::string a = write("account.json", account);
    // A categories file that cannot be read, an address that is not a player_api.php one and a
    // list path inside a missing folder each fail before the old list is touched.
    EXPECT_EQ(take(ffi_import_xtream(address.c_str(), a.c_str(), (dir / "missing").string().c_str(), a.c_str(),
                                     list().c_str())),
              "{\"error\":\"读不到下载的数据\"}");
    EXPECT_EQ(take(ffi_import_xtream("http://h/get.php", a.c_str(), a.c_str(), a.c_str(), list().c_str())),
              "{\"error\":\"不是 Xtream Codes 地址\"}");
    EXPECT_EQ(take(ffi_import_xtream(address.c_str(), a.c_str(), a.c_str(), a.c_str(),
                                     (dir / "no-folder" / "x.m3u").string().c_str())),
              "{\"error\":\"无法写入列表文件\"}");
    EXPECT_EQ(list_text(), "#EXTM3U\nold list\n");
    // An empty download is an empty text: no categories, and streams that are not a list.
    const std::string empty = write("empty.json", "");
    EXPECT_EQ(take(ffi_import_xtream(address.c_str(), a.c_str(), empty.c_str(), empty.c_str(), list().c_str())),
              "{\"error\":\"服务器回的频道列表无法识别\"}");
}

TEST(XtreamText, SanitizingAndEncoding) {
    // Quotes become apostrophes and tabs and newlines become spaces. clean_text also trims the
    // ends.
    EXPECT_EQ(xtream::sanitize_attr("a\"b\tc\nd"), "a'b c d");
    EXPECT_EQ(xtream::clean_text("  x\"y  "), "x'y");
    // Unreserved characters stay as they are. The slash and each UTF-8 byte of é are
    // percent-encoded.
    EXPECT_EQ(xtream::percent_encode("a-b.c_d~e f/é"), "a-b.c_d~e%20f%2F%C3%A9");
    // A plus sign is not turned into a space, malformed escapes stay literal and the lone byte
    // from %e9 becomes the replacement character.
    EXPECT_EQ(xtream::percent_decode("%41%zz%4+%e9"), "A%zz%4+\xEF\xBF\xBD");
}

}  // namespace
