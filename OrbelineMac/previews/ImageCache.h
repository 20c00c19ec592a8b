// The process-wide logo cache: pictures kept in memory under "<pixels>|<address>", fetched from
// disk or the network at a pixel size. Main thread only.
#pragma once

#include <QImage>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ob {

class ImageCache {
public:
    static ImageCache& shared();

    // The memory key of a logo: the pixel size in decimal, "|" and the address.
    static std::string key(int pixels, std::string_view url);
    // The picture in memory under that key, if any; read on the main thread.
    std::optional<QImage> cached(const std::string& key) const;
    // Fetches the logo at that size and calls done on the main thread; a picture it yields is in
    // memory under its key by then. No picture: done gets none.
    void fetch(const std::string& url, int pixels, std::function<void(std::optional<QImage>)> done);
    // Bytes the logo folder's entries take on disk.
    int64_t diskUsage() const;
    // Empties the memory cache and the logo folder.
    void clear();
};

}  // namespace ob
