// The reaper of a test program's peers (see tests/support/peer_reaper.h). Before main() the
// program marks its environment, so that every process it starts inherits the mark, and forks
// the reaper. The reaper leaves the program's session (a signal to the program's group must not
// take it along), watches the program through a process descriptor and, when the program has
// ended, asks every marked process and every handed-over process group to end, then kills what
// is still there two seconds later. A program that ended its peers itself leaves nothing to do.
// When ORBELINE_TEST_LEFTOVERS names a file, each process it had to end is noted there, so the
// test command can say which program left what.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

extern "C" {
int orbeline_peer_reaper_channel = -1;
}

namespace {

constexpr const char* kMarkName = "ORBELINE_TEST_PEERS_OF";

std::string readWhole(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            text.append(buffer, size_t(got));
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        break;
    }
    ::close(fd);
    return text;
}

struct Process {
    pid_t pid = 0;
    pid_t group = 0;
    bool zombie = false;
};

// State and process group from /proc/<pid>/stat; the command name may hold spaces and
// parentheses, so the fields are read after its last ')'.
bool readStat(pid_t pid, Process& process) {
    const std::string stat = readWhole("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    char state = 0;
    long parent = 0, group = 0;
    if (std::sscanf(stat.c_str() + close + 2, "%c %ld %ld", &state, &parent, &group) != 3) return false;
    process.pid = pid;
    process.group = pid_t(group);
    process.zombie = state == 'Z' || state == 'X';
    return true;
}

bool carriesMark(pid_t pid, const std::string& mark) {
    const std::string environment = readWhole("/proc/" + std::to_string(pid) + "/environ");
    for (size_t at = 0; at < environment.size();) {
        const size_t end = environment.find('\0', at);
        const size_t length = (end == std::string::npos ? environment.size() : end) - at;
        if (length == mark.size() && environment.compare(at, length, mark) == 0) return true;
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return false;
}

// Live processes that carry the mark or belong to a handed-over group, this reaper aside.
std::vector<pid_t> leftovers(const std::string& mark, const std::set<pid_t>& groups) {
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    const pid_t self = ::getpid();
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0' || pid == self) continue;
        Process process;
        if (!readStat(pid_t(pid), process) || process.zombie) continue;
        if (groups.contains(process.group) || carriesMark(pid_t(pid), mark)) found.push_back(pid_t(pid));
    }
    ::closedir(proc);
    return found;
}

void note(const std::string& program, const std::vector<pid_t>& pids) {
    const char* path = std::getenv("ORBELINE_TEST_LEFTOVERS");
    if (!path || !*path || pids.empty()) return;
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    for (pid_t pid : pids) {
        std::string command = readWhole("/proc/" + std::to_string(pid) + "/cmdline");
        for (char& c : command)
            if (c == '\0') c = ' ';
        const std::string line = program + " left " + std::to_string(pid) + ": " + command.substr(0, 200) + "\n";
        (void)!::write(fd, line.data(), line.size());
    }
    ::close(fd);
}

void signalAll(const std::vector<pid_t>& pids, const std::set<pid_t>& groups, int signal) {
    for (pid_t group : groups) ::kill(-group, signal);
    for (pid_t pid : pids) ::kill(pid, signal);
}

// Polls until nothing is left or the time is up; answers what is left.
std::vector<pid_t> waitGone(const std::string& mark, const std::set<pid_t>& groups, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::vector<pid_t> left = leftovers(mark, groups);
        if (left.empty() || std::chrono::steady_clock::now() >= end) return left;
        const timespec pause{0, 50'000'000};
        ::nanosleep(&pause, nullptr);
    }
}

void readMessages(int channel, std::set<pid_t>& groups) {
    int32_t message = 0;
    while (::recv(channel, &message, sizeof message, MSG_DONTWAIT) == sizeof message) {
        if (message > 0) groups.insert(message);
        else groups.erase(-message);
    }
}

[[noreturn]] void reaper(pid_t program, int channel, const std::string& mark, const std::string& name) {
    ::setsid();
    // Nothing of the program's stays open here, above all not its output, which ctest reads
    // until every writer is gone; only the channel, moved to descriptor 3 by the caller.
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    ::close_range(uint32_t(channel) + 1, ~0U, 0);
    const int pidfd = int(::syscall(SYS_pidfd_open, program, 0));
    std::set<pid_t> groups;
    for (;;) {
        readMessages(channel, groups);
        if (::getppid() != program) break;
        pollfd watched[2] = {{pidfd, POLLIN, 0}, {channel, POLLIN, 0}};
        // Without process descriptors the parent is looked at five times a second.
        const int ready = ::poll(watched, 2, pidfd >= 0 ? -1 : 200);
        if (ready < 0 && errno != EINTR) break;
        if (pidfd >= 0 && (watched[0].revents & POLLIN)) break;
    }
    readMessages(channel, groups);
    std::vector<pid_t> left = leftovers(mark, groups);
    if (!left.empty()) {
        note(name, left);
        signalAll(left, groups, SIGTERM);
        left = waitGone(mark, groups, std::chrono::seconds(2));
        signalAll(left, groups, SIGKILL);
        waitGone(mark, groups, std::chrono::seconds(1));
    }
    ::_exit(0);
}

std::string programName() {
    std::string command = readWhole("/proc/self/cmdline");
    command = command.substr(0, command.find('\0'));
    const size_t slash = command.rfind('/');
    return slash == std::string::npos ? command : command.substr(slash + 1);
}

// Before main(), while the program has one thread.
const bool started = [] {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
    const pid_t program = ::getpid();
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    const std::string value = std::to_string(program) + "." + std::to_string(now.tv_sec) + "." + std::to_string(now.tv_nsec);
    ::setenv(kMarkName, value.c_str(), 1);
    const std::string mark = std::string(kMarkName) + "=" + value;
    const std::string name = programName();
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(pair[0]);
        ::close(pair[1]);
        return false;
    }
    if (child == 0) {
        // The reaper keeps its end of the channel as descriptor 3 and closes everything else.
        ::close(pair[1]);
        if (pair[0] != 3) {
            ::dup2(pair[0], 3);
            ::close(pair[0]);
        }
        reaper(program, 3, mark, name);
    }
    ::close(pair[0]);
    orbeline_peer_reaper_channel = pair[1];
    return true;
}();

}  // namespace
