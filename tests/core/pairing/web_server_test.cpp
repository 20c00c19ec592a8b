// The pairing server driven by the curl program and raw sockets, with a thread of the test acting
// as the front end.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "lists/hostmatch.h"
#include "orbeline/ffi.h"
#include "pairing/web.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every keyed request appends this as k=, and SetUp installs it as the server's text. It holds
// only letters and digits, so it goes into URLs and single-quoted shell arguments without
// escaping.
const std::string kKey = "Zm9vYmFyYmF6cXV4MTIzNDU2Nzg5MA";  // 30 bytes, as a front end might make

// One event as the front end received it: the JSON text, the parsed value, and the cached id and
// kind. get returns a string member, or an empty string when the member is missing.
struct Event {
    std::string text;
    std::string kind;
    uint64_t id = 0;
    json::Value value;
    std::string get(std::string_view member) const {
        const json::Value* found = json::object_get(value, member);
        return found ? std::string(found->str()) : std::string();
    }
};

// Result of one curl call. status is 0 when curl got no response, for example when nothing
// listens.
struct HttpAnswer {
    int status = 0;
    std::string headers;
    std::string body;
};

// Answers every event through a handler; nothing from the handler leaves the event unanswered.
class FrontEnd {
public:
    using Handler = std::function<std::optional<std::string>(const Event&)>;
    // The reading thread starts at once, so events are taken from the moment the object exists.
    // TearDown stops the server before destroying it, which makes ffi_next_web_event return null
    // so that join can finish.
    FrontEnd(WebServerHandle* handle, Handler handler) : server(handle), answer(std::move(handler)) {
        thread = std::thread([this] { run(); });
    }
    ~FrontEnd() { join(); }
    void join() {
        if (thread.joinable()) thread.join();
    }
    // Returns a copy made under the lock, so a test can look at events while the thread keeps
    // appending.
    std::vector<Event> taken() {
        std::lock_guard guard(lock);
        return events;
    }

private:
    // Blocks for each event, copies and frees the C string, and parses id and kind. It then
    // records the event, asks the handler for a reply, and sends the reply after releasing the
    // lock. The loop ends when the server hands out null.
    void run() {
        while (char* text = ffi_next_web_event(server)) {
            Event event;
            event.text = text;
            ffi_free_string(text);
            auto cursor = json::cursor_over(event.text);
            event.value = json::parse_value(cursor);
            // id falls back to 0 when the member is not an integer.
            event.id = static_cast<uint64_t>(json::as_i64(*json::object_get(event.value, "id")).value_or(0));
            event.kind = event.get("kind");
            // The value's views point into the text: keep a copy whose storage does not move.
            std::optional<std::string> reply;
            {
                // The event is recorded and the handler runs under one lock, so taken() never
                // returns an event without the decision made about it.
                std::lock_guard guard(lock);
                events.push_back(event);
                auto& stored = events.back();
                // Parsing again over the stored element's own text makes its views refer to
                // storage owned by the vector, not to the local event that goes out of scope.
                auto again = json::cursor_over(stored.text);
                stored.value = json::parse_value(again);
                reply = answer(stored);
            }
            // A handler that returns nullopt leaves the event unanswered. UnansweredEventsGiveUp
            // relies on this to make the server's wait run out.
            if (reply) ffi_answer_web_event(server, event.id, reply->c_str());
        }
    }

    WebServerHandle* server;
    Handler answer;
    std::mutex lock;
    std::vector<Event> events;
    std::thread thread;
};

