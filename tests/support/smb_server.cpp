/*
 * Runs a private smbd for tests: start finds the program, lays out the log and share folders under
 * dir and smbd's state folders in a short mkdtemp folder under /tmp, writes smb.conf with a port
 * placeholder, adds the current user's password with smbpasswd, then forks smbd in a session of
 * its own and waits until it listens, taking a new port and trying again up to five times when
 * smbd exits. stop ends the helper processes found by this server's configuration file, then
 * smbd's process group; the destructor stops and removes the state folder. address and smbclient
 * reach the server through port_, user_ and password_.
 */
#include "smb_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "peer_process.h"
#include "peer_reaper.h"
#include "test_support.h"

namespace testsupport {

namespace {

// Looks in the two usual sbin folders first, which need not be on PATH, then on PATH; empty when
// smbd is found nowhere.
std::string smbd_program() {
    for (const char* candidate : {"/usr/sbin/smbd", "/usr/local/sbin/smbd"})
        if (::access(candidate, X_OK) == 0) return candidate;
    return have_program("smbd") ? "smbd" : "";
}

}  // namespace

std::unique_ptr<SmbServer> SmbServer::start(const std::filesystem::path& dir, const SmbServerConfig& config,
                                            std::string& why) {
    const std::string smbd = smbd_program();
    if (smbd.empty() || !have_program("smbpasswd")) {
        why = "smbd or smbpasswd is not installed (Debian package samba)";
        return nullptr;
    }
    // The effective user's account name becomes both the only valid user of share "user" and the
    // guest account, and smbpasswd adds it below.
    const passwd* account = ::getpwuid(::geteuid());
    if (!account) {
        why = "no account name for the current user";
        return nullptr;
    }
    std::unique_ptr<SmbServer> server(new SmbServer);
    server->dir_ = dir;
    server->user_ = account->pw_name;
    server->port_ = free_tcp_port();
    // Leftovers of an earlier run under dir are wiped, so the logs and shares start empty.
    std::filesystem::remove_all(dir);
    for (const char* sub : {"log", "user", "guest"}) std::filesystem::create_directories(dir / sub);
    // smbd's sockets live under its state folders, and socket paths are short: keep them in /tmp.
    char stateTemplate[] = "/tmp/orbeline-smbd-XXXXXX";
    if (!::mkdtemp(stateTemplate)) {
        why = "cannot make a state folder in /tmp";
        return nullptr;
    }
    server->stateDir_ = stateTemplate;
    for (const char* sub : {"private", "state", "cache", "lock", "pid", "ncalrpc"})
        std::filesystem::create_directories(server->stateDir_ / sub);
    server->userShare_ = dir / "user";
    server->guestShare_ = dir / "guest";
    server->configFile_ = dir / "smb.conf";

    const std::string d = dir.string();
    const std::string st = server->stateDir_.string();
    std::ostringstream conf;
    conf << "[global]\n"
         << "  server role = standalone server\n"
         << "  smb ports = @PORT@\n"
         << "  interfaces = 127.0.0.1\n"
         << "  bind interfaces only = yes\n"
         << "  private dir = " << st << "/private\n"
         << "  state directory = " << st << "/state\n"
         << "  cache directory = " << st << "/cache\n"
         << "  lock directory = " << st << "/lock\n"
         << "  pid directory = " << st << "/pid\n"
         << "  ncalrpc dir = " << st << "/ncalrpc\n"
         << "  log file = " << d << "/log/log.%m\n"
         << "  passdb backend = tdbsam:" << st << "/private/passdb.tdb\n"
         << "  guest account = " << server->user_ << "\n"
         << "  map to guest = " << (config.guestAllowed ? "Bad User" : "Never") << "\n"
         << "  disable netbios = yes\n"
         << "  load printers = no\n"
         << "  printing = bsd\n"
         << "  printcap name = /dev/null\n"
         << "  disable spoolss = yes\n"
         << "  smb encrypt = off\n";
    if (!config.minProtocol.empty()) conf << "  server min protocol = " << config.minProtocol << "\n";
    if (!config.maxProtocol.empty()) conf << "  server max protocol = " << config.maxProtocol << "\n";
    if (config.signingMandatory) conf << "  server signing = mandatory\n";
    if (config.maxCredits) conf << "  smb2 max credits = " << config.maxCredits << "\n";
    conf << "[user]\n  path = " << d << "/user\n  valid users = " << server->user_ << "\n  read only = yes\n"
         << "[guest]\n  path = " << d << "/guest\n  guest ok = " << (config.guestAllowed ? "yes" : "no")
         << "\n  read only = yes\n";
    const std::string confText = conf.str();
    // The port goes in last: a retry takes another one.
    const auto write_config = [&] {
        std::string text = confText;
        // Each write starts again from the text with the placeholder, so a retry can put in a new
        // port; 6 is the length of @PORT@.
        text.replace(text.find("@PORT@"), 6, std::to_string(server->port_));
        std::ofstream(server->configFile_) << text;
    };
    write_config();

    // smbpasswd -s reads the new password and its confirmation from standard input, hence the
    // password printed twice; -c points it at this server's passdb.
    const std::string add = "printf '%s\\n%s\\n' " + shell_quote(server->password_) + " " +
                            shell_quote(server->password_) + " | smbpasswd -c " +
                            shell_quote(server->configFile_.string()) + " -a -s " + shell_quote(server->user_) +
                            " >" + shell_quote(d + "/log/smbpasswd.txt") + " 2>&1";
    if (run(add) != 0) {
        why = "smbpasswd could not add the test user (see " + d + "/log/smbpasswd.txt)";
        return nullptr;
    }

    const std::string logPath = d + "/log/smbd.txt";
    const std::string configArg = "--configfile=" + server->configFile_.string();
    // A port picked free a moment ago may be taken before smbd binds it: smbd then ends, and
    // the next attempt takes another port. Ready means smbd itself listens on the port.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (attempt > 0) {
            server->port_ = free_tcp_port();
            write_config();
        }
        const pid_t pid = ::fork();
        if (pid < 0) {
            why = "fork failed";
            return nullptr;
        }
        // In the child after fork only the redirections and exec follow, and _exit keeps a failed
        // exec from running the parent's exit handlers.
        if (pid == 0) {
            // Its own session: smbd signals its whole process group when it stops.
            ::setsid();
            const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (log >= 0) {
                ::dup2(log, 1);
                ::dup2(log, 2);
            }
            const int null = ::open("/dev/null", O_RDONLY);
            if (null >= 0) ::dup2(null, 0);
            ::execl(smbd.c_str(), smbd.c_str(), "--foreground", "--no-process-group", configArg.c_str(),
                    "--debug-stdout", "-d1", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        server->pid_ = pid;
        reap_group_with_program(pid);  // its own session, led by smbd
        // Reaping an exited smbd here sets pid_ to -1, which tells an early exit from a timeout
        // below and keeps stop from signalling a reaped pid.
        const auto alive = [&] {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) != pid) return true;
            server->pid_ = -1;
            return false;
        };
        if (wait_listening(pid, server->port_, alive, 10000)) return server;
        // smbd still runs but never listened: no retry, and the destructor's stop ends it.
        if (server->pid_ > 0) {
            why = "smbd did not listen on port " + std::to_string(server->port_) + " within 10 s (see " + logPath + ")";
            return nullptr;
        }
        // smbd exited: the reason is kept and the loop tries a fresh port; after the fifth attempt
        // it is what the caller reads.
        why = "smbd exited at start (see " + logPath + ")";
    }
    return nullptr;
}

