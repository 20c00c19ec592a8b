// The system player against `gst-launch-1.0 playbin` (its own HTTP source, fake sinks) on the
// same on-demand HLS from one loopback server: time from process start to playing, and the
// CPU time of the whole process playing the item to its end. Both sides are whole processes,
// started alternately; the table shows medians. The work is the same on both sides: one playbin
// with video, audio and software volume, the same HTTP bytes, avdec_h264 handing I420 pictures
// on with no colour conversion; the peer's fake sinks drop them, ours go to the renderer as the
// application's view takes them (no drawing), and audio goes to a synchronised fake sink on both.
//   system_player_bench [ROUNDS]           the table
//   system_player_bench --play URL         one run of our side: prints "playing", exits at the end
#include "platform/media/RenderClock.h"
#include "platform/media/SystemPlayer.h"
#include "platform/media/VideoRenderer.h"
#include "platform/ui/QtMainQueue.h"

#include "peer_process.h"
#include "stream_server.h"

#include <QCoreApplication>
#include <QTimer>

#include <sys/resource.h>
#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

using namespace ob;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int playOnce(int argc, char** argv, const std::string& url) {
    QCoreApplication app(argc, argv);
    plat::QtMainQueue queue;
    plat::SystemPlayer::setAudioSinkName("fakesink");
    auto clock = std::make_shared<plat::RenderClock>();
    auto renderer = std::make_shared<plat::VideoRenderer>(clock);
    plat::SystemPlayer::Options options;
    options.url = url;
    plat::SystemPlayer player(options, renderer);
    int status = 0;
    player.onReady = [&] {
        player.play();
        std::printf("playing\n");
        std::fflush(stdout);
    };
    player.onEnded = [&] { app.quit(); };
    player.onFailed = [&](plat::SystemPlayerError) {
        status = 1;
        app.quit();
    };
    // What the application's view does, without drawing: looks sixty times a second and takes a
    // picture when one is due.
    QTimer display;
    QObject::connect(&display, &QTimer::timeout, [&] {
        if (renderer->displayDue(clock->hostNow())) (void)renderer->frameForDisplay(clock->hostNow());
    });
    display.start(16);
    player.load();
    app.exec();
    player.stop();
    return status;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

struct Run {
    double toPlaying = -1;  // seconds from spawn to the playing line; -1 when it never came
    double cpu = 0, wall = 0;
    bool ok = false;
};

// Runs argv with its output read line by line; the first line matching `marker` times playing.
// `extraEnv` ("NAME=value" entries) is added to the program's environment.
Run timed(std::vector<std::string> args, const std::string& marker, const std::vector<std::string>& extraEnv = {}) {
    Run run;
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment(extraEnv);
    for (char** at = environ; *at; ++at) environment.emplace_back(*at);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const auto begin = Clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(pipeEnds[1]);
    if (spawned != 0) {
        close(pipeEnds[0]);
        return run;
    }
    FILE* out = fdopen(pipeEnds[0], "r");
    char line[4096];
    while (std::fgets(line, sizeof line, out))
        if (run.toPlaying < 0 && std::string(line).find(marker) != std::string::npos) run.toPlaying = seconds(Clock::now() - begin);
    std::fclose(out);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    run.wall = seconds(Clock::now() - begin);
    run.cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + 1e-6 * double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && run.toPlaying >= 0;
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2 && std::string(argv[1]) == "--play") return playOnce(argc, argv, argv[2]);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const fs::path root = fs::path(ORBELINE_BENCH_WORK_DIR) / "system-player";
    const fs::path served = root / "www";
    fs::create_directories(served / "hls");
    setenv("XDG_CONFIG_HOME", (root / "home" / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root / "home" / "cache").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "home" / "data").c_str(), 1);
    setenv("HOME", (root / "home").c_str(), 1);

    // Ten seconds of 720p25 H.264 (1 s GOP) with AAC, in 2 s segments, ended.
    const fs::path playlist = served / "hls" / "index.m3u8";
    if (!fs::exists(playlist)) {
        const std::string make =
            "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1280x720:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 "
            "-t 10 -c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p -c:a aac -b:a 128k -f hls -hls_time 2 "
            "-hls_list_size 0 -hls_playlist_type vod -hls_segment_filename '" + (served / "hls" / "seg%d.ts").string() +
            "' '" + (served / "hls" / "making.m3u8").string() + "'";
        if (std::system(make.c_str()) != 0) {
            std::fprintf(stderr, "ffmpeg could not make the stream\n");
            return 1;
        }
        fs::rename(served / "hls" / "making.m3u8", playlist);
    }
    testsupport::ChildProcess server;
    const uint16_t port = testsupport::start_stream_server(server, served, root / "server.log");
    if (port == 0) {
        std::fprintf(stderr, "the stream server did not start\n");
        return 1;
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/hls/index.m3u8";
    const std::string self = fs::canonical("/proc/self/exe").string();
    const std::vector<std::string> ours{self, "--play", url};
    const std::vector<std::string> theirs{"gst-launch-1.0", "-m", "playbin", "uri=" + url, "flags=0x13",
                                          "video-sink=fakesink sync=true", "audio-sink=fakesink sync=true"};
    // The pipeline's own change to PLAYING, not one of its elements'.
    const std::string theirMarker = "from element \"playbin0\" (state-changed): GstMessageStateChanged, old-state=(GstState)paused, new-state=(GstState)playing";

    // GStreamer 1.22 plays HLS with hlsdemux2, which fetches with libsoup inside the demuxer; our
    // player keeps it out (it would bypass obhttpsrc) and uses hlsdemux, which opens a source per
    // request. The third side is the peer on that same demuxer, with souphttpsrc as the source.
    const std::vector<std::string> sameDemuxer{"GST_PLUGIN_FEATURE_RANK=hlsdemux2:NONE"};
    struct Side {
        const char* name;
        const std::vector<std::string>& args;
        std::string marker;
        std::vector<std::string> env;
        std::vector<double> playing, cpu, wall;
        int failed = 0;
    };
    Side sides[] = {{"orbeline", ours, "playing", {}, {}, {}, {}, 0},
                    {"gst-launch-1.0", theirs, theirMarker, {}, {}, {}, {}, 0},
                    {"  on hlsdemux", theirs, theirMarker, sameDemuxer, {}, {}, {}, 0}};
    // One discarded run each: GStreamer's plugin registry and the page cache are warm afterwards.
    for (auto& side : sides) (void)timed(side.args, side.marker, side.env);
    for (int round = 0; round < rounds; ++round) {
        for (auto& side : sides) {
            const Run run = timed(side.args, side.marker, side.env);
            if (!run.ok) {
                ++side.failed;
                continue;
            }
            side.playing.push_back(run.toPlaying);
            side.cpu.push_back(run.cpu);
            side.wall.push_back(run.wall);
        }
    }
    std::printf("system player: 10 s of 720p25 H.264 + AAC as on-demand HLS, %d interleaved rounds, medians\n", rounds);
    std::printf("%-16s %12s %10s %10s %7s\n", "side", "to playing", "CPU", "wall", "failed");
    for (const auto& side : sides)
        std::printf("%-16s %11.3fs %9.3fs %9.2fs %7d\n", side.name, median(side.playing), median(side.cpu), median(side.wall),
                    side.failed);
    std::printf("goal: to playing and CPU within 10 %% of gst-launch-1.0's\n");
    server.stop();
    return 0;
}