// Each test gets a fresh folder named after the test and a server on a system-chosen loopback
// port, with uploads under dir/uploads and kKey as the pairing text. A FrontEnd exists only in
// tests that call answer_with.
class PairingServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::have_program("curl")) GTEST_SKIP() << "the curl program is not installed";
        dir = testsupport::work_dir(std::string("web_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        // Port 0 lets the system choose, so runs never collide on a fixed port. The bound port is
        // read back below.
        handle = ffi_start_web_server(0, (dir / "uploads").c_str(), "127.0.0.1");
        ASSERT_NE(handle, nullptr);
        // Shorter times than a user's, set before any connection arrives.
        handle->server->timing.answerWaitMs = 10'000;
        // 10 s gives a slow machine time for the front-end thread, yet ends a stuck request well
        // before curl's 60 s limit.
        handle->server->timing.keyDelayUnitMs = 5;
        port = ffi_web_port(handle);
        ffi_set_web_text(handle, kKey.c_str());
    }

    // Order matters. Stopping first releases the FrontEnd thread so it can be joined. The wait
    // then lets connection threads finish before the handle they use is freed.
    void TearDown() override {
        if (!handle) return;
        ffi_stop_web_server(handle);
        frontEnd.reset();
        wait_idle();
        ffi_free_web_server(handle);
    }

    void answer_with(FrontEnd::Handler handler) { frontEnd = std::make_unique<FrontEnd>(handle, std::move(handler)); }

    // Waits (bounded) until no connection thread runs, so none outlives the test.
    void wait_idle() {
        // Waits at most 500 × 10 ms = 5 s and returns quietly when that time runs out.
        for (int i = 0; i < 500 && handle->server->activeConnections.load() != 0; ++i) std::this_thread::sleep_for(10ms);
    }

    std::string url(const std::string& pathAndQuery) const {
        return "http://127.0.0.1:" + std::to_string(port) + pathAndQuery;
    }
    std::string keyed(const std::string& path) const {
        // Adds '?' or '&' depending on whether the path already has a query. For example,
        // "/api/file?filename=l.txt" becomes "...?filename=l.txt&k=" followed by the key.
        return url(path + (path.find('?') == std::string::npos ? "?" : "&") + "k=" + kKey);
    }

    // Runs curl through the shell and writes body and headers to files so binary bodies survive;
    // the status comes from the -w output. Both files are deleted first so a failed call cannot
    // return the previous answer. arguments go in unquoted, so callers quote their own URLs.
    HttpAnswer curl(const std::string& arguments) {
        const auto bodyFile = dir / "answer.body";
        const auto headFile = dir / "answer.head";
        fs::remove(bodyFile);
        fs::remove(headFile);
        std::string out;
        testsupport::run("curl -s --max-time 60 -o " + testsupport::shell_quote(bodyFile) + " -D " + testsupport::shell_quote(headFile) +
                             " -w '%{http_code}' " + arguments,
                         &out);
        HttpAnswer answer;
        // With -s, curl prints only the %{http_code} value, which is "000" when no response
        // arrived; that becomes 0.
        answer.status = out.empty() ? 0 : std::stoi(out);
        const auto body = testsupport::read_file(bodyFile);
        const auto head = testsupport::read_file(headFile);
        answer.body.assign(body.begin(), body.end());
        answer.headers.assign(head.begin(), head.end());
        return answer;
    }

    // Lists the server's private upload folder by file name. directory_iterator throws if the
    // folder does not exist.
    std::vector<std::string> upload_files() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir / "uploads" / "pairing-uploads"))
            names.push_back(entry.path().filename().string());
        return names;
    }

    // Opens a plain TCP connection on loopback, used where curl would hide how the server treats
    // partial or malformed requests. Returns -1 when connect fails.
    int connect_raw() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A 20 s receive timeout keeps read_all from waiting forever on a server that neither
        // answers nor closes.
        timeval timeout{20, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // Loops because send may accept only part of the bytes. MSG_NOSIGNAL turns a write to a closed
    // peer into an error instead of SIGPIPE, and any error simply stops sending.
    static void send_raw(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
    }

    // Everything the server sends until it closes (or 20 s of silence).
    static std::string read_all(int fd) {
        std::string all;
        char piece[4096];
        // recv returns 0 on an orderly close and -1 when the timeout runs out; either ends the
        // loop.
        for (ssize_t n; (n = ::recv(fd, piece, sizeof piece, 0)) > 0;) all.append(piece, static_cast<size_t>(n));
        return all;
    }

    fs::path dir;
    WebServerHandle* handle = nullptr;
    uint16_t port = 0;
    std::unique_ptr<FrontEnd> frontEnd;
};

// Expected error bodies are built with json::error_object, so tests can compare whole bodies byte
// for byte.
std::string error_of(const std::string& message) { return json::error_object(message); }

