// Crash reports this application's crash writer left since the last look: scrubbed of names,
// machine keys, addresses and URLs, and sent once, oldest first, at most three per launch.
#include "diag/Diag.h"

#include "diag/AppBundle.h"
#include "platform/diag/CrashWriter.h"
#include "platform/store/Defaults.h"
#include "platform/store/Folders.h"

#include <QRegularExpression>
#include <QString>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

namespace ob::Diag {

namespace {

constexpr double kLookBackSeconds = 604800;
constexpr off_t kReportCap = 8388608;
constexpr int kUploadsPerLaunch = 3;
constexpr const char* kSeenKey = "crashSeen";

struct Candidate {
    std::filesystem::path file;
    double modified = 0;
};

double modifiedSeconds(const struct stat& info) {
    return double(info.st_mtim.tv_sec) + double(info.st_mtim.tv_nsec) / 1e9;
}

// A regular file, never through a link, of at most the cap; none otherwise.
std::optional<std::string> readReport(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> text;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= kReportCap) {
        std::string bytes(size_t(info.st_size), '\0');
        size_t done = 0;
        bool failed = false;
        while (done < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) failed = true;
            if (n <= 0) break;
            done += size_t(n);
        }
        bytes.resize(done);
        if (!failed) text = std::move(bytes);
    }
    ::close(fd);
    return text;
}

}  // namespace

std::string scrubCrashReport(const std::string& report, std::vector<std::string> homes) {
    QString text = QString::fromUtf8(report.data(), qsizetype(report.size()));
    for (std::string& home : homes)
        while (home.size() > 1 && home.back() == '/') home.pop_back();
    // The longer home first: one may lie inside the other, and the shorter one taken first would
    // leave the rest of the longer one's path behind. Both go before the rules for any user's
    // folder, so that a home under /home/ becomes "~" and not "/home/~".
    std::sort(homes.begin(), homes.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& home : homes) {
        if (home.size() <= 1) continue;
        // Only the whole folder name: "/root" never eats the start of "/rootfs".
        const QRegularExpression folder(QRegularExpression::escape(QString::fromStdString(home)) +
                                        QStringLiteral("(?=/|\"|\\s|$)"));
        text.replace(folder, QStringLiteral("~"));
    }
    static const QRegularExpression rules[] = {
        QRegularExpression(QStringLiteral("/Users/[^/\"\\s]+")),
        QRegularExpression(QStringLiteral("/home/[^/\"\\s]+")),
        QRegularExpression(QStringLiteral("\"(crashReporterKey|sleepWakeUUID)\"\\s*:\\s*\"[^\"]*\"")),
        QRegularExpression(QStringLiteral("\\b[a-zA-Z][a-zA-Z0-9+.-]{1,15}://[^\\s\"]+")),
        QRegularExpression(QStringLiteral("(?<![\\d.])\\d{1,3}(?:\\.\\d{1,3}){3}(?![\\d.])")),
    };
    static const QString templates[] = {QStringLiteral("/Users/~"), QStringLiteral("/home/~"),
                                        QStringLiteral("\"\\1\":\"-\""), QStringLiteral("<url>"), QStringLiteral("<ip>")};
    for (size_t i = 0; i < std::size(rules); ++i)
        if (rules[i].isValid()) text.replace(rules[i], templates[i]);
    return text.toStdString();
}

void sendCrashReports() {
    const std::string header = "上传原因：崩溃报告\n" + deviceReport();
    const std::string identifier(plat::kBundleIdentifier);
    queue().async([header, identifier, device = installationID(), version = appVersion()] {
        const passwd* user = getpwuid(getuid());
        if (!user || !user->pw_dir) return;
        // The home the user database names, and the one the environment names, when they differ.
        std::vector<std::string> homes{user->pw_dir};
        if (const char* envHome = std::getenv("HOME"); envHome && *envHome) homes.emplace_back(envHome);
        plat::Defaults& defaults = plat::Defaults::standard();
        const double now = std::chrono::duration<double>(plat::wallNow().time_since_epoch()).count();
        const double seen = defaults.real(kSeenKey).value_or(0);
        const double cutoff = std::max(seen, now - kLookBackSeconds);

        std::vector<Candidate> candidates;
        std::error_code error;
        for (std::filesystem::directory_iterator it(plat::crashFolder(), error), end; !error && it != end;
             it.increment(error)) {
            const std::filesystem::path& file = it->path();
            const std::string name = file.filename().string();
            if (!name.starts_with("Orbeline") || file.extension() != ".ips") continue;
            struct stat info {};
            if (::lstat(file.c_str(), &info) != 0) continue;
            const double modified = modifiedSeconds(info);
            if (modified > cutoff) candidates.push_back({file, modified});
        }
        std::sort(candidates.begin(), candidates.end(),
                  [](const Candidate& a, const Candidate& b) { return a.modified < b.modified; });

        const std::string pair = "\"bundleID\":\"" + identifier + "\"";
        double mark = cutoff;
        int accepted = 0;
        for (const Candidate& candidate : candidates) {
            if (accepted >= kUploadsPerLaunch || quitting()) break;
            const auto report = readReport(candidate.file);
            if (!report) continue;
            const std::string text = QString::fromUtf8(report->data(), qsizetype(report->size())).toStdString();
            const std::string firstLine = text.substr(0, text.find('\n'));
            if (firstLine.find(pair) == std::string::npos) {
                mark = candidate.modified;  // another program's report: passed over for good
                continue;
            }
            const std::string body = header + scrubCrashReport(text, homes);
            const auto member = gzip(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
            if (!member) continue;
            const int status = post(*member, device, version, std::string("crash"));
            if (status < 200) break;
            if ((status >= 200 && status <= 299) || status == 400 || status == 413) {
                ++accepted;
                mark = candidate.modified;
                continue;
            }
            break;
        }
        if (mark > defaults.real(kSeenKey).value_or(0)) defaults.set(kSeenKey, mark);
    });
}

}  // namespace ob::Diag
