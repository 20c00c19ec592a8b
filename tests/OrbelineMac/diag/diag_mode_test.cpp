// Feedback mode and its log on a fake clock: the switch, the deadline (which counts suspended
// time), the relaunch paths, the line format, the 1 MiB cap and the roll.
#include "diag/AppBundle.h"
#include "diag/Diag.h"
#include "player/PlayerDiag.h"

#include "platform/exec/FakeClock.h"
#include "platform/exec/ManualMainQueue.h"
#include "platform/exec/SerialQueue.h"
#include "platform/store/Defaults.h"
#include <QLabel>
#include <QPushButton>

#include "shell/SettingsUpdateRows.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <thread>

#include "AppTestSupport.h"

namespace ob::test {
namespace {

namespace fs = std::filesystem;
using plat::TimePoint;

// 7 March 2026, 21:04:05.123 UTC.
const TimePoint kStart = TimePoint(std::chrono::milliseconds(1772917445123LL));

std::string slurp(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> logLines() {
    std::vector<std::string> lines;
    const std::string text = slurp(Diag::logURL());
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

std::vector<fs::path> pendingLogs() {
    std::vector<fs::path> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(Diag::folderURL(), error))
        if (entry.path().filename().string().starts_with("sending-")) found.push_back(entry.path());
    std::sort(found.begin(), found.end());
    return found;
}

// The switch-on line, with the version of the Info.json beside the test program.
std::string on() { return "问题反馈：已开启（" + appVersion() + "）"; }

class DiagMode : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        plat::installWallClock(&clock);
        fs::remove_all(Diag::folderURL());
        plat::Defaults::standard().remove("diagUntil");
    }
    void TearDown() override {
        Diag::setFeedbackActive(false);
        settle();
        plat::installWallClock(nullptr);
    }
    // Work queued for the diagnostics queue, and what it posted back, all done.
    void settle() {
        Diag::queue().sync([] {});
        queue.runPending();
    }
    // The event text part of each line (after the 18-character stamp and a space).
    std::vector<std::string> events() {
        settle();
        std::vector<std::string> texts;
        for (const std::string& line : logLines()) texts.push_back(line.size() > 19 ? line.substr(19) : line);
        return texts;
    }

