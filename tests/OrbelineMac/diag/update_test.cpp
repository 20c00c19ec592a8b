// The self-updater against nginx over TLS: the manifest rules, every state with its onChange
// calls, conditional checks with the ETag, the download from the address or the mirror under a
// rate limit, the local check and the installer's replies.
#include "AppTestSupport.h"
#include "test_hooks_required.h"
#include "HttpPeers.h"
#include "PlatTestSupport.h"

#include "diag/DirectUpdate.h"
#include "platform/crypto/Sha256.h"
#include "platform/exec/SerialQueue.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using ob::MacUpdater;
using Kind = MacUpdater::State::Kind;

namespace {

// Views the string's characters as unsigned bytes without copying them, so the view is only valid
// while the string lives; parse passes a temporary dump() that lives until the end of that full
// expression.
std::span<const uint8_t> bytes(const std::string& text) { return {reinterpret_cast<const uint8_t*>(text.data()), text.size()}; }

// A manifest parseManifest accepts, as the first assertion below shows. The default code 101 is
// one above the installedCode of 100 that make sets, so the updater offers it, while manifest(100)
// makes it report latest.
nlohmann::json manifest(int64_t code = 101) {
    return {{"versionCode", code}, {"versionName", "1.0.1"}, {"file", "https://a.example/o.zip"}, {"sha256", std::string(64, 'a')},
            {"signature", "c2ln"}, {"size", 1000}};
}

std::optional<MacUpdater::Release> parse(const nlohmann::json& json, const std::string& language = "en") {
    return MacUpdater::parseManifest(bytes(json.dump()), language);
}

TEST(UpdateManifestTest, RulesOfTheManifest) {
    ASSERT_TRUE(parse(manifest()));
    EXPECT_EQ(parse(manifest())->code, 101);
    // with and without each start from a fresh valid manifest, so every rejected row differs from
    // it in one field only, and a rejection can only come from that field.
    auto with = [](const char* key, nlohmann::json value) {
        auto json = manifest();
        json[key] = std::move(value);
        return json;
    };
    auto without = [](const char* key) {
        auto json = manifest();
        json.erase(key);
        return json;
    };
    // 209715200 is 200 × 1024 × 1024, the largest size accepted; the row with 209715201 is
    // refused.
    EXPECT_TRUE(parse(with("size", 209715200)));
    // An uppercase digest is accepted and kept in lowercase, the form hexLower gives for the
    // archives the later cases serve.
    EXPECT_EQ(parse(with("sha256", std::string(64, 'A')))->sha256, std::string(64, 'a'));
    EXPECT_EQ(parse(with("mirror", "https://b.example/o.zip"))->mirror, "https://b.example/o.zip");
    // A double with no fraction counts as a whole version code; 1.5 in the rejected rows does not.
    EXPECT_EQ(parse(with("versionCode", 101.0))->code, 101);
    const std::vector<std::pair<std::string, nlohmann::json>> rejected = {
        {"size 0", with("size", 0)},
        {"size -1", with("size", -1)},
        {"size over 200 MiB", with("size", 209715201)},
        {"size as text", with("size", "1000")},
        {"versionCode 1.5", with("versionCode", 1.5)},
        {"versionCode as text", with("versionCode", "101")},
        {"http file", with("file", "http://a.example/o.zip")},
        {"HTTPS in capitals", with("file", "HTTPS://a.example/o.zip")},
        {"mirror not https", with("mirror", "http://b.example/o.zip")},
        {"mirror not a text", with("mirror", 5)},
        {"no name", without("versionName")},
        {"no signature", without("signature")},
        {"no sha256", without("sha256")},
        {"not an object", nlohmann::json::array({manifest()})},
    };
    // The row name goes into the failure message, so a failure names the rule that let a bad
    // manifest through.
    for (const auto& [name, json] : rejected) EXPECT_FALSE(parse(json)) << name;
    // Truncated JSON must give an empty result rather than an exception out of parseManifest.
    EXPECT_FALSE(MacUpdater::parseManifest(bytes("{\"versionCode\":"), "en"));
    std::string huge = manifest().dump();
    // The padding goes right after the opening brace, so the text stays valid JSON with every
    // required field; only its length, over 1 MiB, is left to refuse it.
    huge.insert(1, "\"pad\":\"" + std::string(1 << 20, 'x') + "\",");
    EXPECT_FALSE(MacUpdater::parseManifest(bytes(huge), "en"));
    // Notes: the language's own when not empty, else "notes", else nothing.
    auto notes = manifest();
    notes["notesByLanguage"] = {{"en", "English notes"}, {"zh-Hant", ""}};
    notes["notes"] = "plain notes";
    EXPECT_EQ(parse(notes, "en")->notes, "English notes");
    // The zh-Hant entry is empty, so the plain notes are used; with neither field the notes are
    // empty.
    EXPECT_EQ(parse(notes, "zh-Hant")->notes, "plain notes");
    EXPECT_EQ(parse(manifest())->notes, "");
}

// Each case builds an updater with make, drives it with check or update, and waits with settle or
// waitFor; both pump the main queue, where the updater's state changes and onChange calls arrive
// while the HTTP client works on its own serial queue.
class UpdaterTest : public ::testing::Test {
protected:
    // Every case speaks TLS to peers whose authority it names in OB_TEST_CA.
    void SetUp() override {
        // The peers' certificates come from the test authority named in OB_TEST_CA, so without the
        // hooks no case can connect and each skips.
        ORBELINE_REQUIRE_TEST_HOOKS(testsupport::kTestAuthorityUnread);
        peer = httppeers::nginx();
        ASSERT_NE(peer, nullptr);
        // serve writes files but creates no folders, so the folders the cases write into are made
        // here first.
        fs::create_directories(peer->www / "app");
        fs::create_directories(peer->www / "limited");
        fs::create_directories(peer->www / "noetag");
        folder = ob::test::scratch("update");
    }

