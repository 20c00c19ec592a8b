/*
 * Loads one logo on worker threads. loadLogo trims the folder when asked and checks the address's
 * scheme. It then serves a decodable file from disk, or else downloads the logo unless a fresh
 * miss marker exists. downloadLogo checks the address and starts an HTTP transfer on the net
 * queue, where a Download delegate collects the body under the size cap. The body is then decoded
 * on the work pool and written atomically as PNG under the hashed name. LogoJob::Control is shared
 * by the job, the download and its delegate, and its cancelled flag is checked before the transfer
 * starts and on each response and data chunk.
 */
#include "previews/LogoStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <vector>

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>
#include <QImageWriter>

#include "platform/crypto/Sha256.h"
#include "platform/exec/WorkerPool.h"
#include "platform/net/UrlPolicy.h"
#include "platform/store/AtomicFile.h"
#include "network/NetQueue.h"

namespace ob {

namespace fs = std::filesystem;

namespace {

// Decoding never takes more than this, however large the image claims to be.
constexpr int kAllocationLimitMiB = 256;

// The result is negative for dates in the future, so such a file counts as fresh.
double secondsSince(fs::file_time_type time) {
    return std::chrono::duration<double>(fs::file_time_type::clock::now() - time).count();
}

// Gives nullopt for a file that cannot be opened or fails mid-read. An empty file gives an empty
// vector, which logoThumbnail refuses.
std::optional<std::vector<uint8_t>> readWhole(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

void touchMissMarker(const fs::path& logoFile) {
    const fs::path marker = logoFile.string() + ".miss";
    // O_NOFOLLOW refuses to write through a link at the marker's path. Reopening an existing
    // marker with O_TRUNC updates its modification time under POSIX, which restarts its 7 days. A
    // failed open leaves no marker.
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) ::close(fd);
}

// Entropy-coded data never holds FF D9, so the end marker after the last start of scan (FF DA)
// shows the file is whole.
bool hasJpegEnd(std::span<const uint8_t> data) {
    // Example: FF D8 … FF DA … FF DA … FF D9 sets lastScan to the second FF DA and then finds FF
    // D9 after it. Data with no FF DA leaves lastScan at 0 and returns false even if FF D9
    // appears.
    size_t lastScan = 0;
    for (size_t i = 0; i + 1 < data.size(); ++i)
        if (data[i] == 0xFF && data[i + 1] == 0xDA) lastScan = i;
    for (size_t i = lastScan; i + 1 < data.size(); ++i)
        if (data[i] == 0xFF && data[i + 1] == 0xD9) return lastScan != 0;
    return false;
}

plat::HttpGroup& logoSession() {
    // One group for all logo downloads, made on first use over netHttp().
    static plat::HttpGroup group(netHttp());
    return group;
}

// Collects one download's body on the net queue and hands it on when it ends.
class Download final : public plat::HttpTaskDelegate {
public:
    Download(fs::path logoFile, std::shared_ptr<LogoJob::Control> control,
             std::function<void(std::optional<std::vector<uint8_t>>)> done)
        : logoFile_(std::move(logoFile)), control_(std::move(control)), done_(std::move(done)) {}

    // Returning false declines the body, and finish always returns false, so each refusal both
    // answers and stops. Only 404 and 410 leave a miss marker; other failures, such as 500, are
    // tried again on the next load.
    bool didReceiveResponse(const plat::HttpResponse& response) override {
        if (control_->cancelled) return finish(std::nullopt);
        if (response.status == 404 || response.status == 410) {
            touchMissMarker(logoFile_);
            return finish(std::nullopt);
        }
        if (response.status < 200 || response.status > 299) return finish(std::nullopt);
        // A declared length over 4 MiB is refused before any byte arrives. The running count in
        // didReceiveData covers bodies that declare no length or send more than they declared.
        if (response.expectedLength > kLogoMaxBytes) return finish(std::nullopt);
        // expectedLength is at most the cap here, so the reservation is bounded at 4 MiB.
        if (response.expectedLength > 0) body_.reserve(size_t(response.expectedLength));
        return true;
    }

    void didReceiveData(std::span<const uint8_t> data) override {
        // Chunks that arrive after an answer was given are ignored.
        if (finished_) return;
        if (control_->cancelled) {
            finish(std::nullopt);
            control_->task.cancel();
            return;
        }
        body_.insert(body_.end(), data.begin(), data.end());
        // Over the cap, the answer is given first and then the transfer is cancelled; finish's
        // flag keeps a later didComplete from answering again.
        if (int64_t(body_.size()) > kLogoMaxBytes) {
            finish(std::nullopt);
            control_->task.cancel();
        }
    }

