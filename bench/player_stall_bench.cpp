// Main-thread stalls of the player: a thread posts a time stamp to the main queue every 4 ms and
// the main thread notes how late each one runs. The longest wait is the longest event-loop gap;
// the engine's synchronous calls into its queue ("orbeline.ts") wait on the main thread and count.
// Three phases, each on local channels served by the engine tests' loopback server:
//   zap       zapping between two live 1080p HTTP TS channels with the held picture on
//   catch-up  seeking a catch-up programme (a list with a template and a guide made here)
//   system    starting and stopping system-player items against a server that stalls
//   player_stall_bench [ZAPS (100)] [--stacks]
// With --stacks, the main thread's stack goes to standard error each time a stamp has waited
// 30 ms, and every 30 ms while it still waits (addresses; addr2line names them).
#include "bridge/Core.h"
#include "bridge/Prefs.h"
#include "engine/TSOutput.h"
#include "platform/exec/MainQueue.h"
#include "platform/media/AudioSink.h"
#include "platform/media/RenderClock.h"
#include "platform/media/SystemPlayer.h"
#include "platform/media/VideoRenderer.h"
#include "platform/ui/QtMainQueue.h"
#include "player/PlayerController.h"
#include "player/PlayerHooks.h"

#include "display_pull.h"
#include "player_bench_home.h"
#include "peer_process.h"
#include "stream_server.h"

#include <orbeline/ffi.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>

#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace ob;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The main thread's stack, written from a signal handler: backtrace was called once before, so
// it allocates nothing here.
void writeStack(int) {
    void* frames[64];
    const int depth = backtrace(frames, 64);
    static const char mark[] = "--- main thread waits:\n";
    (void)!write(STDERR_FILENO, mark, sizeof mark - 1);
    backtrace_symbols_fd(frames, depth, STDERR_FILENO);
}

// How late each posted time stamp ran on the main thread, per phase. Shared with the posting
// thread's pending calls, which may run after the meter's owner is gone.
struct GapLog {
    std::mutex lock;
    int phase = -1;
    std::vector<std::vector<double>> lateMs{3};
    std::atomic<Clock::rep> lastRun{Clock::now().time_since_epoch().count()};
};

class GapMeter {
public:
    explicit GapMeter(bool stacks) : stacks_(stacks), main_(pthread_self()), thread_([this] { run(); }) {}
    ~GapMeter() {
        stop_ = true;
        thread_.join();
    }
    GapMeter(const GapMeter&) = delete;
    GapMeter& operator=(const GapMeter&) = delete;

    // Main thread: the phase later stamps count for; -1 counts none.
    void setPhase(int phase) {
        std::lock_guard hold(log_->lock);
        log_->phase = phase;
    }
    std::vector<double> late(int phase) {
        std::lock_guard hold(log_->lock);
        return log_->lateMs[size_t(phase)];
    }

private:
    void run() {
        auto lastSample = Clock::now();
        while (!stop_) {
            const auto posted = Clock::now();
            plat::MainQueue::post([log = log_, posted] {
                const auto ran = Clock::now();
                const double ms = std::chrono::duration<double, std::milli>(ran - posted).count();
                log->lastRun = ran.time_since_epoch().count();
                std::lock_guard hold(log->lock);
                if (log->phase >= 0) log->lateMs[size_t(log->phase)].push_back(ms);
            });
            const auto waiting = posted - Clock::time_point(Clock::duration(log_->lastRun.load()));
            if (stacks_ && waiting > std::chrono::milliseconds(34) && posted - lastSample >= std::chrono::milliseconds(30)) {
                lastSample = posted;
                pthread_kill(main_, SIGUSR2);
            }
            std::this_thread::sleep_until(posted + std::chrono::milliseconds(4));
        }
    }

    bool stacks_;
    pthread_t main_;
    std::shared_ptr<GapLog> log_ = std::make_shared<GapLog>();
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

using bench::DisplayPull;
using bench::lastReady;

// Runs the event loop as an application's does, sleeping until the next event (the gap meter's
// stamps come every 4 ms): a loop that spun instead would compete for the processor with the
// decoders and count its own lost turns as stalls.
template <class Condition>
bool until(Condition condition, int timeoutMs) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

void idle(int ms) { until([] { return false; }, ms); }

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5))];
}

