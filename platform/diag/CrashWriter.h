// The crash reporter both programs carry: a fatal signal leaves one report file behind, written
// from inside the dying process with async-signal-safe calls only. The first line is JSON with
// "bundleID", the version and the time; then the signal, the fault address, the thread's name,
// the build id and a backtrace. Never memory contents, the environment or the arguments.
#pragma once

#include "platform/base/Result.h"

#include <filesystem>
#include <string>

namespace ob::plat {

struct CrashWriterConfig {
    std::string bundleId;     // "io.orbeline.mac", or "OrbelineUpdater" for the installer service
    std::string processName;  // the report's file name prefix: "Orbeline", "OrbelineUpdater"
    std::string version;
    std::filesystem::path folder;  // empty: crashFolder()
};

// $XDG_STATE_HOME/io.orbeline.mac/crash, where reports are written and picked up.
std::filesystem::path crashFolder();

// Handles SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT on the faulting thread's alternate stack
// (see SignalStack.h: a stack overflow is reported only on threads that have one), writes the report
// (0600, never replacing a file) and lets the signal end the process as it would have. Creates
// the folder (0700). Install after SIGPIPE is ignored, once per process; a later call replaces
// the configuration.
Status installCrashWriter(const CrashWriterConfig& config);

}  // namespace ob::plat