    // Every callback reports into fixture fields: the installer records the request and the digest
    // of the descriptor it is handed and returns reply, relaunch counts, installedAs records the
    // code asked about and answers installedNow, and log collects lines.
    std::unique_ptr<MacUpdater> make(const std::string& manifestPath = "/app/mac.json") {
        MacUpdater::Config config;
        config.http = &http;
        config.manifestUrl = peer->tlsUrl("localhost", manifestPath);
        config.installedCode = 100;
        config.downloadFolder = folder;
        config.installer = [this](const ob::plat::InstallRequest& request, int fd, double) {
            sent = request;
            // Hashing the descriptor proves the installer was handed the exact bytes downloaded;
            // cases compare this with release.sha256.
            sentDigest = ob::plat::sha256HexOfFile(fd).value();
            return reply;
        };
        config.relaunch = [this] { ++relaunches; };
        config.installedAs = [this](int64_t code) {
            askedCode = code;
            return installedNow;
        };
        config.log = [this](std::string_view line) { logs.emplace_back(line); };
        auto updater = std::make_unique<MacUpdater>(std::move(config));
        // The callback is owned by the updater, so the raw pointer it captures never outlives its
        // object; each change appends the full state to seen.
        updater->onChange = [this, raw = updater.get()] { seen.push_back(raw->state()); };
        return updater;
    }

    // Pending main-queue work runs before every test of the condition, otherwise callbacks posted
    // there would never be delivered and the condition would not change.
    bool waitFor(const std::function<bool()>& condition) {
        return plattest::waitFor([&] {
            mainQueue.runPending();
            return condition();
        });
    }
    // Settled means no longer checking or downloading; installing counts only once the installer
    // was called or a relaunch happened, so an installing state seen before the hand-over is not
    // taken as final.
    bool settle(MacUpdater& updater) {
        return waitFor([&] {
            const Kind kind = updater.state().kind;
            return kind != Kind::checking && kind != Kind::downloading && !(kind == Kind::installing && !sent && relaunches == 0);
        });
    }

    // The leading slash is dropped because joining an absolute path would replace www instead of
    // going under it; binary mode writes the bytes unchanged.
    void serve(const std::string& path, const std::string& body) { std::ofstream(peer->www / path.substr(1), std::ios::binary) << body; }

