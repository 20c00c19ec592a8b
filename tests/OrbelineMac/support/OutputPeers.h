// Real output peers of the playback checks, private to one test process: an X server that
// picks its own free display, a PulseAudio daemon with a null sink under a private runtime
// folder, and a recorder of that sink's monitor. Each start waits for its peer to say it is
// ready; none of them waits a fixed time.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "socket_folder.h"
#include "test_support.h"

namespace obtest {

// A child started through /bin/sh whose standard output the test reads.
class PipedChild {
public:
    PipedChild() = default;
    PipedChild(const PipedChild&) = delete;
    PipedChild& operator=(const PipedChild&) = delete;
    ~PipedChild() { stop(); }

    // outFd: the child's descriptor that becomes the pipe (1 for standard output).
    bool start(const std::string& command, int outFd = 1) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        pid_ = fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            const int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, 0);
            if (outFd != 1) dup2(devnull, 1);
            dup2(devnull, 2);
            if (fds[1] == outFd) fcntl(outFd, F_SETFD, 0);
            else dup2(fds[1], outFd);
            execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        fd_ = fds[0];
        return true;
    }
    // Blocks for the next bytes; empty at the end of the output.
    std::vector<uint8_t> read() {
        std::vector<uint8_t> bytes(65536);
        const ssize_t got = fd_ >= 0 ? ::read(fd_, bytes.data(), bytes.size()) : 0;
        bytes.resize(got > 0 ? size_t(got) : 0);
        return bytes;
    }
    // The first line the child writes, without its end; what came when the output ended first.
    std::string readLine() {
        std::string line;
        while (line.find('\n') == std::string::npos) {
            const auto bytes = read();
            if (bytes.empty()) break;
            line.append(bytes.begin(), bytes.end());
        }
        return line.substr(0, line.find('\n'));
    }
    // Ends the child; a reader blocked in read() then sees the end of the output.
    void terminate() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    void stop() {
        terminate();
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
};

// Xvfb with Mesa's software OpenGL: the server chooses a free display number and writes it
// to the pipe once it accepts clients, so parallel tests never race for one. It never resets:
// a server that resets when its last client leaves can accept a client that connects during
// the reset and never answer it (15 of 400 back-to-back connections hung for good), as a
// player started right after the previous one ended did.
class VirtualDisplay {
public:
    bool start() {
        if (!server_.start("Xvfb -displayfd 3 -screen 0 1280x720x24 -nolisten tcp -noreset", 3)) return false;
        std::string number = server_.readLine();
        while (!number.empty() && number.back() == ' ') number.pop_back();
        display_ = number.empty() ? "" : ":" + number;
        return !display_.empty();
    }
    // Environment for a program that draws on this display.
    // Without a session bus, the toolkit's accessibility bridge would have libdbus launch one
    // for the display, and that launch can block a program for good: a program drawing here
    // gets the test's bus, or none.
    std::string env() const {
        const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        return "env DISPLAY=" + display_ + " QT_QPA_PLATFORM=xcb LIBGL_ALWAYS_SOFTWARE=1 DBUS_SESSION_BUS_ADDRESS=" +
               testsupport::shell_quote(bus && *bus ? bus : "disabled:") + " ";
    }
    // The display's name (":N"), for a test that draws on it itself.
    const std::string& name() const { return display_; }
    // Ends the server; the destructor does too, but a display held for the whole program by a
    // gtest environment (never destroyed) is ended in its TearDown.
    void stop() { server_.stop(); }
    // Makes this process draw on the display, as env() does for a program it starts.
    void drawHere() const {
        setenv("DISPLAY", display_.c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 0);
    }

private:
    PipedChild server_;
    std::string display_;
};

// openbox on the display this process draws on. start() returns once it manages windows (its
// start-up command runs after it has taken the screen), or false when it could not start. It
// ends at once when it finds no theme, so it looks in the system's data folders whatever a test
// has made of XDG_DATA_DIRS.
class WindowManager {
public:
    // display: another display than this process's (":N"), for a test that only starts programs on it.
    bool start(const std::string& display = {}) {
        const std::string on = display.empty() ? std::string() : "DISPLAY=" + display + " ";
        if (!child_.start("env -u XDG_DATA_DIRS " + on + "openbox --sm-disable --startup 'echo managing'")) return false;
        std::string output;
        while (output.find("managing\n") == std::string::npos) {
            const auto bytes = child_.read();
            if (bytes.empty()) return false;
            output.append(bytes.begin(), bytes.end());
        }
        return true;
    }

private:
    PipedChild child_;
};

