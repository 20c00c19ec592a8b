// Uploads of pending logs to a real HTTPS peer: the order, the messages, which answers keep a log
// and which end the tries, the three-day limit, and gzip members a standard gunzip accepts.
#include "diag/AppBundle.h"
#include "test_hooks_required.h"
#include "diag/Diag.h"
#include "diag/DiagReport.h"

#include "platform/exec/FakeClock.h"
#include "platform/exec/ManualMainQueue.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "AppTestSupport.h"
#include "UploadPeer.h"
#include "shell_quote.h"

namespace ob::test {
namespace {

namespace fs = std::filesystem;

std::string shell(const std::string& command, int* status = nullptr) {
    FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    const int result = pclose(pipe);
    if (status) *status = result;
    return out;
}

class DiagUpload : public ::testing::Test {
protected:
    static void SetUpTestSuite() { peer = UploadPeer::shared(scratch("upload-peer")); }
    // Every case names the peer in OB_TEST_UPLOAD_BASES.
    void SetUp() override {
        ORBELINE_REQUIRE_TEST_HOOKS("OB_TEST_UPLOAD_BASES is not read");
        ASSERT_NE(peer, nullptr) << "the HTTPS peer did not start";
        peer->forget();
        fs::remove_all(Diag::folderURL());
        fs::create_directories(Diag::folderURL());
        Diag::setUploadTimeoutForTesting(2);
    }
    void TearDown() override { unsetenv("OB_TEST_UPLOAD_BASES"); }

    void bases(const std::string& primary, const std::string& fallback) {
        setenv("OB_TEST_UPLOAD_BASES", (primary + ";" + fallback).c_str(), 1);
    }
    fs::path pending(const std::string& name, const std::string& text, const char* age = nullptr) {
        const fs::path file = Diag::folderURL() / name;
        writeFile(file, text);
        if (age) shell("touch -d " + testsupport::shell_quote(age) + " " + testsupport::shell_quote(file));
        return file;
    }
    std::string send() {
        return Diag::queue().sync([] { return Diag::sendPending("REPORT\n", "0123456789abcdef0123456789abcdef", "1.0", {}); });
    }
    // The body the peer received in its n-th request, through the standard gunzip.
    std::string gunzipped(const nlohmann::json& request) {
        const std::string file = (peer->folder() / request["file"].get<std::string>()).string();
        int status = 0;
        shell("gzip -t " + testsupport::shell_quote(file), &status);
        EXPECT_EQ(status, 0) << file;
        return shell("gzip -dc " + testsupport::shell_quote(file));
    }