TEST_F(PairingServerTest, PagesWithoutKeyAndLocalised) {
    // Each page path is served without a key as UTF-8 HTML marked no-store, and no ⟦ marker is
    // left in the markup.
    for (const char* path : {"/", "/index.html?x=1", "/custom", "/rewrite", "/headers", "/backup"}) {
        const auto answer = curl(testsupport::shell_quote(url(path)));
        EXPECT_EQ(answer.status, 200) << path;
        EXPECT_NE(answer.headers.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
        EXPECT_NE(answer.headers.find("Cache-Control: no-store"), std::string::npos);
        EXPECT_EQ(answer.body.find("⟦"), std::string::npos) << path;
        // Without a catalogue the placeholder stays: it already is an empty object.
        EXPECT_NE(answer.body.find("const L=/*L*/{}/*L*/;"), std::string::npos) << path;
    }
    EXPECT_NE(curl("'" + url("/") + "'").body.find("<title>Orbeline · 添加播放源</title>"), std::string::npos);

    // The catalogue holds one tab-separated pair per line. Matching page texts are replaced in the
    // markup, and the entry used by the page script is embedded in the L object.
    ffi_i18n_load("添加播放源\tAdd a source\n订阅地址\tSubscription\n已添加「{0}」\tAdded “{0}”\n");
    const auto translated = curl("'" + url("/") + "'").body;
    ffi_i18n_load(nullptr);
    EXPECT_NE(translated.find("<title>Orbeline · Add a source</title>"), std::string::npos);
    EXPECT_NE(translated.find(">Subscription</button>"), std::string::npos);
    EXPECT_NE(translated.find("const L={\"已添加「{0}」\":\"Added “{0}”\"};"), std::string::npos);

    const auto favicon = curl("'" + url("/favicon.ico") + "'");
    EXPECT_EQ(favicon.status, 204);
    EXPECT_NE(favicon.headers.find("Content-Length: 0"), std::string::npos);
    // curl -I sends HEAD. Routing matches the method and the path exactly, so HEAD, a capitalised
    // name and a trailing slash all get 404.
    EXPECT_EQ(curl("-I '" + url("/") + "'").status, 404);  // HEAD is no method of ours
    EXPECT_EQ(curl("'" + url("/Index.html") + "'").status, 404);
    EXPECT_EQ(curl("'" + url("/backup/") + "'").status, 404);
}

TEST_F(PairingServerTest, KeyGuardsEveryApiRoute) {
    const std::string keyError = error_of("二维码已失效，请在电视上重新扫码");
    // A missing, wrong, empty or lengthened key gets status 200 with the same error body on every
    // API route.
    for (const std::string& target : std::vector<std::string>{"/api/rewrite", "/api/rewrite?k=wrong", "/api/nothing?k=",
                                                              "/api/headers?k=" + kKey + "x"}) {
        const auto answer = curl(testsupport::shell_quote(url(target)));
        EXPECT_EQ(answer.status, 200) << target;
        EXPECT_EQ(answer.body, keyError) << target;
    }
    EXPECT_EQ(curl("'" + keyed("/api/rewrite") + "'").body, "{\"text\":\"\"}");
    EXPECT_EQ(curl("'" + keyed("/api/headers") + "'").body, "{\"text\":\"\"}");

    // With the right key, an unsupported method on a known route gets 404 and a not-found body.
    // With a wrong key the key error comes first, as the next check shows.
    const auto put = curl("-X PUT '" + keyed("/api/url") + "'");
    EXPECT_EQ(put.status, 404);
    EXPECT_EQ(put.body, error_of("地址不存在"));
    EXPECT_EQ(curl("-X PUT '" + url("/api/url?k=no") + "'").body, keyError);
    EXPECT_EQ(curl("'" + keyed("/api/unknown") + "'").status, 404);

    // The installed rule sets answer with their source texts.
    hostmatch::install_header_rules("example.com ua=Test/1.0");
    hostmatch::install_rewrite_rules("a.example b.example:8080");
    EXPECT_EQ(curl("'" + keyed("/api/headers") + "'").body, "{\"text\":\"example.com ua=Test/1.0\"}");
    EXPECT_EQ(curl("'" + keyed("/api/rewrite") + "'").body, "{\"text\":\"a.example b.example:8080\"}");
    // The rule sets are global, so both are emptied again for later tests.
    hostmatch::install_header_rules("");
    hostmatch::install_rewrite_rules("");

    // With an empty pairing text an empty k no longer matches, in line with key_matches refusing
    // empty keys.
    ffi_set_web_text(handle, "");
    EXPECT_EQ(curl("'" + url("/api/rewrite?k=") + "'").body, keyError);
}

// One success first proves the key works. Then kKeyLockoutFailures wrong keys in a row lock the
// server, and after that even kKey is refused.
TEST_F(PairingServerTest, RepeatedWrongKeysLockTheServer) {
    const std::string keyError = error_of("二维码已失效，请在电视上重新扫码");
    EXPECT_EQ(curl("'" + keyed("/api/rewrite") + "'").body, "{\"text\":\"\"}");
    for (uint32_t i = 0; i < web::kKeyLockoutFailures; ++i)
        EXPECT_EQ(curl("'" + url("/api/rewrite?k=guess" + std::to_string(i)) + "'").body, keyError);
    // Locked for the rest of the session, the right key included.
    EXPECT_EQ(curl("'" + keyed("/api/rewrite") + "'").body, keyError);
}

TEST_F(PairingServerTest, SubscriptionAddresses) {
    // The handler echoes the name, which shows the front end's reply becoming the HTTP body. The
    // event text fixes the field order and defaults: the address is trimmed, epg is sent empty
    // when absent, and ids start at 1.
    answer_with([](const Event& event) { return "{\"ok\":true,\"name\":\"" + event.get("name") + "\"}"; });
    const auto sent = curl("--data-urlencode 'address=  http://example.com/list.m3u ' -d name=Home -d ua=VLC '" +
                           keyed("/api/url") + "'");
    EXPECT_EQ(sent.status, 200);
    EXPECT_EQ(sent.body, "{\"ok\":true,\"name\":\"Home\"}");
    const auto events = frontEnd->taken();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].text,
              "{\"id\":1,\"kind\":\"url\",\"address\":\"http://example.com/list.m3u\",\"name\":\"Home\",\"epg\":\"\","
              "\"ua\":\"VLC\"}");

    // The scheme in capitals is accepted; a scheme without a host is not.
    EXPECT_EQ(curl("-d 'address=HTTPS://example.com/x' '" + keyed("/api/url") + "'").status, 200);
    const std::string schemeError = error_of("订阅地址须以 http(s):// 开头");
    // A hostless, non-http, empty or missing address each get 400 with the same scheme message.
    for (const char* bad : {"address=http://", "address=ftp://a.b/x", "address=", "name=x"}) {
        const auto refused = curl(std::string("-d '") + bad + "' '" + keyed("/api/url") + "'");
        EXPECT_EQ(refused.status, 400) << bad;
        EXPECT_EQ(refused.body, schemeError) << bad;
    }
    // With xtream set, the address is built from server, user and pass instead, and an empty
    // server is refused.
    const auto xtream = curl("-d xtream=1 -d server= '" + keyed("/api/url") + "'");
    EXPECT_EQ(xtream.status, 400);
    EXPECT_EQ(xtream.body, error_of("请填写服务器地址"));
    const auto account = curl("-d xtream=1 -d server=example.com:8080 -d user=u -d 'pass=p&q' '" + keyed("/api/url") + "'");
    EXPECT_EQ(account.status, 200);
    EXPECT_EQ(frontEnd->taken().back().get("address"), "http://example.com:8080/player_api.php?username=u&password=p");

    const auto body = dir / "big.form";
    // The body is exactly 65,536 bytes: "address=" plus 65,528 letters. It passes the size check
    // and fails only the address check with 400, while one byte more is refused with 413.
    testsupport::write_file(body, "address=" + std::string(65'536 - 8, 'a'));
    EXPECT_EQ(curl("--data-binary @" + testsupport::shell_quote(body) + " '" + keyed("/api/url") + "'").status, 400);  // at the limit
    testsupport::write_file(body, "address=" + std::string(65'537 - 8, 'a'));
    const auto tooLong = curl("--data-binary @" + testsupport::shell_quote(body) + " '" + keyed("/api/url") + "'");
    EXPECT_EQ(tooLong.status, 413);
    EXPECT_EQ(tooLong.body, error_of("内容过长"));
    // Only the three accepted requests reached the front end: the first address, the capitalised
    // scheme and the xtream account. Refused forms create no event.
    EXPECT_EQ(frontEnd->taken().size(), 3u);
}

TEST_F(PairingServerTest, ChannelsAndPastedLists) {
    // A single link gives an event named after its host. A pasted list is passed on as raw text
    // with an empty name.
    answer_with([](const Event&) { return std::string("{\"ok\":true,\"channel\":true}"); });
    EXPECT_EQ(curl("-d 'url=http://example.com:8080/live/1.ts' -d group=News '" + keyed("/api/channel") + "'").status, 200);
    EXPECT_EQ(curl("--data-urlencode 'url=a,http://x.example/1\nb,http://x.example/2' -d group=G '" +
                   keyed("/api/channel") + "'").status,
              200);
    const auto events = frontEnd->taken();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].text, "{\"id\":1,\"kind\":\"channel\",\"name\":\"example.com\",\"group\":\"News\",\"url\":"
                              "\"http://example.com:8080/live/1.ts\"}");
    EXPECT_EQ(events[1].get("name"), "");
    EXPECT_EQ(events[1].get("url"), "a,http://x.example/1\nb,http://x.example/2");

    const auto notLink = curl("-d url=example -d name=n '" + keyed("/api/channel") + "'");
    EXPECT_EQ(notLink.status, 400);
    EXPECT_EQ(notLink.body, error_of("链接须为完整地址，如 http://…"));
    EXPECT_EQ(curl("-d url= '" + keyed("/api/channel") + "'").body, error_of("请填写链接"));
    // Text shaped like a list but with no channel link is refused with 400.
    const auto noChannel = curl("--data-urlencode 'url=#EXTM3U\n#EXTINF:-1,a' '" + keyed("/api/channel") + "'");
    EXPECT_EQ(noChannel.status, 400);
    EXPECT_EQ(noChannel.body, error_of("没有识别到频道"));
}

TEST_F(PairingServerTest, FileUploadsLandPrivatelyWithSafeNames) {
    answer_with([](const Event&) { return std::string("{\"ok\":true,\"name\":\"list\",\"channels\":2}"); });
    const auto listFile = dir / "list.m3u";
    const std::string list = "#EXTM3U\n#EXTINF:-1,One\nhttp://a.example/1\n#EXTINF:-1,Two\nhttp://a.example/2\n";
    testsupport::write_file(listFile, list);
    // The filename is percent-decoded and then cleaned to "etcpass.m3u", but the body is stored
    // under a web-upload- name in the server's private folder. The checks below require mode 0600
    // for the file and 0700 for the folder.
    const auto answer = curl("-H 'Content-Type: application/octet-stream' --data-binary @" + testsupport::shell_quote(listFile) + " '" +
                             keyed("/api/file?filename=..%2F..%2Fetc%2Fpa%01ss.m3u&name=Mine") + "'");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "{\"ok\":true,\"name\":\"list\",\"channels\":2}");
    const auto events = frontEnd->taken();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, "file");
    EXPECT_EQ(events[0].get("filename"), "etcpass.m3u");
    EXPECT_EQ(events[0].get("name"), "Mine");
    const fs::path stored = events[0].get("path");
    EXPECT_EQ(stored.parent_path(), dir / "uploads" / "pairing-uploads");
    EXPECT_TRUE(stored.filename().string().starts_with("web-upload-"));
    const auto bytes = testsupport::read_file(stored);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), list);
    struct stat info {};
    ASSERT_EQ(::stat(stored.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(stored.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // An empty body is refused before any event reaches the front end.
    const auto empty = curl("-H 'Content-Type: application/octet-stream' --data-binary '' '" + keyed("/api/file") + "'");
    EXPECT_EQ(empty.status, 400);
    EXPECT_EQ(empty.body, error_of("文件为空"));
}

// For each route, a body of exactly the limit is accepted and one byte more gets 413 with that
// route's message. resize_file makes zero-filled bodies of the needed size without writing them
// byte by byte.
TEST_F(PairingServerTest, UploadLimitsAreExact) {
    answer_with([](const Event&) { return std::string("{\"ok\":true}"); });
    struct Case {
        std::string path;
        uint64_t limit;
        std::string tooLarge;
    };
    const Case cases[] = {
        {"/api/file", 20'971'520, "文件过大（上限 20 MB）"},
        {"/api/push?m=%7B%7D", 20'971'520, "文件过大（上限 20 MB）"},
        {"/api/rewrite", 1'048'576, "内容过长（上限 1 MB）"},
        {"/api/headers", 1'048'576, "内容过长（上限 1 MB）"},
        {"/api/restore", 67'108'864, "文件过大（上限 64 MB）"},
    };
    const auto body = dir / "body.bin";
    for (const auto& c : cases) {
        fs::remove(body);
        testsupport::write_file(body, "");
        fs::resize_file(body, c.limit);
        const auto atLimit = curl("-H 'Content-Type: application/octet-stream' --data-binary @" + testsupport::shell_quote(body) +
                                  " " + testsupport::shell_quote(keyed(c.path)));
        EXPECT_EQ(atLimit.status, 200) << c.path;
        EXPECT_EQ(atLimit.body, "{\"ok\":true}") << c.path;
        fs::resize_file(body, c.limit + 1);
        const auto over = curl("-H 'Content-Type: application/octet-stream' --data-binary @" + testsupport::shell_quote(body) + " '" +
                               keyed(c.path) + "'");
        EXPECT_EQ(over.status, 413) << c.path;
        EXPECT_EQ(over.body, error_of(c.tooLarge)) << c.path;
    }
    // One accepted body per route, in table order, so ids run from 1 to 5.
    const auto events = frontEnd->taken();
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[0].kind, "file");
    EXPECT_EQ(events[1].kind, "push");
    // The rewrite event carries its body as a path member right after id and kind, so the text
    // before that member is compared whole.
    EXPECT_EQ(events[2].text.substr(0, events[2].text.find(",\"path\"")), "{\"id\":3,\"kind\":\"rewrite\"");
    EXPECT_EQ(events[3].kind, "headers");
    EXPECT_EQ(events[4].kind, "restore");
    // The restore file stays for the front end at its full 67,108,864 bytes.
    EXPECT_EQ(fs::file_size(events[4].get("path")), 67'108'864u);
}

TEST_F(PairingServerTest, PushNeedsAnObjectMeta) {
    answer_with([](const Event&) { return std::string("{\"ok\":true}"); });
    const auto body = dir / "push.bin";
    testsupport::write_file(body, "payload");
    const std::string post = "-H 'Content-Type: application/octet-stream' --data-binary @" + testsupport::shell_quote(body) + " ";
    // m must decode to JSON text whose value is an object. Leading spaces are allowed and kept as
    // sent in meta, and the event also carries the pairing key.
    const auto accepted = curl(post + "'" + keyed("/api/push?m=%20%20%7B%22a%22%3A1%7D") + "'");
    EXPECT_EQ(accepted.status, 200);
    const auto events = frontEnd->taken();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].get("meta"), "  {\"a\":1}");
    EXPECT_EQ(events[0].get("key"), kKey);
    // A missing m and an array m are both refused with 400.
    for (const char* query : {"/api/push", "/api/push?m=%5B%5D"}) {
        const auto refused = curl(post + testsupport::shell_quote(keyed(query)));
        EXPECT_EQ(refused.status, 400);
        EXPECT_EQ(refused.body, error_of("内容不完整"));
    }
    // The refused pushes left no stored body behind.
    EXPECT_EQ(upload_files().size(), 1u);  // only the accepted upload
}

