/*
 * Wraps three desktop services. openUrl checks the scheme before handing the address to
 * QDesktopServices. copyText writes the clipboard and, where supported, the primary selection.
 * relaunch spawns the bundle's executable in a new session without waiting for it.
 */
#include "platform/ui/Workspace.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>

#include <cerrno>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace ob::plat::workspace {

bool openUrl(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != "http" && scheme != "https")) return false;
    return QDesktopServices::openUrl(url);
}

void copyText(const QString& text) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->setText(text, QClipboard::Clipboard);
    if (clipboard->supportsSelection()) clipboard->setText(text, QClipboard::Selection);
}

Status relaunch(const std::filesystem::path& bundle) {
    const std::string program = (bundle / "Contents" / "bin" / "Orbeline").string();
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) return SysError{errno};
    // Its own session: the new instance outlives this one and its terminal.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    std::vector<char*> argv{const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = 0;
    // posix_spawn reports failure as its return value; argv holds only the program path and the
    // child inherits this process's environment.
    const int failed = posix_spawn(&pid, program.c_str(), nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (failed != 0) return SysError{failed};
    return Status::success();
}

}  // namespace ob::plat::workspace