std::string xmltvTime(int64_t at) {
    const time_t t = static_cast<time_t>(at);
    struct tm utc {};
    gmtime_r(&t, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d%H%M%S +0000", &utc);
    return text;
}

bool writeText(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    return bool(out);
}

}  // namespace

int main(int argc, char** argv) {
    const int zaps = argc > 1 && argv[1][0] != '-' ? std::max(2, std::atoi(argv[1])) : 100;
    const bool stacks = std::string(argv[argc - 1]) == "--stacks";
    if (stacks) {
        void* warm[4];
        (void)backtrace(warm, 4);
        signal(SIGUSR2, writeStack);
    }
    const int seeks = 20, stops = 20;
    const fs::path root = fs::path(ORBELINE_BENCH_WORK_DIR) / "player-stall";
    const fs::path served = root / "www";
    fs::create_directories(served);
    // A fresh history and settings each run; the cache (GStreamer's plugin registry) stays, as a
    // user's does between launches.
    fs::remove_all(root / "home" / "config");
    fs::remove_all(root / "home" / "data");
    bench::usePrivateHome(root);
    if (!bench::makeTwoLiveChannels(root, served)) {
        std::fprintf(stderr, "ffmpeg could not make the channels\n");
        return 1;
    }
    testsupport::ChildProcess server;
    const uint16_t port = testsupport::start_stream_server(server, served, root / "server.log");
    if (port == 0) {
        std::fprintf(stderr, "the stream server did not start\n");
        return 1;
    }
    const std::string base = "http://127.0.0.1:" + std::to_string(port);

    // A list whose channel replays through the paced file, and a guide of three hours.
    const int64_t real = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const int64_t hour = real - real % 3600;
    if (!writeText(root / "list.m3u", "#EXTM3U\n#EXTINF:-1 tvg-id=\"one\" catchup=\"default\" catchup-days=\"3\" catchup-source=\"" +
                                          base + "/paced/live1.ts?start={utc}&end={utcend}\",One\n" + base + "/paced/live0.ts\n")) {
        std::fprintf(stderr, "could not write the list\n");
        return 1;
    }
    std::string guide = "<?xml version=\"1.0\"?><tv><channel id=\"one\"><display-name>One</display-name></channel>";
    for (int i = 0; i < 3; ++i)
        guide += "<programme channel=\"one\" start=\"" + xmltvTime(hour + (i - 2) * 3600) + "\" stop=\"" +
                 xmltvTime(hour + (i - 1) * 3600) + "\"><title>P" + std::to_string(i) + "</title></programme>";
    writeText(root / "guide.xml", guide + "</tv>");

    QApplication app(argc, argv);
    plat::QtMainQueue queue;
    plat::SystemPlayer::setAudioSinkName("fakesink");
    plat::SystemPlayer::prepareInBackground();  // as the application's launch does
    TSOutput::setSinkFactory([] { return std::make_unique<plat::NullAudioSink>(); });
    TSOutput::setViewFactory([](const std::shared_ptr<plat::VideoRenderer>& renderer) -> QWidget* { return new DisplayPull(renderer); });

    constexpr uint32_t kSlot = 7;
    const auto list = Core::parsePlaylist(root / "list.m3u", kSlot);
    if (!list.ok() || list->channels.empty()) {
        std::fprintf(stderr, "the list did not parse\n");
        return 1;
    }
    const Channel catchupChannel = list->channels.at(0);
    char* imported = ffi_epg_import(kSlot, (root / "guide.xml").c_str(), (root / "guide.bin").c_str(), real, 3);
    if (!Core::decodeStats(imported).ok() || !Core::loadEpg(kSlot, {root / "guide.bin"}).ok()) {
        std::fprintf(stderr, "the guide did not load\n");
        return 1;
    }
    const auto guideProgrammes =
        Core::programmes(catchupChannel.id, TimePoint(std::chrono::seconds(hour - 7200)), TimePoint(std::chrono::seconds(hour + 3600)));
    if (guideProgrammes.size() != 3) {
        std::fprintf(stderr, "the guide has %zu programmes, not 3\n", guideProgrammes.size());
        return 1;
    }

    Prefs::shared().setZapFreeze(true);
    PlayerController controller;
    controller.view()->resize(1280, 720);
    controller.view()->show();
    GapMeter meter(stacks);
    int failed = 0;
    // The longest of the player's own calls per phase: what the main thread spent inside play,
    // seek and stop, apart from waiting for its turn on a busy processor.
    double longestCall[3] = {0, 0, 0};
    auto timedCall = [&](int phase, const auto& call) {
        const auto began = Clock::now();
        call();
        longestCall[phase] = std::max(longestCall[phase], std::chrono::duration<double, std::milli>(Clock::now() - began).count());
    };
    // Waits for the current engine's first picture after `since`.
    auto pictureAfter = [&](int timeoutMs) {
        if (until([&] { return lastReady.has_value(); }, timeoutMs)) return true;
        ++failed;
        return false;
    };

    // Zapping with the held picture on: each zap snapshots the old channel's last frame.
    Channel channels[2];
    for (int i = 0; i < 2; ++i) {
        channels[i].name = "Live " + std::to_string(i);
        channels[i].url = base + "/paced/live" + std::to_string(i) + ".ts";
    }
    lastReady.reset();
    controller.play(channels[0]);  // warms the server, decoders and page cache
    pictureAfter(20000);
    idle(300);
    meter.setPhase(0);
    for (int i = 0; i < zaps; ++i) {
        lastReady.reset();
        timedCall(0, [&] { controller.play(channels[(i + 1) % 2]); });
        pictureAfter(20000);
        idle(300);
    }

    // Seeking a catch-up programme a minute at a time, each seek a new engine.
    meter.setPhase(-1);
    const Programme& past = guideProgrammes[1];
    lastReady.reset();
    controller.startReplay(past, catchupChannel, std::nullopt);
    pictureAfter(20000);
    idle(300);
    meter.setPhase(1);
    for (int i = 1; i <= seeks; ++i) {
        lastReady.reset();
        timedCall(1, [&] { controller.seekReplay(past.start + std::chrono::minutes(i)); });
        pictureAfter(20000);
        idle(300);
    }

    // System-player items whose server sends a little and then stalls: started, then stopped.
    meter.setPhase(-1);
    controller.stop();
    idle(300);
    PlayerHooks::engineChoice = [](const Channel&) { return std::string("system"); };
    meter.setPhase(2);
    for (int i = 0; i < stops; ++i) {
        Channel stalled;
        stalled.name = "Stalled " + std::to_string(i);
        stalled.url = base + "/stall/live" + std::to_string(i % 2) + ".ts?n=" + std::to_string(i);
        timedCall(2, [&] { controller.play(stalled); });
        idle(300);
        timedCall(2, [&] { controller.stop(); });
        idle(100);
    }
    meter.setPhase(-1);
    PlayerHooks::reset();
    idle(300);

    const char* names[] = {"zap + held picture", "catch-up seek", "system-player stop"};
    const int counts[] = {zaps, seeks, stops};
    std::printf("player main-thread stalls: a time stamp posted every 4 ms, how late it ran on the main thread\n");
    std::printf("%-22s %6s %9s %9s %9s %8s %12s\n", "phase", "steps", "p50", "p99", "longest", ">16 ms", "longest call");
    double worst = 0;
    for (int phase = 0; phase < 3; ++phase) {
        const auto late = meter.late(phase);
        const double longest = late.empty() ? 0 : *std::max_element(late.begin(), late.end());
        worst = std::max(worst, longest);
        const auto over = std::count_if(late.begin(), late.end(), [](double ms) { return ms > 16; });
        std::printf("%-22s %6d %7.1fms %7.1fms %7.1fms %8ld %10.1fms\n", names[phase], counts[phase], percentile(late, 0.5),
                    percentile(late, 0.99), longest, long(over), longestCall[phase]);
    }
    std::printf("pictures that never came: %d\n", failed);
    std::printf("longest gap: %.1f ms (goal: <= 16 ms)\n", worst);
    server.stop();
    return 0;
}
