#include "keyring_session.h"

#include "test_support.h"

#include <cstdlib>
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
    char runtimeTemplate[] = "/tmp/ob-keyring-XXXXXX";
    if (!::mkdtemp(runtimeTemplate)) {
        if (output) *output = "cannot make a runtime folder in /tmp";
        return 127;
    }
    const std::string runtime = runtimeTemplate;
    struct RemoveOnExit {
        std::string path;
        ~RemoveOnExit() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } removeRuntime{runtime};
    std::filesystem::create_directories(home / "data");
    // The environment is set before the bus starts, so a daemon the bus activates sees it too.
    // The script the session runs is one quoted word, its own words quoted inside it.
    const std::string inside =
        "printf throwaway | gnome-keyring-daemon --daemonize --unlock --components=secrets >/dev/null 2>&1; "
        // The daemon owns the secrets name only a moment after it forks; a request before that would
        // make the bus start a second daemon that fights over the control socket.
        "i=0; until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
        "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true' "
        "|| [ $i -ge 400 ]; do i=$((i+1)); sleep 0.025; done; exec " + shell_quote(self) +
        " --gtest_filter=" + shell_quote(gtestFilter);
    const std::string command = "HOME=" + shell_quote(home) + " XDG_DATA_HOME=" + shell_quote(home / "data") +
                                " XDG_RUNTIME_DIR=" + shell_quote(runtime) + " " + kInside + "=1 dbus-run-session -- sh -c " +
                                shell_quote(inside) + " 2>&1 </dev/null";
    return run(command, output);
}

}  // namespace testsupport