    void didComplete(std::optional<plat::NetError> error) override {
        if (error) finish(std::nullopt);
        else finish(std::move(body_));
    }

private:
    bool finish(std::optional<std::vector<uint8_t>> body) {
        if (finished_) return false;
        finished_ = true;
        if (done_) done_(std::move(body));
        // done_ is cleared after its one call, which releases what it captured.
        done_ = nullptr;
        return false;
    }

    fs::path logoFile_;
    std::shared_ptr<LogoJob::Control> control_;
    std::function<void(std::optional<std::vector<uint8_t>>)> done_;
    std::vector<uint8_t> body_;
    bool finished_ = false;
};

// Downloads the logo, decodes it at the pixel size and keeps its PNG on disk; done gets the
// image or a null one, on the work pool.
void downloadLogo(const LogoJob& job, fs::path logoFile, std::function<void(QImage)> done) {
    // The address must have a scheme, contain no forbidden characters, parse, and be allowed for
    // list logos. Otherwise done gets a null image at once, on the calling thread.
    const auto scheme = plat::urlScheme(job.url);
    if (!scheme || plat::hasForbiddenUrlCharacters(job.url) || !plat::parseUrl(job.url) ||
        !plat::httpSchemeAllowed(plat::UrlOrigin::listLogo, *scheme)) {
        done(QImage());
        return;
    }
    plat::HttpRequest request;
    request.url = job.url;
    request.origin = plat::UrlOrigin::listLogo;
    // In seconds: 8 to connect, 8 without data, 20 overall.
    request.connectTimeout = 8;
    request.idleTimeout = 8;
    request.totalTimeout = 20;
    request.maxLength = kLogoMaxBytes;
    const int pixels = job.pixels;
    auto control = job.control;
    // A failure is answered on whatever thread ended the transfer. A body is decoded and saved on
    // the work pool.
    auto finished = [logoFile, pixels, done](std::optional<std::vector<uint8_t>> body) {
        if (!body) {
            done(QImage());
            return;
        }
        plat::WorkerPool::work().async([body = std::move(*body), logoFile, pixels, done] {
            const auto image = logoThumbnail(body, pixels);
            if (!image) {
                done(QImage());
                return;
            }
            QByteArray png;
            QBuffer buffer(&png);
            buffer.open(QIODevice::WriteOnly);
            // The PNG is written only if encoding succeeded. A failed write is ignored, and the
            // image is still delivered.
            if (image->save(&buffer, "PNG"))
                (void)plat::writeFileAtomically(logoFile, std::span(reinterpret_cast<const uint8_t*>(png.constData()),
                                                                    size_t(png.size())));
            done(*image);
        });
    };
    // The transfer starts on the net queue, where control->task is set and read. A job cancelled
    // before then never starts one.
    netQueue().async([request = std::move(request), control, logoFile, finished]() mutable {
        if (control->cancelled) {
            finished(std::nullopt);
            return;
        }
        control->task = logoSession().start(std::move(request), std::make_shared<Download>(logoFile, control, finished));
    });
}

}  // namespace

void LogoJob::cancel() const {
    // The flag stops a download that has not started yet or is still streaming, and task.cancel
    // stops one already running.
    control->cancelled = true;
    control->task.cancel();
}

std::string logoFileName(const std::string& url) {
    const auto digest = plat::Sha256::of(std::span(reinterpret_cast<const uint8_t*>(url.data()), url.size()));
    return plat::hexLower(std::span(digest.data(), 12));
}

std::optional<QImage> logoThumbnail(std::span<const uint8_t> data, int maxPixels) {
    if (data.empty() || maxPixels < 1) return std::nullopt;
    // fromRawData does not copy, so data must outlive the buffer and the reader; both end within
    // this call.
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data.data()), qsizetype(data.size()));
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    const QByteArray format = reader.format().toLower();
    // Logos are raster images; an SVG would be drawn by a renderer that reads outside data.
    if (format.isEmpty() || format == "svg" || format == "svgz") return std::nullopt;
    // A cut JPEG decodes to a picture with a grey tail; one without its end marker after the
    // last scan is refused instead.
    if (format == "jpeg" && !hasJpegEnd(data)) return std::nullopt;
    reader.setAutoTransform(true);
    reader.setAllocationLimit(kAllocationLimitMiB);
    // Example: a 400×200 image with maxPixels 96 asks the decoder for 96×48. A 10000×1 strip
    // scales to 96×0, which expandedTo lifts to 96×1. An image within the limit is decoded at its
    // own size and never enlarged.
    const QSize size = reader.size();
    if (size.isValid() && (size.width() > maxPixels || size.height() > maxPixels))
        reader.setScaledSize(size.scaled(maxPixels, maxPixels, Qt::KeepAspectRatio).expandedTo(QSize(1, 1)));
    QImage image = reader.read();
    if (image.isNull()) return std::nullopt;
    // Formats that cannot scale while decoding may come back whole.
    if (image.width() > maxPixels || image.height() > maxPixels)
        image = image.scaled(maxPixels, maxPixels, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return image;
}