TEST_F(PairingServerTest, UnansweredEventsGiveUp) {
    handle->server->timing.answerWaitMs = 3000;  // long enough for the front-end thread to take the event under load
    const auto body = dir / "list.txt";
    testsupport::write_file(body, "a,http://x/1\n");
    const std::string post = "--data-binary @" + testsupport::shell_quote(body) + " '" + keyed("/api/file?filename=l.txt") + "'";
    // Nobody takes the event: it leaves the queue and the upload is deleted.
    const auto untaken = curl(post);
    // Running out of wait still gives status 200, with an error body.
    EXPECT_EQ(untaken.status, 200);
    EXPECT_EQ(untaken.body, error_of("电视无响应"));
    EXPECT_TRUE(upload_files().empty());
    // Taken but never answered: the upload stays for the front end; a late answer is dropped.
    answer_with([](const Event&) { return std::nullopt; });
    const auto unanswered = curl(post);
    EXPECT_EQ(unanswered.body, error_of("电视无响应"));
    EXPECT_EQ(upload_files().size(), 1u);
    const auto events = frontEnd->taken();
    ASSERT_EQ(events.size(), 1u);
    // The untaken first event used id 1, so this one is 2.
    EXPECT_EQ(events[0].id, 2u);  // ids count every event
    // A late answer to a given-up event and an answer to an id never issued are both dropped
    // instead of being stored.
    ffi_answer_web_event(handle, events[0].id, "{\"ok\":true}");
    ffi_answer_web_event(handle, 999, "{}");
    // Reading answers under the server's own lock confirms that nothing is left waiting.
    std::lock_guard guard(handle->server->lock);
    EXPECT_TRUE(handle->server->answers.empty());
}

