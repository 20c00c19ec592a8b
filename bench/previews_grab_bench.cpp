// Preview grabs of 60 live channels at concurrency 2 and 6, against the ffmpeg program asked for
// one picture of each channel at the same concurrency. Both sides fetch the same bytes from one
// loopback server: 60 distinct addresses, each a 1080p25 H.264 stream with a 1 s GOP sent at its
// own pace. Rounds interleave the two sides; the table shows medians over rounds.
//   previews_grab_bench [ROUNDS]
#include "previews/PreviewLoader.h"
#include "bridge/I18n.h"

#include "peer_process.h"
#include "stream_server.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <spawn.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

extern char** environ;

using namespace ob;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kChannels = 60;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double cpuSeconds(const rusage& usage) {
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + 1e-6 * double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Resident kilobytes of this process ("VmRSS" or the peak "VmHWM").
long statusKb(const char* field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size() + 1);
    return 0;
}

// One pass over the 60 channels: the picture wall time of each grab, the pass's wall time, its
// CPU time and (for the loader) the growth of the peak resident size.
struct Pass {
    std::vector<double> grabs;
    double wall = 0;
    double cpu = 0;
    double growthMiB = 0;
    int failed = 0;
};

Pass loaderPass(const std::vector<std::string>& urls, int concurrency) {
    auto loader = PreviewLoader::make();
    std::mutex lock;
    std::condition_variable changed;
    std::map<uint64_t, Clock::time_point> started;
    Pass pass;
    size_t next = 0, done = 0;
    auto startNext = [&] {  // under lock
        const uint64_t job = next + 1;
        Channel channel;
        channel.name = "C" + std::to_string(next);
        channel.url = urls[next++];
        started[job] = Clock::now();
        loader->start(job, std::move(channel), 384);
    };
    loader->setOnFinish([&](uint64_t job, PreviewResult result) {
        std::lock_guard guard(lock);
        pass.grabs.push_back(seconds(Clock::now() - started[job]));
        if (!result.image) ++pass.failed;
        ++done;
        if (next < urls.size()) startNext();
        changed.notify_all();
    });
    // Starts the resident peak from now, so growth is this pass's own.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = statusKb("VmRSS");
    rusage usageBefore{}, usageAfter{};
    getrusage(RUSAGE_SELF, &usageBefore);
    const auto begin = Clock::now();
    {
        std::unique_lock guard(lock);
        while (next < urls.size() && next < size_t(concurrency)) startNext();
        // A guard against a hang, not a pace.
        changed.wait_for(guard, std::chrono::seconds(300), [&] { return done == urls.size(); });
    }
    pass.wall = seconds(Clock::now() - begin);
    getrusage(RUSAGE_SELF, &usageAfter);
    pass.cpu = cpuSeconds(usageAfter) - cpuSeconds(usageBefore);
    pass.growthMiB = double(statusKb("VmHWM") - before) / 1024.0;
    loader->setOnFinish(nullptr);
    return pass;
}