bool isMissMarked(const fs::path& logoFile) {
    std::error_code error;
    // No marker, or one whose date cannot be read, means not marked.
    const auto time = fs::last_write_time(fs::path(logoFile.string() + ".miss"), error);
    if (error) return false;
    return secondsSince(time) < kLogoMissSeconds;
}

void trimLogoFolder(const fs::path& dir) {
    struct Entry {
        fs::path path;
        int64_t size = 0;
        fs::file_time_type date = fs::file_time_type::min();
    };
    std::vector<Entry> entries;
    std::error_code error;
    fs::directory_iterator listing(dir, error);
    if (error) return;
    // An entry whose size or date cannot be read counts as 0 bytes or as oldest.
    for (const auto& item : listing) {
        Entry entry{item.path()};
        std::error_code failed;
        const auto size = item.file_size(failed);
        if (!failed) entry.size = int64_t(size);
        const auto date = item.last_write_time(failed);
        if (!failed) entry.date = date;
        entries.push_back(std::move(entry));
    }
    // Markers older than 7 days are deleted and leave the list. Fresh ones stay and count towards
    // the total.
    std::erase_if(entries, [](const Entry& entry) {
        if (entry.path.extension() != ".miss" || secondsSince(entry.date) < kLogoMissSeconds) return false;
        std::error_code failed;
        return fs::remove(entry.path, failed) && !failed;
    });
    int64_t total = 0;
    for (const Entry& entry : entries) total += entry.size;
    // Example: a folder holding 55 MiB is trimmed, deleting the oldest files until at most 40 MiB
    // remain; a folder holding 45 MiB is left alone.
    if (total <= kLogoFolderTrimAbove) return;
    // stable_sort keeps listing order among entries with the same date.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.date < b.date; });
    for (const Entry& entry : entries) {
        if (total <= kLogoFolderTrimTo) break;
        std::error_code failed;
        fs::remove(entry.path, failed);
        total -= entry.size;
    }
}

void loadLogo(LogoJob job, fs::path dir, bool trimFirst, std::function<void(QImage)> complete) {
    plat::WorkerPool::work().async([job = std::move(job), dir = std::move(dir), trimFirst, complete = std::move(complete)] {
        if (trimFirst) trimLogoFolder(dir);
        // The file name depends only on the address, so every pixel size shares one stored PNG and
        // decodes it to its own size.
        const fs::path logoFile = dir / logoFileName(job.url);
        // Only logos named over http and https are ever shown; nothing else is read or asked.
        const auto scheme = plat::urlScheme(job.url);
        // The scheme is checked before the disk is read, so a non-http address gives a null image
        // without touching its file.
        if (!scheme || !plat::httpSchemeAllowed(plat::UrlOrigin::listLogo, *scheme)) {
            complete(QImage());
            return;
        }
        if (const auto bytes = readWhole(logoFile)) {
            if (const auto image = logoThumbnail(*bytes, job.pixels)) {
                // The stored image is answered first. A stale file is refreshed afterwards, in the
                // background.
                complete(*image);
                if (job.control->cancelled) return;
                std::error_code error;
                const auto date = fs::last_write_time(logoFile, error);
                // A file no older than 30 days, or one whose date cannot be read, needs no
                // refresh.
                if (error || secondsSince(date) <= kLogoRefreshSeconds) return;
                // A successful refresh has already rewritten the file, which also renews its date.
                downloadLogo(job, logoFile, [logoFile](QImage refreshed) {
                    if (!refreshed.isNull()) return;
                    // A failed refresh waits another 30 days; the old file keeps being served.
                    std::error_code ignored;
                    fs::last_write_time(logoFile, fs::file_time_type::clock::now(), ignored);
                });
                return;
            }
        }
        // Reached when there is no file or it does not decode; a download then overwrites it. A
        // fresh miss marker answers null without asking the network.
        if (isMissMarked(logoFile)) {
            complete(QImage());
            return;
        }
        downloadLogo(job, logoFile, complete);
    });
}

}  // namespace ob
