// Closing the log, the device report, and uploading pending logs to the diagnostics service.
#include "diag/Diag.h"

#include "bridge/I18n.h"
#include "bridge/Prefs.h"
#include "diag/AppBundle.h"
#include "diag/DiagReport.h"
#include "platform/crypto/GzipMember.h"
#include "platform/crypto/SecureRandom.h"
#include "platform/diag/SysInfo.h"
#include "platform/exec/MainQueue.h"
#include "platform/net/BlockingPost.h"
#include "platform/net/UrlPolicy.h"
#include "platform/store/Defaults.h"
#include "platform/text/NumberText.h"

#include <orbeline/ffi.h>

#include <QGuiApplication>
#include <QScreen>
#include <QTimeZone>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#ifndef ORBELINE_UPLOAD_BASES
#define ORBELINE_UPLOAD_BASES ""
#endif

namespace ob::Diag {

namespace {

// Three days in seconds (3 × 86400). A pending log whose upload failed and whose modification time
// is older than this is deleted instead of being kept for the next launch.
constexpr double kThreeDaysSeconds = 259200;
// A pending log is at most 1 MiB and one line; anything longer is read only this far.
constexpr size_t kPendingLogCap = 4 << 20;
// The setting under which installationID keeps its 32-hex-digit identifier.
constexpr const char* kInstallKey = "installID";

// Seconds allowed for each upload attempt, used as both the connect time-out and the total
// time-out in post. post reads it and setUploadTimeoutForTesting writes it, and the atomic lets
// the two do this without a lock.
std::atomic<double> uploadTimeout{15};

// Wall-clock seconds with a fraction. This value names rolled logs and is compared with st_mtim,
// so it counts from the same epoch as file times.
double nowSeconds() {
    return std::chrono::duration<double>(plat::wallNow().time_since_epoch()).count();
}

// Splits a semicolon-separated list in order, so the first entry is the primary base. Trailing
// slashes are trimmed and empty pieces are dropped: "x/;;y//" gives ["x", "y"].
std::vector<std::string> splitBases(std::string_view text) {
    std::vector<std::string> bases;
    while (!text.empty()) {
        const size_t cut = std::min(text.size(), text.find(';'));
        std::string base(text.substr(0, cut));
        while (!base.empty() && base.back() == '/') base.pop_back();
        if (!base.empty()) bases.push_back(base);
        // cut + 1 skips the semicolon. The min stops the last piece, where cut equals the size,
        // from removing past the end.
        text.remove_prefix(std::min(text.size(), cut + 1));
    }
    return bases;
}

// Primary and fallback base addresses, as the build (or a test run) names them.
std::vector<std::string> uploadBases() {
#ifdef ORBELINE_HONOUR_TEST_ADDRESSES
    // The environment variable counts only in builds that define the test switch, and only when it
    // is non-empty.
    if (const char* test = std::getenv("OB_TEST_UPLOAD_BASES"); test && *test) return splitBases(test);
#endif
    return splitBases(ORBELINE_UPLOAD_BASES);
}

// Unreserved characters pass through unchanged. Every other byte becomes %XX in upper-case hex, so
// "a b" gives "a%20b" and "&" gives "%26". This keeps a value from breaking the query it is placed
// in.
std::string percentEncoded(std::string_view value) {
    std::string out;
    for (const unsigned char c : value) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += char(c);
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            out += escaped;
        }
    }
    return out;
}

// What readPending found out. readable stays false when the file could not be opened, is not a
// regular file, or failed while being read, and sendPending deletes such a file.
struct PendingFile {
    plat::Bytes bytes;
    double modified = 0;
    bool readable = false;
};

// A regular file, never through a link, read up to its cap.
PendingFile readPending(const std::filesystem::path& file) {
    PendingFile pending;
    // O_NOFOLLOW makes the open fail on a symbolic link, and O_NONBLOCK keeps a FIFO under the
    // name from blocking the open. fstat then turns away anything that is not a regular file.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return pending;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        pending.modified = double(info.st_mtim.tv_sec) + double(info.st_mtim.tv_nsec) / 1e9;
        // The buffer is sized from st_size, capped at kPendingLogCap. If the file grows later, it
        // is still read only this far.
        pending.bytes.resize(std::min<size_t>(size_t(info.st_size), kPendingLogCap));
        size_t done = 0;
        pending.readable = true;
        while (done < pending.bytes.size()) {
            const ssize_t n = ::read(fd, pending.bytes.data() + done, pending.bytes.size() - done);
            // A read cut short by a signal is retried. Any other error marks the file unreadable.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                pending.readable = false;
                break;
            }
            if (n == 0) break;
            done += size_t(n);
        }
        // The buffer is trimmed to the bytes actually read, so a file that shrank in the meantime
        // still gives a shorter, readable body.
        pending.bytes.resize(done);
    }
    ::close(fd);
    return pending;
}

}  // namespace

void setUploadTimeoutForTesting(double seconds) { uploadTimeout.store(seconds); }