// `ffmpeg -i URL -frames:v 1 -f null -` for each channel, `concurrency` at a time; CPU from the
// children's own resource use.
Pass ffmpegPass(const std::vector<std::string>& urls, int concurrency) {
    Pass pass;
    std::map<pid_t, Clock::time_point> running;
    size_t next = 0;
    const auto begin = Clock::now();
    auto spawn = [&] {
        const std::string& url = urls[next++];
        std::vector<std::string> args{"ffmpeg", "-nostdin", "-v", "error", "-i", url, "-frames:v", "1", "-f", "null", "-"};
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) == 0) running[pid] = Clock::now();
        else ++pass.failed;
    };
    while (next < urls.size() && running.size() < size_t(concurrency)) spawn();
    while (!running.empty()) {
        int status = 0;
        rusage usage{};
        const pid_t pid = wait4(-1, &status, 0, &usage);
        if (pid <= 0) break;
        auto it = running.find(pid);
        if (it == running.end()) continue;
        pass.grabs.push_back(seconds(Clock::now() - it->second));
        pass.cpu += cpuSeconds(usage);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++pass.failed;
        running.erase(it);
        if (next < urls.size()) spawn();
    }
    pass.wall = seconds(Clock::now() - begin);
    return pass;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const fs::path root = fs::path(ORBELINE_BENCH_WORK_DIR) / "previews-grab";
    const fs::path served = root / "www";
    fs::create_directories(served);
    for (const char* folder : {"config", "cache", "data"})
        setenv((std::string("XDG_") + (std::string(folder) == "config" ? "CONFIG" : std::string(folder) == "cache" ? "CACHE" : "DATA") + "_HOME").c_str(),
               (root / "home" / folder).c_str(), 1);
    setenv("HOME", (root / "home").c_str(), 1);
    I18n::install("zh-Hans", "");

    // Ten seconds of 1080p25 with a keyframe each second: the server paces a file as ten seconds.
    const fs::path stream = root / "channel-1080p.ts";
    if (!fs::exists(stream)) {
        const std::string make = "ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -t 10 -c:v libx264 -preset veryfast "
                                 "-g 25 -keyint_min 25 -pix_fmt yuv420p -b:v 6M -f mpegts '" + (root / "making.ts").string() + "'";
        if (std::system(make.c_str()) != 0) {
            std::fprintf(stderr, "ffmpeg could not make the channel\n");
            return 1;
        }
        fs::rename(root / "making.ts", stream);
    }
    for (int i = 0; i < kChannels; ++i) {
        const fs::path link = served / ("ch" + std::to_string(i) + ".ts");
        if (!fs::exists(link)) fs::create_hard_link(stream, link);
    }
    testsupport::ChildProcess server;
    const uint16_t port = testsupport::start_stream_server(server, served, root / "server.log");
    if (port == 0) {
        std::fprintf(stderr, "the stream server did not start\n");
        return 1;
    }
    std::vector<std::string> urls;
    for (int i = 0; i < kChannels; ++i)
        urls.push_back("http://127.0.0.1:" + std::to_string(port) + "/paced/ch" + std::to_string(i) + ".ts");

    std::printf("previews: 60 live 1080p25 channels (1 s GOP, paced), %d interleaved rounds, medians\n", rounds);
    std::printf("%-4s %-8s %10s %10s %12s %12s %10s %7s\n", "conc", "side", "grab p50", "all 60", "60/c*p50*1.1", "CPU/grab", "growth", "failed");
    for (const int concurrency : {2, 6}) {
        std::vector<double> ourP50, ourWall, ourCpu, ourGrowth, ffP50, ffWall, ffCpu;
        int ourFailed = 0, ffFailed = 0;
        for (int round = 0; round < rounds; ++round) {
            const Pass ours = loaderPass(urls, concurrency);
            const Pass theirs = ffmpegPass(urls, concurrency);
            ourP50.push_back(median(ours.grabs));
            ourWall.push_back(ours.wall);
            ourCpu.push_back(ours.cpu / kChannels);
            ourGrowth.push_back(ours.growthMiB);
            ourFailed += ours.failed;
            ffP50.push_back(median(theirs.grabs));
            ffWall.push_back(theirs.wall);
            ffCpu.push_back(theirs.cpu / kChannels);
            ffFailed += theirs.failed;
        }
        const double p50 = median(ourP50);
        std::printf("%-4d %-8s %9.3fs %9.2fs %11.2fs %10.1fms %8.1fMiB %7d\n", concurrency, "orbeline", p50, median(ourWall),
                    1.1 * kChannels / concurrency * p50, 1000 * median(ourCpu), median(ourGrowth), ourFailed);
        std::printf("%-4d %-8s %9.3fs %9.2fs %12s %10.1fms %11s %7d\n", concurrency, "ffmpeg", median(ffP50), median(ffWall), "",
                    1000 * median(ffCpu), "", ffFailed);
    }
    std::printf("goals: grab p50 <= ffmpeg's, CPU/grab <= ffmpeg's, all 60 <= 1.1 x 60/c x p50, growth <= 64 MiB\n");
    server.stop();
    return 0;
}