    // An archive of n bytes on the server and a release naming it.
    MacUpdater::Release archive(const std::string& path, size_t n) {
        std::string body(n, '\0');
        // Each byte keeps the low 8 bits of i × 7 + 3, for example 3, 10, 17 and, at i = 37, 262 −
        // 256 = 6, so a truncated or reordered download changes the digest.
        for (size_t i = 0; i < n; ++i) body[i] = char(i * 7 + 3);
        serve(path, body);
        MacUpdater::Release release;
        release.code = 101;
        release.name = "1.0.1";
        release.url = peer->tlsUrl("localhost", path);
        // The digest is taken over exactly the served body, so the release matches the file unless
        // a case changes a field afterwards.
        release.sha256 = ob::plat::hexLower(ob::plat::Sha256::of(bytes(body)));
        release.size = int64_t(n);
        release.signature = "c2ln";
        return release;
    }

    // Consecutive repeats collapse, so the many downloading reports of one download count as a
    // single step.
    std::vector<Kind> kinds() const {
        std::vector<Kind> out;
        for (const auto& state : seen)
            if (out.empty() || out.back() != state.kind) out.push_back(state.kind);
        return out;
    }

    const httppeers::Nginx* peer = nullptr;
    ob::test::MainQueueFixture mainQueue;
    ob::plat::SerialQueue queue{"orbeline.net"};
    ob::plat::HttpClient http{queue};
    // Members are built in declaration order, before SetUp, so OB_TEST_CA is already set when the
    // fixture starts and is restored when it is destroyed; without nginx it is empty and SetUp
    // then fails on the null peer.
    plattest::ScopedEnv ca{"OB_TEST_CA", httppeers::nginx() ? httppeers::nginx()->caPem.string() : std::string()};
    fs::path folder;
    std::vector<MacUpdater::State> seen;
    std::optional<ob::plat::InstallRequest> sent;
    std::string sentDigest;
    // Cases that need a particular installer reply assign it before calling make.
    ob::plat::LinkOutcome reply{std::nullopt, {}};
    int relaunches = 0;
    bool installedNow = false;            // what the installed-bundle check answers
    std::optional<int64_t> askedCode;     // the version it was asked about
    std::vector<std::string> logs;
};

TEST_F(UpdaterTest, CheckOffersANewerBuildAndKeepsItUnderItsETag) {
    serve("/app/mac.json", manifest(101).dump());
    auto updater = make();
    updater->check();
    // The state is already checking when check returns, before any queued work has run.
    EXPECT_EQ(updater->state().kind, Kind::checking);
    ASSERT_TRUE(settle(*updater));
    EXPECT_EQ(kinds(), (std::vector{Kind::checking, Kind::available}));
    ASSERT_TRUE(updater->state().release);
    EXPECT_EQ(updater->state().release->name, "1.0.1");
    // Offered under an ETag: a new check changes nothing and calls nobody.
    const size_t calls = seen.size();
    // Read right after the call with nothing pumped: with a release offered under an ETag, check
    // must not even pass through checking again.
    updater->check();
    EXPECT_EQ(seen.size(), calls);
    EXPECT_EQ(updater->state().kind, Kind::available);
}

TEST_F(UpdaterTest, SameCodeIsLatestAndUnchangedManifestIs304Latest) {
    serve("/app/mac.json", manifest(100).dump());
    auto updater = make();
    updater->check();
    ASSERT_TRUE(settle(*updater));
    EXPECT_EQ(updater->state().kind, Kind::latest);
    // Now a newer build is listed, but under the same ETag the server answers 304: still latest.
    // (nginx's ETag is the file's time and size; keep both.)
    const auto file = peer->www / "app/mac.json";
    // The ETag is built from the file's time and size, so the time is saved here and put back
    // after the rewrite.
    const auto stamp = fs::last_write_time(file);
    std::string same = manifest(100).dump();
    // The replacement keeps the text's length, so the size part of the ETag stays the same too.
    same.replace(same.find("100"), 3, "109");
    serve("/app/mac.json", same);
    fs::last_write_time(file, stamp);
    updater->check();
    ASSERT_TRUE(settle(*updater));
    EXPECT_EQ(updater->state().kind, Kind::latest);
}

// With no ETag there is nothing to send conditionally, so the second check goes through checking
// again and ends available.
TEST_F(UpdaterTest, AnswerWithoutETagLetsTheNextCheckRun) {
    serve("/noetag/mac.json", manifest(101).dump());
    auto updater = make("/noetag/mac.json");
    updater->check();
    ASSERT_TRUE(settle(*updater));
    ASSERT_EQ(updater->state().kind, Kind::available);
    seen.clear();
    updater->check();
    ASSERT_TRUE(settle(*updater));
    EXPECT_EQ(kinds(), (std::vector{Kind::checking, Kind::available}));
}

TEST_F(UpdaterTest, FailedChecks) {
    struct Row {
        std::string name, path, body, message;
    };
    const std::vector<Row> rows = {
        {"404", "/app/missing.json", "", "更新信息读取失败"},
        {"not JSON", "/app/bad.json", "{", "更新信息读取失败"},
        {"over 1 MiB", "/app/huge.json", std::string((1 << 20) + 10, ' '), "更新信息读取失败"},
        {"refused https to http", "/to-http/app/mac.json", "", "无法连接更新服务器"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Rows with an empty body write no file; the missing path must answer 404.
        if (!row.body.empty()) serve(row.path, row.body);
        auto updater = make(row.path);
        updater->check();
        ASSERT_TRUE(settle(*updater));
        EXPECT_EQ(updater->state().kind, Kind::failed);
        EXPECT_EQ(updater->state().message, row.message);
        EXPECT_FALSE(updater->state().release);
    }
    // A closed port: no connection.
    int held = -1;
    // held keeps the descriptor open until the check is over and is closed at the end; this config
    // sets only the client and the address, which is enough for check.
    const int port = httppeers::bindLoopbackPort(&held);
    MacUpdater::Config config;
    config.http = &http;
    config.manifestUrl = "https://127.0.0.1:" + std::to_string(port) + "/app/mac.json";
    MacUpdater closed(std::move(config));
    closed.check();
    ASSERT_TRUE(settle(closed));
    EXPECT_EQ(closed.state().message, "无法连接更新服务器");
    close(held);
}

TEST_F(UpdaterTest, DownloadReportsPercentsChecksAndHandsOver) {
    // update starts from a release directly, so no checking step appears; 150,000 bytes under
    // /limited arrive in several pieces, which is what gives more than three percent reports.
    const auto release = archive("/limited/Orbeline-101.zip", 150 * 1000);
    auto updater = make();
    updater->update(release);
    // Success ends in installing with one relaunch, so this waits on the relaunch count rather
    // than on settle.
    ASSERT_TRUE(waitFor([&] { return relaunches == 1; }));
    EXPECT_EQ(updater->state().kind, Kind::installing);
    EXPECT_EQ(kinds(), (std::vector{Kind::downloading, Kind::installing}));
    // Whole percents, rising, each once, ending at 100.
    std::vector<int> percents;
    for (const auto& state : seen)
        if (state.kind == Kind::downloading) percents.push_back(state.percent);
    EXPECT_GT(percents.size(), 3u);
    // Sorted with no equal neighbours means strictly rising, so no percent is reported twice.
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    EXPECT_EQ(std::adjacent_find(percents.begin(), percents.end()), percents.end());
    EXPECT_EQ(percents.back(), 100);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->code, 101);
    EXPECT_EQ(sent->size, release.size);
    EXPECT_EQ(sent->sha256, release.sha256);
    EXPECT_EQ(sentDigest, release.sha256);
    // The archive is saved under the last segment of its address.
    EXPECT_EQ(fs::path(sent->zip).filename(), "Orbeline-101.zip");
    // The archive is gone once the service answered.
    EXPECT_TRUE(fs::is_empty(folder));
    // A second update while installing does nothing.
    const size_t calls = seen.size();
    updater->update(release);
    EXPECT_EQ(seen.size(), calls);
}

// The file exists only at the mirror address; a matching digest shows the installer got the
// mirror's bytes after the first address answered 404.
TEST_F(UpdaterTest, MirrorServesWhenTheAddressAnswers404) {
    auto release = archive("/app/mirror.zip", 5000);
    release.mirror = release.url;
    release.url = peer->tlsUrl("localhost", "/app/gone.zip");
    auto updater = make();
    updater->update(release);
    ASSERT_TRUE(waitFor([&] { return relaunches == 1; }));
    EXPECT_EQ(sentDigest, release.sha256);
}

// Every row must end failed with the release kept for a retry, the installer never called and the
// download folder emptied.
TEST_F(UpdaterTest, DownloadAndCheckFailures) {
    struct Row {
        std::string name;
        std::function<MacUpdater::Release()> release;
        std::string message;
    };
    const std::vector<Row> rows = {
        {"only https to http", [&] { auto r = archive("/app/a.zip", 100); r.url = peer->tlsUrl("localhost", "/to-http/app/a.zip"); return r; },
         "下载失败，请稍后重试"},
        {"both addresses 404", [&] { auto r = archive("/app/a.zip", 100); r.url = peer->tlsUrl("localhost", "/x.zip");
                                     r.mirror = peer->tlsUrl("localhost", "/y.zip"); return r; }, "下载失败，请稍后重试"},
        {"longer than its size", [&] { auto r = archive("/app/long.zip", 3000); r.size = 1000; return r; }, "安装包校验失败"},
        {"other digest", [&] { auto r = archive("/app/d.zip", 100); r.sha256 = std::string(64, '0'); return r; }, "安装包校验失败"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto updater = make();
        const auto release = row.release();
        updater->update(release);
        ASSERT_TRUE(settle(*updater));
        EXPECT_EQ(updater->state().kind, Kind::failed);
        EXPECT_EQ(updater->state().message, row.message);
        EXPECT_EQ(updater->state().release, release);
        EXPECT_FALSE(sent);
        EXPECT_TRUE(fs::is_empty(folder));
    }
}

// Each installer reply is turned into a message; when the outcome carries a problem, that text is
// logged after a fixed prefix, and the archive is removed on failure too.
TEST_F(UpdaterTest, InstallerRepliesBecomeMessages) {
    const auto release = archive("/app/r.zip", 100);
    struct Row {
        ob::plat::LinkOutcome outcome;
        std::string message;
    };
    const std::vector<Row> rows = {
        {{std::string("verify"), {}}, "安装包校验失败"},
        {{std::string("location"), {}}, "当前位置无法更新，请把 Orbeline 放到有写入权限的文件夹后再试"},
        {{std::string("failed"), {}}, "更新失败，请到官网下载新版本"},
        {{std::string("failed"), "closed"}, "更新失败，请到官网下载新版本"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.message);
        reply = row.outcome;
        sent.reset();
        logs.clear();
        auto updater = make();
        updater->update(release);
        ASSERT_TRUE(waitFor([&] { return updater->state().kind == Kind::failed; }));
        EXPECT_EQ(updater->state().message, row.message);
        EXPECT_EQ(updater->state().release, release);
        EXPECT_EQ(relaunches, 0);
        if (!row.outcome.problem.empty()) EXPECT_EQ(logs, std::vector<std::string>{"Orbeline 更新：连不上安装助手 closed"});
        EXPECT_TRUE(fs::is_empty(folder));
    }
}

// No reply from the service: "failed" while the installed bundle is unchanged; the success it is
// once the new version stands verified in place. A reply is always believed.
TEST_F(UpdaterTest, ALostReplyAfterASuccessfulSwapRelaunches) {
    const auto release = archive("/app/r.zip", 100);
    struct Row {
        std::string name;
        ob::plat::LinkOutcome outcome;
        bool installed;
        bool relaunched;
    };
    // The third outcome field marks a missing reply. Only rows with it set and installedNow true
    // relaunch; a reply of failed, or EPIPE without that mark, fails even with the new version in
    // place.
    const std::vector<Row> rows = {
        {"closed, new version in place", {std::string("failed"), "closed", true}, true, true},
        {"reset, new version in place", {std::string("failed"), "ECONNRESET", true}, true, true},
        {"timed out, new version in place", {std::string("failed"), "timed out", true}, true, true},
        {"closed, bundle unchanged", {std::string("failed"), "closed", true}, false, false},
        {"a reply of failed, new version in place", {std::string("failed"), {}, false}, true, false},
        {"not sent, new version in place", {std::string("failed"), "EPIPE", false}, true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        reply = row.outcome;
        installedNow = row.installed;
        askedCode.reset();
        relaunches = 0;
        sent.reset();
        auto updater = make();
        updater->update(release);
        // Success is a relaunch while installing and failure is the failed state, so the wait ends
        // on either.
        ASSERT_TRUE(waitFor([&] { return updater->state().kind == Kind::failed || relaunches > 0; }));
        EXPECT_EQ(relaunches, row.relaunched ? 1 : 0);
        EXPECT_EQ(updater->state().kind, row.relaunched ? Kind::installing : Kind::failed);
        if (!row.relaunched) EXPECT_EQ(updater->state().message, "更新失败，请到官网下载新版本");
        // installedAs is asked only when no reply came, and about the release's own code.
        if (row.outcome.noReply) EXPECT_EQ(askedCode, release.code);
        EXPECT_TRUE(fs::is_empty(folder));
    }
}

// Peers that stall after the request or reset the connection: the Parts' messages, and nothing
// waits past the (shortened) time-outs.
TEST_F(UpdaterTest, StallingAndResettingPeers) {
    // The bad peer reuses the server certificate and key kept beside the authority's file, so the
    // updater trusts it through OB_TEST_CA.
    const fs::path certs = peer->caPem.parent_path();
    const fs::path script = folder.parent_path() / "bad_tls_peer.py";
    // The peer binds an ephemeral port and prints it, completes the handshake and reads the
    // request; for /reset it closes with SO_LINGER on and a linger time of 0, which resets the
    // connection, and otherwise keeps the socket in held without answering, so the request stalls.
    std::ofstream(script) << "import socket, ssl, sys, threading, time\n"
                             "context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
                             "context.load_cert_chain(sys.argv[1], sys.argv[2])\n"
                             "server = socket.socket(); server.bind(('127.0.0.1', 0)); server.listen(8)\n"
                             "print(server.getsockname()[1], flush=True)\n"
                             "held = []\n"
                             "def serve(raw):\n"
                             "    try:\n"
                             "        tls = context.wrap_socket(raw, server_side=True)\n"
                             "        request = tls.recv(65536)\n"
                             "        if b'/reset' in request:\n"
                             "            raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, (1).to_bytes(4, 'little') + (0).to_bytes(4, 'little'))\n"
                             "            tls.close()\n"
                             "        else:\n"
                             "            held.append(tls)\n"
                             "    except Exception:\n"
                             "        pass\n"
                             "while True:\n"
                             "    raw, _ = server.accept()\n"
                             "    threading.Thread(target=serve, args=(raw,), daemon=True).start()\n";
    plattest::Peer bad;
    ASSERT_TRUE(bad.start("exec python3 " + testsupport::shell_quote(script) + " " + testsupport::shell_quote(certs / "server.pem") + " " +
                          testsupport::shell_quote(certs / "server.key")));
    // The first line the peer prints is the port it bound.
    const std::string port = bad.readLine();
    ASSERT_FALSE(port.empty());
    auto updaterAt = [&](const std::string& path) {
        MacUpdater::Config config;
        config.http = &http;
        config.manifestUrl = "https://localhost:" + port + path;
        // Half-second limits make the stalled request fail quickly; the five-second bound below
        // shows that nothing waits much longer than that.
        config.manifestTimeout = 0.5;
        config.idleTimeout = 0.5;
        config.downloadFolder = folder;
        return std::make_unique<MacUpdater>(std::move(config));
    };
    for (const std::string path : {"/stall/mac.json", "/reset/mac.json"}) {
        SCOPED_TRACE(path);
        auto updater = updaterAt(path);
        const auto started = std::chrono::steady_clock::now();
        updater->check();
        ASSERT_TRUE(settle(*updater));
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
        EXPECT_EQ(updater->state().message, "无法连接更新服务器");
    }
    // The archive is never fetched from nginx: the address stalls and the mirror resets, so both
    // fail, the download failure is reported and the folder is left empty.
    auto release = archive("/app/unused.zip", 100);
    release.url = "https://localhost:" + port + "/stall/o.zip";
    release.mirror = "https://localhost:" + port + "/reset/o.zip";
    auto updater = updaterAt("/unused");
    updater->update(release);
    ASSERT_TRUE(settle(*updater));
    EXPECT_EQ(updater->state().message, "下载失败，请稍后重试");
    EXPECT_TRUE(fs::is_empty(folder));
}

}  // namespace
