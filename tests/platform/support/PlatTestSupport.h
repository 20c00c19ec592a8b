// Helpers of the platform tests: private work folders, environment overrides, waiting on
// conditions, and small peer processes that report the port the OS gave them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "shell_quote.h"

namespace plattest {

// A fresh, empty folder below the build tree, named after the running test.
std::filesystem::path workDir();

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> saved_;
};

// Polls the condition until it holds or the timeout passes; answers the last result.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Runs a shell command (each path in it quoted by testsupport::shell_quote), answers its exit
// status and optionally its standard output.
int run(const std::string& command, std::string* out = nullptr);

// A child process started with /bin/sh -c (paths quoted by testsupport::shell_quote); stopped
// (SIGTERM, then SIGKILL) when destroyed.
class Peer {
public:
    Peer() = default;
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // Starts the command with stdout to a pipe; answers false if it could not start.
    bool start(const std::string& command);
    // Reads stdout until a line arrives (a server prints its port first); empty on timeout.
    std::string readLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void stop();
    int pid() const { return pid_; }

private:
    int pid_ = -1;
    int out_ = -1;
    std::string buffered_;
};

}  // namespace plattest