    static inline UploadPeer* peer = nullptr;
};

TEST_F(DiagUpload, NothingPendingMakesNoRequestAndEmptyLogsGoWithoutOne) {
    bases(peer->base("ok"), peer->closedBase());
    EXPECT_EQ(send(), "没有要上传的日志");
    const fs::path empty = pending("sending-100.log", "");
    EXPECT_EQ(send(), "没有要上传的日志");
    EXPECT_FALSE(fs::exists(empty));
    EXPECT_TRUE(peer->requests().empty());
}

TEST_F(DiagUpload, OlderLogsGoFirstAndEachBodyIsTheReportAndTheLogByteForByte) {
    bases(peer->base("ok"), peer->closedBase());
    std::string second(5000, '\0');
    for (size_t i = 0; i < second.size(); ++i) second[i] = char((i * 7919) % 251);  // barely compressible
    pending("sending-200.log", second);
    pending("sending-100.log", "03-07 21:04:05.123 开始播放\n");
    const std::string message = send();
    const auto requests = peer->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(gunzipped(requests[0]), "REPORT\n03-07 21:04:05.123 开始播放\n");
    EXPECT_EQ(gunzipped(requests[1]), "REPORT\n" + second);
    const int size = requests[1]["size"].get<int>();
    EXPECT_EQ(message, "已上传 " + std::to_string(std::max(1, size / 1024)) + " KB");
    EXPECT_EQ(requests[0]["query"], "device=0123456789abcdef0123456789abcdef&platform=linux&ver=1.0");
    EXPECT_EQ(requests[0]["path"], "/ok/v1/feedback");
    EXPECT_EQ(requests[0]["type"], "application/gzip");
    EXPECT_EQ(requests[0]["agent"], "Orbeline/" + appVersion());
    std::error_code error;
    EXPECT_TRUE(fs::is_empty(Diag::folderURL(), error));
}

TEST_F(DiagUpload, AnswersDecideTheResultAndWhetherTheFallbackIsTried) {
    struct Case {
        std::string primary, fallback;
        const char* message;
        size_t requests;
    };
    const Case cases[] = {
        {peer->base("s503"), peer->closedBase(), "上传失败（HTTP 503），下次启动再传", 1},
        {peer->base("s400"), peer->base("ok"), "上传失败（HTTP 400），下次启动再传", 1},
        {peer->base("s413"), peer->base("ok"), "上传失败（HTTP 413），下次启动再传", 1},
        {peer->closedBase(), peer->closedBase(), "上传失败（连不上服务器），下次启动再传", 0},
        {peer->base("reset"), peer->base("s500"), "上传失败（HTTP 500），下次启动再传", 2},
        {peer->base("s502"), peer->base("reset"), "上传失败（HTTP 502），下次启动再传", 2},
        {peer->base("stall"), peer->closedBase(), "上传失败（连不上服务器），下次启动再传", 1},
        {"http://localhost:1/plain", peer->base("s503"), "上传失败（HTTP 503），下次启动再传", 1},
        {peer->closedBase(), peer->base("ok"), nullptr, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.primary + " then " + c.fallback);
        peer->forget();
        bases(c.primary, c.fallback);
        const fs::path log = pending("sending-300.log", "line\n");
        const std::string message = send();
        if (c.message) {
            EXPECT_EQ(message, c.message);
            EXPECT_TRUE(fs::exists(log));  // a failed upload keeps the log for the next launch
        } else {
            EXPECT_EQ(message, "已上传 1 KB");
            EXPECT_FALSE(fs::exists(log));
        }
        EXPECT_EQ(peer->requests().size(), c.requests);
        fs::remove(log);
    }
}

TEST_F(DiagUpload, AFailedLogOlderThanThreeDaysIsDropped) {
    bases(peer->base("s503"), peer->closedBase());
    const fs::path old = pending("sending-1.log", "old\n", "4 days ago");
    const fs::path recent = pending("sending-2.log", "recent\n", "2 days ago");
    send();
    EXPECT_FALSE(fs::exists(old));
    EXPECT_TRUE(fs::exists(recent));
}

TEST_F(DiagUpload, LinksAndOtherFilesAreNeverRead) {
    bases(peer->base("ok"), peer->closedBase());
    const fs::path secret = scratch("elsewhere") / "secret";
    writeFile(secret, "not a log\n");
    fs::create_symlink(secret, Diag::folderURL() / "sending-5.log");
    fs::create_directory(Diag::folderURL() / "sending-6.log");
    EXPECT_EQ(send(), "没有要上传的日志");
    EXPECT_TRUE(peer->requests().empty());
    EXPECT_TRUE(fs::exists(secret));
    EXPECT_FALSE(fs::is_symlink(Diag::folderURL() / "sending-5.log"));
}

TEST_F(DiagUpload, TheCompletionGetsTheMessageOnTheMainQueue) {
    plat::FakeClock clock;
    plat::ManualMainQueue mainQueue(clock);
    bases(peer->base("ok"), peer->closedBase());
    pending("sending-9.log", "x\n");
    std::string message;
    Diag::upload("R\n", [&](const std::string& text) { message = text; });
    Diag::queue().sync([] {});
    EXPECT_TRUE(message.empty());
    mainQueue.runPending();
    EXPECT_EQ(message, "已上传 1 KB");
    const auto requests = peer->requests();
    ASSERT_EQ(requests.size(), 1u);
    // The installation id: 32 hex digits, the same every time.
    const std::string query = requests[0]["query"];
    EXPECT_EQ(query.substr(0, 7 + 32 + 1), "device=" + Diag::installationID() + "&");
    EXPECT_EQ(Diag::installationID().find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(DiagGzip, MembersAreStandardWithTheirHeaderAndTrailer) {
    for (const std::string& body : {std::string(), std::string("a"), std::string(100000, 'z')}) {
        const auto member = Diag::gzip(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
        ASSERT_TRUE(member);
        const fs::path file = scratch("gzip") / "m.gz";
        writeFile(file, std::string(member->begin(), member->end()));
        EXPECT_EQ(shell("xxd -p -l 10 " + testsupport::shell_quote(file)), "1f8b08000000000000ff\n");
        int status = 0;
        shell("gzip -t " + testsupport::shell_quote(file), &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(shell("gzip -dc " + testsupport::shell_quote(file)), body);
        const size_t n = member->size();
        const uint32_t length = uint32_t((*member)[n - 4]) | uint32_t((*member)[n - 3]) << 8 |
                                uint32_t((*member)[n - 2]) << 16 | uint32_t((*member)[n - 1]) << 24;
        EXPECT_EQ(length, body.size());
    }
}

TEST(DiagReport, ScreenAndTimeZoneTexts) {
    EXPECT_EQ(Diag::timeZoneText("Asia/Kolkata", 19800), "Asia/Kolkata（UTC+05:30）");
    EXPECT_EQ(Diag::timeZoneText("Etc/Odd", -30), "Etc/Odd（UTC+00:00）");
    EXPECT_EQ(Diag::timeZoneText("America/New_York", -18000), "America/New_York（UTC-05:00）");
    EXPECT_EQ(Diag::screenText(std::nullopt), "没有");
    EXPECT_EQ(Diag::screenText(Diag::ScreenFacts{2560, 1440, 60, 2.0, 2}), "2560×1440@60 Hz，缩放 2.0，共 2 块");
    EXPECT_EQ(Diag::scaleText(1.25), "1.25");
    Diag::ReportFacts facts;
    facts.appVersion = "1.0.0";
    facts.bundleVersion = "10000";
    facts.coreVersion = "core 9";
    facts.model = "ThinkPad";
    facts.systemName = "Debian GNU/Linux 12 (bookworm)";
    facts.processors = 8;
    facts.memoryBytes = 16ull << 30;
    facts.engine = "auto";
    facts.deinterlace = true;
    facts.timeZone = "UTC（UTC+00:00）";
    EXPECT_EQ(Diag::reportText(facts), "App：1.0.0（10000），内核 core 9\n"
                                       "设备：ThinkPad Linux 版，8 核，内存 16384 MB\n"
                                       "系统：Debian GNU/Linux 12 (bookworm)\n"
                                       "屏幕：没有，EDR —\n"
                                       "设置：内核 auto，去隔行 true，换台保留上一画面 false\n"
                                       "时区：UTC（UTC+00:00）\n");
    // The live report has its six lines.
    const std::string live = Diag::deviceReport();
    EXPECT_EQ(std::count(live.begin(), live.end(), '\n'), 6);
}

}  // namespace
}  // namespace ob::test
