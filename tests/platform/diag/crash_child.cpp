// A program that installs the crash writer and then dies of the signal its first argument names
// ("segv" or "abort"); the folder is its second argument. Whatever else it is given (arguments,
// environment) must never reach the report.
#include "platform/diag/CrashWriter.h"

#include <sys/mman.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    std::signal(SIGPIPE, SIG_IGN);
    ob::plat::CrashWriterConfig config;
    config.bundleId = "io.orbeline.mac";
    config.processName = "Orbeline";
    config.version = "1.2.3";
    config.folder = argv[2];
    if (!ob::plat::installCrashWriter(config)) return 3;
    if (std::strcmp(argv[1], "abort") == 0) std::abort();
    // A real fault: a page that may not be touched.
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return 4;
    *static_cast<volatile int*>(page) = 1;
    return 0;
}