// A PulseAudio daemon with one null sink, "ob_null", S16LE stereo at 48 kHz. Started
// daemonised: the starting program returns only once the daemon is ready, or failed.
// The player's stream may change its rate, so the server always puts a resampler in its path;
// the default one filters even at 1:1, the trivial one copies, and the check is that the
// samples arrive unchanged.
// Its runtime folder, where the native protocol's socket is, is a short private one in the
// temporary folder: a socket path holds 107 bytes, and below the build tree the protocol failed
// to load past a 37-character build path, or bound its socket on the path cut short. The folder
// goes once the daemon has ended; the log stays in logs.
class PulseDaemon {
public:
    explicit PulseDaemon(std::filesystem::path logs) : logs_(std::move(logs)) {}
    PulseDaemon(const PulseDaemon&) = delete;
    PulseDaemon& operator=(const PulseDaemon&) = delete;
    // The daemon is not this process's child: it is waited for until it is gone (it removes its
    // socket and pid file as it ends), so the folder is not emptied under it.
    ~PulseDaemon() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 500 && running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (running()) kill(pid_, SIGKILL);
    }

    bool start() {
        if (!runtime_.ok()) return false;
        std::filesystem::create_directories(logs_);
        std::filesystem::create_directories(runtime_.path() / "pulse");
        const std::string command =
            env() +
            "pulseaudio -D -n --exit-idle-time=-1 --disallow-exit --use-pid-file=yes --resample-method=trivial "
            "--log-target=file:" +
            testsupport::shell_quote((logs_ / "daemon.log").string()) +
            " --load=module-native-protocol-unix "
            "--load='module-null-sink sink_name=ob_null rate=48000 channels=2 format=s16le' >/dev/null 2>&1";
        if (testsupport::run(command) != 0) return false;
        std::ifstream pidFile(runtime_.path() / "pulse" / "pid");
        pidFile >> pid_;
        // A daemon whose native protocol did not load runs on without its socket (or, with a
        // path past 107 bytes, made one on the path cut short, where clients cut it alike).
        std::error_code error;
        return pid_ > 0 && std::filesystem::is_socket(runtime_.path() / "pulse" / "native", error);
    }
    // The runtime folder (XDG_RUNTIME_DIR; PULSE_RUNTIME_PATH is its "pulse").
    const std::filesystem::path& runtime() const { return runtime_.path(); }
    // Environment for a client of this daemon that plays to the null sink.
    std::string env() const {
        return "env XDG_RUNTIME_DIR=" + testsupport::shell_quote(runtime_.string()) +
               " PULSE_RUNTIME_PATH=" + testsupport::shell_quote((runtime_.path() / "pulse").string()) +
               " PULSE_SINK=ob_null ";
    }

private:
    // Alive and not yet reaped by its parent.
    bool running() const {
        std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        const size_t close = text.rfind(')');
        return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
    }

    std::filesystem::path logs_;
    pid_t pid_ = -1;
    // Last, so it goes after the destructor's body waited for the daemon.
    testsupport::SocketFolder runtime_{"ob-pulse"};
};

// Records the null sink's monitor (S16LE stereo, 48 kHz) on a thread of its own.
class MonitorRecorder {
public:
    ~MonitorRecorder() { stop(); }

    // Returns once the first recorded bytes arrived, so nothing played afterwards is missed.
    bool start(const PulseDaemon& daemon) {
        if (!parec_.start(daemon.env() +
                          "parec -d ob_null.monitor --raw --format=s16le --rate=48000 --channels=2 --latency-msec=20"))
            return false;
        reader_ = std::thread([this] {
            for (auto bytes = parec_.read(); !bytes.empty(); bytes = parec_.read()) {
                std::lock_guard guard(lock_);
                recorded_.insert(recorded_.end(), bytes.begin(), bytes.end());
                arrived_.notify_all();
            }
            std::lock_guard guard(lock_);
            ended_ = true;
            arrived_.notify_all();
        });
        std::unique_lock held(lock_);
        arrived_.wait(held, [this] { return !recorded_.empty() || ended_; });
        return !recorded_.empty();
    }
    std::vector<uint8_t> stop() {
        parec_.terminate();
        if (reader_.joinable()) reader_.join();
        parec_.stop();
        std::lock_guard guard(lock_);
        return recorded_;
    }

private:
    PipedChild parec_;
    std::thread reader_;
    std::mutex lock_;
    std::condition_variable arrived_;
    std::vector<uint8_t> recorded_;
    bool ended_ = false;
};

}  // namespace obtest
