// Channel logos for the views: decoded images by pixel size and address, from memory, from the
// logo folder on disk, or downloaded. Requests for one key share one job; at most 3 jobs run
// and at most 64 wait, the most recently requested starting first. The cache's own state lives
// on the net queue; answers come on the main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <QImage>

#include "platform/exec/LruCache.h"

namespace ob {

class ImageCache : public std::enable_shared_from_this<ImageCache> {
public:
    struct Outcome {
        enum class Kind { image, failed, dropped };
        Kind kind = Kind::failed;
        QImage image;
    };

    // A request in flight; cancel() drops it (its answer becomes dropped unless the job was
    // faster). Copies refer to the same request.
    class Token {
    public:
        Token() = default;
        void cancel();

    private:
        friend class ImageCache;
        struct State {
            std::atomic<bool> cancelled{false};
            std::weak_ptr<ImageCache> cache;
            std::string key;
            int64_t waiter = -1;
        };
        std::shared_ptr<State> state_;
    };

    static constexpr size_t kMemoryCount = 400;
    static constexpr size_t kMaxWaiting = 64;
    static constexpr int kMaxRunning = 3;

    static ImageCache& shared();
    // A cache over a logo folder of its own (tests).
    static std::shared_ptr<ImageCache> make(std::filesystem::path dir);

    // The key of a logo at a pixel size: "96|" + address.
    static std::string key(int pixels, std::string_view url);
    // The picture in memory under that key, if any; any thread.
    std::optional<QImage> cached(const std::string& key) { return memory.object(key); }

    // Answers on the main thread, once.
    Token fetch(const std::string& url, int pixels, std::function<void(Outcome)> done);
    // The same for views that only draw a picture: dropped and failed both give none.
    Token fetch(const std::string& url, int pixels, std::function<void(std::optional<QImage>)> done);
    // The bytes the logo folder's entries occupy on disk; blocking.
    int64_t diskUsage() const;
    // Empties memory and the logo folder; running jobs still complete.
    void clear();

    // Readable from any thread, by key.
    plat::LruCache<std::string, QImage> memory{kMemoryCount};

    const std::filesystem::path& dir() const { return dir_; }

    // For tests: jobs waiting and running, read on the cache's queue. Not from a queue thread.
    size_t waitingCount() const;
    int runningCount() const;

private:
    struct Job;
    explicit ImageCache(std::filesystem::path dir);
    void enqueue(const std::string& key, const std::string& url, int pixels, int64_t waiter,
                 std::shared_ptr<Token::State> request, std::function<void(Outcome)> done);
    void cancelWaiter(const std::string& key, int64_t waiter);
    void startJobs();
    void complete(const std::shared_ptr<Job>& job, QImage image);

    std::filesystem::path dir_;
    // Net queue only.
    std::unordered_map<std::string, std::shared_ptr<Job>> jobs_;
    std::deque<std::shared_ptr<Job>> waiting_;
    int running_ = 0;
    int64_t nextWaiter_ = 0;
    bool trimmed_ = false;
};

}  // namespace ob
