// Redaction of diagnostics lines against the stated examples and against an independent oracle
// (Python's re and FNV-1a over the same rules) on a wider set of lines.
#include "diag/Diag.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>

#include "AppTestSupport.h"
#include "shell_quote.h"

namespace ob::test {
namespace {

struct Example {
    const char* text;
    const char* redacted;
};

TEST(DiagRedact, TheStatedExamples) {
    const Example examples[] = {
        {"开始播放", "开始播放"},
        {"10.0.0.1", "<h:be8d·内网>"},
        {"192.168.1.10:8080", "<h:80fc·内网>"},
        {"100.64.1.2", "<h:2b79·运营商内网>"},
        {"203.0.113.5", "<h:7406>"},
        {"http://[fe80::1]:8080/live", "http://<h:8b26·内网>"},
        // Two colons are not enough for the IPv6 pattern: the text stays; its tag is checked below.
        {"fe80::1", "fe80::1"},
        {"1.2.3.400", "<h:c06d>"},
        {"HTTP://User:Pw@TV.Example.NET:81/a/b?c=d#e", "http://<h:c2ba>"},
        {"rtsp://a@b@cam.example.com/x", "rtsp://<h:c2cb>"},
        {"box.local and nas.lan", "box.local and nas.lan"},
        {"打开 http://tv.example.net/a，然后。", "打开 http://<h:c2ba>，然后。"},
        // The safe form: nothing of the account or the query survives beside the tag.
        {"断开：user:secret@tv.example.net:8080/get.php?username=a&password=b", "断开：<h:c2ba>"},
        {"失败：token=abc&x=1", "失败：token=***&x=1"},
        {"回看 /live/alice/s3cret/42.ts", "回看 /live/~/~/42.ts"},
    };
    for (const Example& e : examples) EXPECT_EQ(Diag::redact(e.text), e.redacted) << e.text;
}

// Passwords the URL pattern cannot see: no host tag follows, the scheme is glued to a word, or the
// password holds a character that ends the URL. The user info goes; host and path stay as the
// other passes leave them.
TEST(DiagRedact, PasswordsOutsideTheUrlPattern) {
    const Example examples[] = {
        {"alice:hunter2@nas.lan/share", "nas.lan/share"},
        {"//user:pw@cdn.box.lan/live.m3u8", "//cdn.box.lan/live.m3u8"},
        {"打开rtsp://admin:hunter2@nvr:554/ch1", "打开rtsp://nvr:554/ch1"},
        {"1rtsp://admin:hunter2@nvr/ch1", "1rtsp://nvr/ch1"},
        {"http://u:pa(hunter2@nvr/x", "http://<h:3115>"},
        {"alice:hun#ter2@host.com/x", "<h:dd00>"},
        {"rtsp://admin:pa ss@cam.example.com/x", "rtsp://<h:c2cb>"},
        {"回看 nas.lan:8080/timeshift/alice/s3cret/120/2024-05-01:20-00.ts", "回看 nas.lan:8080/timeshift/~/~/120/2024-05-01:20-00.ts"},
        {"回看 /timeshift/alice/s3cret/120/x.ts", "回看 /timeshift/~/~/120/x.ts"},
    };
    for (const Example& e : examples) {
        const std::string out = Diag::redact(e.text);
        EXPECT_EQ(out, e.redacted) << e.text;
        EXPECT_EQ(out.find("hunter2"), std::string::npos) << e.text;
        EXPECT_EQ(out.find("hun#ter2"), std::string::npos) << e.text;
    }
}

TEST(DiagRedact, HostTagsAndClasses) {
    EXPECT_EQ(Diag::hostTag("fe80::1"), "<h:144b·内网>");
    EXPECT_EQ(Diag::hostTag(""), "<h:9dc5>");
    EXPECT_EQ(Diag::hostTag("TV.EXAMPLE.NET"), Diag::hostTag("tv.example.net"));
    EXPECT_NE(Diag::hostTag("[fe80::1"), Diag::hostTag("fe80::1"));
    EXPECT_EQ(Diag::hostClass("10.0.0.999"), "内网");
    EXPECT_EQ(Diag::hostClass("[fd00::1%eth0]"), "内网");
    EXPECT_EQ(Diag::hostClass("::1"), "内网");
    EXPECT_EQ(Diag::hostClass("172.32.0.1"), std::nullopt);
    EXPECT_EQ(Diag::hostClass("172.16.0.1"), "内网");
    EXPECT_EQ(Diag::hostClass("+10.-1.0.0"), "内网");
    EXPECT_EQ(Diag::hostClass("10.0.0"), std::nullopt);
    EXPECT_EQ(Diag::hostClass("10.a.0.0"), std::nullopt);
    EXPECT_EQ(Diag::hostClass("%%"), std::nullopt);
    EXPECT_EQ(Diag::redactURL("udp://"), "udp://<h:9dc5>");
}

// Every line through this program and through the oracle; both must agree.
TEST(DiagRedact, AgreesWithTheOracle) {
    const std::vector<std::string> lines = {
        "开始播放", "出画面", "播放 CCTV-1（组播）", "回看 新闻：http://1.2.3.4:8080/replay?token=x&start=1",
        "断开：连接 10.1.2.3:554 被重置", "失败：rtsp://admin:12345@192.168.1.64:554/Streaming/Channels/101",
        "AVPlayer 加载出错：-12938 CoreMediaErrorDomain  https://cdn.example.com/live/u1/p1/1.m3u8",
        "v1.2.3.4 and 1.2.3.4.5 and 01.02.03.004", "[2001:db8::1]:80 and 2001:db8:0:0:1:0:0:1 and fe80::1%eth0",
        "mail alice@example.org now", "host.EXAMPLE.co.uk:443/path?q", "sub-domain.test.io.local",
        "节目表：PMT 0x1000 pid 256", "a.b.c.d.tv", "x://y", "ab://[::1]/x", "http://[fd00::1%25en0]:80/",
        "alice:hunter2@nas.lan/share", "//user:pw@cdn.box.lan/live.m3u8", "打开rtsp://admin:hunter2@nvr:554/ch1",
        "1rtsp://admin:hunter2@nvr/ch1", "http://u:pa(hunter2@nvr/x", "alice:hun#ter2@host.com/x",
        "/timeshift/u/p/1/2.ts", "time 10:30 in 中文 alice@example.org", "a:b@c:d@e.com",
        "1.2.3.4:99999", "100.127.255.255", "100.128.0.1", "169.254.1.1", "192.168.0.1:8080/x?password=1",
        "key=v pass=w auth=z sig=q secret=keep", "/movie/a/b/c.mp4 /series/x/y", "中文tv.example.net", "https://例子.测试/路径",
        "user@10.0.0.1/x", "ftp://u:p@[2001:db8::2]:21", "a:b:c:d", "::", "1:2:3:4:5:6:7:8:9", "token=",
    };
    const std::filesystem::path work = scratch("redact");
    const std::filesystem::path input = work / "in.json";
    writeFile(input, nlohmann::json(lines).dump());
    const std::string oracle = std::string(ORBELINE_DIAG_TEST_DIR) + "/redact_oracle.py";
    const std::string command = "python3 " + testsupport::shell_quote(oracle) + " < " + testsupport::shell_quote(input);
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ASSERT_EQ(pclose(pipe), 0);
    const auto expected = nlohmann::json::parse(out, nullptr, false);
    ASSERT_TRUE(expected.is_array());
    ASSERT_EQ(expected.size(), lines.size());
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(Diag::redact(lines[i]), expected[i].get<std::string>()) << lines[i];
}

}  // namespace
}  // namespace ob::test

namespace ob::test {
namespace {

// Random lines built from the characters that matter to the patterns: redaction never fails and
// never leaves user info right before a host tag.
TEST(DiagRedact, RandomLinesNeverKeepUserInfoBesideATag) {
    const std::string alphabet[] = {"a", "Z", "0", "9", ".", ":", "@", "/", "?", "#", "=", "&", "[", "]", "%", "-",
                                    " ", "://", "http", "tv", ".com", "10.", "fe80", "password", "live", "，", "（",
                                    "<h:1234>", "\xff", "中", "·"};
    uint32_t seed = 12345;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
    for (int i = 0; i < 20000; ++i) {
        std::string line;
        const int parts = int(next() % 24);
        for (int j = 0; j < parts; ++j) line += alphabet[next() % std::size(alphabet)];
        const std::string out = Diag::redact(line);
        ASSERT_EQ(out.find("@<h:"), std::string::npos) << line << " -> " << out;
    }
}

}  // namespace
}  // namespace ob::test
