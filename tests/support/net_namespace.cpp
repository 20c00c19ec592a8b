/*
 * Makes a private network namespace for the calling thread, adding a user namespace first when the
 * process is not root. Inside it, the ip program brings up lo with multicast and routes two
 * multicast ranges to it, and ORBELINE_MCAST_IF is pointed at lo. enter_private_network keeps the
 * first outcome in a function-local static, so every later call answers the same reason, or empty,
 * without trying again.
 */
#include "net_namespace.h"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace testsupport {

namespace {

bool writeFile(const std::string& path, const std::string& text) {
    std::ofstream file(path);
    file << text;
    // The write counts only once the flush succeeds, so a refused write to a /proc map file is
    // reported as failure.
    return bool(file.flush());
}

// Runs ip with its arguments in the caller's namespace; answers its exit status.
int runIp(const char* const* arguments) {
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        // execv returns only when it fails, so each install place is tried in turn. Exit status
        // 127 after all of them tells enter that ip is missing.
        for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
            ::execv(path, const_cast<char* const*>(arguments));
        ::_exit(127);
    }
    int status = 0;
    // A wait interrupted by a signal is retried, so the status read belongs to the child that
    // ended.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string enter() {
    if (::geteuid() == 0) {
        if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    } else {
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
            return std::string("unshare(CLONE_NEWUSER | CLONE_NEWNET): ") + std::strerror(errno);
        // An unprivileged process must deny setgroups before it may write gid_map. This write's
        // own result is not checked.
        writeFile("/proc/self/setgroups", "deny");
        // Maps root inside the new namespace to the caller's uid and gid, one id each, so the ip
        // commands run with namespace root rights.
        if (!writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
            !writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n"))
            return "cannot map the user into the new user namespace";
    }
    static const char* const kUp[] = {"ip", "link", "set", "lo", "up", "multicast", "on", nullptr};
    static const char* const kRoute239[] = {"ip", "route", "add", "239.0.0.0/8", "dev", "lo", nullptr};
    static const char* const kRoute232[] = {"ip", "route", "add", "232.0.0.0/8", "dev", "lo", nullptr};
    for (const char* const* command : {kUp, kRoute239, kRoute232}) {
        const int status = runIp(command);
        if (status == 127) return "the ip program (iproute2) is not installed";
        if (status != 0) return std::string("ip ") + command[1] + " " + command[2] + " failed in the namespace";
    }
    ::setenv("ORBELINE_MCAST_IF", "lo", 1);
    return {};
}

}  // namespace

const std::string& enter_private_network() {
    static const std::string problem = enter();
    return problem;
}

}  // namespace testsupport
