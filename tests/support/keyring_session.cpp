#include "keyring_session.h"

#include "socket_folder.h"
#include "test_support.h"

#include <cstdlib>
#include <sstream>
#include <stdlib.h>
#include <unistd.h>

namespace testsupport {

namespace {
constexpr const char* kInside = "OB_TEST_INSIDE_KEYRING";
}

bool insideKeyringSession() {
    const char* inside = std::getenv(kInside);
    return inside && std::string(inside) == "1";
}

int runInsideKeyringSession(const std::filesystem::path& home, const std::string& gtestFilter, std::string* output) {
    for (const char* program : {"dbus-run-session", "gnome-keyring-daemon", "secret-tool"})
        if (!have_program(program)) {
            if (output) *output = std::string(program) + " is missing";
            return 127;
        }
    char self[4096] = {};
    if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) {
        if (output) *output = "cannot read /proc/self/exe";
        return 127;
    }
    // The daemon's sockets live in the runtime folder, and a socket path longer than 107 bytes is
    // cut short, so deep build folders made two daemons meet on one truncated path: keep it short.
    const SocketFolder runtime("ob-keyring");
    if (!runtime.ok()) {
        if (output) *output = runtime.error();
        return 127;
    }
    std::filesystem::create_directories(home / "data");
    // The environment is set before the bus starts, so a daemon the bus activates sees it too.
    // The script runs the program and its filter from its arguments.
    const std::string script =
        "printf throwaway | gnome-keyring-daemon --daemonize --unlock --components=secrets >/dev/null 2>&1; "
        // The daemon owns the secrets name only a moment after it forks; a request before that would
        // make the bus start a second daemon that fights over the control socket.
        "i=0; until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
        "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true' "
        "|| [ $i -ge 400 ]; do i=$((i+1)); sleep 0.025; done; exec \"$@\"";
    const std::string command = "HOME=" + shell_quote(home.string()) + " XDG_DATA_HOME=" +
                                shell_quote((home / "data").string()) + " XDG_RUNTIME_DIR=" +
                                shell_quote(runtime.string()) + " " + kInside + "=1 dbus-run-session -- sh -c " +
                                shell_quote(script) + " sh " + shell_quote(self) + " " +
                                shell_quote("--gtest_filter=" + gtestFilter) + " 2>&1 </dev/null";
    return run(command, output);
}

std::string skipReasonIn(const std::string& output) {
    if (output.find("[  SKIPPED ] 1 test") == std::string::npos) return "";
    // "<file>:<line>: Skipped", the reason's lines, then a blank line or "[  SKIPPED ] <case>".
    std::istringstream lines(output);
    std::string line, reason;
    bool inReason = false;
    while (std::getline(lines, line)) {
        if (!inReason) {
            inReason = line.size() >= 9 && line.compare(line.size() - 9, 9, ": Skipped") == 0;
            continue;
        }
        if (line.empty() || line.rfind("[  SKIPPED ]", 0) == 0) break;
        reason += (reason.empty() ? "" : " ") + line;
    }
    return reason.empty() ? "the run inside the keyring session skipped its case without a reason" : reason;
}

}  // namespace testsupport
