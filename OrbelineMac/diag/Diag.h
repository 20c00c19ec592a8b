// The feedback-mode diagnostics ("问题反馈"): for ten minutes at a time a redacted, time-stamped
// log of playback events in caches()/diag/diag.log, uploaded gzipped with a device report when the
// mode ends, and the crash-report pickup. Outside feedback mode every line writer costs one test.
// The mode, the timers and the writers are main-thread only; file work and uploads run in order
// on the "orbeline.diag" queue.
#pragma once

#include "platform/base/Bytes.h"
#include "platform/exec/Clock.h"
#include "platform/exec/SerialQueue.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ob::Diag {

// Receives the translated upload result message, on the main thread.
using Done = std::function<void(const std::string& message)>;

// ---- The mode ----

// True from the start of the timers until the mode stops; the engines read it from any thread.
bool enabled();
// The end of feedback mode; absent while it is off (stored under "diagUntil").
std::optional<plat::TimePoint> diagUntil();
// The settings switch: on starts a ten-minute period (an active one is not extended); off ends
// an active mode with the closing line and uploads its log.
void setFeedback(bool on, Done done = {});
// Ends the mode and uploads what it logged; done receives the result message.
void stopFeedback(Done done = {});
// At launch: resumes a stored future deadline, ends a past one, and retries leftover uploads 30 s
// later when the diagnostics folder exists.
void restoreAtLaunch();
// One status line when the playback situation changed (every second while the mode runs).
void statusTick();

// ---- Line writers (main thread; nothing at all while the mode is off) ----

void logFeedbackOn();
void logFeedbackOff();
void logFeedbackExpired();
void logStatus(std::string_view status);
// "回看 " + title + "：" + url, from the core bridge after it resolved a replay address.
void logReplay(std::string_view title, std::string_view url);
// "节目表：" + text, from the built-in engine.
void logProgramTable(std::string_view text);
void logNotTS(int32_t code);
void logEngineMessage(std::string_view message, std::string_view prefix);
void logAudioUnplayable(std::string_view message);
void logFirstFrame();
void logPlaying();
void logPreparationExpired();
void logReplayEnded();

// ---- Redaction of every line (and of the system log) ----

// Each URL, IPv4 and IPv6 address and host name becomes a host tag; a URL keeps only its
// lower-cased scheme. User info before a tag and the path, query or fragment after one go; the
// values of secret-looking keys become "***", and the two segments after /live/, /movie/ or
// /series/ "~".
std::string redact(std::string_view text);
// One URL match: scheme + "://" + the tag of its host.
std::string redactURL(std::string_view url);
// "<h:xxxx>" with the low 16 bits of FNV-1a over the lower-cased host, plus "·内网" or
// "·运营商内网" for private and shared literal addresses.
std::string hostTag(std::string_view host);
std::optional<std::string> hostClass(std::string_view host);

// ---- Uploads ----

// The six-line device and settings report put before every upload. Main thread.
std::string deviceReport();
// Queues the upload of every pending log; done gets the translated result message.
void upload(std::string report, Done done = {});
// Closes the live log under "sending-<seconds since 1970>.log". On the diagnostics queue.
void rollLog();
// Uploads the pending logs, oldest first; answers the translated result message and, when done
// is given, hands it to the main thread. On the diagnostics queue.
std::string sendPending(const std::string& report, const std::string& device, const std::string& version, Done done);
// One gzip member of the bytes (OS byte 255, no time stamp); none when the compressor fails.
std::optional<plat::Bytes> gzip(std::span<const uint8_t> bytes);
// POSTs the member to the primary and then the fallback base + "/v1/feedback"; answers the HTTP
// status (0 when no base answered over HTTP). Blocks the diagnostics queue.
int post(std::span<const uint8_t> member, const std::string& device, const std::string& version,
         const std::optional<std::string>& kind);
// A crash report with the home folders and user names, machine keys, URLs and IPv4 addresses
// taken out. Each of homes (the user database's and the environment's, which may differ or lie
// one inside the other) becomes "~".
std::string scrubCrashReport(const std::string& report, std::vector<std::string> homes);
// Picks up new crash reports of this application and uploads up to three; returns at once.
void sendCrashReports();

// The installation identifier: 32 hex digits, made once and kept in the setting "installID".
std::string installationID();
// The diagnostics queue ("orbeline.diag", utility).
plat::SerialQueue& queue();
// Turns true when the program ends: uploads under way stop and no further one begins.
const std::atomic<bool>& quitting();
// caches()/diag (0700) and its live log.
std::filesystem::path folderURL();
std::filesystem::path logURL();

// The earlier name of enabled(), for callers written against it.
inline bool feedbackActive() { return enabled(); }
// A line of the text as it stands (redacted, stamped), for engine facts no writer above names.
void logLine(std::string_view text);

// ---- Settings for tests ----

// Stretches or shortens the per-attempt upload time-out (15 s).
void setUploadTimeoutForTesting(double seconds);
// Sends the finished event text (redacted, without time stamp) here instead of the file.
using LineSink = std::function<void(std::string line)>;
void setLineSink(LineSink sink);
// Turns the mode on or off without timers, lines, settings or uploads.
void setFeedbackActive(bool active);

}  // namespace ob::Diag