TEST_F(PairingServerTest, CutOffUploadLeavesNothing) {
    answer_with([](const Event&) { return std::string("{\"ok\":true}"); });
    const int fd = connect_raw();
    ASSERT_GE(fd, 0);
    // Content-Length says 10000, but only 5000 bytes come before the write side closes. The server
    // sends nothing, creates no event and removes the partial file. wait_idle lets its thread
    // finish cleaning up before the folder is listed.
    send_raw(fd, "POST /api/restore?k=" + kKey + " HTTP/1.1\r\nContent-Length: 10000\r\n\r\n" + std::string(5000, 'x'));
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(read_all(fd), "");  // no answer
    ::close(fd);
    wait_idle();
    EXPECT_TRUE(upload_files().empty());
    EXPECT_TRUE(frontEnd->taken().empty());
}

TEST_F(PairingServerTest, BackupDownloads) {
    // Atomic because the handler runs on the FrontEnd thread while the test thread changes mode. 0
    // writes a real file, 1 claims success without a file, 2 returns an error object, and 3
    // returns neither ok nor error.
    std::atomic<int> mode{0};
    answer_with([&mode](const Event& event) -> std::optional<std::string> {
        if (mode == 0) {
            testsupport::write_file(event.get("path"), "BACKUP-BYTES");
            return "{\"ok\":true}";
        }
        if (mode == 1) return "{\"ok\":true}";  // claims success without writing the file
        if (mode == 2) return "{\"error\":\"磁盘已满\"}";
        return "{\"something\":1}";
    });
    // The server sends the file the handler wrote at the event's path as an attachment, then
    // deletes it.
    const auto file = curl("'" + keyed("/api/backup") + "'");
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.body, "BACKUP-BYTES");
    EXPECT_NE(file.headers.find("Content-Type: application/octet-stream"), std::string::npos);
    EXPECT_NE(file.headers.find("Content-Disposition: attachment; filename=\"Orbeline.orbeline\""), std::string::npos);
    EXPECT_TRUE(upload_files().empty());  // sent once, then deleted
    const auto events = frontEnd->taken();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].get("key"), kKey);
    EXPECT_TRUE(fs::path(events[0].get("path")).filename().string().starts_with("web-backup-"));

    // A missing file and an unrecognised reply both become the generic backup error. The front
    // end's own error object is passed through unchanged.
    mode = 1;
    EXPECT_EQ(curl("'" + keyed("/api/backup") + "'").body, error_of("备份失败"));
    mode = 2;
    EXPECT_EQ(curl("'" + keyed("/api/backup") + "'").body, "{\"error\":\"磁盘已满\"}");
    mode = 3;
    EXPECT_EQ(curl("'" + keyed("/api/backup") + "'").body, error_of("备份失败"));
}

