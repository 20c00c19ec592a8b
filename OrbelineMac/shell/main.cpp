// The Orbeline program. Until the main window exists it sets the process up, applies the
// interface language and says what is not there yet.
#include <orbeline/ffi.h>

#include <QCoreApplication>
#include <csignal>
#include <cstdio>
#include <sys/stat.h>

#include "bridge/I18n.h"
#include "platform/store/Defaults.h"
#include "platform/store/Folders.h"

int main(int argc, char** argv) {
    // A closed peer must give EPIPE, not end the program; new files are the user's alone.
    std::signal(SIGPIPE, SIG_IGN);
    umask(077);
    QCoreApplication application(argc, argv);
    ob::I18n::migrateDefaults(ob::plat::Defaults::standard(), ob::plat::kBundleIdentifier);
    ob::I18n::apply();
    std::printf("Orbeline (media core %s, interface language %s): the main window is not there yet.\n",
                ffi_version(), ob::I18n::current().c_str());
    ob::plat::Defaults::standard().flushNow();
    return 0;
}
