// What the application asks of diagnostics at launch.
#pragma once

namespace ob::Diag {

// Resumes feedback-mode diagnostics whose end lies ahead, ends those past it, and schedules the
// upload of a pending log.
void restoreAtLaunch();
// Picks up new crash reports and uploads them in the background; returns at once.
void sendCrashReports();

}  // namespace ob::Diag