TEST_F(PairingServerTest, FifthConnectionIsBusyUntilOneEnds) {
    std::vector<int> idle;
    // Four raw connections sit idle without sending, taking every connection slot. The loop waits
    // until the server counts all four.
    for (int i = 0; i < 4; ++i) idle.push_back(connect_raw());
    for (int i = 0; i < 500 && handle->server->activeConnections.load() != 4; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(handle->server->activeConnections.load(), 4u);
    const int fifth = connect_raw();
    // The fifth is answered at once with 503 and closed instead of waiting for a slot.
    const std::string busy = read_all(fifth);
    ::close(fifth);
    EXPECT_TRUE(busy.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << busy;
    EXPECT_TRUE(busy.ends_with(error_of("电视忙，请稍后重试"))) << busy;

    ::close(idle.back());
    idle.pop_back();
    for (int i = 0; i < 500 && handle->server->activeConnections.load() != 3; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(curl("'" + url("/favicon.ico") + "'").status, 204);
    for (int fd : idle) ::close(fd);
}

TEST_F(PairingServerTest, HeadsSplitOversizedAndSlow) {
    const int split = connect_raw();
    // The head arrives in two sends split inside the final CRLFCRLF, and the 50 ms gap makes
    // separate reads likely. The server must still find the end.
    send_raw(split, "GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r");
    std::this_thread::sleep_for(50ms);
    send_raw(split, "\n");
    EXPECT_TRUE(read_all(split).starts_with("HTTP/1.1 204 No Content\r\n"));
    ::close(split);

    const int flood = connect_raw();
    // A head that grows past 16 KB without ending is dropped with no reply at all.
    send_raw(flood, "GET / HTTP/1.1\r\nX: " + std::string(16385, 'a'));
    EXPECT_EQ(read_all(flood), "");
    ::close(flood);

    // A client that stops halfway through its head loses the connection at the head deadline.
    handle->server->timing.headDeadlineMs = 300;
    const int slow = connect_raw();
    send_raw(slow, "GET / HT");
    EXPECT_EQ(read_all(slow), "");
    ::close(slow);

    // A client that trickles its body is cut off at the body deadline too.
    handle->server->timing.bodyDeadlineMs = 300;
    answer_with([](const Event&) { return std::string("{\"ok\":true}"); });
    const int trickle = connect_raw();
    // Content-Length is 100, but one byte follows every 60 ms. Ten bytes take about 600 ms, past
    // the 300 ms deadline, so the connection closes with no reply and no event.
    send_raw(trickle, "POST /api/url?k=" + kKey + " HTTP/1.1\r\nContent-Length: 100\r\n\r\naddress=");
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(60ms);
        send_raw(trickle, "a");
    }
    EXPECT_EQ(read_all(trickle), "");
    ::close(trickle);
    handle->server->timing.bodyDeadlineMs = 30'000;
    EXPECT_TRUE(frontEnd->taken().empty());
}

// A request waits for an answer that never comes. Stop must wake it with the page-closed error,
// remove its event from the queue, do nothing on a second call, and stop listening, which curl
// shows as status 0.
TEST_F(PairingServerTest, StopReleasesWaitersAndDrainsQueue) {
    std::string answer;
    std::thread request([&] { answer = curl("-d 'address=http://a.example/x' '" + keyed("/api/url") + "'").body; });
    // Polls until the event is queued, so the stop happens while the request is really waiting.
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard guard(handle->server->lock);
            if (!handle->server->queue.empty()) break;
        }
        std::this_thread::sleep_for(10ms);
    }
    ffi_stop_web_server(handle);
    request.join();
    EXPECT_EQ(answer, error_of("电视端页面已关闭"));
    EXPECT_EQ(ffi_next_web_event(handle), nullptr);  // the given-up event left the queue
    ffi_stop_web_server(handle);                     // a second stop does nothing
    EXPECT_EQ(curl("'" + url("/") + "'").status, 0);  // nobody listens any more
}