    plat::FakeClock clock{kStart};
    plat::ManualMainQueue queue{clock};
};

TEST_F(DiagMode, LinesCarryTheirStampAndNothingIsWrittenWhileOff) {
    Diag::logPlaying();
    settle();
    EXPECT_FALSE(fs::exists(Diag::logURL()));
    EXPECT_FALSE(Diag::enabled());

    Diag::setFeedback(true);
    EXPECT_TRUE(Diag::enabled());
    Diag::logPlaying();
    settle();
    const auto lines = logLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "03-07 21:04:05.123 问题反馈：已开启（" + appVersion() + "）");
    EXPECT_EQ(lines[1], "03-07 21:04:05.123 开始播放");
    struct stat info {};
    ASSERT_EQ(stat(Diag::logURL().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(Diag::folderURL().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_NEAR(*plat::Defaults::standard().real("diagUntil"), 1772917445.123 + 600, 0.01);
}

TEST_F(DiagMode, TheSwitchKeepsTheFirstDeadlineAndOffWhileOffDoesNothing) {
    bool called = false;
    Diag::setFeedback(false, [&](const std::string&) { called = true; });
    settle();
    EXPECT_FALSE(called);
    EXPECT_FALSE(fs::exists(Diag::folderURL()));

    Diag::setFeedback(true);
    const auto first = Diag::diagUntil();
    clock.advance(100);
    Diag::setFeedback(true);
    EXPECT_EQ(Diag::diagUntil(), first);
    EXPECT_EQ(events(), (std::vector<std::string>{on()}));
}

TEST_F(DiagMode, OverdueStillWritesAndSwitchingOnStartsANewPeriod) {
    Diag::setFeedback(true);
    // The machine's clock passes the deadline while the main thread is busy: no timer ran yet.
    clock.setWall(kStart + std::chrono::seconds(700));
    Diag::logFirstFrame();
    Diag::setFeedback(true);
    EXPECT_EQ(Diag::diagUntil(), kStart + std::chrono::seconds(1300));
    EXPECT_EQ(events(), (std::vector<std::string>{on(), "出画面", on()}));
}

TEST_F(DiagMode, TheDeadlineCountsSuspendedTimeThenRollsAndUploads) {
    Diag::setFeedback(true);
    Diag::logPlaying();
    clock.sleepSystem(601);
    queue.runPending();
    EXPECT_FALSE(Diag::enabled());
    EXPECT_FALSE(Diag::diagUntil());
    EXPECT_FALSE(plat::Defaults::standard().real("diagUntil"));
    settle();
    // No service is named here, so the rolled log stays for the next launch.
    const auto pending = pendingLogs();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].filename(), "sending-" + std::to_string(1772917445 + 601) + ".log");
    const std::string text = slurp(pending[0]);
    EXPECT_NE(text.find("开始播放\n"), std::string::npos);
    EXPECT_NE(text.find("问题反馈：10 分钟到了，自动关闭\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(Diag::logURL()));
}

TEST_F(DiagMode, SwitchingOffLogsClosesAndHandsTheMessageOver) {
    Diag::setFeedback(true);
    std::string message;
    Diag::setFeedback(false, [&](const std::string& text) { message = text; });
    settle();
    EXPECT_EQ(message, "上传失败（连不上服务器），下次启动再传");
    const auto pending = pendingLogs();
    ASSERT_EQ(pending.size(), 1u);
    const std::string text = slurp(pending[0]);
    EXPECT_NE(text.find("问题反馈：已关闭\n"), std::string::npos);
}

class DiagRelaunch : public DiagMode {
protected:
    // A line of the earlier run, and its deadline stored at the given distance from now.
    void earlierRun(double storedOffset) {
        Diag::setFeedbackActive(true);
        Diag::logPlaying();
        settle();
        Diag::setFeedbackActive(false);
        const double now = std::chrono::duration<double>(plat::wallNow().time_since_epoch()).count();
        plat::Defaults::standard().set("diagUntil", now + storedOffset);
    }
};

TEST_F(DiagRelaunch, WithinTheTenMinutesTheModeResumesWithoutASwitchOnLine) {
    earlierRun(300);
    Diag::restoreAtLaunch();
    EXPECT_TRUE(Diag::enabled());
    EXPECT_NEAR(std::chrono::duration<double>(*Diag::diagUntil() - plat::wallNow()).count(), 300, 0.01);
    EXPECT_EQ(events(), (std::vector<std::string>{"开始播放"}));
    // The deadline, the status timer and, because the folder exists, the 30 s retry.
    EXPECT_EQ(queue.pendingTimers(), 3u);
    queue.advance(301);
    EXPECT_FALSE(Diag::enabled());
    settle();
    EXPECT_EQ(pendingLogs().size(), 1u);
}

TEST_F(DiagRelaunch, AfterTheDeadlineTheOldLogIsRolledAndSentAtOnce) {
    earlierRun(-5);
    Diag::restoreAtLaunch();
    EXPECT_FALSE(Diag::enabled());
    EXPECT_FALSE(Diag::diagUntil());
    settle();
    EXPECT_EQ(pendingLogs().size(), 1u);
    EXPECT_FALSE(fs::exists(Diag::logURL()));
    EXPECT_EQ(queue.pendingTimers(), 1u);  // the 30 s retry
}

TEST_F(DiagRelaunch, NoStoredPeriodAndNoFolderSchedulesNothing) {
    Diag::restoreAtLaunch();
    EXPECT_FALSE(Diag::enabled());
    EXPECT_EQ(queue.pendingTimers(), 0u);
}

TEST_F(DiagMode, TheLogStopsAtOneMebibyteAndTwoRollsInOneSecondKeepTheLiveLog) {
    Diag::setFeedbackActive(true);
    Diag::logPlaying();
    settle();
    fs::resize_file(Diag::logURL(), 1048570);
    Diag::logStatus(std::string(21, 'x'));  // 19 + 21 = a 40-byte line: still appended
    Diag::logStatus("dropped");
    settle();
    EXPECT_EQ(fs::file_size(Diag::logURL()), 1048570u + 41u);

    Diag::queue().sync([] { Diag::rollLog(); });
    Diag::logPlaying();
    settle();
    Diag::queue().sync([] { Diag::rollLog(); });  // same second: the name is taken
    EXPECT_EQ(pendingLogs().size(), 1u);
    EXPECT_EQ(events(), (std::vector<std::string>{"开始播放"}));
}

TEST_F(DiagMode, EngineEventsMapToTheirLinesAndHostsAreTagged) {
    Diag::setFeedbackActive(true);
    using Kind = EngineEvent::Kind;
    EngineEvent notTS = EngineEvent::of(Kind::notTS);
    notTS.code = 71;
    for (const EngineEvent& event :
         {EngineEvent::withText(Kind::failed, "连不上 10.0.0.1:80"), notTS, EngineEvent::withText(Kind::disconnected, "断了"),
          EngineEvent::withText(Kind::audioUnplayable, "AC-3"), EngineEvent::of(Kind::firstFrame),
          EngineEvent::of(Kind::playing), EngineEvent::of(Kind::preparationExpired), EngineEvent::of(Kind::ended),
          EngineEvent::of(Kind::onDemand), EngineEvent::subtitleText("字幕"), EngineEvent::subtitleBitmap(std::nullopt)})
        Diag::logPlayerEvent(event);
    Diag::logReplay("新闻", "http://cdn.example.com/r.m3u8?token=1");
    Diag::logProgramTable("PMT 0x1000");
    Diag::logMulticastHint();
    Diag::logReplayEndClamped("台", "坏了");
    Diag::logAVPlayerError(-1100, "NSURLErrorDomain", "", "https://u:p@tv.example.net/x");
    Diag::logPlay("频道", "（组播）");
    Diag::logLine("UDP 接收缓冲 208 KiB（net.core.rmem_max）");
    EXPECT_EQ(events(), (std::vector<std::string>{
                            "失败：连不上 <h:be8d·内网>", "不是 TS（71），换播放器", "断开：断了", "声音无法播放：AC-3",
                            "出画面", "开始播放", "准备缓存超限，重新连接", "回看播完", "回看 新闻：http://<h:4d73>",
                            "节目表：PMT 0x1000", "组播：最近别的组播台收到过数据，按这一路的问题提示",
                            "回看结束时间填未来失败，改填现在 台：坏了", "AVPlayer 加载出错：-1100 NSURLErrorDomain  https://<h:c2ba>",
                            "播放 频道（组播）", "UDP 接收缓冲 208 KiB（net.core.rmem_max）"}));
}

// The settings window's feedback switch drives the real mode through these operations.
TEST_F(DiagMode, TheSwitchOperationsDriveTheMode) {
    const FeedbackOperations ops = feedbackOperations();
    EXPECT_FALSE(ops.running());
    ops.setFeedback(true);
    EXPECT_TRUE(ops.running());
    EXPECT_TRUE(Diag::enabled());
    std::optional<std::string> message;
    ops.logFeedbackOff();
    ops.stopFeedback([&](std::string text) { message = std::move(text); });
    EXPECT_FALSE(ops.running());
    settle();
    EXPECT_EQ(message, "上传失败（连不上服务器），下次启动再传");
    const auto pending = pendingLogs();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_NE(slurp(pending[0]).find("问题反馈：已关闭\n"), std::string::npos);
    // Past its deadline (before the timer ran) the switch shows off.
    ops.setFeedback(true);
    clock.setWall(kStart + std::chrono::seconds(601));
    EXPECT_FALSE(ops.running());
}

TEST(DiagStatus, TheStatusLineFromPlaybackInfo) {
    PlaybackInfo full;
    full.engine = "NativeMedia";
    full.width = 1920;
    full.height = 1080;
    full.interlaced = true;
    full.fps = 25;
    full.deinterlaceRate = 50;
    full.softwareReason = "没有硬件解码";
    full.bitrate = 8123456;
    full.videoCodec = "H.264";
    full.audioCodec = "AAC";
    full.extra = {{"丢包", "0"}};
    EXPECT_EQ(Diag::statusText(full, Diag::AppPresence::active),
              "NativeMedia · 1920×1080i 25 帧 · 去隔行 50 · 软解 · 8.1 Mbps · H.264 · AAC · 丢包 0 · 温度 ?");

    PlaybackInfo bare;
    bare.engine = "AVPlayer";
    bare.width = 640;
    EXPECT_EQ(Diag::statusText(bare, Diag::AppPresence::hidden), "AVPlayer · 解码未知 · 温度 ? · 已隐藏");
    bare.height = 360;
    bare.hardwareCapable = true;
    EXPECT_EQ(Diag::statusText(bare, Diag::AppPresence::inactive), "AVPlayer · 640×360p · 硬解 · 温度 ? · 不在前台");
}

// The engines read the flag from their own queue while the main thread switches the mode.
TEST_F(DiagMode, TheFlagIsReadFromAnotherThreadWhileTheModeSwitches) {
    plat::SerialQueue engineQueue("orbeline.ts");
    std::atomic<bool> stop{false};
    std::atomic<int> seenOn{0};
    engineQueue.async([&] {
        while (!stop.load()) {
            if (Diag::enabled()) seenOn.fetch_add(1);
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < 20; ++i) {
        Diag::setFeedback(true);
        Diag::logPlaying();
        Diag::setFeedback(false);
        queue.runPending();
    }
    stop.store(true);
    engineQueue.sync([] {});
    settle();
    EXPECT_FALSE(Diag::enabled());
}

}  // namespace
}  // namespace ob::test
