// The watch screen of the application's main window on a private X server, with sound to a
// PulseAudio null sink, playing two live 1080p25 H.264 HTTP TS channels (1 s GOP) that a relay
// loops at their own pace and that every client joins wherever the stream is (bench/tools/live_relay.py):
//   zap     the arrow key's zap, pressed at a random point of the GOP, from the key press to the
//           first swap of the window that shows the new channel's picture uncovered, p50 over
//           ZAPS zaps, each followed (with our player stopped) by `ffmpeg -i URL -frames:v 1 -f
//           null -` on the same channel, timed from its start to its exit;
//   stalls  a thread posts its time stamp to the main queue every 4 ms while the channel plays
//           SECONDS on each page of the side panel: the longest wait and p99 per page;
//   cpu     the CPU of this process playing in the watch screen (bar hidden, information page,
//           backdrop on) against ffplay in a window of the video's size on the same X server,
//           interleaved, with `ffmpeg -benchmark`'s decode time of the same stream as the floor,
//           and a minimal Qt window redrawing a widget of the video's size 25 times a second the
//           way the presenter does (bench/tools/gl_window.cpp) as the yardstick of Qt's own drawing.
// The presenter is the one the process chooses for its OpenGL driver, or the one --presenter
// names (opengl or raster), to compare both on one machine.
//   watch_bench [--zaps N (50)] [--seconds S (60)] [--cpu-seconds S (30)] [--rounds R (3)]
//               [--presenter opengl|raster] [ROW...]
#include "OutputPeers.h"
#include "library/Library.h"
#include "library/SourceLoader.h"
#include "platform/gl/VideoView.h"
#include "platform/exec/MainQueue.h"
#include "platform/ui/QtMainQueue.h"
#include "bridge/Prefs.h"
#include "engine/TSOutput.h"
#include "shell/MacApp.h"
#include "shell/MainWindowController.h"
#include "views/MacPlayerController.h"
#include "views/WatchPanelController.h"
#include "views/WatchViewController.h"

#include "peer_process.h"
#include "window_bench.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QEventLoop>

#include <algorithm>
#include <fcntl.h>
#include <sstream>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

using namespace ob;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Runs the event loop, blocked in it between events as the application's own loop is, until
// the condition holds (looked at every 2 ms) or the time is up. Not windowbench::until, which
// polls without waiting: its spinning would count in this process's CPU and delay the probe's posts.
template <class Condition>
bool until(Condition condition, int timeoutMs) {
    if (condition()) return true;
    QEventLoop loop;
    bool met = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (condition()) {
            met = true;
            loop.quit();
        }
    });
    poll.start(2);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    return met || condition();
}

void runFor(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }


// The application's own video view, telling when a picture of the renderer's present stream
// reached the window (the renderer forgets its picture when a channel is left, so the first one
// shown after a zap is the new channel's), whichever presenter this process draws with.
class TimedVideoView final : public plat::VideoView {
public:
    explicit TimedVideoView(std::shared_ptr<plat::VideoRenderer> renderer) {
        setSource(std::move(renderer));
        connect(this, &plat::VideoView::pictureShown, this, [this] {
            if (onSwappedWithPicture) onSwappedWithPicture();
        });
    }
    std::function<void()> onSwappedWithPicture;
};

QPointer<TimedVideoView>& currentView() {
    static QPointer<TimedVideoView> view;
    return view;
}

// User and system CPU seconds from a /proc stat file (a process's or one thread's).
double statCpuSeconds(const std::string& path) {
    const std::string stat = testsupport::read_proc_file(path);
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14 || i == 15) ticks += std::stod(field);
        if (i == 15) break;
    }
    return ticks / double(sysconf(_SC_CLK_TCK));
}

