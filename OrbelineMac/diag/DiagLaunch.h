// What the application asks of diagnostics at launch: Diag::restoreAtLaunch() and
// Diag::sendCrashReports().
#pragma once

#include "diag/Diag.h"
