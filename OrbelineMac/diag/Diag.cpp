// The feedback mode, its two timers, the line writers and the appends to diag.log.
#include "diag/Diag.h"

#include "bridge/ReplayNote.h"
#include "diag/AppBundle.h"
#include "diag/DiagLine.h"
#include "diag/StatusSource.h"
#include "platform/exec/MainQueue.h"
#include "platform/store/Defaults.h"
#include "platform/store/Folders.h"
#include "platform/store/PrivateDir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <mutex>

namespace ob::Diag {

namespace {

// The feedback mode lasts 600 seconds, ten minutes, from the moment it is switched on.
constexpr double kModeSeconds = 600;
// The size check comes before each append, so a single line may carry the file slightly past 1
// MiB.
constexpr off_t kLogLimitBytes = 1048576;
// The defaults key stores the deadline as seconds since 1970, so a later launch can restore the
// mode.
constexpr const char* kUntilKey = "diagUntil";

// Lets any thread ask whether the mode is on without touching the main-thread Mode.
std::atomic<bool> enabledFlag{false};

// Main-thread state of the mode.
struct Mode {
    // Set means lines are wanted; lineWanted() tests only this, even for a deadline that has
    // already passed.
    std::optional<plat::TimePoint> until;
    // The last status written, so statusTick logs only changes.
    std::string lastStatus;
    plat::WorkItem deadlineTimer;
    plat::MainTimer statusTimer;
    StatusSource statusSource;
};

Mode& mode() {
    static Mode state;
    return state;
}

// When a sink is set it takes finished text in place of diag.log; the mutex guards swaps by
// setLineSink against copies made by writers on other threads.
struct SinkSlot {
    std::mutex lock;
    LineSink write;
};

SinkSlot& sinkSlot() {
    static SinkSlot slot;
    return slot;
}

double secondsSince1970(plat::TimePoint at) {
    return std::chrono::duration<double>(at.time_since_epoch()).count();
}

plat::TimePoint fromSeconds(double seconds) {
    return plat::TimePoint(std::chrono::duration_cast<plat::TimePoint::duration>(std::chrono::duration<double>(seconds)));
}

// "MM-dd HH:mm:ss.SSS" in local time.
std::string stamp(plat::TimePoint at) {
    const auto sinceEpoch = at.time_since_epoch();
    const auto whole = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
    // The milliseconds are the remainder after flooring to whole seconds, and floor keeps that
    // remainder non-negative.
    const long millis = long(std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch - whole).count());
    const time_t seconds = time_t(whole.count());
    tm parts{};
    localtime_r(&seconds, &parts);
    char text[32];
    // tm_mon counts months from 0, hence the +1.
    std::snprintf(text, sizeof text, "%02d-%02d %02d:%02d:%02d.%03ld", parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                  parts.tm_min, parts.tm_sec, millis);
    return text;
}

// Appends one finished line; on the diagnostics queue. The folder is ours (0700), the file is
// never reached through a link, and the log stops growing at 1 MiB.
void append(const std::string& line) {
    const std::filesystem::path folder = folderURL();
    // Nothing is written when the private folder can be neither opened nor made.
    if (!plat::PrivateDir::open(folder, true)) return;
    const int fd = ::open(logURL().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return;
    struct stat info {};
    // Only a regular file under the limit gets the line; O_NONBLOCK keeps the open from hanging on
    // a FIFO left in the file's place.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size < kLogLimitBytes) {
        size_t done = 0;
        while (done < line.size()) {
            const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
            if (n < 0 && errno == EINTR) continue;
            // A failed or zero-length write ends this line early, possibly leaving it partial.
            if (n <= 0) break;
            done += size_t(n);
        }
    }
    ::close(fd);
}

}  // namespace