// smbd is stopped before its state folder goes; errors of the removal are ignored so the
// destructor does not throw.
SmbServer::~SmbServer() {
    stop();
    if (!stateDir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(stateDir_, ignored);
    }
}

// samba-dcerpcd, which smbd starts for the share listing, leaves smbd's process group;
// it is found by the configuration file that only this server uses.
void SmbServer::stop_helpers() const {
    // Only processes started with this server's configuration file carry this argument.
    const std::string marker = "--configfile=" + configFile_.string();
    std::error_code error;
    // Processes come and go while /proc is read: every step takes its error instead of throwing.
    for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        const std::filesystem::path& entry = it->path();
        const std::string name = entry.filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // cmdline holds the arguments separated by NUL bytes; turned into spaces they can be
        // searched as one line.
        std::string arguments = read_proc_file((entry / "cmdline").string());
        std::replace(arguments.begin(), arguments.end(), '\0', ' ');
        // The trailing space makes the marker match only a whole argument:
        // --configfile=/x/smb.conf does not match a process given /x/smb.conf2.
        if ((arguments + " ").find(marker + " ") != std::string::npos) ::kill(pid_t(std::stol(name)), SIGTERM);
    }
}

void SmbServer::stop() {
    // pid_ is -1 once smbd is reaped or never started, which makes a second call do nothing.
    if (pid_ <= 0) return;
    stop_helpers();
    ::kill(-pid_, SIGTERM);
    // Up to 100 polls of 20 ms give smbd about 2 s to end after SIGTERM before the whole group is
    // killed.
    for (int i = 0; i < 100; ++i) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // Helpers smbd started (samba-dcerpcd, workers) share its process group.
            ::kill(-pid_, SIGKILL);
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(-pid_, SIGKILL);
    // Blocks until the killed smbd is reaped.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

std::string SmbServer::address(const std::string& rest) const {
    return "smb://127.0.0.1:" + std::to_string(port_) + "/" + rest;
}

// options go in unquoted so they can carry several flags; user and password travel as one quoted
// user%password word, and smbclient's errors are discarded.
int SmbServer::smbclient(const std::string& service, const std::string& commands, std::string* out,
                         const std::string& options) const {
    const std::string cmd = "smbclient " + options + " -p " + std::to_string(port_) + " -U " +
                            shell_quote(user_ + "%" + password_) +
                            " " + shell_quote("//127.0.0.1/" + service) + " -c " + shell_quote(commands) +
                            " 2>/dev/null";
    return run(cmd, out);
}

}  // namespace testsupport
