// The desktop's services: open an address in the user's browser, put text on the clipboard,
// start a new instance of the installed application.
#pragma once

#include <QString>
#include <QUrl>

#include <filesystem>

#include "platform/base/Result.h"

namespace ob::plat::workspace {

// Opens a web address with the desktop's handler; only http and https are opened.
bool openUrl(const QUrl& url);
// Puts plain text on the clipboard (and the X selection where there is one).
void copyText(const QString& text);
// Starts <bundle>/Contents/bin/Orbeline in a new session, detached from this process. Never the
// running executable's own path: after an update swap that names the old file.
Status relaunch(const std::filesystem::path& bundle);

}  // namespace ob::plat::workspace
