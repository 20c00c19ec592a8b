// Zap time of the player with its built-in engine on two local live HTTP TS channels (1080p25,
// 1 s GOP, sent at their own pace): from the card press to the new channel's first picture ready
// for display, with the activation 150 ms after the press. Zaps with the press prewarming the
// engine alternate with zaps without; the table shows p50 and p90 of each.
//   player_zap_bench [ZAPS per kind (50)]
#include "engine/TSOutput.h"
#include "platform/media/AudioSink.h"
#include "platform/media/RenderClock.h"
#include "platform/media/VideoRenderer.h"
#include "platform/ui/QtMainQueue.h"
#include "player/PlayerController.h"
#include "player/Prewarm.h"

#include "display_pull.h"
#include "player_bench_home.h"
#include "peer_process.h"
#include "stream_server.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

using namespace ob;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using bench::DisplayPull;
using bench::lastReady;

template <class Condition>
bool until(Condition condition, int timeoutMs) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv) {
    const int zaps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
    const fs::path root = fs::path(ORBELINE_BENCH_WORK_DIR) / "player-zap";
    const fs::path served = root / "www";
    fs::create_directories(served);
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

    QApplication app(argc, argv);
    plat::QtMainQueue queue;
    TSOutput::setSinkFactory([] { return std::make_unique<plat::NullAudioSink>(); });
    TSOutput::setViewFactory([](const std::shared_ptr<plat::VideoRenderer>& renderer) -> QWidget* { return new DisplayPull(renderer); });
    PlayerController controller;
    controller.view()->resize(1280, 720);
    controller.view()->show();

    Channel channels[2];
    for (int i = 0; i < 2; ++i) {
        channels[i].name = "Live " + std::to_string(i);
        channels[i].url = "http://127.0.0.1:" + std::to_string(port) + "/paced/live" + std::to_string(i) + ".ts";
    }
    // One zap: press, activation 150 ms later, then the wait for the new channel's picture.
    auto zap = [&](const Channel& channel, bool prewarm) -> std::optional<double> {
        const auto pressed = Clock::now();
        lastReady.reset();
        if (prewarm) Prewarm::shared().start(channel);
        until([&] { return Clock::now() - pressed >= std::chrono::milliseconds(150); }, 1000);
        lastReady.reset();  // only a picture after the activation counts
        controller.play(channel);
        if (!until([&] { return lastReady.has_value(); }, 20000)) return std::nullopt;
        const double seconds = std::chrono::duration<double>(*lastReady - pressed).count();
        // The channel plays a moment before the next press, as a viewer's would.
        until([] { return false; }, 300);
        return seconds;
    };

    (void)zap(channels[0], false);  // warms the server, decoders and page cache
    std::vector<double> with, without;
    int failed = 0, next = 1;
    for (int i = 0; i < zaps; ++i) {
        for (const bool prewarm : {true, false}) {
            const auto took = zap(channels[next], prewarm);
            next ^= 1;
            if (took) (prewarm ? with : without).push_back(*took);
            else ++failed;
        }
    }
    controller.stop();
    Prewarm::shared().cancel();
    until([] { return false; }, 200);
    std::printf("player zap: 1080p25 live HTTP TS, 1 s GOP, activation 150 ms after the press, %d zaps each, interleaved\n", zaps);
    std::printf("%-16s %10s %10s\n", "zap", "p50", "p90");
    std::printf("%-16s %9.3fs %9.3fs\n", "with prewarm", percentile(with, 0.5), percentile(with, 0.9));
    std::printf("%-16s %9.3fs %9.3fs\n", "without", percentile(without, 0.5), percentile(without, 0.9));
    std::printf("failed zaps: %d\n", failed);
    std::printf("goal: p50 with prewarm <= 1.0 s and at least 0.100 s below p50 without\n");
    server.stop();
    return 0;
}