// The application, timing each event it delivers from its own loop (not the nested ones): with
// WATCH_BENCH_TRACE set, the stall row lists what took longer than 16 ms.
class TimedApplication final : public QApplication {
public:
    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override {
        if (depth_++ > 0 || !tracing) {
            const bool handled = QApplication::notify(receiver, event);
            --depth_;
            return handled;
        }
        const auto start = Clock::now();
        const std::string what = std::string(receiver->metaObject()->className()) + " event " + std::to_string(int(event->type()));
        const bool handled = QApplication::notify(receiver, event);
        const double took = ms(Clock::now() - start);
        if (took > 16) {
            auto& [count, longest] = slow[what];
            ++count;
            longest = std::max(longest, took);
        }
        --depth_;
        return handled;
    }
    bool tracing = false;
    std::map<std::string, std::pair<int, double>> slow;

private:
    int depth_ = 0;
};

// CPU time of a process (user and system), in seconds.
double cpuSeconds(pid_t pid) {
    return statCpuSeconds("/proc/" + (pid ? std::to_string(pid) : std::string("self")) + "/stat");
}

// CPU seconds of this process's main thread.
double mainThreadSeconds() { return statCpuSeconds("/proc/self/task/" + std::to_string(getpid()) + "/stat"); }

// This program's child of the given name (the X server).
pid_t childNamed(const std::string& name) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream statFile(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(statFile)), {});
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        const std::string comm = stat.substr(stat.find('(') + 1, close - stat.find('(') - 1);
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        if (comm == name && parent == getpid()) return pid_t(std::stoi(pid));
    }
    return 0;
}

pid_t spawn(std::vector<std::string> args, bool quiet, const std::string& errors = "") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    if (!errors.empty()) posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

// Wall time of `ffmpeg -i URL -frames:v 1 -f null -`, from its start to its exit; the event loop
// runs meanwhile so the window stays served.
std::optional<double> ffmpegFirstPicture(const std::string& url) {
    const auto start = Clock::now();
    const pid_t pid = spawn({"ffmpeg", "-nostdin", "-v", "error", "-i", url, "-frames:v", "1", "-f", "null", "-"}, true);
    if (pid <= 0) return std::nullopt;
    int status = 0;
    std::optional<double> took;
    (void)until([&] {
        if (waitpid(pid, &status, WNOHANG) != pid) return false;
        took = ms(Clock::now() - start) / 1000;
        return true;
    }, 20000);
    if (!took) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return std::nullopt;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return took;
}

// ffplay's status line so far: frames it dropped (fd=), or -1 before the first line.
int ffplayDropped(const fs::path& log) {
    const std::string text = testsupport::read_proc_file(log.string());
    const size_t at = text.rfind("fd=");
    return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + 3);
}

// A thread posts its time stamp to the main queue every 4 ms; the main thread notes how long
// each waited, and the longest time between two arrivals.
class MainQueueProbe {
public:
    void start() {
        waits_.clear();
        longestGap_ = 0;
        last_.reset();
        stop_ = false;
        thread_ = std::thread([this] {
            auto next = Clock::now();
            while (!stop_) {
                next += std::chrono::milliseconds(4);
                std::this_thread::sleep_until(next);
                const auto stamp = Clock::now();
                plat::MainQueue::post([this, stamp] {
                    const auto now = Clock::now();
                    waits_.push_back(ms(now - stamp));
                    if (last_) longestGap_ = std::max(longestGap_, ms(now - *last_));
                    last_ = now;
                });
            }
        });
    }
    void finish() {
        stop_ = true;
        thread_.join();
        runFor(50);  // the last posts arrive
    }
    const std::vector<double>& waits() const { return waits_; }
    double longestGap() const { return longestGap_; }

private:
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::vector<double> waits_;
    double longestGap_ = 0;
    std::optional<Clock::time_point> last_;
};

std::string xmltvTime(std::chrono::system_clock::time_point at) {
    const std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d%H%M%S +0000", &tm);
    return text;
}

// The two channels (twenty seconds each, looped by the relay), made once and kept.
bool makeChannels(const fs::path& folder) {
    fs::create_directories(folder);
    const std::pair<const char*, const char*> sources[] = {{"alpha.ts", "testsrc2"}, {"beta.ts", "smptehdbars"}};
    for (const auto& [file, source] : sources) {
        if (fs::exists(folder / file)) continue;
        const fs::path making = folder / "making.tmp";
        const std::string make = std::string("ffmpeg -nostdin -v error -y -f lavfi -i ") + source +
                                 "=size=1920x1080:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 20 "
                                 "-c:v libx264 -preset veryfast -g 25 -keyint_min 25 -pix_fmt yuv420p -b:v 6M -c:a aac "
                                 "-b:a 128k -f mpegts '" + making.string() + "'";
        if (std::system(make.c_str()) != 0) return false;
        fs::rename(making, folder / file);
    }
    return true;
}