TEST_F(PairingServerTest, QueuedEventsOutliveStopUntilTaken) {
    web::PairingServer& server = *handle->server;
    // web::push blocks on its own thread while its event is queued. After stop releases it, the
    // untaken entry with id 77 is still handed out, then null.
    std::thread pusher([&] { web::push(server, "pushinfo", {{"key", "a"}}); });
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard guard(server.lock);
            if (!server.queue.empty()) break;
        }
        std::this_thread::sleep_for(10ms);
    }
    {
        // An event nobody waits for any more, still queued when the server stops.
        std::lock_guard guard(server.lock);
        // Put straight into the queue as an id and its JSON text, so no request waits for it.
        server.queue.emplace_back(77, "{\"id\":77}");
    }
    char* first = ffi_next_web_event(handle);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(std::string(first), "{\"id\":1,\"kind\":\"pushinfo\",\"key\":\"a\"}");
    ffi_free_string(first);
    ffi_stop_web_server(handle);
    pusher.join();
    char* second = ffi_next_web_event(handle);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(std::string(second), "{\"id\":77}");
    ffi_free_string(second);
    EXPECT_EQ(ffi_next_web_event(handle), nullptr);
}

// A real phone browser's part: headless Chromium fills in the main page's form and sends it.
TEST_F(PairingServerTest, BrowserSendsTheSubscriptionForm) {
    const char* chromium = testsupport::have_program("chromium") ? "chromium" : nullptr;
    if (!chromium || !testsupport::have_program("python3")) GTEST_SKIP() << "chromium or python3 is not installed";
    answer_with([](const Event& event) -> std::optional<std::string> {
        if (event.kind != "url") return std::string("{\"error\":\"unexpected\"}");
        return "{\"ok\":true,\"name\":\"" + event.get("name") + "\",\"channels\":12}";
    });
    // The driver script gets the browser, a separate profile folder, the page and a script to run;
    // its combined output is returned for the checks. timeout caps each run at 120 s.
    const std::string driver = std::string(ORBELINE_TEST_DATA_DIR) + "/web/browser_drive.py";
    const auto drive = [&](const std::string& profile, const std::string& page, const std::string& script) {
        std::string out;
        testsupport::run("timeout 120 python3 " + testsupport::shell_quote(driver) + " chromium " + testsupport::shell_quote(dir / profile) + " '" +
                             url(page) + "' \"" + script + "\" 2>&1",
                         &out);
        return out;
    };
    // Fills the form, clicks send, and polls every 50 ms for up to 20 s until the result box gets
    // the show class. It then resolves with the class, the text and the sent list. The quadruple
    // backslashes reach JavaScript as single ones after C++ and shell double-quote escaping.
    const std::string send =
        "new Promise(function(resolve){"
        "document.getElementById('address').value=' http://example.com/list.m3u ';"
        "document.getElementById('name').value='Home';"
        "document.getElementById('send').click();"
        "const box=document.getElementById('result');const started=Date.now();"
        "(function poll(){if(box.className.indexOf('show')>=0)resolve(box.className+'|'+box.innerText.replace(/\\\\n/g,'/')+'|'+"
        "document.getElementById('sent').innerText.replace(/\\\\s+/g,' '));"
        "else if(Date.now()-started>20000)resolve('timeout');else setTimeout(poll,50)})()})";
    const std::string sent = drive("profile-main", "/?k=" + kKey, send);
    EXPECT_NE(sent.find("result show ok|"), std::string::npos) << sent;
    EXPECT_NE(sent.find("已添加「Home」"), std::string::npos) << sent;
    EXPECT_NE(sent.find("12 个频道 · 已切换到此播放源"), std::string::npos) << sent;
    const auto events = frontEnd->taken();
    ASSERT_EQ(events.size(), 1u) << sent;
    EXPECT_EQ(events[0].get("address"), "http://example.com/list.m3u");
    EXPECT_EQ(events[0].get("name"), "Home");

    // The rules page opened at /headers shows the header tab; switching keeps the query.
    const std::string rules =
        "new Promise(function(resolve){const on=document.querySelector('#tabs button.on').dataset.kind;"
        "document.querySelector('[data-kind=rewrite]').click();"
        "resolve(on+'|'+location.pathname+location.search)})";
    const std::string switched = drive("profile-rules", "/headers?k=" + kKey, rules);
    EXPECT_NE(switched.find("headers|/rewrite?k=" + kKey), std::string::npos) << switched;
}

