// Until the logo store lands, every lookup misses and every fetch yields nothing.
#include "previews/ImageCache.h"

#include "platform/exec/MainQueue.h"

namespace ob {

ImageCache& ImageCache::shared() {
    static ImageCache cache;
    return cache;
}

std::string ImageCache::key(int pixels, std::string_view url) { return std::to_string(pixels) + "|" + std::string(url); }

std::optional<QImage> ImageCache::cached(const std::string&) const { return std::nullopt; }

void ImageCache::fetch(const std::string&, int, std::function<void(std::optional<QImage>)> done) {
    plat::MainQueue::post([done = std::move(done)] { done(std::nullopt); });
}

int64_t ImageCache::diskUsage() const { return 0; }

void ImageCache::clear() {}

}  // namespace ob