struct Options {
    int zaps = 50;
    int seconds = 60;
    int cpuSeconds = 30;
    int rounds = 3;
    std::set<std::string> rows;
};

class Bench {
public:
    explicit Bench(Options options) : options_(std::move(options)) {}
    // The run's folder goes on every way out, once the sound server that writes its log there
    // ended (its destructor waits for it, and removes its runtime folder).
    ~Bench() {
        relay_.stop();
        pulse_.reset();
        std::error_code ignored;
        if (!root_.empty()) fs::remove_all(root_, ignored);
    }

    int run(int argc, char** argv) {
        const fs::path work = fs::path(ORBELINE_BENCH_WORK_DIR) / "watch";
        const fs::path served = work / "www";
        if (!makeChannels(served / "channels")) return fail("ffmpeg could not make the channels");
        const fs::path root = root_ = work / ("run-" + std::to_string(getpid()));
        fs::create_directories(root);
        setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
        setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
        if (!display_.start()) return fail("Xvfb did not start");
        setenv("DISPLAY", display_.name().c_str(), 1);
        pulse_ = std::make_unique<obtest::PulseDaemon>(root / "pulse");
        if (!pulse_->start()) return fail("PulseAudio did not start");
        setenv("XDG_RUNTIME_DIR", pulse_->runtime().c_str(), 1);
        setenv("PULSE_RUNTIME_PATH", (pulse_->runtime() / "pulse").c_str(), 1);
        setenv("PULSE_SINK", "ob_null", 1);
        setenv("SDL_AUDIODRIVER", "pulseaudio", 1);

        writeListAndGuide(served);
        port_ = testsupport::free_tcp_port();
        relay_.start("exec python3 '" + std::string(ORBELINE_SOURCE_DIR) + "/bench/tools/live_relay.py' " + std::to_string(port_) +
                         " '" + served.string() + "'",
                     (root / "relay.log").string());
        if (!testsupport::wait_for_port(port_, 60000)) return fail("the relay did not start");

        QApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
        TimedApplication application(argc, argv);
        application_ = &application;
        QApplication::setApplicationName("Orbeline");
        QApplication::setQuitOnLastWindowClosed(false);
        plat::QtMainQueue queue;
        if (!addSource(served)) return fail("the library did not take the list and its guide");
        MacApp app;
        app.applicationDidFinishLaunching();
        // The program's own drawing, timed.
        TSOutput::setViewFactory([](const std::shared_ptr<plat::VideoRenderer>& renderer) -> QWidget* {
            auto* view = new TimedVideoView(renderer);
            currentView() = view;
            return view;
        });
        if (!until([&] { return app.main() && app.library().loaded() && !app.library().playlist().channels.empty(); }, 60000))
            return fail("the main window did not open with the list");
        MainWindowController& main = *app.main();
        main.window()->setGeometry(0, 0, 1280, 720);
        if (!until([&] { return main.window()->isVisible() && main.window()->windowHandle()->isExposed(); }, 20000))
            return fail("the main window is not on screen");
        channels_ = app.library().playlist().channels;
        if (channels_.size() != 2) return fail("the list has not two channels");

        const bool all = options_.rows.empty();
        int result = 0;
        if (all || options_.rows.count("zap")) result |= zapRow(main);
        if (all || options_.rows.count("stalls")) result |= stallRow(main);
        if (all || options_.rows.count("cpu")) result |= cpuRow(main, served / "channels" / "alpha.ts");
        main.leaveWatch();
        runFor(200);
        return result;
    }

private:
    int fail(const std::string& why) {
        std::fprintf(stderr, "watch_bench: %s\n", why.c_str());
        return 1;
    }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    void writeListAndGuide(const fs::path& served) {
        // Programmes of half an hour from a day back to a day ahead, for the guide page.
        std::string guide = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tv>\n";
        const auto now = std::chrono::system_clock::now();
        const auto first = std::chrono::floor<std::chrono::hours>(now) - std::chrono::hours(24);
        for (const char* id : {"alpha", "beta"}) {
            guide += std::string("<channel id=\"") + id + "\"><display-name>" + id + "</display-name></channel>\n";
            for (int i = 0; i < 96; ++i) {
                const auto start = first + std::chrono::minutes(30 * i);
                guide += "<programme start=\"" + xmltvTime(start) + "\" stop=\"" + xmltvTime(start + std::chrono::minutes(30)) +
                         "\" channel=\"" + id + "\"><title>Programme " + std::to_string(i) +
                         "</title><desc>What happens in this half hour, told in a sentence or two.</desc></programme>\n";
            }
        }
        guide += "</tv>\n";
        std::ofstream(served / "guide.xml") << guide;
    }

