// OrbelineUpdater: started by the application for one installation. It checks its peer before
// reading a byte, serves one request, replies and exits.
#include "platform/diag/CrashWriter.h"
#include "platform/ipc/UpdaterEndpoint.h"
#include "platform/store/Folders.h"
#include "updater/Service.h"

#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <syslog.h>

#include <filesystem>
#include <string>

#ifndef ORBELINE_RELEASE_KEY_B64
#define ORBELINE_RELEASE_KEY_B64 ""
#endif
#ifndef ORBELINE_BUNDLE_KEY_B64
#define ORBELINE_BUNDLE_KEY_B64 ""
#endif
#ifndef ORBELINE_UPDATER_VERSION
#define ORBELINE_UPDATER_VERSION ""
#endif

namespace {

// Lines go to the journal and, for whoever started us by hand, to standard error.
void logLine(std::string_view text) {
    const std::string line = "Orbeline 更新：" + std::string(text);
    syslog(LOG_USER | LOG_NOTICE, "%s", line.c_str());
}

}  // namespace

int main() {
    signal(SIGPIPE, SIG_IGN);
    // A fatal signal leaves "OrbelineUpdater-….ips" beside the application's reports; its
    // bundleID keeps the application's pickup from sending it.
    ob::plat::installCrashWriter(
        {.bundleId = "OrbelineUpdater", .processName = "OrbelineUpdater", .version = ORBELINE_UPDATER_VERSION, .folder = {}});
    umask(077);
    openlog("OrbelineUpdater", LOG_PERROR | LOG_PID, LOG_USER);

    // We run as <bundle>/Contents/bin/OrbelineUpdater; the bundle is the only thing we replace.
    char self[PATH_MAX];
    if (!realpath("/proc/self/exe", self)) {
        logLine("failed (own path)");
        return 1;
    }
    const std::filesystem::path exe(self);
    const std::filesystem::path bundle = exe.parent_path().parent_path().parent_path();
    if (exe.parent_path().filename() != "bin" || exe.parent_path().parent_path().filename() != "Contents") {
        logLine("failed (not inside a bundle)");
        return 1;
    }

    auto endpoint = ob::plat::UpdaterEndpoint::adopt(3);
    if (!endpoint) {
        logLine("failed (no link)");
        return 1;
    }
    if (!endpoint->checkPeer(bundle / "Contents" / "bin" / "Orbeline")) {
        logLine("refused a foreign peer");
        return 1;
    }
    auto received = endpoint->receive();
    if (!received) {
        if (received.error() != ob::plat::EndpointProblem::closed) {
            logLine("failed (bad request)");
            endpoint->reply(std::string("failed"));
        }
        return 1;
    }

    ob::updater::ServiceConfig config;
    config.ownBundle = bundle;
    config.caches = ob::plat::folders::caches();
    config.releaseKey = ob::updater::decodeKey(ORBELINE_RELEASE_KEY_B64);
    config.bundleKey = ob::updater::decodeKey(ORBELINE_BUNDLE_KEY_B64);
    config.log = logLine;
    ob::updater::Service service(std::move(config));
    endpoint->reply(service.install(received->first, received->second.get()));
    return 0;
}
