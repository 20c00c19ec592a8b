// Until the diagnostics uploads land there is nothing to resume and nothing to send.
#include "diag/DiagLaunch.h"

namespace ob::Diag {

void restoreAtLaunch() {}

void sendCrashReports() {}

}  // namespace ob::Diag