// The one place a line is made.
namespace detail {

bool lineWanted() { return mode().until.has_value(); }

void writeText(const std::string& eventText) {
    const plat::TimePoint now = plat::wallNow();
    // Redaction happens before either destination sees the text; the time is taken first, so the
    // stamp marks when the event was written.
    std::string text = redact(eventText);
    LineSink sink;
    {
        std::lock_guard hold(sinkSlot().lock);
        // The sink is copied under the lock and called outside it, so a sink that calls
        // setLineSink does not deadlock.
        sink = sinkSlot().write;
    }
    if (sink) {
        sink(std::move(text));
        return;
    }
    std::string line = stamp(now) + " " + text + "\n";
    // Without a sink, the stamped line is appended on the serial diagnostics queue, which keeps
    // file work off the caller and lines in their order.
    queue().async([line = std::move(line)] { append(line); });
}

}  // namespace detail

bool enabled() { return enabledFlag.load(std::memory_order_relaxed); }

std::optional<plat::TimePoint> diagUntil() { return mode().until; }

namespace {

std::atomic<bool> quittingFlag{false};

// When the program ends, an upload under way is abandoned before the queue is joined, and
// queued work that has not begun finds the flag set.
struct DiagQueue {
    plat::SerialQueue queue{"orbeline.diag", plat::Priority::utility};
    // The destructor body runs before the member queue is destroyed, so the flag is already set
    // when the queue winds down.
    ~DiagQueue() { quittingFlag.store(true); }
};

}  // namespace

plat::SerialQueue& queue() {
    static DiagQueue holder;
    return holder.queue;
}

const std::atomic<bool>& quitting() { return quittingFlag; }

std::filesystem::path folderURL() { return plat::folders::caches() / "diag"; }
std::filesystem::path logURL() { return folderURL() / "diag.log"; }

namespace {

// The bridge notes resolved replays through this; lines are written only while the mode is on.
void takeReplayNotes() {
    // Installed each time the mode starts, so replays resolved from then on go through logReplay.
    Core::setReplayNote([](std::string_view title, std::string_view url) { logReplay(title, url); });
}

void startTimers() {
    takeReplayNotes();
    enabledFlag.store(true, std::memory_order_relaxed);
    Mode& m = mode();
    // Any earlier deadline is cancelled, so a restart never leaves two of them pending.
    m.deadlineTimer.cancel();
    const plat::TimePoint now = plat::wallNow();
    // Seconds until the deadline, never negative: a deadline 90 s ahead gives 90, and one already
    // past gives 0.
    const double left = m.until ? std::max(0.0, std::chrono::duration<double>(*m.until - now).count()) : 0.0;
    // Counts suspended time: a deadline that passes while the machine sleeps fires at wake-up.
    m.deadlineTimer = plat::MainQueue::afterContinuous(left, [] {
        logFeedbackExpired();
        stopFeedback();
    });
    m.statusTimer.stop();
    // Stopped and restarted so only one status timer ever runs; its first tick comes one second
    // from now.
    m.statusTimer.start(now + std::chrono::seconds(1), 1.0, 0.2, [] { statusTick(); });
}

}  // namespace

void setFeedback(bool on, Done done) {
    Mode& m = mode();
    const plat::TimePoint now = plat::wallNow();
    // A deadline that has already passed counts as off.
    const bool active = m.until && *m.until > now;
    // With no deadline at all, a request to turn off does nothing, so no upload starts.
    if (!m.until && !on) return;
    // A request for the current state is ignored; a mode whose deadline is set but passed, when
    // asked to turn on, goes on to get a fresh deadline.
    if (active == on) return;
    if (!on) {
        logFeedbackOff();
        stopFeedback(std::move(done));
        return;
    }
    const plat::TimePoint deadline = now + std::chrono::duration_cast<plat::TimePoint::duration>(
                                               std::chrono::duration<double>(kModeSeconds));
    m.until = deadline;
    // Persisted so restoreAtLaunch can resume the time that is left after a restart.
    plat::Defaults::standard().set(kUntilKey, secondsSince1970(deadline));
    startTimers();
    logFeedbackOn();
}

void stopFeedback(Done done) {
    Mode& m = mode();
    m.deadlineTimer.cancel();
    m.deadlineTimer = {};
    m.statusTimer.stop();
    m.until.reset();
    m.lastStatus.clear();
    enabledFlag.store(false, std::memory_order_relaxed);
    plat::Defaults::standard().remove(kUntilKey);
    // Lines queued before this point reach the rolled file; the upload lists the folder after.
    queue().async([] { rollLog(); });
    // The device report is built now, on the caller's thread, and the done callback passes on to
    // upload.
    upload(deviceReport(), std::move(done));
}

