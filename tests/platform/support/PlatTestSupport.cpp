/*
 * Implements the platform test helpers: per-test work folders, scoped environment overrides,
 * polling, shell commands, and Peer. Peer forks a /bin/sh child in its own process group with
 * stdout on a pipe. start registers the group with testsupport::reap_group_with_program. stop
 * signals the whole group and then calls forget_group. readLine keeps unread output in buffered_,
 * so a read that returns part of a line, or more than one line, loses nothing between calls.
 */
#include "PlatTestSupport.h"
#include "peer_reaper.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace plattest {

std::filesystem::path workDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Outside a running test the folder is named "global".
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "global";
    for (char& c : name) {
        // Parameterized test names contain '/', which would otherwise create nested folders.
        if (c == '/') c = '_';
    }
    std::filesystem::path dir = std::filesystem::path(ORBELINE_PLAT_WORK_DIR) / name;
    std::error_code ignored;
    // Deletes anything a previous run left behind. An error, such as the folder not existing, is
    // ignored.
    std::filesystem::remove_all(dir, ignored);
    std::filesystem::create_directories(dir);
    return dir;
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    // The old value is saved before anything changes, so the destructor can restore it. If the
    // variable was unset, the destructor unsets it again.
    if (const char* old = std::getenv(name_.c_str())) saved_ = old;
    if (value) {
        ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

ScopedEnv::~ScopedEnv() {
    if (saved_) {
        ::setenv(name_.c_str(), saved_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        // Past the deadline the condition is checked one last time, so a condition that becomes
        // true during the final sleep still counts.
        if (std::chrono::steady_clock::now() > deadline) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

int run(const std::string& command, std::string* out) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return -1;
    char buffer[4096];
    size_t n;
    // Output is read until end of file even when out is null. Draining the pipe keeps the child
    // from blocking on a full pipe before pclose waits for it.
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        if (out) out->append(buffer, n);
    }
    const int status = ::pclose(pipe);
    // A command killed by a signal reports -1, the same value as a failed popen.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Peer::~Peer() { stop(); }

bool Peer::start(const std::string& command) {
    int fds[2];
    // Both pipe ends close on exec. dup2 clears that flag on descriptor 1 only, so the child keeps
    // just its stdout.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    pid_ = ::fork();
    if (pid_ < 0) return false;
    // setpgid makes the child lead its own group, which lets stop signal every descriptor-sharing
    // descendant at once through -pid_. If exec fails the child exits with 127.
    if (pid_ == 0) {
        ::setpgid(0, 0);
        ::dup2(fds[1], 1);
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    // The parent's write end is already closed, so the read end sees end of file once every writer
    // in the group has exited.
    out_ = fds[0];
    testsupport::reap_group_with_program(pid_);
    return true;
}

std::string Peer::readLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto end = buffered_.find('\n'); end != std::string::npos) {
            std::string line = buffered_.substr(0, end);
            buffered_.erase(0, end + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // A stopped peer, or a deadline that has passed, returns empty and keeps any partial line
        // in buffered_.
        if (left.count() <= 0 || out_ < 0) return {};
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, int(left.count())) <= 0) return {};
        char buffer[512];
        const ssize_t n = ::read(out_, buffer, sizeof buffer);
        // At end of file or on a read error the result is empty. A last line with no newline is
        // never returned.
        if (n <= 0) return {};
        buffered_.append(buffer, size_t(n));
    }
}

void Peer::stop() {
    if (pid_ > 0) {
        ::kill(-pid_, SIGTERM);
        // Waits up to 200 × 10 ms, about two seconds, for SIGTERM to work before moving on to
        // SIGKILL.
        for (int i = 0; i < 200; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        testsupport::forget_group(pid_);
        pid_ = -1;
    }
    if (out_ >= 0) ::close(out_);
    out_ = -1;
}

}  // namespace plattest
