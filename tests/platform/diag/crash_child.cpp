// A program that installs the crash writer and then dies of what its first argument names:
// "segv" or "abort" on the main thread, or a stack overflow ("overflow-main", or
// "overflow-queue" and "overflow-pool" on a thread a serial queue or a worker pool started).
// The folder is its second argument. Whatever else it is given (arguments, environment) must
// never reach the report.
#include "platform/diag/CrashWriter.h"
#include "platform/exec/SerialQueue.h"
#include "platform/exec/WorkerPool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

namespace {

// Recurses until the stack runs out; each level keeps a page of its own alive so that the
// compiler can neither fold the calls nor make them a loop.
int overflow(int depth) {
    volatile char page[4096];
    page[0] = char(depth);
    page[sizeof page - 1] = char(depth);
    return depth < 1'000'000'000 ? overflow(depth + 1) + page[0] + page[sizeof page - 1] : 0;
}

[[noreturn]] void waitToDie() {
    for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    std::signal(SIGPIPE, SIG_IGN);
    ob::plat::CrashWriterConfig config;
    config.bundleId = "io.orbeline.mac";
    config.processName = "Orbeline";
    config.version = "1.2.3";
    config.folder = argv[2];
    if (!ob::plat::installCrashWriter(config)) return 3;
    const std::string how = argv[1];
    if (how == "abort") std::abort();
    if (how == "overflow-main") return overflow(0);
    if (how == "overflow-queue") {
        ob::plat::SerialQueue queue("orbeline.ts");
        queue.async([] { overflow(0); });
        waitToDie();
    }
    if (how == "overflow-pool") {
        ob::plat::WorkerPool pool("orbeline.work", 2);
        pool.async([] { overflow(0); });
        waitToDie();
    }
    // A real fault: a page that may not be touched.
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return 4;
    *static_cast<volatile int*>(page) = 1;
    return 0;
}
