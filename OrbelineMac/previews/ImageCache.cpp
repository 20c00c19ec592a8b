/*
 * Serves logo images through a memory cache and shared load jobs. fetch answers a memory hit at
 * once; otherwise it hands the request to the net queue, where enqueue either adds a numbered
 * waiter to the job for that key or makes a new job. startJobs feeds waiting jobs to loadLogo up
 * to the running limit, and complete stores the image, answers each waiter and starts more. A
 * Token's cancel removes one waiter, and once a job has none left the job is dropped or cancelled.
 * jobs_, waiting_, running_, nextWaiter_ and trimmed_ change only inside net queue blocks, and
 * every answer is posted to the main queue.
 */
#include "previews/ImageCache.h"

#include <sys/stat.h>

#include <algorithm>

#include "bridge/Folders.h"
#include "platform/exec/MainQueue.h"
#include "previews/LogoStore.h"
#include "network/NetQueue.h"

namespace ob {

namespace fs = std::filesystem;

// One load per key. Its waiters are ordered by waiter number, and each one is answered once: with
// the image, dropped or failed.
struct ImageCache::Job {
    std::string key;
    std::string url;
    int pixels = 0;
    std::map<int64_t, std::function<void(Outcome)>> waiters;
    std::optional<LogoJob> task;  // set once started
};

namespace {
// Answers go through the main queue even for a memory hit, so a caller never gets its answer
// before fetch returns. An empty callback is skipped.
void answer(std::function<void(ImageCache::Outcome)> done, ImageCache::Outcome outcome) {
    if (!done) return;
    plat::MainQueue::post([done = std::move(done), outcome = std::move(outcome)] { done(outcome); });
}
}  // namespace

void ImageCache::Token::cancel() {
    if (!state_) return;
    // exchange makes a second cancel, on this token or a copy, do nothing. A request that enqueue
    // has not numbered yet still has waiter -1, so no lookup is made; enqueue checks the flag and
    // answers dropped itself.
    if (state_->cancelled.exchange(true)) return;
    netQueue().async([state = state_] {
        if (auto cache = state->cache.lock(); cache && state->waiter >= 0) cache->cancelWaiter(state->key, state->waiter);
    });
}

ImageCache& ImageCache::shared() {
    static const std::shared_ptr<ImageCache> cache = make(cachesFolder() / "images");
    return *cache;
}

std::shared_ptr<ImageCache> ImageCache::make(fs::path dir) { return std::shared_ptr<ImageCache>(new ImageCache(std::move(dir))); }

ImageCache::ImageCache(fs::path dir) : dir_(std::move(dir)) {
    // The HTTP library starts on this thread rather than on the net queue's, whose per-thread
    // TLS state would outlive the process's clean-up.
    (void)netHttp();
    // The folder is made with owner-only permissions, and failures are ignored here.
    std::error_code ignored;
    fs::create_directories(dir_, ignored);
    fs::permissions(dir_, fs::perms::owner_all, ignored);
}

std::string ImageCache::key(int pixels, std::string_view url) { return std::to_string(pixels) + "|" + std::string(url); }

ImageCache::Token ImageCache::fetch(const std::string& url, int pixels,
                                    std::function<void(std::optional<QImage>)> done) {
    return fetch(url, pixels, std::function<void(Outcome)>([done = std::move(done)](Outcome outcome) {
                     if (!done) return;
                     if (outcome.kind == Outcome::Kind::image) done(std::move(outcome.image));
                     else done(std::nullopt);
                 }));
}

ImageCache::Token ImageCache::fetch(const std::string& url, int pixels, std::function<void(Outcome)> done) {
    Token token;
    const std::string cacheKey = key(pixels, url);
    // A memory hit returns a token with no state, so cancelling it does nothing and the answer
    // cannot be withdrawn.
    if (auto image = memory.object(cacheKey)) {
        answer(std::move(done), Outcome{Outcome::Kind::image, *image});
        return token;
    }
    token.state_ = std::make_shared<Token::State>();
    token.state_->cache = weak_from_this();
    token.state_->key = cacheKey;
    // The block keeps the cache alive until it runs, while the token holds only a weak reference.
    netQueue().async([self = shared_from_this(), state = token.state_, cacheKey, url, pixels, done = std::move(done)]() mutable {
        // Waiter numbers are given in request order on the cache's own queue.
        state->waiter = self->nextWaiter_++;
        self->enqueue(cacheKey, url, pixels, state->waiter, state, std::move(done));
    });
    return token;
}

void ImageCache::enqueue(const std::string& cacheKey, const std::string& url, int pixels, int64_t waiter,
                         std::shared_ptr<Token::State> request, std::function<void(Outcome)> done) {
    if (request->cancelled) {
        answer(std::move(done), Outcome{Outcome::Kind::dropped, {}});
        return;
    }
    // A repeated request for a key joins its running or waiting job. A waiting job is moved to the
    // back of waiting_, so it starts next. Example: with A, B and C waiting, a second request for
    // A gives B, C, A, and A starts first.
    if (const auto found = jobs_.find(cacheKey); found != jobs_.end()) {
        const auto job = found->second;
        job->waiters[waiter] = std::move(done);
        if (!job->task) {
            std::erase(waiting_, job);
            waiting_.push_back(job);
        }
        return;
    }
    auto job = std::make_shared<Job>();
    job->key = cacheKey;
    job->url = url;
    job->pixels = pixels;
    job->waiters[waiter] = std::move(done);
    jobs_[cacheKey] = job;
    waiting_.push_back(job);
    // Past 64 waiting jobs, the front one (requested least recently) is dropped and all its
    // waiters are answered dropped. It also leaves jobs_, so a later request for its key starts
    // afresh.
    while (waiting_.size() > kMaxWaiting) {
        const auto oldest = waiting_.front();
        waiting_.pop_front();
        jobs_.erase(oldest->key);
        for (auto& [number, callback] : oldest->waiters) answer(std::move(callback), Outcome{Outcome::Kind::dropped, {}});
        oldest->waiters.clear();
    }
    startJobs();
}

void ImageCache::cancelWaiter(const std::string& cacheKey, int64_t waiter) {
    const auto found = jobs_.find(cacheKey);
    if (found == jobs_.end()) return;
    const auto job = found->second;
    const auto entry = job->waiters.find(waiter);
    if (entry == job->waiters.end()) return;
    auto callback = std::move(entry->second);
    job->waiters.erase(entry);
    answer(std::move(callback), Outcome{Outcome::Kind::dropped, {}});
    // Only when the last waiter goes is the job itself stopped: a started job through its LogoJob,
    // a waiting one by leaving waiting_.
    if (!job->waiters.empty()) return;
    jobs_.erase(found);
    if (job->task) job->task->cancel();
    else std::erase(waiting_, job);
}

void ImageCache::startJobs() {
    // Jobs start from the back of waiting_, newest first, until three are running.
    if (running_ >= kMaxRunning) return;
    while (!waiting_.empty()) {
        const auto job = waiting_.back();
        waiting_.pop_back();
        ++running_;
        // Only the first job this cache starts asks loadLogo to trim the folder.
        const bool trimFirst = !trimmed_;
        trimmed_ = true;
        job->task = LogoJob{job->url, job->pixels};
        std::weak_ptr<ImageCache> weak = weak_from_this();
        // loadLogo calls back off the net queue. The result is moved onto the net queue before it
        // touches the cache's state, and a cache that is gone by then ignores it.
        loadLogo(*job->task, dir_, trimFirst, [weak, job](QImage image) {
            netQueue().async([weak, job, image = std::move(image)]() mutable {
                if (auto cache = weak.lock()) cache->complete(job, std::move(image));
            });
        });
        if (running_ >= kMaxRunning) return;
    }
}

void ImageCache::complete(const std::shared_ptr<Job>& job, QImage image) {
    --running_;
    // The key may already belong to a newer job, made after cancelWaiter erased this one, so only
    // this very job is removed. A job whose waiters were all cancelled can still arrive here with
    // none, and running_ is counted down for it.
    if (const auto found = jobs_.find(job->key); found != jobs_.end() && found->second == job) jobs_.erase(found);
    // Only decoded images are kept in memory. A failure is not remembered, so the next fetch tries
    // again, apart from what the miss marker on disk stops.
    if (!image.isNull()) memory.set(job->key, image);
    for (auto& [number, callback] : job->waiters)
        answer(std::move(callback), image.isNull() ? Outcome{Outcome::Kind::failed, {}} : Outcome{Outcome::Kind::image, image});
    job->waiters.clear();
    startJobs();
}

int64_t ImageCache::diskUsage() const {
    int64_t total = 0;
    std::error_code error;
    fs::directory_iterator listing(dir_, error);
    if (error) return 0;
    for (const auto& item : listing) {
        struct stat info {};
        // st_blocks counts allocated 512-byte units, so this is space taken on disk rather than
        // file length. lstat does not follow links, and entries that fail lstat add nothing. An
        // unreadable folder gives 0.
        if (::lstat(item.path().c_str(), &info) == 0) total += int64_t(info.st_blocks) * 512;
    }
    return total;
}

void ImageCache::clear() {
    memory.removeAll();
    std::error_code ignored;
    // Removing and remaking the folder also drops its miss markers, and the new folder gets
    // owner-only permissions again.
    fs::remove_all(dir_, ignored);
    fs::create_directories(dir_, ignored);
    fs::permissions(dir_, fs::perms::owner_all, ignored);
}

size_t ImageCache::waitingCount() const {
    // sync blocks the caller until the net queue runs the read, so the state is never read from
    // another thread.
    return netQueue().sync([this] { return waiting_.size(); });
}

int ImageCache::runningCount() const {
    return netQueue().sync([this] { return running_; });
}

}  // namespace ob
