// The Orbeline program: prepares the process and the settings, makes sure one instance runs per
// session, makes the application and runs its event loop.
#include <QApplication>
#include <QTimer>

#include <csignal>
#include <sys/stat.h>

#include "bridge/I18n.h"
#include "diag/AppBundle.h"
#include "diag/Diag.h"
#include "platform/diag/CrashWriter.h"
#include "platform/diag/SystemLog.h"
#include "platform/media/SystemPlayer.h"
#include "platform/store/Defaults.h"
#include "platform/store/Folders.h"
#include "platform/ui/AppVisibility.h"
#include "platform/ui/QtMainQueue.h"
#include "platform/ui/SingleInstance.h"
#include "shell/MacApp.h"

int main(int argc, char** argv) {
    // A closed peer must give EPIPE, not end the program; new files are the user's alone.
    std::signal(SIGPIPE, SIG_IGN);
    umask(077);
    // A fatal signal leaves a report for the next launch to send.
    ob::plat::installCrashWriter({.bundleId = std::string(ob::plat::kBundleIdentifier),
                                  .processName = "Orbeline",
                                  .version = ob::appVersion(),
                                  .folder = {}});
    // The system log hides hosts, accounts and secrets as the diagnostics log does.
    ob::plat::setSystemLogRedactor(&ob::Diag::redact);
    // The video views and the deinterlacer share one OpenGL context group.
    QApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication application(argc, argv);
    QApplication::setApplicationName("Orbeline");
    QApplication::setDesktopFileName(QString::fromLatin1(ob::plat::kBundleIdentifier.data(),
                                                         qsizetype(ob::plat::kBundleIdentifier.size())));

    // A later start hands "reopen" to the running one and ends before touching the settings.
    ob::MacApp* app = nullptr;
    if (!ob::plat::SingleInstance::claimOrForward([&app] {
            if (app) app->applicationShouldHandleReopen(app->visibility().anyWindowVisible());
        }))
        return 0;

    ob::I18n::migrateDefaults(ob::plat::Defaults::standard(), ob::plat::kBundleIdentifier);
    ob::plat::QtMainQueue mainQueue;
    // Loading GStreamer's plugins takes from tens of milliseconds to seconds (a registry rebuilt
    // after an update): done at launch, off the main thread, not at the first system-player item.
    ob::plat::SystemPlayer::prepareInBackground();
    ob::MacApp delegate;
    app = &delegate;
    QApplication::setQuitOnLastWindowClosed(false);
    QTimer::singleShot(0, &delegate, [&delegate] { delegate.applicationDidFinishLaunching(); });
    const int result = QApplication::exec();
    app = nullptr;
    ob::plat::Defaults::standard().flushNow();
    return result;
}