// A stored identifier is returned only if it is exactly 32 lower-case hex digits. Anything else,
// such as a missing, upper-case or wrong-length value, is replaced by a new random one, which is
// stored before it is returned.
std::string installationID() {
    plat::Defaults& defaults = plat::Defaults::standard();
    if (auto stored = defaults.string(kInstallKey);
        stored && stored->size() == 32 && stored->find_first_not_of("0123456789abcdef") == std::string::npos)
        return *stored;
    const std::string made = plat::randomHexName();
    defaults.set(kInstallKey, made);
    return made;
}

void rollLog() {
    // The current seconds, rounded down: at 12345.7 s the name is sending-12345.log. Names with
    // the same number of digits sort by time, and sendPending relies on that order.
    const std::string name = "sending-" + std::to_string(int64_t(std::floor(nowSeconds()))) + ".log";
    // Never over an earlier roll of the same second: the live log then keeps its lines.
    ::renameat2(AT_FDCWD, logURL().c_str(), AT_FDCWD, (folderURL() / name).c_str(), RENAME_NOREPLACE);
}

// An empty result from gzipMember means failure. It becomes none here, so sendPending skips the
// file and keeps it for a later attempt.
std::optional<plat::Bytes> gzip(std::span<const uint8_t> bytes) {
    plat::Bytes member = plat::gzipMember(bytes);
    if (member.empty()) return std::nullopt;
    return member;
}

int post(std::span<const uint8_t> member, const std::string& device, const std::string& version,
         const std::optional<std::string>& kind) {
    // The last HTTP status from a base that answered without settling the upload. It stays 0 when
    // no base gave a status.
    int result = 0;
    for (const std::string& base : uploadBases()) {
        // The flag is checked before each base, so quitting stops any further attempt.
        // blockingPost also gets the flag so it can stop an attempt already under way.
        if (quitting()) break;
        plat::HttpRequest request;
        request.url = base + "/v1/feedback?device=" + percentEncoded(device) + "&platform=linux&ver=" +
                      percentEncoded(version) + (kind ? "&kind=" + percentEncoded(*kind) : std::string());
        // Uploads go over https only; anything else is no address at all.
        const auto scheme = plat::urlScheme(request.url);
        // A base that is not https, or whose URL does not parse, is skipped without being counted,
        // and result keeps its earlier value.
        if (!scheme || *scheme != "https" || !plat::parseUrl(request.url)) continue;
        request.method = "POST";
        request.origin = plat::UrlOrigin::upload;
        request.headers = {{"Content-Type", "application/gzip"}, {"User-Agent", "Orbeline/" + appVersion()}};
        request.connectTimeout = uploadTimeout.load();
        request.totalTimeout = uploadTimeout.load();
        const auto answer = plat::blockingPost(request, member, &quitting());
        const int status = answer ? *answer : 0;
        // A 2xx status is success. 400 and 413 (bad request, payload too large) are answers about
        // the body itself, which another base would repeat, so they also end the loop at once. Any
        // other status, or none, moves on to the fallback.
        if ((status >= 200 && status <= 299) || status == 400 || status == 413) return status;
        // Only a real status is remembered. A fallback that cannot connect therefore does not hide
        // the HTTP error of an earlier base.
        if (status >= 1) result = status;
    }
    return result;
}

std::string sendPending(const std::string& report, const std::string& device, const std::string& version, Done done) {
    std::vector<std::string> names;
    std::error_code error;
    // A listing error ends the scan quietly, and the names gathered so far are still sent. Only
    // names that start with sending- count, so the live log is never picked up.
    for (std::filesystem::directory_iterator it(folderURL(), error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with("sending-")) names.push_back(name);
    }
    // The names differ only in their seconds, so sorting the strings puts older rolls first.
    std::sort(names.begin(), names.end());

    // The message stays this only when no file reached an upload attempt.
    std::string message = tr("没有要上传的日志");
    for (const std::string& name : names) {
        if (quitting()) break;
        const std::filesystem::path file = folderURL() / name;
        const PendingFile pending = readPending(file);
        // An unreadable or empty pending file is deleted and leaves the message unchanged.
        if (!pending.readable || pending.bytes.empty()) {
            ::unlink(file.c_str());
            continue;
        }
        // Each upload is the device report followed by the log bytes, compressed together into one
        // member.
        plat::Bytes body(report.begin(), report.end());
        body.insert(body.end(), pending.bytes.begin(), pending.bytes.end());
        const auto member = gzip(body);
        // If compression fails, the file stays for the next run and the message is not touched.
        if (!member) continue;
        const int status = post(*member, device, version, std::nullopt);
        if (status >= 200 && status <= 299) {
            ::unlink(file.c_str());
            // The size is shown in whole KiB of the compressed member, at least 1: a 500-byte
            // member shows 1 KB and a 3000-byte one shows 2 KB.
            message = tr("已上传 {0} KB", {std::max<size_t>(1, member->size() / 1024)});
            continue;
        }
        // Only the last file's outcome is left in message. A 400 or 413 also lands here, so that
        // file stays unless it is older than three days.
        message = status < 1 ? tr("上传失败（连不上服务器），下次启动再传") : tr("上传失败（HTTP {0}），下次启动再传", {status});
        if (nowSeconds() - pending.modified > kThreeDaysSeconds) ::unlink(file.c_str());
    }
    // done receives the message on the main thread. The message is also returned to callers that
    // are already running on the queue.
    if (done) plat::MainQueue::post([done = std::move(done), message] { done(message); });
    return message;
}