    // The user added the list and its guide in an earlier run.
    bool addSource(const fs::path& served) {
        const fs::path list = served / "list.m3u";
        std::ofstream(list) << "#EXTM3U\n"
                            << "#EXTINF:-1 tvg-id=\"alpha\" group-title=\"Bench\",Alpha\n" << url("/live/alpha.ts") << "\n"
                            << "#EXTINF:-1 tvg-id=\"beta\" group-title=\"Bench\",Beta\n" << url("/live/beta.ts") << "\n";
        MacApp earlier;
        Profile profile;
        profile.id = Profile::newID();
        profile.name = "Bench";
        profile.kind = Profile::Kind::file;
        std::optional<std::optional<CoreError>> added;
        earlier.library().add(profile, list, [&](std::optional<CoreError> error) { added = error; });
        if (!until([&] { return added.has_value() && earlier.library().pendingParseJobs() == 0; }, 30000) || *added) return false;
        earlier.loader().setEpgURLs(url("/guide.xml"));
        return until([&] { return earlier.library().pendingParseJobs() == 0 && !earlier.loader().epgUpdating(); }, 30000);
    }

    // Plays a channel in the watch screen with the panel open on a page, until it shows pictures.
    bool watch(MainWindowController& main, const Channel& channel, WatchPanelController::Page page) {
        main.playChannel(channel, channels_);
        // The page as the user picks it, with the panes control.
        if (main.panelCollapsed() || main.panel->page != page) main.panesClicked(int(page));
        return until([&] { return main.watch->player->playingSince() > 0; }, 20000);
    }

    static const char* pageName(WatchPanelController::Page page) {
        switch (page) {
            case WatchPanelController::Page::channels: return "channels";
            case WatchPanelController::Page::guide: return "guide";
            case WatchPanelController::Page::info: return "information";
        }
        return "";
    }