void restoreAtLaunch() {
    const double stored = plat::Defaults::standard().real(kUntilKey).value_or(0);
    // Zero (absent), negative or non-finite values mean the mode was not on.
    if (stored > 0 && std::isfinite(stored)) {
        Mode& m = mode();
        m.until = fromSeconds(stored);
        // A deadline still ahead resumes the timers for the time left; one that passed while the
        // program was closed ends the mode through stopFeedback, which also uploads.
        if (*m.until > plat::wallNow())
            startTimers();
        else
            stopFeedback();
    }
    std::error_code error;
    // A filesystem error counts as no folder, and no retry is scheduled.
    if (std::filesystem::is_directory(folderURL(), error)) {
        // Logs an earlier run could not send get another try once the launch has settled.
        plat::MainQueue::after(30, [] { upload(deviceReport()); });
    }
}

void setStatusSource(StatusSource source) { mode().statusSource = std::move(source); }

void statusTick() {
    const Mode& m = mode();
    // With no source the status is empty, and nothing is logged.
    const std::string status = m.statusSource ? m.statusSource() : std::string();
    // Repeats are skipped, so the statuses A, A, B write only A and then B.
    if (status.empty() || status == mode().lastStatus) return;
    mode().lastStatus = status;
    logStatus(status);
}

void logFeedbackOn() {
    // The switch-on line also records the application version from Info.json.
    detail::writeLine([] { return "问题反馈：已开启（" + appVersion() + "）"; });
}
void logFeedbackOff() {
    detail::writeLine([] { return std::string("问题反馈：已关闭"); });
}
void logFeedbackExpired() {
    detail::writeLine([] { return std::string("问题反馈：10 分钟到了，自动关闭"); });
}
void logStatus(std::string_view status) {
    detail::writeLine([status] { return std::string(status); });
}
void logReplay(std::string_view title, std::string_view url) {
    detail::writeLine([&] { return "回看 " + std::string(title) + "：" + std::string(url); });
}
void logLine(std::string_view text) {
    detail::writeLine([text] { return std::string(text); });
}
void logProgramTable(std::string_view text) {
    detail::writeLine([text] { return "节目表：" + std::string(text); });
}
void logNotTS(int32_t code) {
    detail::writeLine([code] { return "不是 TS（" + std::to_string(code) + "），换播放器"; });
}
void logEngineMessage(std::string_view message, std::string_view prefix) {
    detail::writeLine([&] { return std::string(prefix) + std::string(message); });
}
void logAudioUnplayable(std::string_view message) {
    detail::writeLine([message] { return "声音无法播放：" + std::string(message); });
}
void logFirstFrame() {
    detail::writeLine([] { return std::string("出画面"); });
}
void logPlaying() {
    detail::writeLine([] { return std::string("开始播放"); });
}
void logPreparationExpired() {
    detail::writeLine([] { return std::string("准备缓存超限，重新连接"); });
}
void logReplayEnded() {
    detail::writeLine([] { return std::string("回看播完"); });
}

void setLineSink(LineSink sink) {
    std::lock_guard hold(sinkSlot().lock);
    // An empty sink sends lines back to diag.log.
    sinkSlot().write = std::move(sink);
}

// Turns the mode on or off directly, without persisting a deadline, starting timers or uploading.
void setFeedbackActive(bool active) {
    Mode& m = mode();
    if (active) {
        takeReplayNotes();
        // The one-hour deadline only makes lineWanted() true; no timer acts on it.
        m.until = plat::wallNow() + std::chrono::hours(1);
    } else {
        m.until.reset();
        m.deadlineTimer.cancel();
        m.statusTimer.stop();
    }
    // Cleared either way, so the first status after a switch is logged even when it matches the
    // last one.
    m.lastStatus.clear();
    enabledFlag.store(active, std::memory_order_relaxed);
}

}  // namespace ob::Diag