TEST(PairingServerStart, PortsFoldersAndNullHandles) {
    const auto dir = testsupport::work_dir("web_start");
    fs::remove_all(dir);
    // A port above 65535, an unparsable bind address and an empty folder each make startup return
    // null.
    EXPECT_EQ(ffi_start_web_server(65536, dir.c_str(), "127.0.0.1"), nullptr);
    EXPECT_EQ(ffi_start_web_server(0, dir.c_str(), "not-an-address"), nullptr);
    EXPECT_EQ(ffi_start_web_server(0, "", "127.0.0.1"), nullptr);

    // Left-overs of an earlier run are cleaned; other files stay.
    const auto privateFolder = dir / "pairing-uploads";
    fs::create_directories(privateFolder);
    for (const char* name : {"web-upload-17", "web-backup-", "web-upload", "notes.txt"})
        testsupport::write_file(privateFolder / name, "x");
    testsupport::write_file(dir / "web-upload-3", "outside");  // not the server's folder: untouched
    // A null bind address is accepted. Startup deletes files in pairing-uploads whose names start
    // with web-upload- or web-backup-, even with nothing after the dash, and keeps every other
    // file.
    WebServerHandle* first = ffi_start_web_server(0, dir.c_str(), nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_FALSE(fs::exists(privateFolder / "web-upload-17"));
    EXPECT_FALSE(fs::exists(privateFolder / "web-backup-"));
    EXPECT_TRUE(fs::exists(privateFolder / "web-upload"));
    EXPECT_TRUE(fs::exists(privateFolder / "notes.txt"));
    EXPECT_TRUE(fs::exists(dir / "web-upload-3"));

    // A port in use falls back to one the system picks.
    const uint16_t taken = ffi_web_port(first);
    EXPECT_NE(taken, 0);
    WebServerHandle* second = ffi_start_web_server(taken, dir.c_str(), "127.0.0.1");
    ASSERT_NE(second, nullptr);
    EXPECT_NE(ffi_web_port(second), taken);
    EXPECT_NE(ffi_web_port(second), 0);
    ffi_free_web_server(second);
    ffi_free_web_server(first);

    // A link in place of the private folder is refused rather than followed.
    const auto linked = testsupport::work_dir("web_start_link");
    fs::remove_all(linked);
    fs::create_directories(linked / "elsewhere");
    fs::create_directory_symlink(linked / "elsewhere", linked / "pairing-uploads");
    EXPECT_EQ(ffi_start_web_server(0, linked.c_str(), "127.0.0.1"), nullptr);

    // Every entry point accepts a null handle: the port getter returns 0, the event getter returns
    // null, and the others do nothing.
    EXPECT_EQ(ffi_web_port(nullptr), 0);
    ffi_set_web_text(nullptr, "x");
    EXPECT_EQ(ffi_next_web_event(nullptr), nullptr);
    ffi_answer_web_event(nullptr, 1, "{}");
    ffi_stop_web_server(nullptr);
    ffi_free_web_server(nullptr);
}

}  // namespace