    int zapRow(MainWindowController& main) {
        MacPlayerController& player = *main.watch->player;
        if (!watch(main, channels_[0], WatchPanelController::Page::info)) return fail("the first channel did not play");
        runFor(1000);
        std::vector<double> ours, peer, underCurtain;
        std::mt19937 random(30);
        std::uniform_int_distribution<int> phase(0, 999);
        int failed = 0;
        for (int i = 0; i < options_.zaps; ++i) {
            // From a channel that plays, as a viewer's would.
            if (player.stopped) {
                QTest::keyClick(main.watch->view(), Qt::Key_Space);
                if (!until([&] { return player.playingSince() > 0; }, 20000)) {
                    ++failed;
                    continue;
                }
            }
            // Both channels' key frames come at the same moments and playing starts at one, so
            // the press waits a random part of a GOP more: zaps land anywhere in the GOP.
            runFor(500 + int(phase(random)));
            QPointer<TimedVideoView> view = currentView();
            if (!view) return fail("the player has no video view");
            std::optional<Clock::time_point> drawn, shown;
            view->onSwappedWithPicture = [&] {
                const auto now = Clock::now();
                if (!drawn) drawn = now;
                if (!shown && !player.curtain()->isVisible() && !player.held()->isVisible()) shown = now;
            };
            const size_t before = player.channel() && player.channel()->name == channels_[1].name ? 1 : 0;
            const auto pressed = Clock::now();
            QTest::keyPress(main.watch->view(), Qt::Key_Down);
            QTest::keyRelease(main.watch->view(), Qt::Key_Down);
            const bool seen = until([&] { return shown.has_value(); }, 20000);
            if (view) view->onSwappedWithPicture = nullptr;
            const Channel& now = channels_[1 - before];
            if (!seen || !player.channel() || player.channel()->name != now.name) {
                ++failed;
                continue;
            }
            ours.push_back(ms(*shown - pressed) / 1000);
            underCurtain.push_back(ms(*drawn - pressed) / 1000);
            // The program's peer on the same channel, with our player stopped.
            runFor(300);
            QTest::keyClick(main.watch->view(), Qt::Key_Space);
            runFor(100);
            if (const auto took = ffmpegFirstPicture(now.url)) peer.push_back(*took);
            else ++failed;
        }
        std::printf("watch screen zap by arrow key: 1080p25 live HTTP TS, 1 s GOP, joined mid-GOP, %d zaps, each beside "
                    "ffmpeg on the same channel\n",
                    options_.zaps);
        std::printf("  %-44s p50 %6.3f s  p90 %6.3f s\n", "key to the new picture on screen", windowbench::percentile(ours, 0.5),
                    windowbench::percentile(ours, 0.9));
        std::printf("  %-44s p50 %6.3f s  p90 %6.3f s\n", "(key to its first swap, under the curtain)", windowbench::percentile(underCurtain, 0.5),
                    windowbench::percentile(underCurtain, 0.9));
        std::printf("  %-44s p50 %6.3f s  p90 %6.3f s\n", "ffmpeg -frames:v 1, start to exit", windowbench::percentile(peer, 0.5),
                    windowbench::percentile(peer, 0.9));
        std::printf("  failed: %d   goal: p50 <= 1.000 s and not above ffmpeg's\n", failed);
        std::fflush(stdout);
        return 0;
    }

    int stallRow(MainWindowController& main) {
        std::printf("main-thread waits while 1080p25 plays %d s per panel page (a post every 4 ms)\n", options_.seconds);
        for (const auto page : {WatchPanelController::Page::channels, WatchPanelController::Page::guide, WatchPanelController::Page::info}) {
            if (!watch(main, channels_[0], page)) return fail("the channel did not play");
            runFor(2000);
            MainQueueProbe probe;
            application_->slow.clear();
            application_->tracing = std::getenv("WATCH_BENCH_TRACE") != nullptr;
            const double busy0 = mainThreadSeconds();
            const auto t0 = Clock::now();
            probe.start();
            runFor(options_.seconds * 1000);
            probe.finish();
            const double busy = 100 * (mainThreadSeconds() - busy0) / (ms(Clock::now() - t0) / 1000);
            application_->tracing = false;
            const auto& waits = probe.waits();
            const double longest = waits.empty() ? 0 : *std::max_element(waits.begin(), waits.end());
            const auto over = std::count_if(waits.begin(), waits.end(), [](double w) { return w > 16; });
            std::printf("  %-12s longest %6.1f ms  p99 %5.1f ms  p50 %5.1f ms  over 16 ms: %ld of %zu  longest gap %6.1f ms\n",
                        pageName(page), longest, windowbench::percentile(waits, 0.99), windowbench::percentile(waits, 0.5), long(over), waits.size(),
                        probe.longestGap());
            std::printf("  %-12s main thread busy %.1f %% of the time\n", "", busy);
            for (const auto& [what, slow] : application_->slow)
                std::printf("  %-12s   over 16 ms: %4d x %-50s longest %6.1f ms\n", "", slow.first, what.c_str(), slow.second);
            std::fflush(stdout);
        }
        // The same probe in a minimal Qt window redrawing a widget of the video's size 25 times a
        // second the way this process's presenter does (a GL widget or a painted picture), with
        // our player stopped.
        const QSize box = main.watch->player->view()->size();
        const bool raster = plat::videoPresenter().presenter == plat::VideoPresenter::raster;
        main.leaveWatch();
        runFor(1000);
        std::string out;
        testsupport::run("'" + (fs::canonical("/proc/self/exe").parent_path() / "gl_window").string() + "' " +
                             (raster ? "--raster " : "") + std::to_string(box.width()) + " " + std::to_string(box.height()) +
                             " " + std::to_string(options_.seconds),
                         &out);
        double longest = 0, p99 = 0;
        long over = 0, posts = 0;
        if (std::sscanf(out.c_str(), "%lf %lf %ld %ld", &longest, &p99, &over, &posts) == 4)
            std::printf("  %-12s longest %6.1f ms  p99 %5.1f ms  over 16 ms: %ld of %ld  (Qt window, %s of that size, 25/s)\n",
                        "yardstick", longest, p99, over, posts, raster ? "painted widget" : "GL widget");
        std::printf("  goal: none over 16 ms\n");
        return 0;
    }