void upload(std::string report, Done done) {
    // installationID and appVersion are read on the calling thread when the lambda is built.
    // sendPending then runs on the serial queue after any task queued before it, such as rollLog.
    queue().async([report = std::move(report), device = installationID(), version = appVersion(),
                   done = std::move(done)]() mutable { sendPending(report, device, version, std::move(done)); });
}

std::string scaleText(double scale) {
    // A whole scale keeps one fractional digit, so 2 gives 2.0. Any other scale is written in its
    // shortest form, such as 1.25.
    if (scale == std::floor(scale)) return plat::fixedText(scale, 1);
    return plat::shortestText(scale);
}

std::string screenText(const std::optional<ScreenFacts>& screen) {
    if (!screen) return "没有";
    return std::to_string(screen->pixelWidth) + "×" + std::to_string(screen->pixelHeight) + "@" +
           std::to_string(screen->framesPerSecond) + " Hz，缩放 " + scaleText(screen->scale) + "，共 " +
           std::to_string(screen->screens) + " 块";
}

std::string timeZoneText(std::string_view identifier, long offsetSeconds) {
    // Minutes come from the absolute offset, so hours and minutes are never negative. +19800 s
    // gives 330 minutes, written +05:30. −30 s gives 0 minutes and is written +00:00, because only
    // offsets below −59 take "-".
    const long minutes = std::labs(offsetSeconds) / 60;
    char text[32];
    std::snprintf(text, sizeof text, "（UTC%s%02ld:%02ld）", offsetSeconds < -59 ? "-" : "+", minutes / 60, minutes % 60);
    return std::string(identifier) + text;
}

std::string reportText(const ReportFacts& f) {
    std::string report;
    report += "App：" + f.appVersion + "（" + f.bundleVersion + "），内核 " + f.coreVersion + "\n";
    // Memory is shown in MiB, truncated: 17179869184 bytes gives 16384 MB.
    report += "设备：" + f.model + " Linux 版，" + std::to_string(f.processors) + " 核，内存 " +
              std::to_string(f.memoryBytes >> 20) + " MB\n";
    report += "系统：" + f.systemName + "\n";
    report += "屏幕：" + screenText(f.screen) + "，EDR —\n";
    report += "设置：内核 " + f.engine + "，去隔行 " + (f.deinterlace ? "true" : "false") + "，换台保留上一画面 " +
              (f.zapFreeze ? "true" : "false") + "\n";
    report += "时区：" + f.timeZone + "\n";
    return report;
}

std::string deviceReport() {
    ReportFacts facts;
    facts.appVersion = appVersion();
    // The build code Info.json gives; "" when it has none.
    facts.bundleVersion = appVersionCode() != 0 ? std::to_string(appVersionCode()) : std::string();
    facts.coreVersion = ffi_version();
    const plat::SysInfo info = plat::readSysInfo();
    facts.model = info.model;
    facts.systemName = info.systemName;
    facts.processors = info.processors;
    facts.memoryBytes = info.memoryBytes;
    // qGuiApp is null when no QGuiApplication exists. The screen then stays absent and the report
    // says 没有.
    if (qGuiApp) {
        if (QScreen* main = QGuiApplication::primaryScreen()) {
            ScreenFacts screen;
            const double scale = main->devicePixelRatio();
            // Logical geometry times the device pixel ratio, truncated: 1280×720 at 2.0 gives
            // 2560×1440.
            screen.pixelWidth = int(main->geometry().width() * scale);
            screen.pixelHeight = int(main->geometry().height() * scale);
            // The refresh rate is rounded to the nearest whole number, so 59.94 Hz reads 60.
            screen.framesPerSecond = int(std::lround(main->refreshRate()));
            screen.scale = scale;
            screen.screens = int(QGuiApplication::screens().size());
            facts.screen = screen;
        }
    }
    Prefs& prefs = Prefs::shared();
    facts.engine = prefs.engine();
    facts.deinterlace = prefs.deinterlace();
    facts.zapFreeze = prefs.zapFreeze();
    const QTimeZone zone = QTimeZone::systemTimeZone();
    // The offset is taken for the current UTC moment, so daylight saving in force now is included.
    facts.timeZone = timeZoneText(QTimeZone::systemTimeZoneId().toStdString(),
                                  zone.offsetFromUtc(QDateTime::currentDateTimeUtc()));
    return reportText(facts);
}

}  // namespace ob::Diag
