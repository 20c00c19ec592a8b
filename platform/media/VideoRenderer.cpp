#include "platform/media/VideoRenderer.h"

#include "platform/exec/SignalStack.h"
#include "platform/exec/ThreadName.h"

#include <algorithm>
#include <chrono>
#include <thread>

extern "C" {
#include <libavutil/frame.h>
}

namespace ob::plat {

namespace {

// Frame threads hold back the first picture by one frame each (eight or more on a big machine,
// a third of a second at 25 frames a second), so a channel start waits for them. Pictures up to
// 1080 lines decode fast enough on a few; larger ones take what the machine has.
int decodeThreads(const VideoFormat& format) {
    const int64_t pixels = int64_t(format.width) * format.height;
    const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
    if (pixels <= 0 || pixels > 1920 * 1088) return 0;
    return std::min(pixels <= 1280 * 720 ? 2 : 4, cores);
}

// Bounds of the compressed queue: past both, the oldest pictures up to the next sync sample go.
constexpr size_t kMaxCompressedBytes = 32u << 20;
constexpr Ticks kMaxCompressedSpan = 2 * kTicksPerSecond;
// Decoded pictures kept ahead of the display.
constexpr size_t kMaxDecodedAhead = 8;
// How long a full queue waits for the display before it looks at the clock again: pictures the
// display never took are let go as they pass.
constexpr std::chrono::milliseconds kLongestPassWait{100};
}  // namespace

VideoRenderer::VideoRenderer(std::shared_ptr<RenderClock> clock) : clock_(std::move(clock)) {}

VideoRenderer::~VideoRenderer() {
    {
        std::lock_guard guard(lock_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void VideoRenderer::enqueue(const VideoSample& sample) {
    if (!sample.data || !sample.format) return;
    {
        std::lock_guard guard(lock_);
        compressed_.push_back(sample);
        compressedBytes_ += sample.data->size();
        while (compressedBytes_ > kMaxCompressedBytes && compressed_.size() > 1 &&
               compressed_.back().pts - compressed_.front().pts > kMaxCompressedSpan) {
            do {
                compressedBytes_ -= compressed_.front().data->size();
                compressed_.pop_front();
                ++metrics_.dropped;
            } while (!compressed_.empty() && !compressed_.front().sync);
        }
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    wake_.notify_all();
}

void VideoRenderer::enqueueDecoded(VideoFrame frame) {
    std::lock_guard guard(lock_);
    decoded_.push_back(std::move(frame));
    dropPassedLocked();
}

void VideoRenderer::dropPassedLocked() {
    const Ticks now = clock_->time();
    // The first picture shows whenever it is asked for; the rest only while they are the newest
    // due, as frameForDisplay would take them.
    const size_t first = needFirst_ ? 1 : 0;
    while (decoded_.size() > first + 1 && decoded_[first].pts <= now && decoded_[first + 1].pts <= now) {
        decoded_.erase(decoded_.begin() + ptrdiff_t(first));
        ++metrics_.dropped;
    }
}

std::chrono::nanoseconds VideoRenderer::untilNextPassesLocked() const {
    const size_t first = needFirst_ ? 1 : 0;
    const double rate = clock_->rate();
    if (decoded_.size() < first + 2 || !(rate > 0)) return kLongestPassWait;
    const double ticks = double(std::max<Ticks>(decoded_[first + 1].pts - clock_->time(), 0));
    const auto wait = std::chrono::nanoseconds(int64_t(std::min(ticks / double(kTicksPerSecond) / rate * 1e9, 1e9)));
    return std::clamp<std::chrono::nanoseconds>(wait, std::chrono::milliseconds(1), kLongestPassWait);
}

void VideoRenderer::setDecodePath(DecodePath path) {
    std::lock_guard guard(lock_);
    path_ = path;
}

void VideoRenderer::endOfStream() {
    {
        std::lock_guard guard(lock_);
        // A renderer fed only decoded pictures (the deinterlacer's) has no decoder to drain.
        if (!thread_.joinable()) return;
        endPending_ = true;
    }
    wake_.notify_all();
}

void VideoRenderer::resetLocked() {
    compressed_.clear();
    compressedBytes_ = 0;
    decoded_.clear();
    endPending_ = false;
    ++generation_;
    needFirst_ = true;
}

void VideoRenderer::flush() {
    std::unique_lock held(lock_);
    resetLocked();
    setReady(false, held);
    held.unlock();
    wake_.notify_all();
}

void VideoRenderer::flushAndRemoveImage() {
    std::unique_lock held(lock_);
    resetLocked();
    displayed_.reset();
    setReady(false, held);
    held.unlock();
    wake_.notify_all();
}

void VideoRenderer::setReady(bool ready, std::unique_lock<std::mutex>& held) {
    if (ready_ == ready) return;
    ready_ = ready;
    auto listeners = readyListeners_;
    held.unlock();
    for (auto& [id, listener] : listeners) listener();
    held.lock();
}

bool VideoRenderer::readyForDisplay() const {
    std::lock_guard guard(lock_);
    return ready_;
}

uint64_t VideoRenderer::onReadyForDisplayChanged(std::function<void()> listener) {
    std::lock_guard guard(lock_);
    readyListeners_.emplace_back(nextListener_, std::move(listener));
    return nextListener_++;
}

void VideoRenderer::removeListener(uint64_t id) {
    std::lock_guard guard(lock_);
    std::erase_if(readyListeners_, [id](const auto& entry) { return entry.first == id; });
    std::erase_if(dryListeners_, [id](const auto& entry) { return entry.first == id; });
}

uint64_t VideoRenderer::onRanDry(std::function<void()> listener) {
    std::lock_guard guard(lock_);
    dryListeners_.emplace_back(nextListener_, std::move(listener));
    return nextListener_++;
}

void VideoRenderer::onPresented(std::function<void(const VideoFrame&, int64_t)> listener) {
    std::lock_guard guard(lock_);
    presentedListeners_.push_back(std::move(listener));
}

VideoRenderer::Status VideoRenderer::status() const {
    std::lock_guard guard(lock_);
    return status_;
}

VideoRenderer::Metrics VideoRenderer::metrics() const {
    std::lock_guard guard(lock_);
    return metrics_;
}

std::optional<VideoFrame> VideoRenderer::displayedFrame() const {
    std::lock_guard guard(lock_);
    return displayed_;
}

bool VideoRenderer::idle() const {
    std::lock_guard guard(lock_);
    return compressed_.empty() && decoded_.empty() && !endPending_ && !decoding_;
}

std::optional<VideoFrame> VideoRenderer::frameForDisplay(int64_t hostNs) {
    std::unique_lock held(lock_);
    std::optional<VideoFrame> shown;
    if (needFirst_) {
        if (!decoded_.empty()) {
            shown = std::move(decoded_.front());
            decoded_.pop_front();
            needFirst_ = false;
        }
    } else {
        const Ticks now = clock_->timeAt(hostNs);
        while (!decoded_.empty() && decoded_.front().pts <= now) {
            if (shown) ++metrics_.dropped;
            shown = std::move(decoded_.front());
            decoded_.pop_front();
        }
    }
    if (shown) {
        ++metrics_.total;
        displayed_ = shown;
        auto listeners = presentedListeners_;
        held.unlock();
        for (auto& listener : listeners) listener(*shown, hostNs);
        wake_.notify_all();
        held.lock();
        setReady(true, held);
    } else if (ranDryLocked(hostNs)) {
        // The owner stops the clock where the pictures end, not where its own timer notices.
        auto dry = dryListeners_;
        std::optional<VideoFrame> current = displayed_;
        held.unlock();
        for (auto& [id, listener] : dry) listener();
        return current;
    }
    return displayed_;
}

bool VideoRenderer::ranDryLocked(int64_t hostNs) const {
    return !needFirst_ && displayed_ && decoded_.empty() && compressed_.empty() && !decoding_ && clock_->rate() > 0 &&
           clock_->timeAt(hostNs) >= displayed_->pts + displayed_->duration && !dryListeners_.empty();
}

bool VideoRenderer::displayDue(int64_t hostNs) const {
    std::lock_guard guard(lock_);
    if (decoded_.empty()) return ranDryLocked(hostNs);
    return needFirst_ || decoded_.front().pts <= clock_->timeAt(hostNs);
}

void VideoRenderer::run() {
    setCurrentThreadName("orbeline.vout");
    ensureSignalStack();
    std::unique_ptr<VideoDecoder> decoder;
    std::shared_ptr<const VideoFormat> format;
    uint64_t seen = 0;
    std::unique_lock held(lock_);
    while (true) {
        const bool work = stop_ || generation_ != seen || (!compressed_.empty() && decoded_.size() < kMaxDecodedAhead) ||
                          (endPending_ && compressed_.empty());
        if (!work) {
            if (compressed_.empty()) {
                wake_.wait(held);
            } else {
                // Full, and the display took nothing: it may be gone (a hidden or minimised window,
                // a closed picture in picture). Decoding goes on at the clock's pace, so the
                // newest picture is ready whenever the display asks again.
                wake_.wait_for(held, untilNextPassesLocked());
                dropPassedLocked();
            }
            continue;
        }
        if (stop_) return;
        if (generation_ != seen) {
            seen = generation_;
            if (decoder) {
                // A flush waits for the decoder's frame threads; the display and the engine take
                // the lock meanwhile (the decoder is this thread's own).
                held.unlock();
                decoder->flush();
                held.lock();
            }
            continue;
        }
        const uint64_t generation = generation_;
        std::vector<VideoFrame> out;
        decoding_ = true;
        const bool draining = compressed_.empty();
        if (!draining) {
            VideoSample sample = std::move(compressed_.front());
            compressed_.pop_front();
            compressedBytes_ -= sample.data->size();
            const DecodePath path = path_;
            held.unlock();
            if (!decoder || (sample.format != format && *sample.format != *format) || decoder->path() != path) {
                MediaError error;
                decoder = VideoDecoder::make(*sample.format, path, decodeThreads(*sample.format), false, &error);
                format = sample.format;
                if (!decoder) {
                    held.lock();
                    decoding_ = false;
                    status_ = Status{true, "解码会话不可用（" + std::to_string(error.status) + "）"};
                    continue;
                }
            }
            format = sample.format;
            if (decoder->send(sample)) {
                held.lock();
                ++metrics_.corrupted;
                held.unlock();
            }
            while (auto frame = decoder->receive()) out.push_back(std::move(*frame));
        } else {
            held.unlock();
            if (decoder) {
                decoder->sendEnd();
                while (auto frame = decoder->receive()) out.push_back(std::move(*frame));
                decoder->flush();
            }
        }
        held.lock();
        decoding_ = false;
        // The end is done once draining gives nothing more. Not after a sample's decode: the end
        // may have come while the last sample decoded, and its reordered pictures are still held.
        if (draining && compressed_.empty() && out.empty() && generation == generation_) endPending_ = false;
        if (generation != generation_) continue;
        for (auto& frame : out) {
            if (frame.frame && frame.frame->decode_error_flags) ++metrics_.corrupted;
            decoded_.push_back(std::move(frame));
        }
        dropPassedLocked();
    }
}

}  // namespace ob::plat