    // ffmpeg's decode of the whole file, as CPU seconds per second of the stream.
    static std::optional<double> decodeFloor(const fs::path& file) {
        std::string out;
        testsupport::run("ffmpeg -nostdin -benchmark -i '" + file.string() + "' -f null - 2>&1 | grep 'bench:'", &out);
        double user = 0, system = 0;
        if (std::sscanf(out.c_str() + std::min(out.size(), out.find("utime=")), "utime=%lfs stime=%lfs", &user, &system) != 2)
            return std::nullopt;
        return (user + system) / 20.0;
    }

    int cpuRow(MainWindowController& main, const fs::path& file) {
        MacPlayerController& player = *main.watch->player;
        const pid_t xvfb = childNamed("Xvfb");
        std::vector<double> ours, peer, oursX, peerX, oursRate, peerDropped, bare, bareX;
        const std::string glWindow = (fs::canonical("/proc/self/exe").parent_path() / "gl_window").string();
        QSize box;
        bool barHidden = true, backdrop = true, info = true;
        const bool raster = plat::videoPresenter().presenter == plat::VideoPresenter::raster;
        const fs::path ffplayLog = fs::path(ORBELINE_BENCH_WORK_DIR) / "watch" / "ffplay.log";
        for (int round = 0; round < options_.rounds; ++round) {
            if (!watch(main, channels_[0], WatchPanelController::Page::info)) return fail("the channel did not play");
            runFor(5000);
            box = player.view()->size();
            QPointer<TimedVideoView> view = currentView();
            const int p0 = view ? view->picturesShown() : 0;
            const double x0 = cpuSeconds(xvfb), c0 = cpuSeconds(0);
            const auto t0 = Clock::now();
            runFor(options_.cpuSeconds * 1000);
            const double wall = ms(Clock::now() - t0) / 1000;
            ours.push_back(100 * (cpuSeconds(0) - c0) / wall);
            oursX.push_back(100 * (cpuSeconds(xvfb) - x0) / wall);
            oursRate.push_back(view ? (view->picturesShown() - p0) / wall : 0);
            barHidden = barHidden && !player.barOn();
            backdrop = backdrop && main.watch->ambientOn();
            info = info && main.panel->page == WatchPanelController::Page::info;
            main.leaveWatch();
            runFor(1000);

            const pid_t ffplay = spawn({"ffplay", "-loglevel", "info", "-noborder", "-x", std::to_string(box.width()), "-y",
                                        std::to_string(box.height()), channels_[0].url},
                                       true, ffplayLog.string());
            if (ffplay <= 0) return fail("ffplay did not start");
            runFor(5000);
            const int d0 = ffplayDropped(ffplayLog);
            const double fx0 = cpuSeconds(xvfb), f0 = cpuSeconds(ffplay);
            const auto ft0 = Clock::now();
            runFor(options_.cpuSeconds * 1000);
            const double fwall = ms(Clock::now() - ft0) / 1000;
            const double f1 = cpuSeconds(ffplay);
            peer.push_back(100 * (f1 - f0) / fwall);
            peerX.push_back(100 * (cpuSeconds(xvfb) - fx0) / fwall);
            peerDropped.push_back(ffplayDropped(ffplayLog) - d0);
            kill(ffplay, SIGTERM);
            waitpid(ffplay, nullptr, 0);
            runFor(1000);

            // What Qt's composition of a window with a GL widget costs at 25 frames a second alone.
            std::vector<std::string> yardstickArgs{glWindow, std::to_string(box.width()), std::to_string(box.height())};
            if (raster) yardstickArgs.insert(yardstickArgs.begin() + 1, "--raster");
            const pid_t yardstick = spawn(yardstickArgs, true);
            if (yardstick <= 0) return fail("gl_window did not start");
            runFor(3000);
            const double gx0 = cpuSeconds(xvfb), g0 = cpuSeconds(yardstick);
            const auto gt0 = Clock::now();
            runFor(options_.cpuSeconds * 1000);
            const double gwall = ms(Clock::now() - gt0) / 1000;
            bare.push_back(100 * (cpuSeconds(yardstick) - g0) / gwall);
            bareX.push_back(100 * (cpuSeconds(xvfb) - gx0) / gwall);
            kill(yardstick, SIGTERM);
            waitpid(yardstick, nullptr, 0);
            runFor(1000);
        }
        const auto floor = decodeFloor(file);
        std::printf("CPU playing 1080p25 H.264 (6 Mbit/s, AAC), %d s windows, %d rounds interleaved, video %dx%d\n",
                    options_.cpuSeconds, options_.rounds, box.width(), box.height());
        std::printf("  %-44s median %6.1f %% of a core   (X server %5.1f %%, %.1f pictures/s)\n",
                    "watch screen (bar hidden, information, backdrop)", windowbench::percentile(ours, 0.5), windowbench::percentile(oursX, 0.5),
                    windowbench::percentile(oursRate, 0.5));
        std::printf("  %-44s median %6.1f %% of a core   (X server %5.1f %%, %.0f frames dropped)\n",
                    "ffplay, same size, same X server", windowbench::percentile(peer, 0.5), windowbench::percentile(peerX, 0.5), windowbench::percentile(peerDropped, 0.5));
        std::printf("  %-44s        %6.1f %% of a core\n", "floor: ffmpeg -benchmark decode", floor ? 100 * *floor : -1.0);
        std::printf("  presenter: %s\n", plat::videoPresenterText().c_str());
        std::printf("  %-44s median %6.1f %% of a core   (X server %5.1f %%)\n",
                    raster ? "Qt window, plain widget of that size, 25 paints/s" : "Qt window, GL widget of that size, 25 clears/s",
                    windowbench::percentile(bare, 0.5), windowbench::percentile(bareX, 0.5));
        std::printf("  checks: bar hidden %s, backdrop on %s, information page %s   goal: within 15 %% of ffplay\n",
                    barHidden ? "yes" : "NO", backdrop ? "yes" : "NO", info ? "yes" : "NO");
        std::fflush(stdout);
        return 0;
    }

    Options options_;
    obtest::VirtualDisplay display_;
    std::unique_ptr<obtest::PulseDaemon> pulse_;
    fs::path root_;
    testsupport::ChildProcess relay_;
    uint16_t port_ = 0;
    std::vector<Channel> channels_;
    TimedApplication* application_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto number = [&](int& into) {
            if (i + 1 < argc) into = std::max(1, std::atoi(argv[++i]));
        };
        if (arg == "--zaps") number(options.zaps);
        else if (arg == "--seconds") number(options.seconds);
        else if (arg == "--cpu-seconds") number(options.cpuSeconds);
        else if (arg == "--rounds") number(options.rounds);
        else if (arg == "--presenter" && i + 1 < argc)
            plat::setVideoPresenterForTesting(std::string_view(argv[++i]) == "opengl" ? plat::VideoPresenter::openGL
                                                                                     : plat::VideoPresenter::raster);
        else options.rows.insert(arg);
    }
    Bench bench(options);
    static int qtArgc = 1;
    return bench.run(qtArgc, argv);
}
