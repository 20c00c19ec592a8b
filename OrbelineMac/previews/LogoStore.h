// One logo job's work: the logo folder's files (PNG thumbnails named by the address's hash,
// ".miss" markers for 404 and 410), downloads over HTTP with a 4 MiB cap, a refresh of files
// older than 30 days, and the folder's size trim.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <QImage>

#include "platform/net/HttpClient.h"

namespace ob {

inline constexpr int64_t kLogoMaxBytes = 4194304;             // a download
inline constexpr int64_t kLogoFolderTrimAbove = 52428800;     // 50 MiB
inline constexpr int64_t kLogoFolderTrimTo = 41943040;        // 40 MiB
inline constexpr double kLogoRefreshSeconds = 2592000;        // 30 days
inline constexpr double kLogoMissSeconds = 604800;            // 7 days

// The first 12 bytes of the SHA-256 of the address, in lowercase hex: 24 characters.
std::string logoFileName(const std::string& url);
// The image scaled to at most maxPixels wide and high (never up), orientation applied; nothing
// for undecodable data, SVG, or an image beyond the decoder's allocation limit.
std::optional<QImage> logoThumbnail(std::span<const uint8_t> data, int maxPixels);
// A fresh ".miss" marker beside the logo file (less than 7 days old, or dated in the future).
bool isMissMarked(const std::filesystem::path& logoFile);
// Deletes stale markers, then the oldest entries while the folder is above 50 MiB, to 40 MiB.
void trimLogoFolder(const std::filesystem::path& dir);

// A logo job: what to load, and the means to stop it once every request for it was dropped.
struct LogoJob {
    struct Control {
        std::atomic<bool> cancelled{false};
        plat::HttpTask task;  // the running download; net queue only
    };
    std::string url;
    int pixels = 0;
    std::shared_ptr<Control> control = std::make_shared<Control>();
    // Net queue: marks the job cancelled and stops its download.
    void cancel() const;
};

// Runs the job on the work pool and the net queue; complete is called once with the image or
// a null image. A later refresh of an old file may run after it.
void loadLogo(LogoJob job, std::filesystem::path dir, bool trimFirst, std::function<void(QImage)> complete);

}  // namespace ob
